// A multiclass round of multi-output trees, from the gradient fill to the stored class
// trees.
#include "multiclass/multi_output_round.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "grow/grow_multi_output.hpp"
#include "grow/grow_multi_output_oblivious.hpp"
#include "leaf/leaf_experts.hpp"
#include "leaf/leaf_refit.hpp"
#include "leaf/leaf_shrinkage.hpp"
#include "leaf/leaf_shrinkers.hpp"
#include "leaf/lookup_refit.hpp"
#include "leaf/multiclass_postprocess.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "multiclass/joint_step.hpp"
#include "multiclass/joint_lookups.hpp"
#include "objective/class_labels.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/feature_signal.hpp"
#include "sample/member_features.hpp"
#include "sample/row_sampling.hpp"
#include "train/training_margins.hpp"
#include "train/training_sampling.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// The rows a member's leaves are fitted on.
const std::vector<std::uint32_t>& leaf_rows(const TarvoltModel& m, const MultiOutputJob& job) {
  return m.honest ? job.honest_rows : job.rows;
}

// The round's lookup layouts (per member, one optional layout per node) and, when the
// joint fit ran, per member and class the joint tables of its nodes.
struct RoundLookups {
  bool layouts_ran = false;
  bool joint_ran = false;
  std::vector<NodeLayouts> layouts;
  std::vector<JointLookupColumns> joint;
};

// The honest split of a member: out-of-bag (every row outside the sample, with the
// sample's bitset) or a shuffled fraction held back.
void split_member_rows(const TarvoltModel& m, ChaCha12Rng& rng, std::uint64_t n_rows,
                       MultiOutputJob& job) {
  if (!m.honest) {
    job.grow_rows = job.rows;
    return;
  }
  if (honest_out_of_bag_form(m)) {
    job.grow_rows = job.rows;
    job.in_sample_bits = sample_bitmap(job.rows, n_rows);
    for (std::uint64_t r = 0; r < n_rows; ++r)
      if (!bitmap_has(job.in_sample_bits, static_cast<std::size_t>(r)))
        job.honest_rows.push_back(static_cast<std::uint32_t>(r));
    return;
  }
  RowSample shuffled = job.rows;
  if (shuffled.size() >= 2) rng.shuffle(std::span<std::uint32_t>(shuffled));
  const double f = std::fmin(std::fmax(m.honest_fraction, 0.1), 0.9);  // NaN: the lower bound
  const std::size_t len = shuffled.size();
  const std::size_t h = static_cast<std::size_t>(
      std::min<std::uint64_t>(round_count(f * static_cast<double>(len)), len));
  job.grow_rows.assign(shuffled.begin(), shuffled.end() - static_cast<std::ptrdiff_t>(h));
  job.honest_rows.assign(shuffled.end() - static_cast<std::ptrdiff_t>(h), shuffled.end());
}

