// A multiclass round of ordered multi-output trees, from the gradient fill to the
// stored class trees.
#include "multiclass/ordered_multi_round.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "binning/binned_data.hpp"
#include "leaf/leaf_experts.hpp"
#include "leaf/leaf_shrinkage.hpp"
#include "leaf/leaf_shrinkers.hpp"
#include "leaf/lookup_refit.hpp"
#include "leaf/multiclass_postprocess.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "multiclass/joint_step.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "sample/member_features.hpp"
#include "train/training_margins.hpp"

namespace tarvolt {
namespace {

// A grown tree of the round with the rows it grew on and its bucket.
struct BucketMember {
  DecisionTree tree;
  RowSample rows;
  std::size_t bucket = 0;
};

// The member samples of one bucket, drawn from its complement list.
std::vector<RowSample> bucket_samples(const TarvoltModel& m, ChaCha12Rng& rng,
                                      const std::vector<std::uint32_t>& complement, std::size_t T) {
  const double rate = m.subsample_rate;
  if (T >= 2 && m.antithetic_subtrees && !m.use_bootstrap && rate > 0.0 && rate < 1.0)
    return antithetic_windows(rng, complement, rate, T);
  std::vector<RowSample> out;
  out.reserve(T);
  for (std::size_t j = 0; j < std::max<std::size_t>(T, 1); ++j)
    out.push_back(subsample_indices(m.use_bootstrap, rng, complement, rate));
  return out;
}

// Every bucket's members in growth order; the generator advances per bucket by its
// samples, then per member by its feature mask (none for the main-effect member) and
// its seed.
std::vector<BucketMember> grow_bucket_members(MulticlassState& s, const MultiOutputGrads& g,
                                              std::uint64_t round) {
  TarvoltModel& m = s.model;
  const std::size_t T = static_cast<std::size_t>(std::max<std::uint64_t>(s.members, 1));
  const std::size_t B = static_cast<std::size_t>(s.buckets.n_buckets);
  const std::optional<std::size_t> main = main_effect_feature(s, g, round);
  const bool oblivious_policy = s.grow_policy.kind() == GrowPolicy::oblivious;
  std::vector<BucketMember> out;
  out.reserve(B * T);
  for (std::size_t b = 0; b < B; ++b) {
    std::vector<RowSample> samples = bucket_samples(m, s.rng, s.buckets.complements[b], T);
    TV_CHECK(samples.size() == T, "bucket without a sample per member");
    for (std::size_t j = 0; j < T; ++j) {
      MultiOutputJob job;
      job.rows = std::move(samples[j]);
      const bool main_member = b == 0 && j == 0 && main.has_value();
      job.feature_mask = main_member
                             ? main_effect_mask(s.in.n_features, *main)
                             : sample_features_for_round(m, s.rng, static_cast<std::size_t>(s.in.n_features),
                                                         round, j);
      TV_CHECK(job.feature_mask.size() >= s.in.n_features, "feature mask shorter than the features");
      job.seed = s.rng.next_u64();
      job.lambda = m.lambda_reg;
      if (main_member) {
        job.max_depth = std::max<std::uint64_t>(std::min(m.max_depth, m.main_effect_depth), 1);
        job.no_cat_pairs = true;
      } else {
        job.oblivious = oblivious_policy;
        job.max_depth = m.max_depth;
        job.adaptive = s.grow_policy.kind() == GrowPolicy::adaptive;
      }
      DecisionTree tree = grow_multi_output_job(s, g, job);
      out.push_back(BucketMember{std::move(tree), std::move(job.rows), b});
    }
  }
  return out;
}

// Moves class `cls` of the training scores by rate / B and of bucket b's track by the
// full rate, both by the gated tree's outputs on every training row (which it carries).
void add_bucket_tree_scores(MulticlassState& s, const GatedTree& step, std::size_t cls, std::size_t bucket) {
  const std::size_t n = s.n_rows(), k = s.n_classes;
  s.scores.add_class_outputs(step, k, cls, 0, s.buckets.n_buckets);
  TV_CHECK(bucket < s.buckets.n_buckets, "bucket beyond the tracks");
  s.buckets.tracks.add_class_outputs(step, k, cls, bucket * n);
}

// Each class tree passed the step rule on its bucket's track; together the round's
// trees may still raise the softmax loss of the training scores. When they do, every
// tree of the round (as stored and as it moved the scores) is scaled by the share that
// does not, and the training scores, the tracks and the evaluation margins are built
// again from the round's start.
void keep_ordered_round_descent(MulticlassState& s, const std::vector<BucketMember>& members,
                                std::vector<DecisionTree>& moved, const TrainingScores::Saved& round_start,
                                const TrainingScores::Saved& tracks_start, const std::vector<double>& eval_start) {
  TarvoltModel& m = s.model;
  const std::size_t k = s.n_classes, per_class = members.size(), count = k * per_class;
  TV_CHECK(moved.size() == count && m.trees.size() >= count, "fewer trees than the round grew");
  // The round's probabilities are the ordered scores', not the training scores'.
  const double share = round_descent_share(s, round_start.values(), {});
  if (share >= 1.0) return;
  const std::size_t first = m.trees.size() - count;
  s.scores.restore(round_start);
  s.buckets.tracks.restore(tracks_start);
  std::vector<double> out;
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t t = 0; t < per_class; ++t) {
      scale_tree(moved[c * per_class + t], share);
      scale_tree(m.trees[first + c * per_class + t], share);
      // The scaled trees are those the gate let through, their steps cut by the round's
      // own test.
      out = tree_outputs_binned(moved[c * per_class + t], s.binned, s.n_rows());
      add_bucket_tree_scores(
          s, pass_unruled(UnruledRoute::round_rescaled, moved, c * per_class + t, m.learning_rate, out), c,
          members[t].bucket);
    }
  if (!s.eval_active) return;
  s.eval_margins = eval_start;
  const double rate = m.learning_rate / static_cast<double>(s.buckets.n_buckets);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t t = 0; t < per_class; ++t) add_eval_class_scores(s, m.trees[first + c * per_class + t], c, rate);
}

}  // namespace

