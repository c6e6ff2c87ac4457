// The leaf stage of the single-output loop.
#include "train/leaf_stage.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "leaf/expert_admission.hpp"
#include "leaf/focal_overshoot.hpp"
#include "leaf/leaf_step_rule.hpp"
#include "leaf/leaf_experts.hpp"
#include "leaf/leaf_refit.hpp"
#include "leaf/leaf_shrinkage.hpp"
#include "leaf/leaf_shrinkers.hpp"
#include "leaf/lookup_audit.hpp"
#include "leaf/lookup_refit.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "objective/gradient_kernels.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "refine/ensemble_margins.hpp"
#include "search/split_params.hpp"
#include "train/training_gradients.hpp"
#include "train/training_margins.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/margins.hpp"
#include "tree/monotone_bounds.hpp"
#include "tree/predict_binned.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

std::span<const double> loop_grad(const LoopState& s) { return leaf_fit_grad(s); }
std::span<const double> loop_hess(const LoopState& s) { return leaf_fit_hess(s); }

// Stein shrinkage and the Newton refit on the rows the tree was grown from.
// `transformed`: the tree was grown on rank, sign or auc split gradients, so whatever
// the grower valued (internal nodes, tables) is on that transform's scale too.
void refit_on_growth_rows(const LoopState& s, DecisionTree& tree, double lambda,
                          const MemberRows& rows, bool newton, bool transformed,
                          std::span<const std::uint32_t> leaf_map) {
  const TarvoltModel& m = s.model;
  if (m.stein_leaves && !m.honest)
    stein_shrink_leaves(tree, s.binned, loop_grad(s), loop_hess(s), lambda, rows.structure(),
                        m.task.kind() != TaskKind::regression, m.stein_levels, s.weight_unit);
  if (newton) {
    // An audited tree's audit rows were held out of the split search only; its leaves
    // are fitted on the whole sample.
    const std::span<const std::uint32_t> fit_rows =
        rows.use_audited_grower ? std::span<const std::uint32_t>(rows.sample)
                                : rows.structure();
    // The grower's values may be on its split gradients' scale: none is kept.
    refit_leaves_newton_mapped(tree, s.binned, loop_grad(s), loop_hess(s), lambda, 0.0,
                               WeightlessLeaf::zero, m.l1_reg, fit_rows, leaf_map, s.weight_unit);
    if (transformed) {
      // Hierarchical shrinkage pulls each leaf toward its ancestors' values: they must be
      // on the leaves' scale, or a rank-scale parent drags the leaves hundreds off.
      if (m.hierarchical_shrinkage > 0.0)
        refit_internal_nodes_newton(tree, s.binned, loop_grad(s), loop_hess(s), lambda, m.l1_reg,
                                    fit_rows, s.weight_unit);
      // A table's cells replace its leaf's value at prediction.
      revalue_leaf_lookups(tree, s.binned, loop_grad(s), loop_hess(s), lambda, m.cat_lookup_smooth,
                           m.min_child_weight, fit_rows);
    }
  }
}

// The tree's split gradients were transformed by the split criterion.
bool grown_on_transformed(const RoundState& r, const TreeSettings& t, bool member_job) {
  return r.criterion_transform && (member_job || t.policy == GrowPolicy::depthwise);
}

// Leaf experts with the loop's settings on the given derivatives.
void fit_experts(const LoopState& s, DecisionTree& tree, std::span<const double> grad,
                 std::span<const double> hess, double lambda, std::span<const std::uint32_t> rows) {
  fit_leaf_experts(tree, s.binned, grad, hess, rows,
                   leaf_expert_params(s.model, lambda, s.cat_tuple_settings, s.weight_unit));
}

