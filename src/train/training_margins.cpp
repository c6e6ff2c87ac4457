// After-tree bookkeeping of the single-output loop and DART's drop and tail.
#include "train/training_margins.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "leaf/leaf_step_rule.hpp"
#include "model/model.hpp"
#include "tree/monotone_bounds.hpp"
#include "numeric/newton_step.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "sample/route_facts.hpp"
#include "search/lookup_table.hpp"
#include "train/leaf_stage.hpp"
#include "train/training_gradients.hpp"
#include "train/training_sampling.hpp"
#include "tree/cat_lookup.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

void update_eval_margins(LoopState& s, const DecisionTree& tree, bool pinned, double rate) {
  const EvalSet& e = *s.in.eval;
  TV_CHECK(s.eval_margins.size() >= e.n_rows, "evaluation margins shorter than the rows");
  std::span<double> margin(s.eval_margins.data(), static_cast<std::size_t>(e.n_rows));
  const std::size_t stride = static_cast<std::size_t>(e.n_rows);
  if (pinned)
    add_tree_to_margin_score_splits(tree, e.codes, stride, margin, rate, e.cat_codes);
  else
    add_tree_to_margin_strided(tree, e.codes, stride, margin, rate, e.cat_codes);
}

void add_out_of_bag_sums(LoopState& s, const DecisionTree& tree,
                         const std::vector<std::uint64_t>& in_sample, double rate) {
  OobState& o = s.oob;
  const std::size_t n = o.sum.size();
  par::parallel_for(n, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (bitmap_has(in_sample, r)) continue;
      const double v = leaf_value_binned(tree, s.binned, r) * rate;
      o.sum[r] += v;
      o.sumsq[r] += v * v;
      o.count[r] += 1;
    }
  });
}

}  // namespace

StepRows loop_step_rows(const LoopState& s) { return StepRows{s.margins, s.in.y, s.in.sample_weight}; }

// The facts of the single-output loop's routes (see route_step_rule). Under the focal
// loss a leaf valued on the kernel's hessian can step far past the loss's minimum (the
// hessian understates the curvature up to gamma + 1 times, and more as rows cross to
// the wrong side). Orthogonalised gradients follow no loss at all (a leaf that gathers
// rows centred against different earlier leaves can point uphill), and bagging weights
// (0.001 to several times the mean) can leave one side of a leaf nearly unweighted;
// honest trees' values come from other rows than the growth rows they move as well, and
// a tree grown on a row sample moves the rows outside it. Under the logistic loss every
// output past the gate is a damped Newton value (the rule's weights never switch it on
// or off: a leaf of rows the model fits with certainty, or of rows it gets confidently
// wrong, steps far past its loss's minimum at any weight, most at heavy ones).
// Under the focal loss on labels 0 and 1 the in-loop refit is judged by the focal
// guards of refine_trees_in_loop (each leaf's share of its change that lowers the focal
// loss), which need the tree in the margins: the gate takes no rule there.
StepGateQuery loop_gate_query(const LoopState& s, StepRoute route, const RoundState* r) {
  const TarvoltModel& m = s.model;
  const StepGateQuery none{std::nullopt, route, {}, r != nullptr ? r->lambda : m.lambda_reg};
  if (route == StepRoute::refit && focal_row_loss(m, s.in.y)) return none;
  std::optional<SingleOutputStepLoss> loss = single_output_step_loss(m, s.in.y);
  // The pairwise losses are read at the margins the rule is applied at: the grown
  // tree's, and the corrections' and refits' margins without the tree. A grown "rank"
  // tree takes the rule when honest (its values come from other rows than the growth
  // rows it moves too); else it is left as grown.
  if (!loss) loss = rank_mix_step_loss(m, s.in.y, s.margins.values());
  if (!loss && (route != StepRoute::grown || m.honest)) loss = rank_step_loss(m, s.in.y);
  if (!loss) return none;
  std::optional<GrowthFacts> grown;
  if (r != nullptr) grown = GrowthFacts{.round = r->round, .goss = r->goss, .uneven_weights = s.uneven_weights};
  return StepGateQuery{loss->loss, route, step_route_facts(m, loss->facts, grown), none.lambda};
}

std::vector<double> tree_outputs_binned(const DecisionTree& tree, const BinnedData& binned,
                                        std::size_t n_rows) {
  std::vector<double> out(n_rows);
  par::parallel_for(n_rows, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) out[r] = leaf_value_binned(tree, binned, r);
  });
  return out;
}

