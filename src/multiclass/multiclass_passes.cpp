// Periodic backfit, the return from the loop's temperature and wrap-up passes of the
// multiclass trainer.
#include "multiclass/multiclass_passes.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "leaf/leaf_refit.hpp"
#include "leaf/leaf_shrinkers.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/joint_step.hpp"
#include "multiclass/multiclass_validation.hpp"
#include "objective/softmax.hpp"
#include "platform/cancel.hpp"
#include "platform/parallel.hpp"
#include "refine/ensemble_margins.hpp"
#include "refine/merge_siblings.hpp"
#include "refine/refine_multiclass.hpp"
#include "refine/resplit.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

constexpr std::size_t ROW_BLOCK = 1024;


// Column c of the evaluation scores += rate x the tree's output on each evaluation row.
void move_eval_class(MulticlassState& s, const DecisionTree& tree, std::size_t c, double rate) {
  const EvalSet& e = *s.in.eval;
  const std::size_t ne = s.n_eval(), k = s.n_classes;
  par::parallel_for(ne, ROW_BLOCK, [&](std::size_t b, std::size_t end) {
    for (std::size_t r = b; r < end; ++r) {
      double& sc = s.eval_margins[r * k + c];
      sc = leaf_value_strided(tree, e.codes, ne, r, e.cat_codes) * rate + sc;
    }
  });
}

MulticlassRows wrap_up_rows(const MulticlassState& s) {
  return MulticlassRows{&s.binned, s.in.labels, s.in.n_rows, s.n_classes, s.in.init_score};
}

// One re-splitting pass: each tree leaves margins built as prediction builds them,
// its leaves get one more split where their class's softmax derivatives (with the
// class weights and smoothed targets the loop fitted) still pay for one, the tree takes
// the step rule of a refitted tree, and it goes back in.
void leaf_split_pass(MulticlassState& s) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  const std::size_t k = s.n_classes;
  const MulticlassRows rows = wrap_up_rows(s);
  TrainingScores margins;
  margins.start(multiclass_ensemble_margins(m, rows));
  std::vector<double> probs(n * k), out(n), grad(n), hess(n);
  std::vector<std::uint32_t> ids(n);
  LeafRowLists lists;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    poll_cancel();
    DecisionTree& tree = m.trees[t];
    const double rate = multiclass_tree_rate(m, t);
    if (!rate_moves_scores(rate) || tree.n_nodes() == 0) continue;
    const std::size_t c = multiclass_tree_class(m, t, k);
    tree_outputs_on_bins(tree, s.binned, out);
    margins.subtract_class_outputs(pass_unruled(UnruledRoute::taken_out, m.trees, t, rate, out), k, c);
    class_probabilities(margins, probs, n, k, 1.0);
    class_gradients(probs, s.in.labels.first(n), k, c, ClassTargetRule{m.class_weights, m.label_smooth},
                    grad, hess);
    collect_leaf_ids(tree, s.binned, ids);
    const std::size_t first_new = tree.n_nodes();
    lists.assign(tree.n_nodes(), {});
    for (std::size_t r = 0; r < n; ++r) lists[ids[r]].push_back(static_cast<std::uint32_t>(r));
    const std::uint64_t split = resplit_leaves(tree, s.binned, grad, hess, m.lambda_reg,
                                               m.min_child_weight, m.cat_smooth, lists, s.weight_unit);
    if (split != 0) {
      // The new leaves are Newton values against the other trees' residual: above rate 1
      // each keeps 1 / rate of it, so that it moves its rows by the Newton step and no
      // further, as a single-output model's new leaves do.
      const double share = backfit_share(rate);
      if (share < 1.0)
        for (std::size_t v = first_new; v < tree.n_nodes(); ++v) tree.values[v] *= share;
      margins.add_class_outputs(
          gate_class_tree(s, c, tree, rate, StepRoute::resplit, ClassStepBase{probs, {}, {}},
                          [&] {
                            tree_outputs_on_bins(tree, s.binned, out);
                            return std::span<const double>(out);
                          }),
          k, c);
    } else {
      margins.add_class_outputs(pass_unruled(UnruledRoute::put_back, m.trees, t, rate, out), k, c);
    }
  }
  refine_trees_multiclass(m, rows, 1);
}

}  // namespace

bool is_backfit_round(const TarvoltModel& m, std::uint64_t round) {
  return m.refine_every != 0 && (round + 1) % m.refine_every == 0;
}

