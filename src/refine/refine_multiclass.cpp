// Refinement passes over a trained multiclass ensemble.
#include "refine/refine_multiclass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "binning/binned_data.hpp"
#include "model/model.hpp"
#include "objective/class_labels.hpp"
#include "objective/objectives.hpp"
#include "objective/softmax.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "leaf/leaf_rows.hpp"
#include "leaf/step_gate.hpp"
#include "refine/ensemble_margins.hpp"
#include "refine/leaf_term_fit.hpp"
#include "sample/route_facts.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"

namespace tarvolt {
namespace {

// Rows per block of the per-row loops and of the loss sums. Loss sums are formed per
// block and added in block order, so they never depend on the thread count.
constexpr std::size_t ROW_BLOCK = 1024;


struct LossPair {
  double trial = 0.0;
  double kept = 0.0;
};

bool has_lookup(const DecisionTree& t, std::size_t v) {
  return v < t.cat_lookups.size() && t.cat_lookups[v].has_value();
}

// Everything one call owns.
struct MulticlassRefineState {
  MulticlassRefineState(TarvoltModel& model, const MulticlassRows& r) : m(model), rows(r) {}
  TarvoltModel& m;
  const MulticlassRows& rows;
  const BinnedData* b = nullptr;
  std::size_t n = 0;
  std::size_t k = 1;
  TermPlan plan;
  // Per tree, 1 while it stays as stored because laying its terms out for the plan
  // would change a leaf's output (empty: every tree was laid out).
  std::vector<std::uint8_t> unlaid;
  DecisionTree stored;
  std::vector<std::vector<std::uint32_t>> leaf_cache;
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> label_class;
  // The ensemble's n x K scores, row-major, moved by gated trees only; a class column
  // as it stood before the tree being refitted was taken out.
  TrainingScores scores, kept_column;
  // The multiclass refit is kept only when its judged rows' softmax loss falls below the
  // tree it replaces (judged_losses): it enters the scores on the line-searched route,
  // the class-column rule not applied to it.
  std::vector<double> probs;                        // n x K, row-major
  std::vector<double> grad, hess, old_out, new_out;
  std::vector<std::uint8_t> selected;
  NodeRowLists groups;
  std::vector<double> values, slopes;               // blended leaf models, per node
  std::vector<std::uint8_t> fitted;
  LeafFitScratch scratch;
};

std::span<double> slope_slot(MulticlassRefineState& s, std::size_t v) {
  const std::size_t k = s.plan.terms_on() ? s.plan.k : 0;
  return std::span<double>(s.slopes).subspan(v * k, k);
}

// Softmax loss of row r with its class-c score replaced by z: log-sum-exp over the
// row (maximum subtracted, NaN scores skipped as the softmax skips them) minus the
// score of the row's class.
double row_loss(const MulticlassRefineState& s, std::size_t r, std::size_t c, double z) {
  const double* row = s.scores.data() + r * s.k;
  const auto score = [&](std::size_t j) { return j == c ? z : row[j]; };
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < s.k; ++j)
    if (!std::isnan(score(j))) top = std::max(top, score(j));
  double sum = 0.0;
  for (std::size_t j = 0; j < s.k; ++j)
    if (!std::isnan(score(j))) sum += std::exp(score(j) - top);
  const double smooth = s.m.label_smooth;
  if (!(smooth > 0.0)) return std::log(sum) + top - score(s.label_class[r]);
  // The smoothed targets the loop fitted: (1 - e) on the row's class, e / K on each.
  double all = 0.0;
  for (std::size_t j = 0; j < s.k; ++j)
    if (!std::isnan(score(j))) all += score(j) - top;
  return std::log(sum) - (1.0 - smooth) * (score(s.label_class[r]) - top) -
         smooth / static_cast<double>(s.k) * all;
}

// The weight of row r's class in the loss the loop fitted (1 without class weights).
double row_class_weight(const MulticlassRefineState& s, std::size_t r) {
  const std::vector<double>& cw = s.m.class_weights;
  return cw.size() == s.k ? cw[s.label_class[r]] : 1.0;
}

// Loss of the judged rows (selected rows of refitted leaves) with the refitted tree
// and with the tree as it was; column c of the scores holds the margins without it.
LossPair judged_losses(const MulticlassRefineState& s, std::span<const std::uint32_t> ids,
                       std::size_t c, double rate) {
  const std::size_t n_blocks = (s.n + ROW_BLOCK - 1) / ROW_BLOCK;
  std::vector<LossPair> part(n_blocks);
  par::parallel_for_from(n_blocks, CLASS_ROWS_PARALLEL_FROM / ROW_BLOCK, 1,
                         [&](std::size_t b0, std::size_t b1) {
    for (std::size_t blk = b0; blk < b1; ++blk) {
      const std::size_t end = std::min(s.n, (blk + 1) * ROW_BLOCK);
      for (std::size_t r = blk * ROW_BLOCK; r < end; ++r) {
        if (!s.selected[r] || !s.fitted[ids[r]]) continue;
        const double base = s.scores[r * s.k + c];
        const double w = row_class_weight(s, r);
        part[blk].trial += w * row_loss(s, r, c, s.new_out[r] * rate + base);
        part[blk].kept += w * row_loss(s, r, c, s.kept_column[r]);
      }
    }
  });
  LossPair total;
  for (const LossPair& p : part) {
    total.trial += p.trial;
    total.kept += p.kept;
  }
  return total;
}

// Fits every plain leaf of tree t on its selected rows and blends the solution into
// the leaf's stored value and slopes by refine_alpha (kept in the state, not written).
void fit_leaves(MulticlassRefineState& s, const DecisionTree& tree) {
  const double alpha = s.m.refine_alpha;
  const LeafFitInputs in{s.plan,     *s.b,          s.grad,          s.hess,
                         s.m.lambda_reg, s.m.l1_reg, s.m.ramp_lambda, true,
                         class_weight_unit(s.m.class_weights, s.k)};
  const std::size_t kk = s.plan.terms_on() ? s.plan.k : 0;
  for (std::size_t v = 0; v < tree.n_nodes(); ++v) {
    s.fitted[v] = 0;
    if (tree.split_features[v] != NO_FEATURE || has_lookup(tree, v)) continue;
    LeafModel model{0.0, slope_slot(s, v), {}};
    if (!fit_leaf_model(in, tree, v, s.groups.of(v), s.selected, s.scratch, model)) continue;
    s.fitted[v] = 1;
    const double old = tree.values[v];
    s.values[v] = old + alpha * (model.value - old);
    for (std::size_t j = 0; j < kk; ++j) {
      const std::size_t pos = v * kk + j;
      const std::vector<double>& old_slopes = tree.terms().ramp_slopes;
      const double old_slope = pos < old_slopes.size() ? old_slopes[pos] : 0.0;
      model.slopes[j] = old_slope + alpha * (model.slopes[j] - old_slope);
    }
  }
}

void refine_one_tree(MulticlassRefineState& s, std::size_t t) {
  DecisionTree& tree = s.m.trees[t];
  const double rate = multiclass_tree_rate(s.m, t);
  if (!rate_moves_scores(rate)) return;
  const std::size_t c = multiclass_tree_class(s.m, t, s.k);
  std::span<const std::uint32_t> ids;
  if (!s.leaf_cache.empty()) {
    ids = s.leaf_cache[t];
  } else {
    collect_leaf_ids(tree, *s.b, s.ids);
    ids = s.ids;
  }

  // Take the refittable part of the tree out of its class; lookup leaves and the terms
  // refinement does not fit stay in.
  const bool relaid = !s.unlaid.empty() && s.unlaid[t];
  s.kept_column.take_column(s.scores, s.k, c, s.kept_column.release());
  par::for_each_index(s.n, CLASS_ROWS_PARALLEL_FROM, ROW_BLOCK, [&](std::size_t r) {
    const std::uint32_t v = ids[r];
    s.old_out[r] = has_lookup(tree, v) ? 0.0
                   : relaid            ? own_layout_refittable_output(s.plan, tree, *s.b, v, r)
                                       : stored_refittable_output(s.plan, tree, *s.b, v, r);
  });
  s.scores.subtract_class_outputs(pass_unruled(UnruledRoute::taken_out, s.m.trees, t, rate, s.old_out), s.k, c);
  // A tree whose lay-out changes a leaf is refitted laid out and judged against the tree
  // as stored (the kept column); the refit is kept only when every such leaf was refitted.
  std::vector<std::uint8_t> relaid_leaves;
  if (relaid) {
    s.stored = tree;
    relaid_leaves = lay_out_leaf_terms(tree, s.plan);
  }
  const auto keep_stored = [&] {
    s.scores.put_column(s.kept_column, s.k, c);
    if (relaid) std::swap(tree, s.stored);
  };
  class_probabilities(s.scores, s.probs, s.n, s.k, 1.0);
  // The class weights and smoothed targets the loop fitted with: refitted on unweighted
  // gradients, a rare heavy class would be given back the share the weights took from
  // the others; on plain targets, the refit descends another loss than the loop's.
  class_gradients(s.probs, s.rows.labels.first(s.n), s.k, c,
                  ClassTargetRule{s.m.class_weights, s.m.label_smooth}, s.grad, s.hess);

  const std::vector<std::vector<std::uint64_t>>& samples = s.m.tree_in_sample;
  const std::vector<std::uint64_t>* bits = t < samples.size() ? &samples[t] : nullptr;
  if (bits != nullptr)
    TV_CHECK(bits->size() * 64 >= s.n, "growth-sample bitset shorter than the rows");
  par::for_each_index(s.n, CLASS_ROWS_PARALLEL_FROM, ROW_BLOCK, [&](std::size_t r) { s.selected[r] = row_in_sample(bits, r) ? 0 : 1; });

  bucket_rows_by_node(ids.first(s.n), tree.n_nodes(), {}, s.groups);
  fit_leaves(s, tree);
  for (std::size_t v = 0; v < relaid_leaves.size(); ++v)
    if (relaid_leaves[v] && !s.fitted[v]) return keep_stored();
  par::for_each_index(s.n, CLASS_ROWS_PARALLEL_FROM, ROW_BLOCK, [&](std::size_t r) {
    const std::uint32_t v = ids[r];
    s.new_out[r] = s.fitted[v] ? refittable_output(s.plan, tree, *s.b, v, s.values[v],
                                                   slope_slot(s, v), {}, r)
                               : s.old_out[r];
  });

  // The blend can overshoot, or land where a fit on few rows does worse than the tree
  // it replaces; the tree is rewritten only when its judged rows gain.
  const LossPair loss = judged_losses(s, ids, c, rate);
  if (!(loss.trial < loss.kept)) return keep_stored();
  for (std::size_t v = 0; v < tree.n_nodes(); ++v)
    if (s.fitted[v]) write_leaf_model(s.plan, tree, v, LeafModel{s.values[v], slope_slot(s, v), {}}, 1.0);
  s.scores.add_class_outputs(pass_unruled(UnruledRoute::line_searched, s.m.trees, t, rate, s.new_out), s.k, c);
  if (relaid) s.unlaid[t] = 0;
}

// Only the linear mode refits terms here: ramp and quadratic terms stay as grown.
TermPlan multiclass_term_plan(const TarvoltModel& m, const BinnedData& b, std::uint64_t n) {
  TermPlan p = plan_leaf_terms(m, b, n);
  if (p.mode != TermMode::linear) p.mode = TermMode::none;
  p.pairs.clear();
  return p;
}

}  // namespace