// The honest or robust refit, then the lookup and expert fits.
void refit_on_holdout_rows(const LoopState& s, DecisionTree& tree, double lambda,
                           const MemberRows& rows, GrowPolicy policy) {
  const TarvoltModel& m = s.model;
  const RobustLeafSettings robust = robust_leaf_settings(m, s.weight_unit);
  const bool lookups = m.cat_lookup_smooth > 0.0;
  if (m.honest) {
    refit_leaves_robust(tree, s.binned, loop_grad(s), loop_hess(s), lambda, m.honest_tau,
                        honest_weightless_leaf(m.honest_tau), robust, rows.holdout_rows);
    // The growers fitted the tables on the growth rows; the honest rows refit them.
    if (lookups && !m.adaptive_leaf_experts && policy != GrowPolicy::oblivious)
      fit_leaf_cat_lookups(tree, s.binned, loop_grad(s), loop_hess(s), lambda, m.cat_lookup_smooth,
                           m.min_child_weight, rows.holdout_rows);
  } else {
    if (any_robust_leaf_mode(robust))
      refit_leaves_robust(tree, s.binned, loop_grad(s), loop_hess(s), lambda, 0.0,
                          WeightlessLeaf::zero, robust, rows.structure());
    // A fold-ordered fit grows on the fold copies' gradients, which keep the residual
    // of every category the copies never absorb: tables fitted to them move the model
    // the same way each round. The model's own gradients fit them, as they do the leaves.
    if (s.folds.on && lookups && !m.adaptive_leaf_experts && policy != GrowPolicy::oblivious)
      fit_leaf_cat_lookups(tree, s.binned, loop_grad(s), loop_hess(s), lambda, m.cat_lookup_smooth,
                           m.min_child_weight, rows.structure());
  }
  if (m.adaptive_leaf_experts) {
    const bool honest_rows = m.honest && !rows.holdout_rows.empty();
    fit_experts(s, tree, loop_grad(s), loop_hess(s), lambda,
                honest_rows ? rows.holdout_rows : rows.structure());
  } else if (lookups && policy == GrowPolicy::oblivious) {
    // Oblivious growth attaches no tables; the leaves get theirs here.
    fit_oblivious_cat_lookups(tree, s.binned, loop_grad(s), loop_hess(s), lambda, m.gamma,
                              m.min_child_weight, m.cat_lookup_smooth, rows.structure());
  }
}

}  // namespace

bool needs_newton_refit(const RoundState& r, const TreeSettings& t, const MemberRows& rows,
                        bool member_job, bool fold_ordered) {
  return grown_on_transformed(r, t, member_job) || rows.use_audited_grower || r.focus_split_active ||
         fold_ordered;
}

void run_member_job_refits(const LoopState& s, const RoundState& r, DecisionTree& tree,
                           const TreeSettings& t, const MemberRows& rows,
                           std::span<const std::uint32_t> leaf_map) {
  refit_on_growth_rows(s, tree, t.lambda, rows, needs_newton_refit(r, t, rows, true, s.folds.on),
                       grown_on_transformed(r, t, true), leaf_map);
  refit_on_holdout_rows(s, tree, t.lambda, rows, t.policy);
}

bool run_loop_tree_refits(LoopState& s, const RoundState& r, DecisionTree& tree,
                          const TreeSettings& t, const MemberRows& rows,
                          std::span<const std::uint32_t> leaf_map) {
  const TarvoltModel& m = s.model;
  refit_on_growth_rows(s, tree, t.lambda, rows, needs_newton_refit(r, t, rows, false, s.folds.on),
                       grown_on_transformed(r, t, false), leaf_map);
  // Bagging weights distort the honest rows' derivatives: the honest refit works on
  // fresh ones, which also serve the rest of the round. A fold-ordered fit weights only
  // the growth gradients, not those its leaves are fitted to.
  const bool recomputed = m.bagging_temperature > 0.0 && m.honest && !s.folds.on;
  if (recomputed) recompute_weighted_gradients(s, s.margins, s.buffers.grad, s.buffers.hess);
  refit_on_holdout_rows(s, tree, t.lambda, rows, t.policy);
  // Calibration rows exist only for trees whose admission flag is on (the sampler's
  // gate); the margins are still those before this tree. No ramp may read the
  // running-score column: prediction rows have no such column.
  if (!rows.calibration_rows.empty())
    admit_leaf_experts(m, tree, s.binned, loop_grad(s), loop_hess(s), s.margins, s.in.y,
                       rows.structure(), rows.calibration_rows,
                       s.self_score_active ? static_cast<std::uint64_t>(s.score_column) : NO_FEATURE);
  if (r.members >= 2) scale_tree(tree, r.member_weight);
  return recomputed;
}

