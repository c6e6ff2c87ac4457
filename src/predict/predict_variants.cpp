// Prediction variants: truncated, checkpointed, pruned and masked scores, and leaf ids.
#include "predict/predict_variants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "fit/fit_checks.hpp"
#include "model/model.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "predict/predict.hpp"
#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"

namespace tarvolt {
namespace {

bool is_multiclass(const TarvoltModel& m) { return m.task.kind() == TaskKind::multiclass; }

// The variants never route softly and never use the numeric-only raw shortcut.
PredictOptions variant_options() {
  PredictOptions o;
  o.allow_soft = false;
  o.category_offsets = false;
  o.plain_numeric_shortcut = false;
  return o;
}

// Raw rows only: nothing is binned whatever the input width.
PredictOptions raw_options() {
  PredictOptions o = variant_options();
  o.allow_binning = false;
  return o;
}

std::optional<std::size_t> length_of(const std::optional<std::span<const double>>& s) {
  return s ? std::optional<std::size_t>(s->size()) : std::nullopt;
}

std::size_t class_of_tree(const TarvoltModel& m, std::size_t t) {
  const std::uint64_t per_class = std::max<std::uint64_t>(m.multiclass_trees_per_class, 1);
  return static_cast<std::size_t>((t / per_class) % m.n_classes);
}

// Runs row(r, out slot) over every row on the current pool; `k` outputs per row.
template <class RowFn>
std::vector<double> map_rows(std::size_t n_rows, std::size_t k, RowFn&& row) {
  std::vector<double> out(n_rows * k);
  par::parallel_for(n_rows, par::adaptive_chunk(n_rows), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      poll_cancel_at_row(r, CANCEL_POLL_WALKED_ROWS);
      row(r, std::span<double>(out).subspan(r * k, k));
    }
  });
  return out;
}

// ---- pruned ----

// Output of tree t for the pruned score: the score-aware walk for trees with score
// splits (single output), the plain walk when nothing is to be pruned, else the pruned
// walk. NaN tau prunes (only tau <= 0 turns pruning off).
double pruned_tree_output(const PredictContext& c, std::size_t t, std::size_t r, double tau,
                          double score, bool single_output) {
  const DecisionTree& tree = c.model->trees[t];
  const std::span<const double> row = c.extended_row(r);
  if (single_output && c.score_split[t])
    return predict_raw_mixing_score_splits(tree, 0, *c.binned, row, score);
  if (tau <= 0.0 || tree.node_h_sum.empty()) return predict_raw_mixing(tree, 0, *c.binned, row);
  return predict_pruned_node(tree, 0, *c.binned, row, 0, tau);
}

double score_row_pruned(const PredictContext& c, std::size_t r, double tau) {
  double s = start_score(c, r);
  for (std::size_t t = 0; t < c.n_walked; ++t) s = s + pruned_tree_output(c, t, r, tau, s, true) * c.rate;
  return s;
}

void score_row_pruned_multiclass(const PredictContext& c, std::size_t r, double tau,
                                 std::span<double> out) {
  const TarvoltModel& m = *c.model;
  if (averages_class_shares(m)) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t t = 0; t < c.n_walked; ++t)
      out[class_of_tree(m, t)] += pruned_tree_output(c, t, r, tau, 0.0, false);
    const double inv = 1.0 / static_cast<double>(std::max<std::uint64_t>(m.multiclass_trees_per_class, 1));
    for (double& v : out) v *= inv;
    log_normalize_class_shares(out);
    return;
  }
  start_scores_multiclass(c, r, out);
  for (std::size_t t = 0; t < c.n_walked; ++t) {
    const std::size_t cls = class_of_tree(m, t);
    out[cls] = out[cls] + c.rate * pruned_tree_output(c, t, r, tau, 0.0, false);
  }
}

// ---- masked ----

bool tree_used(std::span<const std::uint8_t> mask, std::size_t t) {
  return t >= mask.size() || mask[t] != 0;
}