std::vector<MultiOutputJob> plan_jobs(MulticlassState& s, const MultiOutputGrads& g,
                                      std::uint64_t round) {
  TarvoltModel& m = s.model;
  const std::size_t T = static_cast<std::size_t>(s.members);
  std::vector<RowSample> samples = sample_rows_per_member(m, s.rng, s.n_rows(), T);
  const std::optional<std::size_t> main = main_effect_feature(s, g, round);
  std::vector<MultiOutputJob> jobs(T);
  for (std::size_t j = 0; j < T; ++j) {
    TV_CHECK(j < samples.size(), "member without a row sample");
    MultiOutputJob& job = jobs[j];
    job.rows = std::move(samples[j]);
    const bool main_member = j == 0 && main.has_value();
    job.feature_mask = main_member
                           ? main_effect_mask(s.in.n_features, *main)
                           : sample_features_for_round(m, s.rng, static_cast<std::size_t>(s.in.n_features),
                                                       round, j);
    TV_CHECK(job.feature_mask.size() >= s.in.n_features, "feature mask shorter than the features");
    split_member_rows(m, s.rng, s.in.n_rows, job);
    job.seed = s.rng.next_u64();
    if (main_member) {
      job.max_depth = std::max<std::uint64_t>(std::min(m.max_depth, m.main_effect_depth), 1);
      job.lambda = m.lambda_reg;
      continue;
    }
    const bool oblivious_policy = s.grow_policy.kind() == GrowPolicy::oblivious;
    const bool hetero = m.hetero_trees && T >= 3;
    if (hetero && j % 3 == 1) {
      // A shallower, stiffer member of the other family.
      job.oblivious = !oblivious_policy;
      job.max_depth = m.max_depth == 0 ? 2 : std::max<std::uint64_t>(m.max_depth - 1, 2);
      job.lambda = 2.0 * m.lambda_reg;
    } else if (hetero && j % 3 == 2) {
      // A deeper, looser depthwise member.
      job.max_depth = m.max_depth + 1;
      job.lambda = 0.5 * m.lambda_reg;
      job.extra_trees = m.extra_trees && m.prob_avg;
    } else {
      job.oblivious = oblivious_policy;
      job.max_depth = m.max_depth;
      job.lambda = m.lambda_reg;
      job.extra_trees = m.extra_trees && m.prob_avg;
      job.adaptive = s.grow_policy.kind() == GrowPolicy::adaptive;
    }
  }
  return jobs;
}

// Layouts shared by the classes of every grown tree, with lookup leaves, experts and
// three or more classes; their joint tables when coupled leaves serve every member.
RoundLookups fit_round_lookups(const MulticlassState& s, const MultiOutputGrads& g,
                               const std::vector<DecisionTree>& grown,
                               const std::vector<MultiOutputJob>& jobs,
                               const std::vector<CoupledLeafValues>& coupled) {
  const TarvoltModel& m = s.model;
  const std::size_t k = s.n_classes, T = grown.size();
  RoundLookups out;
  if (!round_searches_layouts(m, k, T)) return out;
  out.layouts_ran = true;
  const LayoutSearchParams params{m.lambda_reg, m.gamma, m.min_child_weight, k};
  for (std::size_t j = 0; j < T; ++j)
    out.layouts.push_back(
        search_lookup_layouts(s.binned, g.grad, g.hess, grown[j], leaf_rows(m, jobs[j]), params));
  if (!round_fits_joint_lookups(m, coupled_leaves(m) && coupled.size() == T)) return out;
  out.joint_ran = true;
  for (std::size_t j = 0; j < T; ++j)
    out.joint.push_back(fit_joint_lookups(m, grown[j], s.binned, s.in.labels, s.probs, k,
                                          leaf_rows(m, jobs[j]), out.layouts[j], coupled[j]));
  return out;
}

// Leaf models of a class tree: experts (on the round's layouts when it chose them) or,
// without experts, one-feature tables whatever the grow policy; then the class's joint
// tables, which replace any lookup or leaf terms of their nodes.
void fit_class_leaf_models(const MulticlassState& s, DecisionTree& tree, std::span<const double> grad,
                           std::span<const double> hess, const MultiOutputJob& job, std::size_t member,
                           std::size_t cls, const RoundLookups& lookups) {
  const TarvoltModel& m = s.model;
  if (m.adaptive_leaf_experts) {
    static const std::optional<CatTupleSettings> no_tuple;
    LeafExpertParams p = leaf_expert_params(m, job.lambda, lookups.layouts_ran ? no_tuple : s.cat_tuple, s.weight_unit);
    if (lookups.layouts_ran) {
      TV_CHECK(member < lookups.layouts.size(), "layouts missing for a member");
      p.adaptive = false;
      p.layouts = lookups.layouts[member];
    }
    fit_leaf_experts(tree, s.binned, grad, hess, leaf_rows(m, job), p);
  } else if (m.cat_lookup_smooth > 0.0) {
    fit_oblivious_cat_lookups(tree, s.binned, grad, hess, job.lambda, m.gamma, m.min_child_weight,
                              m.cat_lookup_smooth, job.grow_rows);
  }
  if (!lookups.joint_ran) return;
  TV_CHECK(member < lookups.joint.size() && cls < lookups.joint[member].size(),
           "joint tables missing for a member");
  const std::vector<std::optional<CatLookup>>& tables = lookups.joint[member][cls];
  for (std::size_t n = 0; n < tables.size() && n < tree.n_nodes(); ++n)
    if (tables[n]) install_joint_lookup(tree, n, *tables[n]);
}