double lr_decay_factor(const TarvoltModel& m, std::uint64_t round, std::uint64_t n_rounds) {
  if (n_rounds == 1 || !(m.lr_decay < 1.0)) return 1.0;
  return 1.0 - (1.0 - m.lr_decay) * static_cast<double>(round) / static_cast<double>(n_rounds - 1);
}

void cap_leaf_steps(DecisionTree& tree, double cap) {
  if (!(cap > 0.0)) return;
  for (double& v : tree.values)
    if (!std::isnan(v)) v = std::fmin(cap, std::fmax(-cap, v));
}

// The noise variance of a leaf value the empirical-Bayes shrink compares the leaves'
// spread with: 1 for values in logits or log-counts; a regression's values are in its
// labels' units, so there it is the loss's dispersion at the round's gradients per unit
// of weight (the residual variance without weights).
namespace {
double leaf_value_noise(LoopState& s) {
  if (!s.model.leaf_eb || s.model.task.kind() != TaskKind::regression) return 1.0;
  const double d = loss_dispersion(loop_grad(s), loop_hess(s), every_row(s));
  const double noise = d / s.weight_unit;
  return std::isfinite(noise) && noise > 0.0 ? noise : 1.0;
}
}  // namespace

void run_loop_side_chain(LoopState& s, const RoundState& r, DecisionTree& tree) {
  const TarvoltModel& m = s.model;
  if (s.in.n_rounds != 1 && m.lr_decay < 1.0) scale_tree(tree, r.lr_decay);
  if (s.oob.tree_scale < 1.0 && s.oob.enough_rows) scale_tree(tree, s.oob.tree_scale);
  cap_leaf_steps(tree, m.max_delta_step);
  if (m.hierarchical_shrinkage > 0.0 && tree.n_nodes() > 0)
    shrink_hierarchical(tree, 0, tree.values[0], m.hierarchical_shrinkage);
  if (s.count_shrink_strength > 0.0) shrink_leaves_by_count(tree, s.count_shrink_strength);
  shrink_leaves_empirical_bayes(m, tree, leaf_value_noise(s));
  smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
  scale_leaves_by_sign_confidence(m, tree, s.binned, loop_grad(s), static_cast<std::size_t>(s.in.n_rows));
  cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
  audit_tree_cat_lookups(m, tree, s.in.eval, s.eval_margins, tree_rate(s, r));
}