std::vector<std::uint32_t> fold_lookup_cells(const DecisionTree& tree, const BinnedData& binned,
                                             std::span<const std::uint32_t> leaf) {
  const bool tables = std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                                  [](const std::optional<CatLookup>& l) { return l.has_value(); });
  std::vector<std::uint32_t> cell;
  if (!tables) return cell;
  const std::size_t n = leaf.size();
  cell.assign(n, NO_LOOKUP_CELL);
  par::parallel_for(n, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (const CatLookup* L = walk::lookup_at(tree, leaf[i]))
        if (const std::optional<std::uint64_t> c = lookup_cell_binned(*L, binned, i))
          cell[i] = static_cast<std::uint32_t>(*c);
  });
  return cell;
}

std::vector<std::vector<double>> fold_copy_cell_values(
    const DecisionTree& tree, std::span<const std::uint32_t> leaf, std::span<const std::uint32_t> cell,
    std::span<const std::uint8_t> row_fold, std::size_t fold, std::span<const double> g,
    std::span<const double> h, std::span<const double> leaf_value, double lambda, double strength,
    double min_hess) {
  const std::size_t n_nodes = tree.n_nodes(), n = leaf.size();
  TV_CHECK(cell.size() == n && row_fold.size() >= n && g.size() >= n && h.size() >= n &&
               leaf_value.size() >= n_nodes,
           "fold copy shorter than the rows");
  std::vector<std::vector<double>> cell_g(n_nodes), cell_h(n_nodes), cell_value(n_nodes);
  for (std::size_t l = 0; l < n_nodes; ++l)
    if (const CatLookup* L = walk::lookup_at(tree, l)) {
      cell_g[l].assign(L->bin_values.size(), 0.0);
      cell_h[l].assign(L->bin_values.size(), 0.0);
    }
  for (std::size_t i = 0; i < n; ++i) {
    if (row_fold[i] == fold || cell[i] == NO_LOOKUP_CELL) continue;
    TV_CHECK(cell[i] < cell_g[leaf[i]].size(), "lookup cell beyond its table");
    cell_g[leaf[i]][cell[i]] += g[i];
    cell_h[leaf[i]][cell[i]] += h[i];
  }
  for (std::size_t l = 0; l < n_nodes; ++l) {
    cell_value[l].resize(cell_g[l].size());
    for (std::size_t c = 0; c < cell_g[l].size(); ++c)
      cell_value[l][c] = lookup_cell_value(cell_g[l][c], cell_h[l][c], leaf_value[l], strength, lambda,
                                           min_hess);
  }
  return cell_value;
}

void update_fold_ordered_margins(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<const double> track_grad,
                                 std::span<const double> track_hess, double lambda, double step,
                                 double lookup_strength, double lookup_min_hess,
                                 std::span<const std::uint8_t> row_fold, std::uint64_t n_folds,
                                 std::span<const std::uint32_t> leaf_cache,
                                 std::span<double> fold_margins, double weight_unit) {
  const std::size_t n = row_fold.size();
  const std::size_t n_nodes = tree.n_nodes();
  const std::size_t k = static_cast<std::size_t>(n_folds);
  TV_CHECK(track_grad.size() >= n * k && track_hess.size() >= n * k && fold_margins.size() >= n * k,
           "fold-ordered margins shorter than the rows");
  std::vector<std::uint32_t> leaf(n);
  const bool cached = leaf_cache.size() == n;
  par::parallel_for(n, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      std::uint32_t id = cached ? leaf_cache[i] : NO_CACHED_LEAF;
      if (id == NO_CACHED_LEAF) id = leaf_index_binned(tree, binned, i);
      TV_CHECK(id < n_nodes, "leaf id beyond the tree");
      TV_CHECK(row_fold[i] < k, "row fold beyond the fold count");
      leaf[i] = id;
    }
  });
  // The table cell of every row whose leaf holds a table. Without tables of its own
  // a copy never absorbs what the model's cells fit, its gradients keep showing that
  // residual, and the trees grown on them pick the same table round after round.
  const std::vector<std::uint32_t> cell = fold_lookup_cells(tree, binned, leaf);
  const bool tables = !cell.empty();
  // Each copy on its own: sums in row order over the other folds' rows, then every
  // row of the copy moved by its leaf's value (or its cell's).
  par::run_chunks(k, [&](std::size_t f) {
    const std::span<const double> g = track_grad.subspan(f * n, n), h = track_hess.subspan(f * n, n);
    std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0), value(n_nodes, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (row_fold[i] == f) continue;
      G[leaf[i]] += g[i];
      H[leaf[i]] += h[i];
    }
    const double empty = 1e-10 * weight_unit;
    for (std::size_t l = 0; l < n_nodes; ++l)
      if (H[l] > empty && H[l] + lambda > empty)
        value[l] = newton_leaf_value(G[l], H[l] + lambda, weight_unit) * step;
    double* margin = fold_margins.data() + f * n;
    if (!tables) {
      for (std::size_t i = 0; i < n; ++i) margin[i] = margin[i] + value[leaf[i]];
      return;
    }
    std::vector<double> a(n_nodes);  // the copy's leaf values
    for (std::size_t l = 0; l < n_nodes; ++l) a[l] = step != 0.0 ? value[l] / step : 0.0;
    std::vector<std::vector<double>> cell_value = fold_copy_cell_values(
        tree, leaf, cell, row_fold, f, g, h, a, lambda, lookup_strength, lookup_min_hess);
    for (std::vector<double>& v : cell_value)
      for (double& c : v) c = c * step;
    for (std::size_t i = 0; i < n; ++i)
      margin[i] = margin[i] + (cell[i] == NO_LOOKUP_CELL ? value[leaf[i]] : cell_value[leaf[i]][cell[i]]);
  });
}

