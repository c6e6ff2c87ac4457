// Small fixtures for the tree suites: hand-made binned matrices and trees.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "binning/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace tree_test {

using namespace tarvolt;

inline const double NaN = std::numeric_limits<double>::quiet_NaN();
inline const double INF = std::numeric_limits<double>::infinity();
inline constexpr std::uint16_t MISS = MISSING_BIN;

// A BinnedData holding the given codes (one vector per feature, all of n_rows codes)
// and edges; lookup columns copy the codes of categorical features.
inline BinnedData make_binned(const std::vector<std::vector<std::uint16_t>>& codes,
                              std::vector<std::vector<double>> edges = {},
                              std::vector<bool> is_categorical = {}) {
  BinnedData b;
  b.n_features = codes.size();
  b.n_rows = codes.empty() ? 0 : codes[0].size();
  std::vector<std::uint16_t>& all = b.bin_indices.mut();
  for (const auto& c : codes) all.insert(all.end(), c.begin(), c.end());
  edges.resize(codes.size());
  is_categorical.resize(codes.size(), false);
  b.bin_edges = std::move(edges);
  b.is_categorical = is_categorical;
  b.cll_is_categorical = is_categorical;
  b.cll_n_bins.assign(codes.size(), 0);
  for (std::size_t f = 0; f < codes.size(); ++f) {
    if (is_categorical[f]) b.cll_n_bins[f] = b.bin_edges[f].size() + 1;
    b.append_lookup_buckets(is_categorical[f] ? codes[f] : std::vector<std::uint16_t>());
  }
  b.n_raw_features = b.n_features;
  return b;
}

// Stores lookup buckets for every feature of b (feature-major, n_rows per feature).
inline void store_lookup_buckets(BinnedData& b, const std::vector<std::uint16_t>& buckets) {
  b.cll_hash_bins.clear();
  b.cll_hash_columns.clear();
  for (std::size_t at = 0; at + b.n_rows <= buckets.size() && b.n_rows > 0; at += b.n_rows)
    b.append_lookup_buckets({buckets.data() + at, static_cast<std::size_t>(b.n_rows)});
}

// Row-major copy of a feature-major code matrix.
inline std::vector<std::uint16_t> transpose(const BinnedData& b) {
  std::vector<std::uint16_t> out(b.bin_indices.size());
  for (std::size_t f = 0; f < b.n_features; ++f)
    for (std::size_t r = 0; r < b.n_rows; ++r)
      out[r * b.n_features + f] = b.bin_indices[f * b.n_rows + r];
  return out;
}

// A numeric threshold candidate.
inline SplitCandidate numeric_split(std::uint64_t feature, std::uint16_t bin, bool missing_left) {
  SplitCandidate c = SplitCandidate::empty(feature);
  c.gain = 1.0;
  c.split_bin = bin;
  c.missing_goes_left = missing_left;
  return c;
}

// Root split by `c` with leaf values 1 (left) and 2 (right).
inline DecisionTree stump(SplitCandidate c) {
  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  const auto [l, r] = b.apply_split_candidate(0, std::move(c), 0.5);
  b.values[l] = 1.0;
  b.values[r] = 2.0;
  return DecisionTree::from_builder(std::move(b));
}

// A random plain tree over the matrix: numeric splits below each feature's last edge
// (so binned and raw tests agree on every value), bitset splits on categorical
// features when allowed. Leaf values are random; node counts are filled.
inline DecisionTree random_plain_tree(const BinnedData& b, std::uint64_t seed, int max_depth,
                                      bool allow_categorical) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  TreeBuilder tb = TreeBuilder::with_capacity(64);
  tb.push_leaf();
  std::function<void(std::uint32_t, int)> grow = [&](std::uint32_t node, int depth) {
    std::vector<std::size_t> usable;
    for (std::size_t f = 0; f < b.n_features; ++f) {
      const bool cat = f < b.is_categorical.size() && b.is_categorical[f];
      if (cat ? allow_categorical : b.bin_edges[f].size() >= 2) usable.push_back(f);
    }
    if (depth >= max_depth || usable.empty() || (depth > 1 && rng() % 4 == 0)) {
      tb.values[node] = value(rng);
      return;
    }
    const std::size_t f = usable[rng() % usable.size()];
    const std::size_t m = b.bin_edges[f].size();
    SplitCandidate c = SplitCandidate::empty(f);
    c.gain = 1.0;
    c.missing_goes_left = rng() % 2 == 0;
    if (b.is_categorical[f]) {
      c.is_cat_split = true;
      c.cat_left_mask.assign(m / 64 + 1, 0);
      for (std::size_t k = 0; k <= m; ++k)
        if (rng() % 2) c.cat_left_mask[k / 64] |= std::uint64_t{1} << (k % 64);
    } else {
      c.split_bin = static_cast<std::uint16_t>(rng() % (m - 1));
    }
    const auto [l, r] = tb.apply_split_candidate(node, std::move(c), value(rng));
    tb.node_count[l] = static_cast<std::uint32_t>(rng() % 50);
    tb.node_count[r] = static_cast<std::uint32_t>(rng() % 50);
    grow(l, depth + 1);
    grow(r, depth + 1);
  };
  grow(0, 0);
  return DecisionTree::from_builder(std::move(tb));
}

// Row-major raw matrix of n rows: numeric columns with some NaN, and one integer
// categorical column (last) with many categories.
inline std::vector<double> random_raw_rows(std::size_t n, std::size_t n_numeric,
                                           std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss;
  const std::size_t w = n_numeric + 1;
  std::vector<double> x(n * w);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < n_numeric; ++f)
      x[r * w + f] = rng() % 23 == 0 ? NaN : gauss(rng) * double(f + 1);
    x[r * w + n_numeric] = rng() % 29 == 0 ? NaN : double(rng() % 20);
  }
  return x;
}

// A one-leaf tree with the given value.
inline DecisionTree leaf_tree(double v) {
  TreeBuilder b = TreeBuilder::with_capacity(1);
  b.push_leaf();
  b.values[0] = v;
  return DecisionTree::from_builder(std::move(b));
}

// Root split on the running score: score <= threshold goes to the leaf valued 1, else 2.
inline DecisionTree score_split_tree(float threshold) {
  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  const auto [l, r] = b.apply_split(0, 0, 0, true, false, 0.0, threshold, {NO_FEATURE, NO_FEATURE},
                                    {0.0f, 0.0f}, false, {});
  b.split_features[0] = SCORE_FEATURE;
  b.values[l] = 1.0;
  b.values[r] = 2.0;
  return DecisionTree::from_builder(std::move(b));
}

}  // namespace tree_test