void run_leaf_correction(LoopState& s, GatedTree step, DecisionTree& tree, double lambda) {
  const TarvoltModel& m = s.model;
  TV_CHECK(&step.tree() == &tree, "leaf correction of another tree than the one let in");
  const double rate = step.rate();
  std::vector<double>& g = s.correction_grad;
  std::vector<double>& h = s.correction_hess;
  g.resize(s.margins.size());
  h.resize(s.margins.size());
  // Under the focal loss each row's gradient and hessian carry the factor (2q)^gamma.
  // Recomputed at the margins that already hold the tree, it takes most of the weight
  // off the rows the tree has just fixed and gives up to 2^gamma to the rows it pushed
  // the wrong way, so the refitted value flips sign or outgrows the tree's own step;
  // taken from the margins without the tree, that feeds on itself round after round.
  // The correction keeps the factors the tree was grown with (at the margins without
  // it) and refreshes only the logistic part.
  const bool focal = m.task.kind() == TaskKind::binary && m.binary_focus_gamma > 0.0;
  // A pass values each leaf by a Newton step on gradients the tree was not grown on
  // (unclipped, class-weighted, the logistic part refreshed): on heavy, confidently
  // wrong rows the log loss's step is about 1 / p, and margins ran into the hundreds of
  // thousands. As in the in-loop refits, such a leaf keeps only the share of its step
  // that does not raise its rows' loss over the margins without the tree.
  const StepGateQuery query = loop_gate_query(s, StepRoute::correction);
  // A pass alone maps the tree's value v to about v0 - rate x v (v0 the value refitted
  // without the tree): at rate 1 every odd pass cancels the tree, above rate 1 the passes
  // diverge. Each pass moves the tree 1 / (1 + rate) of the way to its refit, which lands
  // on that map's fixed point v0 / (1 + rate) at once and contracts at every rate. The
  // in-loop backfit and the re-split leaves keep backfit_share (1 / rate) of their refit
  // instead: they take their gradients without the tree, so their refit is v0 itself.
  const double toward_refit = rate > 0.0 ? 1.0 / (1.0 + rate) : 1.0;
  DecisionTree before;
  // Bounded for a model file holding a larger count than the constructor stores.
  const std::uint64_t passes = std::min(m.leaf_correction, MAX_MODEL_PASSES);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    poll_cancel();
    if (toward_refit < 1.0) before = tree;
    const double gamma = s.model.binary_focus_gamma;
    if (focal) s.model.binary_focus_gamma = 0.0;
    recompute_weighted_gradients(s, s.margins, g, h);
    s.model.binary_focus_gamma = gamma;
    s.margins.take_out(step, s.binned);
    if (focal) {
      const std::span<const double> y = s.in.y;
      const LogisticWeights factor_only{1.0, 1.0, gamma};
      for (std::size_t r = 0; r < g.size(); ++r) {
        const double f =
            logistic_row_weight(1.0 / (1.0 + std::exp(-s.margins[r])), y[r], factor_only);
        g[r] *= f;
        h[r] *= f;
      }
    }
    refit_leaves_newton(tree, s.binned, g, h, lambda, 0.0, WeightlessLeaf::zero, m.l1_reg,
                        every_row(s), s.weight_unit);
    if (m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0)
      fit_experts(s, tree, g, h, lambda, every_row(s));
    if (m.leaf_var_shrink > 0.0)
      shrink_leaves_by_variance(tree, s.binned, loop_grad(s), every_row(s), m.leaf_var_shrink);
    if (toward_refit < 1.0) blend_tree_outputs(tree, before, toward_refit);
    clamp_tree_to_monotone(tree, s.monotone_signs);
    // The rule keeps the clamped order (LeafStepRule::monotone).
    step = pass_step_gate(query, tree, rate, [&](const LeafStepRule& rule) {
      return apply_leaf_step_rule(rule, s.binned, tree, rate, loop_step_rows(s));
    });
    s.margins.add(step, s.binned);
  }
}