void record_finished_tree(LoopState& s, const RoundState& r, FinishedTree&& t) {
  TarvoltModel& m = s.model;
  const double rate = tree_rate(s, r);
  const std::size_t n = s.margins.size();
  // A tree that splits on the running score reads, once stored, each row's margin
  // before it. Grown beside other members of its round on the column as coded at the
  // round's start, its rows went to leaves by a score those members have since moved:
  // the column is coded again from the margins now, on the same edges, so every step
  // below (the step check, the margins, corrections, copies) routes the rows as
  // prediction will.
  const std::uint32_t score_col = static_cast<std::uint32_t>(s.score_column);
  const bool stale_score =
      s.self_score_active && !s.score_column_fresh &&
      std::find(t.tree.split_features.begin(), t.tree.split_features.end(), score_col) !=
          t.tree.split_features.end();
  if (stale_score) {
    s.binned.recode_column(score_col, s.margins);
    if (!t.leaf_ids.empty()) collect_leaf_ids(t.tree, s.binned, t.leaf_ids);
  }
  const StepGateQuery query = loop_gate_query(s, StepRoute::grown, &r);
  std::optional<RuleApplied> judged;
  if (const std::optional<LeafStepRule> rule = gate_rule(query))
    judged = apply_leaf_step_rule(*rule, s.binned, t.tree, rate, loop_step_rows(s), &t.leaf_ids);
  // The leaf stage may have moved values out of the ranges the monotone splits allow
  // (the step rule clamps before it judges, and keeps the order); a tree no rule read
  // goes back into them here, before it passes the gate.
  clamp_tree_to_monotone(t.tree, s.monotone_signs);
  const GatedTree step = pass_step_gate(query, t.tree, rate, judged);

  // Training margins: every row moves by the stored tree's output, so the gradients of
  // the next round are taken at what the model predicts. (Moving in-sample rows by a
  // value fitted without them lets the margins drift from the model: a heavy row, or a
  // leaf of identical rows, then gets a step its own leaf would never take, and the
  // loop keeps correcting an error the model does not make.)
  s.margins.add(step, s.binned, t.leaf_ids);
  if (s.self_score_active) s.score_column_fresh = false;
  // The copies move by the share of the round and the decay the stored tree was
  // scaled by, as the model does.
  if (s.folds.on)
    update_fold_ordered_margins(t.tree, s.binned, s.folds.track_grad, s.folds.track_hess, r.lambda,
                                rate * r.member_weight * r.lr_decay, m.cat_lookup_smooth,
                                m.min_child_weight, s.folds.row_fold,
                                s.folds.n_folds, t.leaf_ids, s.folds.fold_margins, s.weight_unit);

  if (m.leaf_correction > 0)
    run_leaf_correction(s, step, t.tree, t.lambda);
  record_sibling_block_tree(s, t.tree, rate, t.sample_bitmap);

  bool pinned = false;
  if (s.self_score_active) {
    const std::size_t col = static_cast<std::size_t>(s.score_column);
    TV_CHECK(col < s.binned.bin_edges.size(), "score column beyond the bins");
    // The rows' leaves as the score column routes them now, for the next round's
    // orthogonalisation; once pinned, the tree no longer reads the column.
    std::vector<std::uint32_t> leaves;
    const bool keep_leaves =
        m.ortho_alpha > 0.0 && std::find(t.tree.split_features.begin(), t.tree.split_features.end(),
                                         static_cast<std::uint32_t>(col)) != t.tree.split_features.end();
    if (keep_leaves) {
      leaves.resize(n);
      collect_leaf_ids(t.tree, s.binned, leaves);
    }
    pinned = pin_feature_thresholds(t.tree, static_cast<std::uint32_t>(col), s.binned.bin_edges[col]);
    if (pinned && keep_leaves) s.round_score_leaves.push_back({m.trees.size(), std::move(leaves)});
  }
  if (s.has_eval()) update_eval_margins(s, t.tree, pinned, rate);

  if (t.member_job && m.n_refine > 0 && t.sample_bitmap) m.tree_in_sample.push_back(*t.sample_bitmap);
  if (m.dart_rate > 0.0) s.dart.outputs.push_back(tree_outputs_binned(t.tree, s.binned, n));
  m.dart_tree_weights.push_back(r.tree_weight);
  if (s.oob.active && t.sample_bitmap) add_out_of_bag_sums(s, t.tree, *t.sample_bitmap, rate);
  m.trees.push_back(std::move(t.tree));
  if (!t.leaf_ids.empty()) s.spare_leaf_map = std::move(t.leaf_ids);
}