void grow_ordered_multi_round(MulticlassState& s, MultiOutputGrads& g, std::uint64_t round) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes;
  const std::size_t B = static_cast<std::size_t>(s.buckets.n_buckets);
  TV_CHECK(s.buckets.on && s.buckets.complements.size() == B, "ordered round without buckets");
  // The splits are chosen on every row's gradients from its own bucket's track, which
  // no tree grown on the row has moved.
  fill_multi_output_grads(s, g);
  const std::vector<BucketMember> members = grow_bucket_members(s, g, round);
  // The round is judged as a whole from these scores once every class has moved.
  const TrainingScores::Saved round_start = s.scores.save(), tracks_start = s.buckets.tracks.save();
  const std::vector<double> eval_start = s.eval_active ? s.eval_margins : std::vector<double>{};
  std::vector<DecisionTree> moved;  // every tree as it moved the scores, class-major
  moved.reserve(k * members.size());

  // The leaves of bucket b's trees are fitted to the residuals of track b itself, as the
  // track stood at the round start. Fitted to the other tracks' residuals instead, a
  // track never corrects its own error: the tracks drift apart a little more every
  // round and the averaged model diverges.
  std::vector<std::vector<double>> bucket_probs(B);
  for (std::size_t b = 0; b < B; ++b) {
    bucket_probs[b].assign(n * k, 0.0);
    class_probabilities(s.buckets.track(b, n, k), bucket_probs[b], n, k, s.temperature);
  }

  std::vector<CoupledLeafValues> coupled;
  if (m.multiclass_coupled_leaves)
    for (const BucketMember& bm : members)
      coupled.push_back(refit_coupled_softmax_leaves(m, bm.tree, s.binned, s.in.labels, m.label_smooth,
                                                     bucket_probs[bm.bucket], bm.rows, k));

  const LeafExpertParams experts = leaf_expert_params(m, m.lambda_reg, s.cat_tuple, s.weight_unit);
  const ClassTargetRule rule{m.class_weights, m.label_smooth};
  std::vector<double> grad(n), hess(n);
  std::size_t grads_of = B;  // the bucket whose class gradients `grad` and `hess` hold
  // With several members a bucket, the class's column of the bucket's track before its
  // first member: the later members are judged on top of the earlier ones' moves.
  const bool several = members.size() > B;
  std::vector<double> start;
  for (std::size_t c = 0; c < k; ++c) {
    grads_of = B;
    for (std::size_t t = 0; t < members.size(); ++t) {
      const BucketMember& bm = members[t];
      const ScoreColumn now{s.buckets.track(bm.bucket, n, k), k, c};
      if (bm.bucket != grads_of) {
        class_gradients(bucket_probs[bm.bucket], s.in.labels, k, c, rule, grad, hess);
        grads_of = bm.bucket;
        if (several) {
          start.resize(n);
          for (std::size_t i = 0; i < n; ++i) start[i] = now[i];
        }
      }
      DecisionTree tree = bm.tree.clone();
      refit_class_leaves(m, tree, s.binned, grad, hess, m.lambda_reg, s.weight_unit, bm.rows);
      if (m.multiclass_coupled_leaves) take_coupled_values(tree, coupled[t], k, c);
      if (m.adaptive_leaf_experts)
        fit_leaf_experts(tree, s.binned, grad, hess, bm.rows, experts);
      else if (m.cat_lookup_smooth > 0.0)
        fit_oblivious_cat_lookups(tree, s.binned, grad, hess, m.lambda_reg, m.gamma, m.min_child_weight,
                                  m.cat_lookup_smooth, bm.rows);
      postprocess_multiclass_tree(m, tree, round, s.in.n_rounds, s.members, s.member_factor,
                                  s.count_shrink);
      // Its values were fitted on the bucket's track, which it moves by the full rate:
      // judged there (at the track's probabilities of the round's start, moved by the
      // bucket's earlier members).
      const ClassStepBase at = several ? ClassStepBase{bucket_probs[bm.bucket], now, ScoreColumn{start}}
                                       : ClassStepBase{bucket_probs[bm.bucket], {}, {}};
      std::vector<double> out;
      const GatedTree step = gate_class_tree(s, c, tree, m.learning_rate, StepRoute::grown, at, [&] {
        out = tree_outputs_binned(tree, s.binned, n);
        return std::span<const double>(out);
      });
      // The scores and the track carry the tree as it stands here; the shrinks below
      // change only the stored tree.
      add_bucket_tree_scores(s, step, c, bm.bucket);
      moved.push_back(tree.clone());
      m.dart_tree_weights.push_back(1.0);
      shrink_leaves_empirical_bayes(m, tree);
      smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
      scale_leaves_by_sign_confidence(m, tree, s.binned, grad, n);
      if (m.newton_decrement_cap > 0.0) cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
      // The validation losses are those of the model as stored, so early stopping picks
      // a round of the model that is kept.
      if (s.eval_active)
        add_eval_class_scores(s, tree, c, m.learning_rate / static_cast<double>(B));
      m.trees.push_back(std::move(tree));
    }
  }
  keep_ordered_round_descent(s, members, moved, round_start, tracks_start, eval_start);
}

}  // namespace tarvolt