double multiclass_tree_rate(const TarvoltModel& m, std::size_t t) {
  const std::vector<double>& w = m.dart_tree_weights;
  const double weight = t < w.size() ? w[t] : 1.0;
  return weight * (m.learning_rate * m.multiclass_tree_lr_scale);
}

std::size_t multiclass_tree_class(const TarvoltModel& m, std::size_t t, std::size_t k) {
  const std::uint64_t per_class = std::max<std::uint64_t>(m.multiclass_trees_per_class, 1);
  return static_cast<std::size_t>((t / per_class) % std::max<std::size_t>(k, 1));
}

std::vector<double> multiclass_ensemble_margins(const TarvoltModel& m, const MulticlassRows& rows) {
  TV_CHECK(rows.binned != nullptr && rows.n_rows <= rows.binned->n_rows,
           "more margin rows than the bins hold");
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  const std::size_t k = std::max<std::size_t>(rows.n_classes, 1);
  std::vector<double> scores(n * k, 0.0);
  if (rows.start_scores && rows.start_scores->size() == n * k) {
    std::copy(rows.start_scores->begin(), rows.start_scores->end(), scores.begin());
  } else if (m.class_base_scores.size() == k) {
    for (std::size_t r = 0; r < n; ++r)
      std::copy(m.class_base_scores.begin(), m.class_base_scores.end(), scores.begin() + r * k);
  }
  std::vector<double> out(n);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const double rate = multiclass_tree_rate(m, t);
    const std::size_t c = multiclass_tree_class(m, t, k);
    tree_outputs_on_bins(m.trees[t], *rows.binned, out);
    par::for_each_index(n, CLASS_ROWS_PARALLEL_FROM, ROW_BLOCK, [&](std::size_t r) {
      double& score = scores[r * k + c];
      score = out[r] * rate + score;
    });
  }
  return scores;
}

