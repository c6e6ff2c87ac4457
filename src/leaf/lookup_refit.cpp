// Lookup-table leaf refits on honest rows and for oblivious trees.
#include "leaf/lookup_refit.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "binning/binned_data.hpp"
#include "leaf/leaf_rows.hpp"
#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"
#include "search/lookup_table.hpp"
#include "tree/decision_tree.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// The fits index both columns by node, so a short one has to be caught here, before any table or
// value is written.
void check_inputs(const DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                  std::span<const double> hess, std::span<const std::uint32_t> rows) {
  TV_CHECK(tree.cat_lookups.size() >= tree.n_nodes() && tree.values.size() >= tree.n_nodes(),
           "lookup column shorter than the tree");
  check_lookup_rows(binned, grad, hess, rows);
}

// Only cells whose rows reach the threshold and carry hessian are estimated: an empty
// cell keeps the leaf value instead of 0/0.
bool estimated(double g, double h, double min_hess) {
  // With min_hess 0 an empty cell passes the first test as 0 >= 0, so h > 0.0 has to rule it out;
  // a NaN hessian fails both comparisons.
  return h >= min_hess && h > 0.0 && !std::isnan(g);
}

}  // namespace

// Goes over each node's rows twice: first for the node's value v, then for the cell sums. The
// value has to come first because estimated cells are pulled toward v and the others take v
// itself.
void fit_leaf_cat_lookups(DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> grad, std::span<const double> hess,
                          double lambda, double strength, double min_child_weight,
                          std::span<const std::uint32_t> rows) {
  check_inputs(tree, binned, grad, hess, rows);
  const NodeRowLists lists = node_row_lists(tree, binned, rows);
  std::vector<double> gs, hs;
  for (std::size_t i = 0; i < tree.n_nodes(); ++i) {
    std::optional<CatLookup>& slot = tree.cat_lookups[i];
    if (!slot || slot->is_numeric) continue;
    CatLookup& lookup = *slot;
    const std::span<const std::uint32_t> node_rows = lists.of(i);
    double g_sum = 0.0, h_sum = 0.0;
    for (const std::uint32_t r : node_rows) {
      g_sum += grad[r];
      h_sum += hess[r];
    }
    const double n = static_cast<double>(node_rows.size());
    double v = tree.values[i];
    // Without rows or hessian the node keeps its old value. Otherwise lambda counts a second time,
    // divided by the root of the row count, so small nodes shrink more: lambda 1, 4 rows and h_sum
    // 4 give the denominator 0.5 + 4 + 1 = 5.5.
    if (!node_rows.empty() && h_sum > 0.0)
      v = newton_leaf_value(g_sum, lambda / std::sqrt(std::fmax(n, 1.0)) + h_sum + lambda);
    tree.values[i] = v;

    const std::size_t m = lookup.bin_values.size();
    gs.assign(m, 0.0);
    hs.assign(m, 0.0);
    for (const std::uint32_t r : node_rows) {
      const std::optional<std::uint64_t> cell = lookup_cell_binned(lookup, binned, r);
      if (!cell) continue;
      gs[*cell] += grad[r];
      hs[*cell] += hess[r];
    }
    for (std::size_t c = 0; c < m; ++c) {
      double cell = v;
      if (estimated(gs[c], hs[c], min_child_weight)) {
        // The strength acts as extra hessian placed on v: strength 10, v 0.2, a cell's Newton
        // value 0.8 and its hessian 30 give (2 + 24) / 40 = 0.65.
        cell = strength > 0.0
                   ? (strength * v + newton_leaf_value(gs[c], lambda + hs[c]) * hs[c]) / (hs[c] + strength)
                   : newton_leaf_value(gs[c], hs[c] + lambda);
      }
      lookup.bin_values[c] = cell;
    }
    lookup.default_value = v;
    lookup.n_coarse_bins = 0;
  }
}

