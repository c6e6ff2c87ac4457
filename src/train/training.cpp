// The single-output training loop: set-up, the phases of one round in order, and the
// wrap-up. Each phase lives in its own training_*.cpp file.
#include "train/training.hpp"

#include <algorithm>
#include <optional>

#include "binning/binned_data.hpp"
#include "model/model.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/member_features.hpp"
#include "sample/row_sampling.hpp"
#include "train/finite_scores.hpp"
#include "train/leaf_stage.hpp"
#include "train/training_dispatch.hpp"
#include "train/training_gradients.hpp"
#include "train/training_margins.hpp"
#include "train/training_sampling.hpp"
#include "train/training_setup.hpp"
#include "train/training_state.hpp"
#include "train/training_validation.hpp"
#include "train/training_wrapup.hpp"
#include "platform/cancel.hpp"

namespace tarvolt {
namespace {

// Drives single-output boosting from set-up through the rounds to the wrap-up. A round prepares
// its schedules, gradients and feature plan, then grows its members either one after another or as
// parallel jobs, and both ways pass each tree to record_finished_tree. Dropped trees are then
// restored, sibling trees rescaled, scores checked, trees refined and losses recorded, in that
// order. LoopState carries margins, gradient buffers and the random generator through all of it,
// so moving a step that draws random numbers can change the trained model.
void rebin_score_column(LoopState& s) {
  if (!s.self_score_active) return;
  s.binned.rebin_column(s.score_column, s.margins, s.score_bins, true);
  s.score_column_fresh = true;
}

// Depth, policy, randomised-split switch, feature mask and root anchor of a member of
// the sequential member loop; none when a cyclic round ends before this member.
std::optional<TreeSettings> loop_member_settings(LoopState& s, RoundState& r, std::uint64_t j) {
  const TarvoltModel& m = s.model;
  TreeSettings t;
  t.lambda = r.lambda;
  // The main-effect member returns before choose_member_features, so it neither draws a feature
  // choice nor can end the round.
  if (j == 0 && r.features.main_effect_feature) {
    t.policy = GrowPolicy::depthwise;
    // Capped by both depths but at least 1: depths 6 and 3 give 3, while 0 and 3 give 1.
    t.depth = std::max<std::uint64_t>(1, std::min(r.depth, m.main_effect_depth));
    t.extra_trees = false;
    t.main_effect = true;
    t.mask = main_effect_mask(s.n_features, *r.features.main_effect_feature);
    return t;
  }
  t.policy = s.grow_policy_name.kind();
  t.depth = r.depth;
  t.extra_trees = m.extra_trees;
  // The signal is read before this member's bagging weights are applied, since the member loop
  // asks for settings first.
  const SignalInputs signal{s.buffers.grad, s.buffers.hess, r.lambda};
  MemberFeatureChoice c = choose_member_features(m, s.binned, s.rng, r.features, signal,
                                                 s.n_features, r.round, r.members, j);
  // The caller leaves the member loop on this, so a round may add fewer trees than r.members.
  if (c.stop_round) return std::nullopt;
  t.mask = std::move(c.mask);
  t.root_anchor = c.root_anchor;
  return t;
}

// Gradient blending of a negative-correlation round: the next member is fitted on a
// mix of the current gradients and fresh ones at the updated margins.
void blend_towards_fresh_gradients(const LoopState& s, std::vector<double>& grad,
                                   std::vector<double>& hess, std::vector<double>& fresh_grad,
                                   std::vector<double>& fresh_hess) {
  // Clamped to 0..1, so the result stays a weighted mean of old and fresh values; fmax also turns
  // a NaN setting into 0, which keeps the old gradients.
  const double a = std::fmin(std::fmax(s.model.ncl_lambda, 0.0), 1.0);
  // The caller owns these scratch vectors across members, so after the first blend the resize
  // normally allocates nothing.
  fresh_grad.resize(grad.size());
  fresh_hess.resize(hess.size());
  recompute_weighted_gradients(s, s.margins, fresh_grad, fresh_hess);
  for (std::size_t i = 0; i < grad.size(); ++i) {
    // With a = 0.25, an old gradient of 0.8 and a fresh one of 0.4 give 0.6 + 0.1 = 0.7. The mix
    // is written in place, so repeated blends fade the round's first gradients: after two, 0.75 *
    // 0.75 = 0.5625 of them remains.
    grad[i] = (1.0 - a) * grad[i] + a * fresh_grad[i];
    hess[i] = (1.0 - a) * hess[i] + a * fresh_hess[i];
  }
}

// Grows the members in sequence on shared buffers, so a member can depend on what earlier ones
// left in the margins and gradients. That dependence is why these rounds cannot run as parallel
// jobs.
void grow_member_loop(LoopState& s, RoundState& r) {
  TarvoltModel& m = s.model;
  const std::uint64_t n = s.in.n_rows;
  // With bagging weights every member weights its own copy of the round's gradients;
  // weighting the shared buffers in place would fit member k on a product of k draws.
  const bool fresh_copies = m.bagging_temperature > 0.0 && r.members >= 2;
  std::vector<double> base_grad, base_hess, fresh_grad, fresh_hess;
  if (fresh_copies) {
    base_grad = s.buffers.grad;
    base_hess = s.buffers.hess;
  }
  for (std::uint64_t j = 0; j < r.members; ++j) {
    poll_cancel();
    rebin_score_column(s);
    // Member 0 needs no reset because the buffers still equal the copies just taken.
    if (fresh_copies && j > 0) {
      std::copy(base_grad.begin(), base_grad.end(), s.buffers.grad.begin());
      std::copy(base_hess.begin(), base_hess.end(), s.buffers.hess.begin());
    }

    MemberRows rows;
    if (r.goss)
      rows.sample = goss_sample(m, s.rng, s.buffers.grad, s.buffers.hess, r.round, s.in.n_rounds,
                                &rows.sampling_factor, s.weight_unit);
    else if (r.member_samples)
      rows.sample = (*r.member_samples)[static_cast<std::size_t>(j)];
    else
      rows.sample = sample_rows(s.rng, m.use_bootstrap, static_cast<std::size_t>(n),
                                m.subsample_rate, std::move(s.spare_sample));

    std::optional<TreeSettings> settings = loop_member_settings(s, r, j);
    // The member's rows have already been chosen by now, so any random draws made for them stay
    // consumed.
    if (!settings) break;
    TreeSettings& t = *settings;
    if (s.oob.active) rows.sample_bitmap = sample_bitmap(rows.sample, n);
    split_member_rows(m, s.binned, s.rng, t.policy, t.extra_trees, n, r.round, j,
                      /*allow_expert=*/true, r.goss, rows);
    // The bitmap is pushed to the model here, while the parallel jobs carry theirs in the member
    // result.
    if (m.honest && honest_out_of_bag_form(m) && m.n_refine > 0)
      m.tree_in_sample.push_back(sample_bitmap(rows.sample, n));
    if (m.bagging_temperature > 0.0)
      apply_bagging_weights(s.rng, m.bagging_temperature, rows.structure(), s.buffers.grad,
                            s.buffers.hess);

    const MemberSplitGradients split = member_split_gradients(s, r, t.policy);
    // An empty split vector means the shared buffers are used. The spans own nothing, so split
    // must outlive the growth call.
    const std::span<const double> g = split.grad.empty() ? std::span<const double>(s.buffers.grad)
                                                         : std::span<const double>(split.grad);
    const std::span<const double> h = split.hess.empty() ? std::span<const double>(s.buffers.hess)
                                                         : std::span<const double>(split.hess);
    t.seed = s.rng.next_u64();
    GrownTree grown =
        grow_tree_for_member(s, t, rows, g, h, /*loop_tree=*/true, std::move(s.spare_leaf_map));

    // Gradients recomputed by the leaf stage replace the round's for the members still
    // to come, so they become the copy each member starts from.
    if (run_loop_tree_refits(s, r, grown.tree, t, rows, grown.leaf_ids) && fresh_copies) {
      std::copy(s.buffers.grad.begin(), s.buffers.grad.end(), base_grad.begin());
      std::copy(s.buffers.hess.begin(), s.buffers.hess.end(), base_hess.begin());
    }
    run_loop_side_chain(s, r, grown.tree);

    FinishedTree done;
    done.tree = std::move(grown.tree);
    done.leaf_ids = std::move(grown.leaf_ids);
    // Points into rows, which dies at the end of this iteration, so the pointer must not be kept
    // beyond the record call.
    done.sample_bitmap = rows.sample_bitmap ? &*rows.sample_bitmap : nullptr;
    done.lambda = t.lambda;
    done.member_job = false;
    record_finished_tree(s, r, std::move(done));

    // Skipped after the last member, as no later member would read the blend.
    if (r.ncl && j + 1 < r.members) {
      // With bagging weights the shared buffers hold this member's weighted gradients, so the
      // blend goes to the unweighted copies that the next member starts from.
      if (fresh_copies)
        blend_towards_fresh_gradients(s, base_grad, base_hess, fresh_grad, fresh_hess);
      else
        blend_towards_fresh_gradients(s, s.buffers.grad, s.buffers.hess, fresh_grad, fresh_hess);
    }
    s.spare_sample = std::move(rows.sample);
  }
}

// Trees are recorded one by one in member order after all jobs have finished, so their order in
// the model does not depend on which job ended first.
void grow_round_in_parallel(LoopState& s, RoundState& r) {
  std::vector<MemberTreeResult> results = grow_parallel_round(s, r);
  for (MemberTreeResult& res : results) {
    run_loop_side_chain(s, r, res.tree);
    FinishedTree done;
    done.tree = std::move(res.tree);
    done.leaf_ids = std::move(res.leaf_ids);
    done.sample_bitmap = res.sample_bitmap ? &*res.sample_bitmap : nullptr;
    done.lambda = r.lambda;
    // Unlike trees of the member loop, these were already scaled by r.member_weight inside their
    // job.
    done.member_job = true;
    record_finished_tree(s, r, std::move(done));
  }
}

// One round; true when the loop stops early after it.
bool run_round(LoopState& s, std::uint64_t round) {
  poll_cancel();
  TarvoltModel& m = s.model;
  RoundState r;
  r.round = round;
  r.trees_at_start = m.trees.size();

  // Parallel jobs all see the score column as binned here; the member loop bins it again before
  // each member.
  rebin_score_column(s);
  apply_round_schedules(s, round);
  // Must come before any step that drops or appends trees or moves the margins, because the
  // snapshot has to describe the round's start.
  take_sibling_block_snapshot(s);
  if (m.diversity_penalty > 0.0) update_feature_usage_ema(m, static_cast<std::size_t>(s.n_features));
  r.depth = scheduled_round_depth(s, round);
  r.lambda = scheduled_round_lambda(m, round, s.in.n_rounds);
  r.lr_decay = lr_decay_factor(m, round, s.in.n_rounds);

  compute_round_gradients(s, round);
  drop_dart_trees(s, r);
  set_round_split_gradients(s, r);

  choose_round_members(s, r);
  RoundFeatureInputs plan_in;
  plan_in.round = round;
  plan_in.n_features = s.n_features;
  plan_in.ncl_round = r.ncl;
  plan_in.loop = SignalInputs{s.buffers.grad, s.buffers.hess, r.lambda};
  plan_in.split = SignalInputs{split_grad(s, r), split_hess(s, r), r.lambda};
  plan_in.skip_score_column = s.self_score_active;
  plan_in.score_column = s.score_column;
  r.features = plan_round_features(m, s.binned, plan_in);
  // Bagging weights and negative-correlation blending both rewrite the gradient buffers between
  // members, which jobs reading those buffers concurrently could not allow.
  const bool parallel = r.members >= 2 && m.bagging_temperature <= 0.0 && !r.ncl;
  // Only the sequential case draws its samples here; grow_parallel_round draws its own, so drawing
  // for both would consume random numbers twice.
  if (r.members >= 2 && !parallel)
    r.member_samples = sample_rows_per_member(m, s.rng, static_cast<std::size_t>(s.in.n_rows),
                                              static_cast<std::size_t>(r.members));
  if (r.members == 1)
    r.goss = m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 && m.bagging_temperature <= 0.0 &&
             !m.honest;

  if (parallel)
    grow_round_in_parallel(s, r);
  else
    grow_member_loop(s, r);

  restore_dart_trees(s);
  // Placed ahead of the finite check and the validation so that both see the rescaled margins.
  correct_sibling_block(s);
  check_round_finite(s.margins, s.buffers.grad, s.buffers.hess, round, max_finite_score(m.task.kind()));
  // Together with the next line this is a half-open range: 12 trees before a round of 3 members
  // gives 12 to 15.
  s.prev_round_begin = r.trees_at_start;
  s.prev_round_end = m.trees.size();
  s.prev_round_score_leaves = std::move(s.round_score_leaves);
  // A moved-from container has unspecified contents, so it is emptied explicitly for the next
  // round.
  s.round_score_leaves.clear();

  // The refit comes before the validation, so that every recorded loss is the loss of
  // the trees as the round leaves them.
  refine_trees_in_loop(s, round);
  // A stop here also skips the out-of-bag plateau check.
  if (validate_round(s, round)) return true;
  check_out_of_bag_plateau(s);
  return false;
}

}  // namespace

void train_single_output(TarvoltModel& model, BinnedData& binned, std::span<const double> y,
                         std::uint64_t n_rows, std::uint64_t n_features, std::uint64_t n_rounds,
                         const EvalSet* eval_set, std::span<const double> x_raw,
                         std::uint64_t n_features_raw,
                         std::optional<std::span<const double>> init_score,
                         std::optional<std::span<const double>> eval_init_score,
                         std::optional<std::span<const double>> sample_weight) {
  LoopState s(model, binned,
              TrainingInputs{y, n_rows, n_rounds, eval_set, x_raw, n_features_raw, init_score,
                             eval_init_score, sample_weight});
  s.n_features = n_features;
  set_up_training_loop(s);
  // With n_rounds of 0 no round runs, yet the wrap-up below still does.
  for (std::uint64_t round = 0; round < n_rounds; ++round)
    if (run_round(s, round)) break;
  // Swapping with an empty temporary releases the memory, which clear() would not do, so the
  // wrap-up does not run with these buffers still held.
  std::vector<std::uint32_t>().swap(s.spare_leaf_map);
  RowSample().swap(s.spare_sample);
  wrap_up_training(s);
}

}  // namespace tarvolt
