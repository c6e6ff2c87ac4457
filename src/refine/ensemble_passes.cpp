// Re-splitting, refinement and merging passes at the end of single-output training.
#include "refine/ensemble_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "binning/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "leaf/focal_overshoot.hpp"
#include "leaf/step_gate.hpp"
#include "leaf/step_routes.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "refine/ensemble_margins.hpp"
#include "refine/merge_siblings.hpp"
#include "refine/refine_trees.hpp"
#include "refine/resplit.hpp"
#include "sample/route_facts.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"
#include "tree/monotone_bounds.hpp"

namespace tarvolt {
namespace {

constexpr std::size_t ROW_BLOCK = 1024;


// Plain squared error: the residual is the gradient, no call to the task's kernels.
bool squared_error_task(const TarvoltModel& m) {
  return m.task.kind() == TaskKind::regression && m.huber_delta <= 0.0;
}

// Per-row buffers of the focal overshoot check, kept for a whole pass.
struct FocalScratch {
  std::vector<std::uint32_t> ids;
  std::vector<double> after, grad, hess;
  LeafStepSums sums;
};

// The lists of a tree's first n_nodes nodes, emptied, then every row in the list of
// its leaf (rows ascending). Lists beyond are left as they are and never read.
void fill_leaf_row_lists(LeafRowLists& lists, std::span<const std::uint32_t> ids,
                         std::size_t n_nodes) {
  if (lists.size() < n_nodes) lists.resize(n_nodes);
  for (std::size_t v = 0; v < n_nodes; ++v) lists[v].clear();
  for (std::size_t r = 0; r < ids.size(); ++r) {
    TV_CHECK(ids[r] < n_nodes, "leaf id outside the tree");
    lists[ids[r]].push_back(static_cast<std::uint32_t>(r));
  }
}

// The loop's leaves step from margins where the focal factors are near 1, but the pass
// values whole trees anew against margins the other trees' re-split leaves have moved:
// rows the previous trees pushed to the wrong side carry up to 2^gamma times their class
// weight with almost no hessian, each child valued on the kernel's hessian overshoots
// further and the next trees undo it, so margins climb into the hundreds. A new child
// that overshoots gets the Newton value on the loss's own curvature instead. Returns
// whether a value changed. `out` holds the tree's outputs, `margin` the margins without it;
// `grad` and `hess` are the pass's, times the rows' sample weights when there are some, and
// the gradients after the step are weighted alike (the test compares the two sums' signs and
// sizes: one weighted, one not, a uniform weight of 4 moved fits by up to 117 logits).
bool revalue_focal_overshoots(const TarvoltModel& m, DecisionTree& tree, const BinnedData& b,
                              std::span<const double> y, std::optional<std::span<const double>> sample_weight,
                              std::span<const double> margin, double rate, std::size_t first_new,
                              std::span<const double> grad, std::span<const double> hess,
                              std::span<const double> out, double weight_unit, FocalScratch& w) {
  const std::size_t n = margin.size();
  const std::size_t n_nodes = tree.n_nodes();
  if (n_nodes <= first_new) return false;
  w.ids.resize(n);
  w.after.resize(n);
  w.grad.resize(n);
  w.hess.resize(n);
  collect_leaf_ids(tree, b, w.ids);
  par::for_each_index(n, 0, ROW_BLOCK, [&](std::size_t r) { w.after[r] = margin[r] + rate * out[r]; });
  compute_gradients(m, y, w.after, w.grad, w.hess);
  if (sample_weight) {
    const std::span<const double> sw = *sample_weight;
    par::for_each_index(n, 0, ROW_BLOCK, [&](std::size_t r) { w.grad[r] *= usable_sample_weight(sw[r]); });
  }
  LeafStepSums& sums = w.sums;
  sum_leaf_steps(w.ids, grad, hess, w.grad, first_new, n_nodes, sums);
  const double curvature = focal_curvature_scale(m);
  bool changed = false;
  for (std::size_t v = first_new; v < n_nodes; ++v) {
    if (!sums.overshoots(v)) continue;
    const std::size_t k = v - first_new;
    tree.values[v] = node_value(sums.grad_before[k], curvature * sums.hess_before[k],
                                sums.count[k], m.lambda_reg, 0.0, weight_unit);
    changed = true;
  }
  return changed;
}

// sum g^2 / sum h over the training rows at the ensemble's margins, sample weights
// included: the gains' unit the sibling merge counts its threshold in (1 when the sums
// give no finite ratio >= 0).
double final_gain_unit(const TarvoltModel& m, const EnsembleRows& rows) {
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  const std::vector<double> margin = ensemble_margins(m, rows);
  std::vector<double> grad(n), hess(n);
  compute_gradients(m, rows.y.first(n), margin, grad, hess);
  const bool weighted = rows.sample_weight && rows.sample_weight->size() >= n;
  double g2 = 0.0, h = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double w = weighted ? usable_sample_weight((*rows.sample_weight)[r]) : 1.0;
    const double g = grad[r] * w;
    g2 += g * g;
    h += hess[r] * w;
  }
  const double d = g2 / h;
  return h > 0.0 && std::isfinite(d) ? d : 1.0;
}

// A merged leaf takes its siblings' hessian-weighted mean: a value neither leaf was fitted
// to, which the step rule has not seen. Each merged leaf keeps the share of its step that
// does not raise its rows' loss against the margins without its tree (as every output the
// loop adds does); the leaves that did not merge keep their values. `merged_leaves[t]`
// flags the leaves the merge made in tree t.
void judge_merged_leaves(TarvoltModel& m, const EnsembleRows& rows,
                         const std::vector<std::vector<std::uint8_t>>& merged_leaves) {
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  const std::optional<SingleOutputStepLoss> loss = single_output_step_loss(m, rows.y);
  if (n == 0 || !loss) return;
  const BinnedData& b = *rows.binned;
  TrainingScores margin;
  std::vector<double> base(n), step(n), out(n);
  std::vector<std::uint32_t> ids(n);
  const auto rate_of = [&](std::size_t t) { return tree_rate(m, t); };
  for_each_merged_tree(m.trees, merged_leaves, rate_of, [&](std::size_t t, DecisionTree& tree,
                                                             const std::vector<std::uint8_t>& merged, double rate) {
    const std::size_t n_nodes = tree.n_nodes();
    if (margin.empty()) margin.start(ensemble_margins(m, rows));
    collect_leaf_ids(tree, b, ids);
    tree_outputs_on_bins(tree, b, out);
    par::for_each_index(n, 0, ROW_BLOCK, [&](std::size_t r) {
      step[r] = rate * out[r];
      base[r] = margin[r] - step[r];
    });
    const std::vector<double> shares = std::visit(
        [&](const auto& l) -> std::vector<double> {
          using L = std::decay_t<decltype(l)>;
          if constexpr (std::is_same_v<L, ObjectiveRowLoss>)
            return leaf_step_shares(l, rows.y.first(n), rows.sample_weight, base, step, ids, n_nodes, merged);
          else if constexpr (std::is_same_v<L, FocalRowLoss>)
            return focal_leaf_step_shares(l, rows.y.first(n), rows.sample_weight, base, step, ids, n_nodes);
          else
            return {};
        },
        loss->loss);
    std::vector<double> kept(n_nodes, 1.0);
    for (std::size_t v = 0; v < n_nodes && v < shares.size(); ++v)
      if (merged[v]) kept[v] = shares[v];
    bool reclamped = false;
    if (!scale_leaves_in_order(tree, kept, m.monotone_constraints, reclamped)) return;
    // The tree as the model stores it, its merged leaves judged just above. Out by the
    // step it moved the margins by (the margins without the tree: `base`).
    margin.subtract_outputs(pass_unruled(UnruledRoute::taken_out, m.trees, t, 1.0, step));
    tree_outputs_on_bins(tree, b, out);
    if (reclamped) {
      // Back in its monotone order, the tree is judged as a whole.
      par::for_each_index(n, 0, ROW_BLOCK, [&](std::size_t r) { step[r] = rate * out[r]; });
      const double whole = whole_step_share(loss->loss, StepRows{base, rows.y.first(n), rows.sample_weight}, step);
      if (whole < 1.0) {
        scale_tree(tree, whole);
        tree_outputs_on_bins(tree, b, out);
      }
    }
    margin.add_outputs(pass_unruled(UnruledRoute::merged_leaves, m.trees, t, rate, out));
  });
}

// Whether a leaf of `before` (nodes below first_new) that is still a leaf holds another
// value in `tree`.
bool moved_a_kept_leaf(const DecisionTree& tree, const DecisionTree& before, std::size_t first_new) {
  for (std::size_t v = 0; v < first_new; ++v)
    if (before.split_features[v] == NO_FEATURE && tree.split_features[v] == NO_FEATURE &&
        !(tree.values[v] == before.values[v]))
      return true;
  return false;
}

}  // namespace