double score_row_masked(const PredictContext& c, std::size_t r, std::span<const std::uint8_t> mask) {
  double s = start_score(c, r);
  for (std::size_t t = 0; t < c.n_walked; ++t)
    if (tree_used(mask, t)) s = s + tree_output(c, t, r, s, false) * c.rate;
  return s;
}

// `used_per_class`: the number of used trees of each class (the same for every row).
void score_row_masked_multiclass(const PredictContext& c, std::size_t r,
                                 std::span<const std::uint8_t> mask,
                                 std::span<const std::uint64_t> used_per_class,
                                 std::span<double> out) {
  const TarvoltModel& m = *c.model;
  const DecisionTree* trees = m.trees.data();
  const std::span<const double> row = c.extended_row(r);
  if (averages_class_shares(m)) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t t = 0; t < c.n_walked; ++t)
      if (tree_used(mask, t)) out[class_of_tree(m, t)] += predict_raw_mixing(trees[t], 0, *c.binned, row);
    // A class whose trees are all masked keeps its 0 instead of dividing by zero.
    for (std::size_t j = 0; j < out.size(); ++j)
      if (used_per_class[j] > 0) out[j] /= static_cast<double>(used_per_class[j]);
    log_normalize_class_shares(out);
    return;
  }
  start_scores_multiclass(c, r, out);
  for (std::size_t t = 0; t < c.n_walked; ++t) {
    if (!tree_used(mask, t)) continue;
    const std::size_t cls = class_of_tree(m, t);
    out[cls] = out[cls] + c.rate * predict_raw_mixing(trees[t], 0, *c.binned, row);
  }
}

// ---- checkpoints ----

// Records the current score of row r into every checkpoint whose clamped tree count
// is `count`; `next` walks `order` (checkpoints sorted by clamped count).
struct CheckpointCursor {
  std::span<const std::size_t> order;
  std::span<const std::uint64_t> clamped;
  std::size_t next = 0;

  void record(std::uint64_t count, double value, std::size_t n_rows, std::size_t r,
              std::span<double> out) {
    while (next < order.size() && clamped[order[next]] == count) {
      out[order[next] * n_rows + r] = value;
      ++next;
    }
  }
};

// ---- leaf ids ----

// Leaf ids of a single-output model with score splits: a score split compares the
// row's running score before its tree, built tree by tree as predict builds it, so the
// id names the leaf predict reads.
std::vector<std::uint32_t> leaf_ids_running_score(const PredictContext& c) {
  const std::size_t n = static_cast<std::size_t>(c.n_rows);
  const std::size_t n_trees = c.n_walked;
  const std::vector<DecisionTree>& trees = c.model->trees;
  std::vector<std::uint32_t> ids(n * n_trees);
  par::parallel_for(n, par::adaptive_chunk(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const double> row = c.extended_row(r);
      double s = start_score(c, r);
      for (std::size_t t = 0; t < n_trees; ++t) {
        const std::uint32_t leaf = leaf_id_raw(trees[t], 0, *c.binned, row, &s);
        ids[r * n_trees + t] = leaf;
        s = s + (c.tree_weight(t) * c.rate) * leaf_value_raw(trees[t], leaf, *c.binned, row);
      }
    }
  });
  return ids;
}

}  // namespace

void check_predict_truncated_call(const TarvoltModel& m, std::uint64_t n_rows, std::uint64_t width,
                                  std::optional<std::size_t> init_score_len) {
  check_predict_call(m, n_rows, width, init_score_len, "predict_truncated");
}

std::vector<double> predict_truncated(const TarvoltModel& m, std::span<const double> x,
                                      std::uint64_t n_rows, std::uint64_t width,
                                      std::uint64_t n_trees,
                                      std::optional<std::span<const double>> init_score) {
  check_predict_truncated_call(m, n_rows, width, length_of(init_score));
  // Its length was checked: n_rows, or n_rows x K for "multiclass".
  check_init_score_finite(init_score, init_score ? init_score->size() : 0, "predict_truncated");
  PredictOptions o = variant_options();
  o.tree_limit = n_trees;
  const PredictContext c = make_predict_context(m, x, n_rows, width, init_score, o);
  return predict_rows(c);
}