// Reads the node values without writing them, so they have to be final before the call; changing
// them alone afterwards would leave cells and defaults tied to the old ones.
void revalue_leaf_lookups(DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> grad, std::span<const double> hess,
                          double lambda, double strength, double min_child_weight,
                          std::span<const std::uint32_t> rows) {
  check_inputs(tree, binned, grad, hess, rows);
  bool any = false;
  for (std::size_t i = 0; i < tree.n_nodes(); ++i) any = any || tree.cat_lookups[i].has_value();
  // Without rows each cell would be recomputed from zero sums, so the tables are left as they are.
  if (!any || rows.empty()) return;
  const NodeRowLists lists = node_row_lists(tree, binned, rows);
  std::vector<double> gs, hs;
  for (std::size_t i = 0; i < tree.n_nodes(); ++i) {
    std::optional<CatLookup>& slot = tree.cat_lookups[i];
    if (!slot) continue;
    CatLookup& lookup = *slot;
    const double v = tree.values[i];
    const std::size_t m = lookup.bin_values.size();
    gs.assign(m, 0.0);
    hs.assign(m, 0.0);
    for (const std::uint32_t r : lists.of(i)) {
      const std::optional<std::uint64_t> cell = lookup_cell_binned(lookup, binned, r);
      // The bound keeps a cell number past the table from writing outside the sums; such rows
      // count toward no cell.
      if (!cell || *cell >= m) continue;
      gs[*cell] += grad[r];
      hs[*cell] += hess[r];
    }
    for (std::size_t c = 0; c < m; ++c)
      lookup.bin_values[c] = lookup_cell_value(gs[c], hs[c], v, strength, lambda, min_child_weight);
    lookup.default_value = v;
  }
}

// Each leaf tries the candidate features in turn and keeps the cell sums of the best so far, so
// the table is built without another pass over the rows.
void fit_oblivious_cat_lookups(DecisionTree& tree, const BinnedData& binned,
                               std::span<const double> grad, std::span<const double> hess,
                               double lambda, double gamma, double min_child_weight,
                               double strength, std::span<const std::uint32_t> rows) {
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t f = 0; f < binned.n_features; ++f)
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) candidates.push_back(f);
  if (candidates.empty()) return;
  check_inputs(tree, binned, grad, hess, rows);
  const NodeRowLists lists = node_row_lists(tree, binned, rows);
  const LookupGainParams params{lambda, gamma, min_child_weight};
  std::vector<double> gs, hs, best_gs, best_hs;
  for (std::size_t i = 0; i < tree.n_nodes(); ++i) {
    if (tree.split_features[i] != NO_FEATURE) continue;
    const std::span<const std::uint32_t> leaf_rows = lists.of(i);
    if (leaf_rows.size() < 2) continue;
    double g_sum = 0.0, h_sum = 0.0;
    for (const std::uint32_t r : leaf_rows) {
      g_sum += grad[r];
      h_sum += hess[r];
    }
    // Starting at zero with a strict comparison means that a zero or NaN gain attaches nothing,
    // and that on a tie the lower feature index wins.
    double best = 0.0;
    std::optional<std::uint64_t> best_f;
    for (const std::uint64_t f : candidates) {
      // One cell per bin: the kept categories and the other-categories bin.
      TV_CHECK(f < binned.bin_edges.size(), "categorical feature without its categories");
      const std::size_t cells = binned.bin_edges[f].size() + 1;
      const std::span<const std::uint16_t> codes = binned.feature_codes(f);
      gs.assign(cells, 0.0);
      hs.assign(cells, 0.0);
      for (const std::uint32_t r : leaf_rows) {
        const std::uint16_t c = codes[r];
        // Skipped rows stay in g_sum and h_sum, so the cells can add up to less than the leaf's
        // totals.
        if (c == MISSING_BIN || c >= cells) continue;
        gs[c] += grad[r];
        hs[c] += hess[r];
      }
      const BucketGain bg = lookup_bucket_gain(gs, hs, g_sum, h_sum, params, 1.0);
      if (bg.k < 2 || !(bg.gain > best)) continue;
      best = bg.gain;
      best_f = f;
      // The swap saves a copy, and the assign for the next candidate clears what comes back in gs
      // and hs. The best sums may still be a previous leaf's, so they are read only once best_f is
      // set for this one.
      best_gs.swap(gs);
      best_hs.swap(hs);
    }
    if (!best_f) continue;
    const double v = tree.values[i];
    CatLookup t;
    t.bin_values.assign(best_gs.size(), v);
    for (std::size_t c = 0; c < best_gs.size(); ++c) {
      if (!estimated(best_gs[c], best_hs[c], min_child_weight)) continue;
      const double newton = newton_leaf_value(best_gs[c], lambda + best_hs[c]);
      // A cell whose hessian equals the strength lands halfway between its Newton value and v.
      t.bin_values[c] =
          strength > 0.0 ? (newton * best_hs[c] + strength * v) / (best_hs[c] + strength) : newton;
    }
    t.default_value = v;
    t.feature = static_cast<std::uint32_t>(*best_f);
    // Replaces any table the leaf already had; a leaf where no feature won keeps its slot
    // unchanged.
    tree.cat_lookups[i] = std::move(t);
  }
}

}  // namespace tarvolt