// Each member's K class trees passed the step rule class by class; together they may
// still raise the softmax loss (each lowers its column's loss alone, their joint step
// overshoots). When some output of the round steps past the gate, each member's joint
// step is judged from the scores the earlier members left, and when it changes, the
// training scores are built again from the round's start.
void keep_members_joint_descent(MulticlassState& s, std::vector<DecisionTree>& made,
                                const std::vector<DecisionTree>& grown,
                                const TrainingScores::Saved& round_start, double rate) {
  const std::size_t k = s.n_classes, T = grown.size();
  const double model_rate = rate * class_score_unit(s);
  if (!std::any_of(made.begin(), made.end(),
                   [&](const DecisionTree& t) { return may_step_past_gate(t, model_rate); }))
    return;
  std::vector<double> base(round_start.values().begin(), round_start.values().end());
  std::vector<DecisionTree*> trees(k);
  bool changed = false;
  for (std::size_t j = 0; j < T; ++j) {
    for (std::size_t c = 0; c < k; ++c) trees[c] = &made[c * T + j];
    changed = keep_joint_descent(s, trees, grown[j], base, rate) || changed;
    if (j + 1 < T)
      for (std::size_t c = 0; c < k; ++c) add_class_tree_to_scores(*trees[c], s.binned, base, k, c, rate);
  }
  if (!changed) return;
  s.scores.restore(round_start);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < T; ++j)
      s.scores.add_to_class(pass_unruled(UnruledRoute::round_rescaled, made, c * T + j, rate), s.binned, k, c);
}

