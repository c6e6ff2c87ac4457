// Soft (logistic routing at numeric splits) and pruned (shrunk toward internal node
// values) walks on raw rows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/errors.hpp"
#include "tree/raw_walk.hpp"

namespace tarvolt {

// Most pending entries of the soft walk, and the weight below which a path is dropped.
inline constexpr std::size_t SOFT_STACK_LIMIT = 127;
inline constexpr double SOFT_MIN_WEIGHT = 1e-4;
// soft_columns of a walk whose every column may route softly.
inline constexpr std::uint64_t ALL_SOFT_COLUMNS = ~std::uint64_t{0};

// The soft walk itself: calls visit(leaf, weight) for every leaf the row's weight
// reaches, in walk order. Only an ordinary numeric split with a present value blends:
// it sends pL = 1 / (1 + exp((x - edge) / (scale * bandwidth))) of the weight left, with
// scales[f] > 0 for feature f, else 1.0. Every other node (a missing value, oblique,
// bitset and categorical-pair nodes) has no soft form and routes the whole weight as
// the hard walk does. So does a split on a column at or beyond `soft_columns`: the
// columns a model derives or appends (encodings, interactions, virtual columns) often
// take a few exact values, the training values its edges sit on, where a logistic
// would split a row's weight in halves however small the bandwidth. Inline since it
// runs per row and tree.
template <class Visit>
void soft_walk(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
               std::span<const double> scales, double bandwidth, Visit&& visit,
               std::uint64_t soft_columns = ALL_SOFT_COLUMNS) {
  walk::check_walk_columns(t);
  const std::size_t n_nodes = t.split_features.size();
  struct Entry {
    std::uint32_t node;
    double weight;
  };
  Entry stack[SOFT_STACK_LIMIT + 1];
  std::size_t top = 0;
  stack[top++] = Entry{0, 1.0};
  // Each visit either ends an entry or moves it one level down; a path longer than the
  // node count can only come from a damaged tree with a cycle.
  std::size_t visits = 0;
  const std::size_t max_visits = n_nodes * (SOFT_STACK_LIMIT + 1) * 2 + 1;
  while (top > 0) {
    TV_CHECK(++visits <= max_visits, "tree walk left the tree");
    const Entry e = stack[top - 1];
    if (e.weight < SOFT_MIN_WEIGHT) {
      --top;
      continue;
    }
    const std::uint32_t n = e.node;
    const std::uint32_t f = t.split_features[n];
    if (f == NO_FEATURE) {
      visit(n, e.weight);
      --top;
      continue;
    }
    const bool numeric = f < soft_columns && !t.is_oblique_split[n] && !walk::is_pair_node(t, n) &&
                         !t.is_cat_split[n];
    const double x = numeric ? raw::feature_value(b, row, f) : 0.0;
    if (!numeric || std::isnan(x)) {
      stack[top - 1].node = raw::child(t, n, raw::goes_left(t, n, f, b, row, nullptr));
      continue;
    }
    TV_CHECK(f < b.bin_edges.size(), "split feature without bin definition");
    const std::vector<double>& edges = b.bin_edges[f];
    const std::size_t s = t.split_bins[n];
    if (s >= edges.size()) {  // every row goes left: placed, weight kept
      stack[top - 1].node = raw::child(t, n, true);
      continue;
    }
    const double scale = f < scales.size() && scales[f] > 0.0 ? scales[f] : 1.0;
    const double pL = 1.0 / (1.0 + std::exp((x - edges[s]) / (scale * bandwidth)));
    const double wL = pL * e.weight;
    const double wR = e.weight - wL;
    const std::uint32_t L = raw::child(t, n, true);
    const std::uint32_t R = raw::child(t, n, false);
    --top;
    if (wR > SOFT_MIN_WEIGHT) stack[top++] = Entry{R, wR};
    if (wL > SOFT_MIN_WEIGHT && top < SOFT_STACK_LIMIT) stack[top++] = Entry{L, wL};
  }
}

// Weighted sum of the outputs of soft_walk's leaves, each valued as the hard walk
// values it (lookup table, or value plus leaf terms); bandwidth > 0.
double predict_soft(const DecisionTree& tree, const BinnedData& binned,
                    std::span<const double> row, std::span<const double> scales,
                    double bandwidth, std::uint64_t soft_columns = ALL_SOFT_COLUMNS);

// Pruned output of the subtree at `node` (callers start at node 0, depth 0): each
// internal node blends its own value and its child's output with alpha = H / (2^min(depth,
// 20) * tau + H).
double predict_pruned_node(const DecisionTree& tree, std::size_t node, const BinnedData& binned,
                           std::span<const double> row, std::uint64_t depth, double tau);

}  // namespace tarvolt