void check_predict_checkpoints_task(const TarvoltModel& m) {
  if (is_multiclass(m))
    throw ValueError("predict_checkpoints: multiclass not supported (use predict_truncated)");
}

void check_predict_checkpoints_call(const TarvoltModel& m, std::uint64_t n_rows,
                                    std::uint64_t width, std::optional<std::size_t> init_score_len) {
  check_predict_checkpoints_task(m);
  // Entries beyond the rows are ignored; a shorter array would leave rows without a
  // start score.
  if (init_score_len && *init_score_len < n_rows)
    throw ValueError("predict_checkpoints: init_score length (" + std::to_string(*init_score_len) +
                     ") is shorter than the number of rows (" + std::to_string(n_rows) + ")");
  check_predict_call(m, n_rows, width, std::nullopt, "predict_checkpoints");
}

std::vector<double> predict_checkpoints(const TarvoltModel& m, std::span<const double> x,
                                        std::uint64_t n_rows, std::uint64_t width,
                                        std::span<const std::uint64_t> checkpoints,
                                        std::optional<std::span<const double>> init_score) {
  check_predict_checkpoints_task(m);
  if (checkpoints.empty()) return {};
  check_predict_checkpoints_call(m, n_rows, width, length_of(init_score));
  check_init_score_finite(init_score, static_cast<std::size_t>(n_rows), "predict_checkpoints");

  const std::size_t n_cp = checkpoints.size();
  std::vector<std::uint64_t> clamped(n_cp);
  std::uint64_t walked = 0;
  for (std::size_t j = 0; j < n_cp; ++j) {
    clamped[j] = std::min<std::uint64_t>(checkpoints[j], m.trees.size());
    walked = std::max(walked, clamped[j]);
  }
  // Checkpoints in the order the walk reaches them; ties keep list order (either
  // order writes the same value).
  std::vector<std::size_t> order(n_cp);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return clamped[a] < clamped[b]; });

  PredictOptions o = variant_options();
  o.tree_limit = walked;
  const PredictContext c = make_predict_context(m, x, n_rows, width, init_score, o);
  const bool poisson = m.task.kind() == TaskKind::poisson;
  const std::size_t n = static_cast<std::size_t>(n_rows);
  std::vector<double> out(n_cp * n);
  // score_row_checkpoints: each row writes only its own slot of every checkpoint.
  par::parallel_for(n, par::adaptive_chunk(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      poll_cancel_at_row(r, CANCEL_POLL_WALKED_ROWS);
      CheckpointCursor cursor{order, clamped};
      double s = start_score(c, r);
      cursor.record(0, poisson ? poisson_mean(s) : s, n, r, out);
      for (std::size_t t = 0; t < c.n_walked; ++t) {
        s = s + (c.tree_weight(t) * c.rate) * tree_output(c, t, r, s, false);
        cursor.record(t + 1, poisson ? poisson_mean(s) : s, n, r, out);
      }
    }
  });
  return out;
}

void check_raw_predict_call(const TarvoltModel& m, std::uint64_t width, const char* method) {
  check_predict_call(m, 0, width, std::nullopt, method);
}

void check_pruning_tau(double tau) {
  // tau <= 0 is plain prediction and +inf prunes every tree to its root; NaN and
  // -inf are no strength at all.
  if (std::isnan(tau) || tau == -std::numeric_limits<double>::infinity())
    throw ValueError("predict_pruned: tau must be a number above -inf (got " + format_double(tau) + ")");
}