// The K class trees of every grown tree, each re-estimated from its class's
// gradients, through the multiclass leaf stage, into the scores and the model.
void store_class_trees(MulticlassState& s, const MultiOutputGrads& g,
                       const std::vector<DecisionTree>& grown, const std::vector<MultiOutputJob>& jobs,
                       const std::vector<CoupledLeafValues>& coupled, const RoundLookups& lookups,
                       std::uint64_t round) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes;
  TV_CHECK(grown.size() == jobs.size(), "grown trees and member plans differ in count");
  TV_CHECK(!coupled_leaves(m) || coupled.size() == grown.size(), "coupled values missing for a member");
  // Every class tree of a member starts as a clone of its grown tree, so the Newton
  // refit's rows fall in the same leaves for every class: routed once per member.
  std::vector<std::vector<std::uint32_t>> leaf_ids(grown.size());
  if (!m.honest && refits_class_leaves_by_newton(m))
    for (std::size_t j = 0; j < grown.size(); ++j) route_rows_to_leaves(grown[j], s.binned, jobs[j].rows, leaf_ids[j]);
  const double rate = class_tree_rate(m);
  // A single averaged round rewrites its trees' values as class shares.
  const bool class_shares = s.in.n_rounds == 1 && m.prob_avg;
  std::vector<double> start;  // the class's scores before its first member, with several
  // The scores before the round, from which the members' joint steps are judged.
  const TrainingScores::Saved round_start = class_shares ? TrainingScores::Saved{} : s.scores.save();
  std::vector<DecisionTree> made;  // class-major: class c, member j at c x T + j
  made.reserve(k * grown.size());
  std::vector<double> walked;  // the outputs an honest tree moves the scores by
  for (std::size_t c = 0; c < k; ++c) {
    const ScoreColumn now{s.scores, k, c};
    if (grown.size() > 1) {
      start.resize(n);
      for (std::size_t i = 0; i < n; ++i) start[i] = now[i];
    }
    const std::span<const double> grad = std::span<const double>(g.grad).subspan(c * n, n);
    const std::span<const double> hess = std::span<const double>(g.hess).subspan(c * n, n);
    for (std::size_t j = 0; j < grown.size(); ++j) {
      const MultiOutputJob& job = jobs[j];
      DecisionTree& tree = made.emplace_back(grown[j].clone());
      if (m.honest) {
        refit_leaves_robust(tree, s.binned, grad, hess, job.lambda, m.honest_tau,
                            honest_weightless_leaf(m.honest_tau), robust_leaf_settings(m, s.weight_unit),
                            job.honest_rows);
        if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts)
          fit_leaf_cat_lookups(tree, s.binned, grad, hess, job.lambda, m.cat_lookup_smooth,
                               m.min_child_weight, job.honest_rows);
      } else {
        refit_class_leaves(m, tree, s.binned, grad, hess, job.lambda, s.weight_unit, job.rows, leaf_ids[j]);
      }
      if (coupled_leaves(m)) take_coupled_values(tree, coupled[j], k, c);
      fit_class_leaf_models(s, tree, grad, hess, job, j, c, lookups);
      postprocess_multiclass_tree(m, tree, round, s.in.n_rounds, s.members, s.member_factor, s.count_shrink);
      shrink_leaves_empirical_bayes(m, tree);
      smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
      scale_leaves_by_sign_confidence(m, tree, s.binned, grad, n);
      if (m.newton_decrement_cap > 0.0) cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);

      // A single averaged round's values are rewritten as class shares afterwards: the
      // route takes no rule there.
      const auto walk = [&]() -> std::span<const double> {
        if (m.honest && !coupled_leaves(m)) walked = tree_outputs_binned(tree, s.binned, n);
        return walked;
      };
      const GatedTree step =
          class_shares ? pass_unruled(UnruledRoute::class_shares, made, made.size() - 1, rate, walk())
                       : gate_class_tree(s, c, tree, rate, StepRoute::grown,
                                         ClassStepBase{{}, now, grown.size() > 1 ? ScoreColumn{start} : now}, walk);
      if (m.honest && !coupled_leaves(m))
        s.scores.add_class_outputs(step, k, c);
      else
        s.scores.add_to_class(step, s.binned, k, c);
    }
  }
  if (!class_shares) keep_members_joint_descent(s, made, grown, round_start, rate);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < grown.size(); ++j) {
      DecisionTree& tree = made[c * grown.size() + j];
      if (s.eval_active) add_eval_class_scores(s, tree, c, rate);
      if (m.n_refine != 0 && !jobs[j].in_sample_bits.empty()) m.tree_in_sample.push_back(jobs[j].in_sample_bits);
      m.dart_tree_weights.push_back(1.0);
      m.trees.push_back(std::move(tree));
    }
}