std::uint64_t run_leaf_split_pass(TarvoltModel& m, const EnsembleRows& rows) {
  TV_CHECK(rows.binned != nullptr && rows.n_rows <= rows.binned->n_rows,
           "re-split rows beyond the bins");
  TV_CHECK(rows.y.size() >= rows.n_rows, "fewer labels than re-split rows");
  const BinnedData& b = *rows.binned;
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  if (n == 0) return 0;
  TrainingScores margin;
  margin.start(ensemble_margins(m, rows));
  std::vector<std::uint32_t> ids(n);
  std::vector<double> out(n), grad(n), hess(n);
  const bool squared = squared_error_task(m);
  const bool focal = focal_loss_on(m);
  FocalScratch focal_scratch;
  StepGateQuery query;
  query.route = StepRoute::resplit;
  query.lambda = m.lambda_reg;
  if (const std::optional<SingleOutputStepLoss> loss = single_output_step_loss(m, rows.y)) {
    query.loss = loss->loss;
    query.facts = step_route_facts(m, loss->facts, std::nullopt);
  }
  const double weight_unit = fit_weight_unit(n, rows.sample_weight);
  // The rows' sample weights, when there is one per row.
  std::optional<std::span<const double>> weights;
  if (rows.sample_weight && rows.sample_weight->size() >= n) weights = rows.sample_weight->first(n);

  LeafRowLists lists;
  std::size_t max_nodes = 0;
  for (const DecisionTree& t : m.trees) max_nodes = std::max(max_nodes, t.n_nodes());
  lists.resize(max_nodes);
  if (max_nodes > 0 && n >= max_nodes)
    for (auto& l : lists) l.reserve(2 * (n / max_nodes));

  const std::span<const std::int8_t> signs = m.monotone_constraints;
  const bool signed_fit = std::any_of(signs.begin(), signs.end(), [](std::int8_t v) { return v != 0; });
  DecisionTree before;
  std::uint64_t n_split = 0;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    poll_cancel();
    DecisionTree& tree = m.trees[t];
    const double rate = tree_rate(m, t);
    if (!rate_moves_scores(rate) || tree.n_nodes() == 0) continue;
    collect_leaf_ids(tree, b, ids);
    tree_outputs_on_bins(tree, b, out);
    margin.subtract_outputs(pass_unruled(UnruledRoute::taken_out, m.trees, t, rate, out));
    if (squared) {
      par::for_each_index(n, 0, ROW_BLOCK, [&](std::size_t r) {
        grad[r] = margin[r] - rows.y[r];
        hess[r] = 1.0;
      });
    } else {
      compute_gradients(m, rows.y, margin, grad, hess);
    }
    // The re-splits are judged on the loss the loop fitted, sample weights included.
    if (weights) {
      const std::span<const double> sw = *weights;
      par::for_each_index(n, 0, ROW_BLOCK, [&](std::size_t r) {
        const double w = usable_sample_weight(sw[r]);
        grad[r] *= w;
        hess[r] *= w;
      });
    }
    const std::size_t first_new = tree.n_nodes();
    fill_leaf_row_lists(lists, ids, first_new);
    if (signed_fit) before = tree;
    std::uint64_t split = resplit_leaves(tree, b, grad, hess, m.lambda_reg, m.min_child_weight, m.cat_smooth,
                                         lists, weight_unit);
    if (split != 0) {
      tree_outputs_on_bins(tree, b, out);
      if (focal && revalue_focal_overshoots(m, tree, b, rows.y, weights, margin, rate, first_new, grad,
                                            hess, out, weight_unit, focal_scratch))
        tree_outputs_on_bins(tree, b, out);
      // The new leaves are Newton values against the other trees' residual.
      const double share = backfit_share(rate);
      if (share < 1.0) {
        for (std::size_t v = first_new; v < tree.n_nodes(); ++v) tree.values[v] *= share;
        tree_outputs_on_bins(tree, b, out);
      }
      // Newton values against the other trees' residual: on heavy rows the others fit
      // with certainty (or get confidently wrong) a new leaf steps far past its rows'
      // minimum, and the next pass undoes it with a step as large.
      std::optional<RuleApplied> judged;
      if (const std::optional<LeafStepRule> rule = gate_rule(query)) {
        judged = apply_leaf_step_rule(*rule, b, tree, rate, StepRows{margin, rows.y, rows.sample_weight});
        if (judged->changed()) tree_outputs_on_bins(tree, b, out);
      }
      // The re-split knows no monotone order. New leaves the clamp can hold in it are
      // kept (a rule clamped them before it judged them); a re-split that would move a
      // leaf the loop judged is undone, the tree going back as it was stored.
      bool undone = false;
      if (signed_fit) {
        const bool clamped = clamp_tree_to_monotone(tree, signs);
        if (moved_a_kept_leaf(tree, before, first_new)) {
          tree = before;
          split = 0;
          undone = true;
          tree_outputs_on_bins(tree, b, out);
        } else if (clamped) {
          tree_outputs_on_bins(tree, b, out);
        }
      }
      if (undone)
        margin.add_outputs(pass_unruled(UnruledRoute::put_back, m.trees, t, rate, out));
      else
        margin.add_outputs(pass_step_gate(query, tree, rate, judged, out));
    } else {
      margin.add_outputs(pass_unruled(UnruledRoute::put_back, m.trees, t, rate, out));
    }
    n_split += split;
  }
  refine_trees(m, rows, 1);
  return n_split;
}