void check_tree_mask(const TarvoltModel& m, std::span<const std::uint8_t> mask) {
  // An empty mask is no mask (every tree), as empty tree weights are; entries beyond
  // the trees are ignored, as before. Any other mask shorter than the trees would
  // leave trees that nobody chose.
  if (!mask.empty() && mask.size() < m.trees.size())
    throw ValueError("predict_with_tree_mask: mask length (" + std::to_string(mask.size()) +
                     ") is shorter than the number of trees (" + std::to_string(m.trees.size()) + ")");
  for (std::size_t t = 0; t < mask.size(); ++t)
    if (mask[t] > 1)
      throw ValueError("predict_with_tree_mask: mask entries must be 0 or 1 (entry " + std::to_string(t) +
                       " is " + std::to_string(mask[t]) + ")");
}

std::vector<double> predict_pruned(const TarvoltModel& m, std::span<const double> x,
                                   std::uint64_t n_rows, std::uint64_t width, double tau) {
  check_raw_predict_call(m, width, "predict_pruned");
  check_pruning_tau(tau);
  const PredictContext c = make_predict_context(m, x, n_rows, width, std::nullopt, raw_options());
  const std::size_t n = static_cast<std::size_t>(n_rows);
  if (is_multiclass(m)) {
    return map_rows(n, static_cast<std::size_t>(m.n_classes), [&](std::size_t r, std::span<double> o) {
      score_row_pruned_multiclass(c, r, tau, o);
    });
  }
  return map_rows(n, 1, [&](std::size_t r, std::span<double> o) { o[0] = score_row_pruned(c, r, tau); });
}

std::vector<double> predict_with_tree_mask(const TarvoltModel& m, std::span<const double> x,
                                           std::uint64_t n_rows, std::uint64_t width,
                                           std::span<const std::uint8_t> mask) {
  check_raw_predict_call(m, width, "predict_with_tree_mask");
  check_tree_mask(m, mask);
  const PredictContext c = make_predict_context(m, x, n_rows, width, std::nullopt, raw_options());
  const std::size_t n = static_cast<std::size_t>(n_rows);
  if (is_multiclass(m)) {
    const std::size_t k = static_cast<std::size_t>(m.n_classes);
    std::vector<std::uint64_t> used_per_class(k, 0);
    for (std::size_t t = 0; t < c.n_walked; ++t)
      if (tree_used(mask, t)) ++used_per_class[class_of_tree(m, t)];
    return map_rows(n, k, [&](std::size_t r, std::span<double> o) {
      score_row_masked_multiclass(c, r, mask, used_per_class, o);
    });
  }
  return map_rows(n, 1, [&](std::size_t r, std::span<double> o) { o[0] = score_row_masked(c, r, mask); });
}

void check_leaf_indices_call(const TarvoltModel& m, std::uint64_t width) {
  if (!m.binned) throw RuntimeError("Model not trained yet. Call fit() first.");
  check_predict_input_width(m, width, "leaf_indices");
}

std::vector<std::uint32_t> leaf_indices(const TarvoltModel& m, std::span<const double> x,
                                        std::uint64_t n_rows, std::uint64_t width) {
  check_leaf_indices_call(m, width);
  if (n_rows == 0 || m.trees.empty()) return {};
  const PredictContext c = make_predict_context(m, x, n_rows, width, std::nullopt, raw_options());
  const bool score_splits = std::find(c.score_split.begin(), c.score_split.end(), 1) != c.score_split.end();
  if (score_splits && !is_multiclass(m)) return leaf_ids_running_score(c);
  // The walk derives the row count from the matrix size, which a width of 0 cannot
  // give: rows of one NaN read every feature as missing, exactly as empty rows do.
  if (c.width == 0) {
    const std::vector<double> missing(static_cast<std::size_t>(n_rows),
                                      std::numeric_limits<double>::quiet_NaN());
    return collect_leaf_ids_raw(m.trees, *c.binned, missing, 1);
  }
  return collect_leaf_ids_raw(m.trees, *c.binned, c.extended_rows(), c.width);
}

}  // namespace tarvolt