void backfit_multiclass_trees(MulticlassState& s) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  const std::size_t k = s.n_classes;
  // refine_alpha 0 keeps every old value: taken out and put back, a tree would only move
  // the scores by rounding.
  if (n == 0 || m.refine_alpha == 0.0) return;
  std::vector<double> probs(n * k), out(n), grad(n), hess(n);
  DecisionTree before;
  std::vector<std::uint32_t> all_rows(n);
  for (std::size_t r = 0; r < n; ++r) all_rows[r] = static_cast<std::uint32_t>(r);
  const double alpha = m.refine_alpha;
  // Early stopping hands back the trees of the best round as they were scored.
  MulticlassStop& st = s.stop;
  const std::size_t best = static_cast<std::size_t>(
      multiclass_best_tree_count(st.best_round, m.multiclass_trees_per_class, k));
  if (s.eval_active && st.early_stopping && !m.keep_all_trees && st.best_round != 0 &&
      !st.best_trees_as_scored && best <= m.trees.size())
    st.best_trees_as_scored.emplace(m.trees.begin(),
                                    m.trees.begin() + static_cast<std::ptrdiff_t>(best));
  // Empirical-Bayes shrinkage scales a stored tree after its unshrunk leave-one-out
  // values entered the scores, so the scores run ahead of the model by more every
  // round. Refitted against them, every tree would learn the gap, not the labels: the
  // backfit starts from the scores the model itself gives.
  if (m.leaf_eb) {
    // Under a training temperature the loop's scores start from the given start scores
    // times T, as set up (the stored start scores are on the loop's scale already).
    MulticlassRows rows = wrap_up_rows(s);
    std::vector<double> loop_start;
    if (s.tempered() && rows.start_scores) {
      loop_start.assign(rows.start_scores->begin(), rows.start_scores->end());
      for (double& v : loop_start) v *= s.temperature;
      rows.start_scores = std::span<const double>(loop_start);
    }
    s.scores.start(multiclass_ensemble_margins(m, rows));
  }
  // The evaluation scores move with every refitted tree, so that the validation losses
  // of later rounds score the model as it stands.
  const std::size_t ne = s.eval_active ? s.n_eval() : 0;
  TV_CHECK(s.eval_margins.size() >= ne * k, "evaluation margins shorter than the rows");
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    poll_cancel();
    DecisionTree& tree = m.trees[t];
    if (tree.n_nodes() == 0) continue;
    const double rate = multiclass_tree_rate(m, t);
    const std::size_t c = multiclass_tree_class(m, t, k);
    tree_outputs_on_bins(tree, s.binned, out);
    s.scores.subtract_class_outputs(pass_unruled(UnruledRoute::taken_out, m.trees, t, rate, out), k, c);
    if (ne > 0) move_eval_class(s, tree, c, -rate);
    class_probabilities(s.scores, probs, n, k, s.temperature);
    class_gradients(probs, s.in.labels.first(n), k, c,
                    ClassTargetRule{m.class_weights, m.label_smooth}, grad, hess);
    if (alpha < 1.0) before = tree;
    // Above rate 1 each tree keeps 1 / rate of its Newton values, so that it moves its rows
    // by the Newton step: refitted whole, the trees in turn overshoot each other by the rate.
    const double share = backfit_share(rate);
    if (share < 1.0)
      for (double& g : grad) g *= share;
    refit_leaves_newton(tree, s.binned, grad, hess, m.lambda_reg, 0.0, WeightlessLeaf::zero, 0.0,
                        all_rows, s.weight_unit);
    if (s.count_shrink > 0.0) shrink_leaves_by_count(tree, s.count_shrink);
    // A Newton value on heavy rows the others fit with certainty (or a leaf expert's
    // intercept valued as if its terms moved nothing) can step far past its rows'
    // minimum, and the next backfit undoes it with a step as large.
    // The rule judges the refit. It may have scaled a leaf's slopes or a lookup table with
    // its value: every output then moves alpha of the way, so the tree's outputs lie between
    // those it had and those the rule passed, and the loss, convex in them, lies below the
    // larger of the two; the tree passes the gate as it ends.
    const GatedTree step = gate_class_tree(s, c, tree, rate, StepRoute::refit, ClassStepBase{probs, {}, {}}, [&] {
      if (alpha < 1.0) blend_tree_outputs(tree, before, alpha);
      tree_outputs_on_bins(tree, s.binned, out);
      return std::span<const double>(out);
    });
    s.scores.add_class_outputs(step, k, c);
    if (ne > 0) move_eval_class(s, tree, c, rate);
  }
}

void end_loop_temperature(MulticlassState& s) {
  if (!s.tempered()) return;
  TarvoltModel& m = s.model;
  const double f = 1.0 / s.temperature;
  for (DecisionTree& tree : m.trees) scale_tree(tree, f);
  m.class_base_scores = s.model_base_scores;
  s.scores.scale(f);
  for (double& v : s.eval_margins) v *= f;
  s.temperature = 1.0;
}

namespace {

// sum g^2 / sum h over the training rows and every class at the model's margins, with
// the class weights and smoothed targets the loop fitted: the gains' unit the sibling
// merge counts its threshold in (1 when the sums give no finite ratio >= 0).
double multiclass_final_gain_unit(MulticlassState& s) {
  const TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  const std::size_t k = s.n_classes;
  const std::vector<double> scores = multiclass_ensemble_margins(m, wrap_up_rows(s));
  std::vector<double> probs(n * k), grad(n), hess(n);
  class_probabilities(scores, probs, n, k, s.temperature);
  double g2 = 0.0, h = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    class_gradients(probs, s.in.labels.first(n), k, c,
                    ClassTargetRule{m.class_weights, m.label_smooth}, grad, hess);
    for (std::size_t r = 0; r < n; ++r) {
      g2 += grad[r] * grad[r];
      h += hess[r];
    }
  }
  const double d = g2 / h;
  return h > 0.0 && std::isfinite(d) ? d : 1.0;
}

}  // namespace

void run_multiclass_wrap_up(MulticlassState& s) {
  TarvoltModel& m = s.model;
  // Bounded for a model file holding larger counts than the constructor stores.
  const std::uint64_t n_leaf_splits = std::min(m.n_leaf_splits, MAX_MODEL_PASSES);
  for (std::uint64_t pass = 0; pass < n_leaf_splits; ++pass) leaf_split_pass(s);
  // refine_alpha 0 keeps the old values, and so leaves the siblings unmerged too.
  if (m.n_refine == 0 || m.refine_alpha == 0.0) return;
  refine_trees_multiclass(m, wrap_up_rows(s), std::min(m.n_refine, MAX_MODEL_PASSES));
  const std::vector<std::vector<std::uint8_t>> merged =
      merge_sibling_leaves_of_all_trees(m, multiclass_final_gain_unit(s));
  keep_merged_class_leaves_descent(s, multiclass_ensemble_margins(m, wrap_up_rows(s)), merged);
}

}  // namespace tarvolt