void run_ensemble_passes(TarvoltModel& m, const EnsembleRows& rows) {
  // Bounded for a model file holding larger counts than the constructor stores.
  const std::uint64_t n_leaf_splits = std::min(m.n_leaf_splits, MAX_MODEL_PASSES);
  for (std::uint64_t pass = 0; pass < n_leaf_splits; ++pass) run_leaf_split_pass(m, rows);
  if (m.n_refine == 0) return;
  refine_trees(m, rows, std::min(m.n_refine, MAX_MODEL_PASSES));
  // The merge trades training fit for fewer leaves, never past the start. Its gain unit
  // is a ratio of sums the heaviest rows rule: under heavy-tailed sample weights it
  // merged siblings of light rows whose values differ widely, and a "poisson" fit that
  // refined to 0.009 of its start ended at 1.26 (its merged leaves take no rule).
  std::vector<DecisionTree> refined = m.trees;
  const std::vector<std::vector<std::uint8_t>> merged = merge_sibling_leaves_of_all_trees(m, final_gain_unit(m, rows));
  judge_merged_leaves(m, rows, merged);
  const bool any_merged = std::any_of(merged.begin(), merged.end(), [](const std::vector<std::uint8_t>& t) {
    return std::find(t.begin(), t.end(), std::uint8_t{1}) != t.end();
  });
  if (any_merged && training_loss_above_start(m, rows)) m.trees = std::move(refined);
}

}  // namespace tarvolt