// A single averaged round: every class tree's node values become the smoothed share of
// the node's rows that belong to its class, whatever the member count; prediction reads
// such a forest as probabilities.
void rewrite_as_class_shares(MulticlassState& s, const std::vector<DecisionTree>& grown,
                             const std::vector<MultiOutputJob>& jobs) {
  TarvoltModel& m = s.model;
  const std::size_t k = s.n_classes, T = grown.size(), n = s.n_rows();
  if (m.trees.size() < k * T) return;
  std::vector<double> prior(k, 0.5);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = label_to_class(s.in.labels[i]);
    if (c < k) prior[static_cast<std::size_t>(c)] += 1.0;
  }
  double total = 0.0;
  for (const double v : prior) total += v;
  for (double& v : prior) v /= std::max(total, 1e-12);
  const double a = std::max(m.label_smooth, 0.0) * static_cast<double>(k);
  const std::size_t first = m.trees.size() - k * T;
  for (std::size_t j = 0; j < T; ++j) {
    const MultiOutputJob& job = jobs[j];
    const std::vector<std::uint32_t>& rows = m.honest && !job.honest_rows.empty() ? job.honest_rows : job.rows;
    const std::size_t nodes = grown[j].n_nodes();
    std::vector<double> count(nodes * k, 0.0), seen(nodes, 0.0);
    for (const std::uint32_t r : rows) {
      const std::uint32_t leaf = leaf_index_binned(grown[j], s.binned, r);
      TV_CHECK(leaf < nodes, "leaf id beyond the tree");
      const std::uint64_t c = label_to_class(s.in.labels[r]);
      if (c < k) count[leaf * k + static_cast<std::size_t>(c)] += 1.0;
      seen[leaf] += 1.0;
    }
    for (std::size_t c = 0; c < k; ++c) {
      DecisionTree& tree = m.trees[first + c * T + j];
      TV_CHECK(tree.values.size() >= nodes, "class tree shorter than its grown tree");
      for (std::size_t l = 0; l < nodes; ++l)
        tree.values[l] = seen[l] > 0.0 ? (a * prior[c] + count[l * k + c]) / (seen[l] + a) : prior[c];
    }
  }
}

}  // namespace

void grow_multi_output_round(MulticlassState& s, MultiOutputGrads& g, std::uint64_t round) {
  TarvoltModel& m = s.model;
  fill_multi_output_grads(s, g);
  if (s.in.n_rounds == 1 && m.prob_avg) std::fill(g.hess.begin(), g.hess.end(), 1.0);
  std::vector<MultiOutputJob> jobs = plan_jobs(s, g, round);
  const std::size_t T = jobs.size();
  std::vector<DecisionTree> grown(T);
  const bool parallel = T >= 2 && s.in.n_rounds == 1 && m.prob_avg && !(m.ncl_lambda > 0.0);
  const MulticlassState& shared = s;
  if (parallel)
    par::run_chunks(T, [&](std::size_t j) { grown[j] = grow_multi_output_job(shared, g, jobs[j]); });
  else
    for (std::size_t j = 0; j < T; ++j) grown[j] = grow_multi_output_job(shared, g, jobs[j]);

  // Negative correlation: later stages of the round read gradients shifted by every
  // member's output but the last (the grown tree's output, the same for every class).
  // The output is a score, so it enters each gradient times that row's hessian, as the
  // first-order change of the gradient when the score moves by it: added bare, a leaf's
  // c rows shift its gradient sum by c times the output, which outweighs a leaf hessian
  // near 0 (confident rows) and throws the refit far past the output it was meant to
  // temper, round after round.
  const std::size_t n = s.n_rows(), k = s.n_classes;
  if (m.ncl_lambda > 0.0 && T >= 2) {
    for (std::size_t j = 0; j + 1 < T; ++j) {
      const std::vector<double> out = tree_outputs_binned(grown[j], s.binned, n);
      for (std::size_t c = 0; c < k; ++c)
        for (std::size_t i = 0; i < n; ++i)
          g.grad[c * n + i] += m.ncl_lambda * (g.hess[c * n + i] * out[i]) / static_cast<double>(T);
    }
  }

  std::vector<CoupledLeafValues> coupled;
  if (coupled_leaves(m))
    for (std::size_t j = 0; j < T; ++j)
      coupled.push_back(refit_coupled_softmax_leaves(m, grown[j], s.binned, s.in.labels, m.label_smooth,
                                                     s.probs, leaf_rows(m, jobs[j]), k));
  const RoundLookups lookups = fit_round_lookups(s, g, grown, jobs, coupled);
  store_class_trees(s, g, grown, jobs, coupled, lookups, round);
  if (s.in.n_rounds == 1 && m.prob_avg) rewrite_as_class_shares(s, grown, jobs);
}

}  // namespace tarvolt
