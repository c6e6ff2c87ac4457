// Fixtures for the grower suites: a signal-bearing training set, a parameter record
// ready for a grower call, whole-tree equality, a thread-count runner and a check of
// every node's statistics against the rows that reach it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "grow/grow_lookahead.hpp"
#include "grow/grow_params.hpp"
#include "platform/parallel.hpp"
#include "split_test_util.hpp"
#include "tree/decision_tree.hpp"
#include "tree/predict_binned.hpp"

namespace grow_test {

using namespace split_test;

// Training data whose gradients depend on feature 0 (a step at a third of its
// bins), on features 1 and 2 (an interaction) and on feature 4 (every third bin),
// plus noise; feature 3 is 10% missing. `categorical` marks categorical features.
struct GrowData {
  BinnedData binned;
  Grads g;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> mask;
};

inline GrowData make_grow_data(std::size_t n, std::size_t n_features, std::size_t bins,
                               std::uint64_t seed, std::vector<bool> categorical = {}) {
  std::vector<std::size_t> slot_counts(n_features, bins);
  std::vector<double> missing(n_features, 0.0);
  if (n_features > 3) missing[3] = 0.1;
  GrowData d;
  d.binned = random_matrix(n, slot_counts, missing, seed, categorical);
  d.g = random_grads(n, seed + 1);
  const auto code = [&](std::size_t f, std::size_t r) { return d.binned.bin_indices[f * n + r]; };
  for (std::size_t r = 0; r < n; ++r) {
    double signal = code(0, r) < bins / 3 ? -1.5 : 0.8;
    if (n_features > 2 && code(1, r) > bins / 2 && code(2, r) < bins / 2) signal += 1.2;
    if (n_features > 4 && code(4, r) % 3 == 0) signal -= 0.6;
    d.g.grad[r] = 0.5 * d.g.grad[r] + signal * d.g.hess[r];
  }
  d.rows = all_rows(n);
  d.mask.assign(n_features, 1);
  return d;
}

// A record for a grower call on `d` with plain settings.
inline TreeGrowParams base_params(const GrowData& d, std::uint64_t max_depth) {
  TreeGrowParams p;
  p.binned = &d.binned;
  p.grad = d.g.grad;
  p.hess = d.g.hess;
  p.lambda_reg = 1.0;
  p.min_child_weight = 1.0;
  p.rows = d.rows;
  p.max_depth = max_depth;
  p.feature_mask = d.mask;
  p.seed = 42;
  return p;
}

// The lookahead at the root of `d` (all its rows, features 0 and 1, 16 slots), with the
// depthwise grower call of `p` behind it; `p` must outlive it.
struct RootLookahead {
  RootLookahead(const GrowData& d, const TreeGrowParams& p, std::uint64_t seed)
      : growth(p, tree_split_params(p, floored_min_child_weight(p.min_child_weight, p.weight_unit)),
               depthwise_node_capacity(p.max_depth)) {
    scratch.grad_slots.resize(16);
    scratch.hess_slots.resize(16);
    ctx.growth = &growth;
    ctx.node = {d.rows, sum_of(d.g.grad, d.rows), sum_of(d.g.hess, d.rows)};
    ctx.features = features;
    ctx.seed = seed;
    ctx.scratch = &scratch;
  }
  RootLookahead(const RootLookahead&) = delete;
  RootLookahead& operator=(const RootLookahead&) = delete;

  const std::vector<std::uint64_t> features{0, 1};
  const TreeGrowth growth;
  LookaheadScratch scratch;
  LookaheadContext ctx;
};

// Every column of two trees is equal (doubles bit for bit, lookup tables field by field).
inline void expect_same_tree(const DecisionTree& a, const DecisionTree& b) {
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.left_children, b.left_children);
  EXPECT_EQ(a.right_children, b.right_children);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.is_oblique_split, b.is_oblique_split);
  EXPECT_EQ(a.is_cat_split, b.is_cat_split);
  EXPECT_EQ(a.cat_left_masks, b.cat_left_masks);
  EXPECT_EQ(a.oblique_features, b.oblique_features);
  EXPECT_EQ(a.oblique_weights, b.oblique_weights);
  EXPECT_EQ(a.oblique_thresholds, b.oblique_thresholds);
  ASSERT_EQ(a.cat_lookups.size(), b.cat_lookups.size());
  for (std::size_t i = 0; i < a.cat_lookups.size(); ++i) {
    ASSERT_EQ(a.cat_lookups[i].has_value(), b.cat_lookups[i].has_value()) << "node " << i;
    if (!a.cat_lookups[i]) continue;
    const CatLookup& x = *a.cat_lookups[i];
    const CatLookup& y = *b.cat_lookups[i];
    EXPECT_EQ(x.bin_values, y.bin_values) << "node " << i;
    EXPECT_EQ(x.default_value, y.default_value) << "node " << i;
    EXPECT_EQ(std::tie(x.feature, x.feature2, x.feature3, x.is_numeric, x.n_coarse_bins,
                       x.pair_stride, x.triple_stride),
              std::tie(y.feature, y.feature2, y.feature3, y.is_numeric, y.n_coarse_bins,
                       y.pair_stride, y.triple_stride))
        << "node " << i;
  }
  EXPECT_EQ(a.node_h_sum, b.node_h_sum);
  EXPECT_EQ(a.node_count, b.node_count);
  EXPECT_EQ(a.cat_pair_feat2, b.cat_pair_feat2);
  EXPECT_EQ(a.cat_pair_cell_mask, b.cat_pair_cell_mask);
}

// The tree grown on a pool of `threads` threads.
inline DecisionTree grow_on_threads(std::size_t threads, const std::function<DecisionTree()>& grow) {
  tarvolt::par::Pool pool(threads);
  return pool.install([&] { return grow(); });
}

inline std::size_t count_leaves(const DecisionTree& t) {
  std::size_t n = 0;
  for (const std::uint32_t f : t.split_features) n += f == NO_FEATURE;
  return n;
}

// Walks every sampled row to its leaf and checks that each leaf's count, hessian sum
// and value are those of the rows that reach it, and that every split node's count
// is the sum of its children's.
inline void expect_consistent_statistics(const DecisionTree& t, const BinnedData& b,
                                         const Grads& g, const std::vector<std::uint32_t>& rows,
                                         double lambda, double l1) {
  const std::size_t n = t.n_nodes();
  std::vector<double> gs(n, 0.0), hs(n, 0.0);
  std::vector<std::uint64_t> cs(n, 0);
  for (const std::uint32_t r : rows) {
    const std::uint32_t leaf = leaf_index_binned(t, b, r);
    gs[leaf] += g.grad[r];
    hs[leaf] += g.hess[r];
    ++cs[leaf];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (t.split_features[i] == NO_FEATURE) {
      EXPECT_EQ(t.node_count[i], cs[i]) << "leaf " << i;
      EXPECT_NEAR(t.node_h_sum[i], hs[i], 1e-8 * (1.0 + std::fabs(hs[i]))) << "leaf " << i;
      EXPECT_NEAR(t.values[i], node_value(gs[i], hs[i], cs[i], lambda, l1, 1.0), 1e-9) << "leaf " << i;
    } else {
      EXPECT_EQ(t.node_count[i],
                t.node_count[t.left_children[i]] + t.node_count[t.right_children[i]])
          << "node " << i;
    }
  }
}

}  // namespace grow_test