namespace {

// The in-loop refit of one tree of this rate on the gradients in s.buffers.grad and the
// given hessians, from the outputs it holds. Above rate 1 the refitted values
// are the Newton values times backfit_share (the gradients and L1 scaled alike).
// With `descent`, s.margins are without the tree, and each refitted value keeps only
// the share of its step (times `rate`) that lowers its rows' loss before it is moved
// `refine_alpha` of the way: a Newton value on heavy, confidently wrong rows is about
// 1 / p, far past its leaf's minimum. Returns the proof of the rule's application
// (none without `descent`).
std::optional<RuleApplied> refit_tree_in_loop(LoopState& s, DecisionTree& tree, std::span<const double> hess,
                                              double rate, const LeafStepRule* descent = nullptr) {
  const TarvoltModel& m = s.model;
  const bool blends = m.refine_alpha < 1.0;
  DecisionTree before;
  if (blends) before = tree;
  const double share = backfit_share(rate);
  if (share < 1.0) {
    std::vector<double> grad(s.buffers.grad.begin(), s.buffers.grad.end());
    for (double& g : grad) g *= share;
    refit_leaves_newton(tree, s.binned, grad, hess, m.lambda_reg, 0.0, WeightlessLeaf::zero,
                        m.l1_reg * share, every_row(s), s.weight_unit);
  } else {
    refit_leaves_newton(tree, s.binned, s.buffers.grad, hess, m.lambda_reg, 0.0, WeightlessLeaf::zero,
                        m.l1_reg, every_row(s), s.weight_unit);
  }
  if (s.count_shrink_strength > 0.0) shrink_leaves_by_count(tree, s.count_shrink_strength);
  std::optional<RuleApplied> judged;
  if (descent != nullptr) judged = apply_leaf_step_rule(*descent, s.binned, tree, rate, loop_step_rows(s));
  // The rule may have scaled a leaf's slopes or a lookup table with its value: blended
  // whole, the tree's outputs lie between the old ones and those the rule passed.
  if (blends) blend_tree_outputs(tree, before, m.refine_alpha);
  clamp_tree_to_monotone(tree, s.monotone_signs);
  return judged;
}

// The focal guards below run before the refitted tree passes the gate: they judge it on
// `with`, the margins without it plus the tree as it stands, summed as the training
// margins take a tree.
struct FocalRefitScratch {
  // `before`: the margins the refit's gradients were taken at; `without`: the margins
  // without the tree (the same unless expert leaves were valued with their terms).
  std::vector<double> before, with, termed, grad, hess, scaled;
  TrainingScores::Saved without;
  std::vector<std::uint32_t> ids;
  LeafStepSums sums;
};

// w.with <- the margins without the tree, plus the tree at `rate`.
void put_tree_in(const LoopState& s, const DecisionTree& tree, double rate, FocalRefitScratch& w) {
  w.with.assign(w.without.values().begin(), w.without.values().end());
  add_tree_to_margin(tree, s.binned, w.with, rate);
}

// Under the focal loss the refit values each leaf against the other trees' residual on
// the kernel's hessian, which understates the loss's curvature up to gamma + 1 times:
// with the loop's leaves held back (L1, clamps, class weights), the rows left on the
// wrong side weigh up to 2^gamma times more with almost no hessian, a leaf overshoots,
// the next refit undoes it and margins climb into the hundreds. When the tree's step
// overshoots, each leaf whose step overshoots is refitted with its rows' hessians on the
// loss's own curvature; the other leaves come out as they were. `w.with` holds the tree.
void refit_focal_overshoots_in_loop(LoopState& s, DecisionTree& tree, double rate,
                                    const std::vector<double>& old, FocalRefitScratch& w) {
  const std::size_t n = w.with.size();
  w.grad.resize(n);
  w.hess.resize(n);
  w.ids.resize(n);
  recompute_weighted_gradients(s, w.with, w.grad, w.hess);
  if (!focal_tree_step_overshoots(w.before, w.with, s.buffers.grad, w.grad)) return;
  collect_leaf_ids(tree, s.binned, w.ids);
  sum_leaf_steps(w.ids, s.buffers.grad, s.buffers.hess, w.grad, 0, tree.n_nodes(), w.sums);
  bool any = false;
  for (std::size_t v = 0; v < tree.n_nodes(); ++v)
    any = any || (tree.split_features[v] == NO_FEATURE && w.sums.overshoots(v));
  if (!any) return;
  const double curvature = focal_curvature_scale(s.model);
  w.scaled.assign(s.buffers.hess.begin(), s.buffers.hess.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t r = 0; r < n; ++r)
    if (w.sums.overshoots(w.ids[r])) w.scaled[r] *= curvature;
  tree.values.assign(old.begin(), old.end());
  refit_tree_in_loop(s, tree, w.scaled, rate);
  put_tree_in(s, tree, rate, w);
}

// A leaf expert's value is the intercept of its ramp or pair terms, which the refit
// keeps. Valued as a plain leaf, without the terms in the margins, the intercept takes
// the whole Newton step and the terms move the leaf's rows by their mean once more;
// under the focal loss the next refits' kernel steps chase that shift round after
// round until margins run into the thousands. When a leaf with terms overshoots (its
// rows' gradient sum, taken again with the step in place, points back and is larger),
// the tree is valued again with its leaves' terms in the margins; other trees come out
// as they were. `w.with` holds the tree, `w.without` the margins without it.
void revalue_expert_leaves_in_loop(LoopState& s, DecisionTree& tree, double rate,
                                   const std::vector<double>& old, FocalRefitScratch& w) {
  if (is_plain_value_tree(tree)) return;
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<std::uint8_t> with_terms(n_nodes, 0);
  bool any = false;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    with_terms[v] = tree.split_features[v] == NO_FEATURE && !walk::lookup_at(tree, v) &&
                    leaf_has_terms(tree, v);
    any = any || with_terms[v];
  }
  if (!any) return;
  const std::size_t n = w.with.size();
  w.grad.resize(n);
  w.hess.resize(n);
  w.ids.resize(n);
  recompute_weighted_gradients(s, w.with, w.grad, w.hess);
  collect_leaf_ids(tree, s.binned, w.ids);
  sum_leaf_steps(w.ids, s.buffers.grad, s.buffers.hess, w.grad, 0, n_nodes, w.sums);
  bool worse = false;
  for (std::size_t v = 0; v < n_nodes; ++v)
    worse = worse || (with_terms[v] && w.sums.overshoots(v));
  if (!worse) return;
  w.termed.assign(w.without.values().begin(), w.without.values().end());
  for (std::size_t r = 0; r < n; ++r)
    if (with_terms[w.ids[r]])
      w.termed[r] += rate * leaf_linear_terms_binned(tree, w.ids[r], s.binned.bin_indices,
                                                     s.binned.n_rows, r);
  recompute_weighted_gradients(s, w.termed, s.buffers.grad, s.buffers.hess);
  tree.values.assign(old.begin(), old.end());
  refit_tree_in_loop(s, tree, s.buffers.hess, rate);
  w.before.assign(w.termed.begin(), w.termed.end());
  put_tree_in(s, tree, rate, w);
}