void refine_trees_multiclass(TarvoltModel& m, const MulticlassRows& rows, std::uint64_t passes) {
  TV_CHECK(rows.binned != nullptr && rows.n_rows <= rows.binned->n_rows,
           "refinement rows beyond the bins");
  TV_CHECK(rows.labels.size() >= rows.n_rows, "fewer labels than refinement rows");
  TV_CHECK(rows.n_classes >= 1, "multiclass refinement without classes");
  // refine_alpha 0 keeps every old value: the passes change nothing.
  if (passes == 0 || m.trees.empty() || rows.n_rows == 0 || m.refine_alpha == 0.0) return;
  for (const DecisionTree& t : m.trees) TV_CHECK(t.n_nodes() > 0, "tree without nodes");
  MulticlassRefineState s(m, rows);
  s.b = rows.binned;
  s.n = static_cast<std::size_t>(rows.n_rows);
  s.k = rows.n_classes;
  s.label_class.resize(s.n);
  for (std::size_t r = 0; r < s.n; ++r) {
    const std::uint64_t cls = label_to_class(rows.labels[r]);
    TV_CHECK(cls < s.k, "label of a class beyond the class count");
    s.label_class[r] = static_cast<std::size_t>(cls);
  }
  s.plan = multiclass_term_plan(m, *s.b, rows.n_rows);
  s.unlaid = lay_out_unchanged_trees(m.trees, s.plan);
  s.leaf_cache = build_leaf_id_cache(m, *s.b, s.n);
  if (s.leaf_cache.empty()) s.ids.resize(s.n);

  std::size_t max_nodes = 0;
  for (const DecisionTree& t : m.trees) max_nodes = std::max(max_nodes, t.n_nodes());
  s.values.assign(max_nodes, 0.0);
  s.slopes.assign(max_nodes * (s.plan.terms_on() ? s.plan.k : 0), 0.0);
  s.fitted.assign(max_nodes, 0);
  s.probs.resize(s.n * s.k);
  for (std::vector<double>* v : {&s.grad, &s.hess, &s.old_out, &s.new_out}) v->resize(s.n);
  s.selected.resize(s.n);
  s.scores.start(multiclass_ensemble_margins(m, rows));

  for (std::uint64_t pass = 0; pass < passes; ++pass)
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      poll_cancel();
      refine_one_tree(s, t);
    }
}

}  // namespace tarvolt