void drop_dart_trees(LoopState& s, RoundState& r) {
  TarvoltModel& m = s.model;
  s.dart.dropped.clear();
  s.dart.dropped_weight_sum = 0.0;
  r.tree_weight = 1.0;
  if (!(m.dart_rate > 0.0)) return;
  TV_CHECK(s.dart.outputs.size() == m.trees.size(), "DART cache out of step with the trees");
  for (std::size_t i = 0; i < m.trees.size(); ++i)
    if (s.rng.next_f64() < m.dart_rate) s.dart.dropped.push_back(i);
  for (const std::size_t i : s.dart.dropped) {
    const double w = i < m.dart_tree_weights.size() ? m.dart_tree_weights[i] : 1.0;
    s.margins.subtract_outputs(pass_unruled(UnruledRoute::taken_out, m.trees, i, m.learning_rate * w,
                                            s.dart.outputs[i]));
    s.dart.dropped_weight_sum += w;
  }
  if (s.dart.dropped.empty()) return;
  recompute_weighted_gradients(s, s.margins, s.buffers.grad, s.buffers.hess);
  const double k = static_cast<double>(s.dart.dropped.size());
  r.tree_weight = s.dart.dropped_weight_sum / (k + 1.0);
}

void restore_dart_trees(LoopState& s) {
  TarvoltModel& m = s.model;
  if (s.dart.dropped.empty()) return;
  const double k = static_cast<double>(s.dart.dropped.size());
  const EvalSet* e = s.in.eval;
  for (const std::size_t i : s.dart.dropped) {
    TV_CHECK(i < m.dart_tree_weights.size(), "dropped tree without a weight");
    const double old_w = m.dart_tree_weights[i];
    m.dart_tree_weights[i] *= k / (k + 1.0);
    const double new_w = m.dart_tree_weights[i];
    s.margins.add_outputs(pass_unruled(UnruledRoute::dart_reweighted, m.trees, i, m.learning_rate * new_w,
                                       s.dart.outputs[i]));
    // The evaluation margins follow the new weight as well, so that every validation
    // loss scores the ensemble as its weights stand.
    if (e && e->n_rows > 0) {
      const DecisionTree& tree = m.trees[i];
      const double shift = m.learning_rate * new_w - m.learning_rate * old_w;
      const std::size_t ne = static_cast<std::size_t>(e->n_rows);
      par::parallel_for(ne, par::ROW_CHUNK, [&](std::size_t b, std::size_t end) {
        for (std::size_t row = b; row < end; ++row) {
          const double out = leaf_value_strided(tree, e->codes, ne, row, e->cat_codes);
          s.eval_margins[row] = out * shift + s.eval_margins[row];
        }
      });
    }
  }
}

}  // namespace tarvolt