// The guards above value overshooting leaves anew but never check the loss itself: a
// refitted leaf can still step past the focal loss's minimum, and the next refit undoes
// it with a step as large. Each leaf keeps only the share of its change (from the values
// `old` it had before the refit) that lowers its rows' focal loss. `w.with` holds the
// tree, `w.without` the margins without it.
void keep_focal_refit_descent(LoopState& s, DecisionTree& tree, double rate,
                              const std::vector<double>& old, FocalRefitScratch& w) {
  const std::optional<FocalRowLoss> loss = focal_row_loss(s.model, s.in.y);
  if (!loss || tree.n_nodes() == 0) return;
  const std::size_t n = w.with.size();
  w.ids.resize(n);
  collect_leaf_ids(tree, s.binned, w.ids);
  std::vector<double> fresh(tree.values.begin(), tree.values.end());
  const std::vector<double> new_out = tree_outputs_binned(tree, s.binned, n);
  tree.values.assign(old.begin(), old.end());
  const std::vector<double> old_out = tree_outputs_binned(tree, s.binned, n);
  tree.values.assign(fresh.begin(), fresh.end());
  w.termed.resize(n);  // the margins with the tree's old values
  w.scaled.resize(n);  // the rows' change
  for (std::size_t r = 0; r < n; ++r) {
    w.termed[r] = w.without.values()[r] + old_out[r] * rate;
    w.scaled[r] = new_out[r] * rate - old_out[r] * rate;
  }
  const std::vector<double> share = focal_leaf_step_shares(*loss, s.in.y, s.in.sample_weight,
                                                           w.termed, w.scaled, w.ids, tree.n_nodes());
  if (!any_step_cut(share)) return;
  for (std::size_t v = 0; v < share.size() && v < old.size(); ++v)
    if (share[v] < 1.0) tree.values[v] = old[v] + share[v] * (fresh[v] - old[v]);
  put_tree_in(s, tree, rate, w);
}

// The focal guards move each leaf by a share of its own, which can cross the monotone
// order the refit was clamped into; a clamp afterwards would move leaves past what the
// guards judged. Such a refit is dropped: the tree keeps the values it had before it.
// `w.with` holds the tree, `w.without` the margins without it.
void keep_focal_refit_in_order(LoopState& s, DecisionTree& tree, double rate, const std::vector<double>& old,
                               FocalRefitScratch& w) {
  if (holds_monotone_order(tree, s.monotone_signs)) return;
  tree.values.assign(old.begin(), old.end());
  put_tree_in(s, tree, rate, w);
}

}  // namespace

void refine_trees_in_loop(LoopState& s, std::uint64_t round) {
  TarvoltModel& m = s.model;
  // refine_alpha 0 keeps every old value: taken out and put back, a tree would only move
  // the margins by rounding.
  if (m.refine_every == 0 || (round + 1) % m.refine_every != 0 || m.refine_alpha == 0.0) return;
  const double lr = m.learning_rate;
  // The refit rewrites trees already scored on the evaluation rows: their margins move
  // with each tree, or every later validation loss would score a model that no longer
  // exists and early stopping would pick its round from it.
  const EvalSet* e = s.in.eval;
  const std::size_t ne = e ? static_cast<std::size_t>(e->n_rows) : 0;
  // Early stopping hands back the trees of the best round as they were scored.
  EarlyStopState& st = s.stop;
  const bool truncates = e != nullptr && m.early_stopping_rounds != 0 && !m.keep_all_trees;
  if (truncates && !st.best_trees_as_scored && st.finite_best && st.best_trees <= m.trees.size())
    st.best_trees_as_scored.emplace(m.trees.begin(),
                                    m.trees.begin() + static_cast<std::ptrdiff_t>(st.best_trees));
  TV_CHECK(s.eval_margins.size() >= ne, "evaluation margins shorter than the rows");
  const std::span<double> eval_margin(s.eval_margins.data(), ne);
  std::vector<double> old;
  const bool focal = focal_loss_on(m);
  // Under the focal loss on labels 0 and 1 the guards below judge the refit (the gate
  // gives no rule there); else the refit route of the step rule does.
  const StepGateQuery refit_query = loop_gate_query(s, StepRoute::refit);
  FocalRefitScratch focal_scratch;
  for (std::size_t i = 0; i < m.trees.size(); ++i) {
    DecisionTree& tree = m.trees[i];
    // A DART tree sits in the margins at its weight; taken out at the bare rate, the
    // rest would stay behind in the margins the refit works on.
    const double rate = i < m.dart_tree_weights.size() ? m.dart_tree_weights[i] * lr : lr;
    s.margins.take_out(pass_unruled(UnruledRoute::taken_out, m.trees, i, rate), s.binned);
    if (ne > 0) add_tree_to_margin_strided(tree, e->codes, ne, eval_margin, -rate, e->cat_codes);
    recompute_weighted_gradients(s, s.margins, s.buffers.grad, s.buffers.hess);
    old.assign(tree.values.begin(), tree.values.end());
    // The rule is applied within the refit (before the move toward the old values); the
    // tree passes the gate once the guards below are done with it.
    const std::optional<LeafStepRule> descent = gate_rule(refit_query);
    const std::optional<RuleApplied> judged =
        refit_tree_in_loop(s, tree, s.buffers.hess, rate, descent ? &*descent : nullptr);
    if (focal) {
      focal_scratch.before.assign(s.margins.begin(), s.margins.end());
      s.margins.save_to(focal_scratch.without);
      put_tree_in(s, tree, rate, focal_scratch);
      revalue_expert_leaves_in_loop(s, tree, rate, old, focal_scratch);
      refit_focal_overshoots_in_loop(s, tree, rate, old, focal_scratch);
      keep_focal_refit_descent(s, tree, rate, old, focal_scratch);
      keep_focal_refit_in_order(s, tree, rate, old, focal_scratch);
    }
    s.margins.add(pass_step_gate(refit_query, tree, rate, judged), s.binned);
    if (ne > 0) add_tree_to_margin_strided(tree, e->codes, ne, eval_margin, rate, e->cat_codes);
    // Later drops take a tree out by its cached outputs, which must be the refitted ones.
    if (i < s.dart.outputs.size()) s.dart.outputs[i] = tree_outputs_binned(tree, s.binned, s.margins.size());
  }
}

}  // namespace tarvolt
