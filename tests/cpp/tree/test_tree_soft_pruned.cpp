// Soft routing (logistic at numeric splits) and pruned evaluation on raw rows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

// f0 numeric [1, 2, 3]; f1, f2 categorical with one kept category each.
BinnedData soft_fixture() {
  BinnedData b;
  b.n_features = 3;
  b.bin_edges = {{1, 2, 3}, {0}, {0}};
  b.is_categorical = {false, true, true};
  return b;
}

SplitCandidate pair_candidate() {
  SplitCandidate c = numeric_split(1, 0, true);
  c.is_cat_pair_split = true;
  c.cat_pair_feat2 = 2;
  c.cat_pair_bucket_map_a = {0, 1};
  c.cat_pair_bucket_map_b = {0, 1};
  c.cat_pair_k_buckets = 2;
  c.cat_pair_cell_mask = 1;
  return c;
}

const std::vector<double> UNKNOWN_PAIR_ROW = {0.0, 0.0, NaN};

TEST(TreeSoft, LogisticSplitOfTheWeight) {
  const BinnedData b = soft_fixture();
  const DecisionTree t = stump(numeric_split(0, 1, true));  // edge 2
  EXPECT_EQ(predict_soft(t, b, std::vector<double>{2.0}, {}, 1.0), 0.5 * 1.0 + 0.5 * 2.0);
  // Far below the edge: the right weight falls under the cut-off and is dropped.
  const double far = predict_soft(t, b, std::vector<double>{-100.0}, {}, 1.0);
  EXPECT_EQ(far, 1.0 / (1.0 + std::exp(-102.0)));
  const double x = 2.6;
  const double pl = 1.0 / (1.0 + std::exp((x - 2.0) / (1.0 * 0.5)));
  EXPECT_DOUBLE_EQ(predict_soft(t, b, std::vector<double>{x}, {}, 0.5), pl * 1.0 + (1 - pl) * 2.0);
  // Scale entries: 0 or absent mean 1.0; a positive one widens the logistic.
  EXPECT_EQ(predict_soft(t, b, std::vector<double>{x}, std::vector<double>{0.0}, 0.5),
            predict_soft(t, b, std::vector<double>{x}, {}, 0.5));
  const double pl2 = 1.0 / (1.0 + std::exp((x - 2.0) / (4.0 * 0.5)));
  EXPECT_DOUBLE_EQ(predict_soft(t, b, std::vector<double>{x}, std::vector<double>{4.0}, 0.5),
                   pl2 * 1.0 + (1 - pl2) * 2.0);
  // Missing value and split bin beyond the edges are placed with the whole weight.
  EXPECT_EQ(predict_soft(t, b, std::vector<double>{NaN}, {}, 1.0), 1.0);
  EXPECT_EQ(predict_soft(stump(numeric_split(0, 7, false)), b, std::vector<double>{50.0}, {}, 1.0),
            1.0);
}

// Only a numeric split blends: an Unknown pair, like any node without a soft form,
// routes the whole weight as the hard walk does, and every leaf is valued as the hard
// walk values it (lookup table, value plus leaf terms).
TEST(TreeSoft, NodesWithoutSoftFormRouteHardAndLeavesKeepTheirValue) {
  const BinnedData b = soft_fixture();
  for (const bool missing_left : {true, false}) {
    SplitCandidate c = pair_candidate();
    c.missing_goes_left = missing_left;
    DecisionTree t = stump(std::move(c));
    t.values[0] = 5.0;
    t.node_count = {0, 7, 3};
    EXPECT_EQ(predict_soft(t, b, UNKNOWN_PAIR_ROW, {}, 1.0), missing_left ? 1.0 : 2.0);
  }
  DecisionTree t = stump(pair_candidate());
  t.cat_lookups[1] = CatLookup{.feature = 0, .bin_values = {100.0}, .default_value = 100.0};
  EXPECT_EQ(predict_soft(t, b, UNKNOWN_PAIR_ROW, {}, 1.0), 100.0);
  EXPECT_EQ(predict_soft(t, b, UNKNOWN_PAIR_ROW, {}, 1.0),
            predict_raw_mixing(t, 0, b, UNKNOWN_PAIR_ROW));
  // Leaf terms, ramp and pair alike, as leaf_value_raw adds them.
  DecisionTree u = stump(numeric_split(0, 1, true));  // edge 2
  u.edit_terms().ramp_k = 1;
  u.edit_terms().ramp_features = {NO_FEATURE, 0, 0};
  u.edit_terms().ramp_slopes = {0.0, 3.0, -1.0};
  u.edit_terms().leaf_pair_features = {NO_FEATURE, NO_FEATURE, 0, 0, 0, 0};
  u.edit_terms().leaf_pair_slopes = {0.0, 0.5, 0.25};
  const std::vector<double> row = {2.0};  // position 1, on the edge: half the weight each
  EXPECT_EQ(predict_soft(u, b, row, {}, 1.0),
            0.5 * leaf_value_raw(u, 1, b, row) + 0.5 * leaf_value_raw(u, 2, b, row));
  EXPECT_EQ(leaf_value_raw(u, 1, b, row), 1.0 + 3.0 + 0.5);
}

// A split on a column at or beyond soft_columns (a derived or appended column) routes
// hard; columns before it blend.
TEST(TreeSoft, SplitsBeyondTheSoftColumnsRouteHard) {
  const BinnedData b = soft_fixture();
  const DecisionTree t = stump(numeric_split(0, 1, true));  // edge 2
  const std::vector<double> on_edge = {2.0}, above = {2.0000001};
  EXPECT_EQ(predict_soft(t, b, on_edge, {}, 1e-6, 1), 0.5 * 1.0 + 0.5 * 2.0);
  EXPECT_EQ(predict_soft(t, b, on_edge, {}, 1e-6, 0), 1.0);
  EXPECT_EQ(predict_soft(t, b, above, {}, 1.0, 0), 2.0);
  EXPECT_EQ(predict_soft(t, b, std::vector<double>{NaN}, {}, 1.0, 0), 1.0);
}

// A left spine of numeric splits, each sending 1 - pL of its weight to a right leaf
// of value 1 and the rest down the spine, which ends in a leaf of value 1000.
DecisionTree spine(std::size_t length) {
  TreeBuilder tb = TreeBuilder::with_capacity(2 * length + 1);
  tb.push_leaf();
  std::uint32_t node = 0;
  for (std::size_t k = 0; k < length; ++k) {
    const auto [l, r] = tb.apply_split_candidate(node, numeric_split(0, 1, true), 0.0);
    tb.values[r] = 1.0;
    node = l;
  }
  tb.values[node] = 1000.0;
  return DecisionTree::from_builder(std::move(tb));
}

TEST(TreeSoft, StackLimitDropsTheLeftChild) {
  const BinnedData b = soft_fixture();
  // x = 1.5 below the edge 2 keeps about 99% of the weight on the left at each split.
  const double bw = 0.5 / std::log(99.0);
  const double pl = 1.0 / (1.0 + std::exp((1.5 - 2.0) / bw));
  const std::vector<double> row = {1.5};
  double expected = 0.0, w = 1.0;
  for (std::size_t k = 0; k < 127; ++k) {
    expected += (w - pl * w) * 1.0;
    w = pl * w;
  }
  // With 127 right leaves pending, the spine below split 126 is dropped.
  EXPECT_NEAR(predict_soft(spine(140), b, row, {}, bw), expected, 1e-12);
  // A shorter spine fits and reaches its last leaf.
  double short_expected = 0.0;
  w = 1.0;
  for (std::size_t k = 0; k < 100; ++k) {
    short_expected += (w - pl * w) * 1.0;
    w = pl * w;
  }
  short_expected += w * 1000.0;
  EXPECT_NEAR(predict_soft(spine(100), b, row, {}, bw), short_expected, 1e-9);
}

TEST(TreeSoft, TendsToTheHardOutputAsTheBandwidthShrinks) {
  const std::size_t n = 400, w = 4;
  const std::vector<double> train = random_raw_rows(n, w - 1, 3);
  const BinnedData b = BinnedData::build(train, n, w, 16, {false, false, false, true}, 0);
  const std::vector<double> rows = random_raw_rows(n, w - 1, 4);  // off the edges
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const DecisionTree t = random_plain_tree(b, seed, 5, true);
    double previous_error = INF;
    for (const double bw : {1.0, 0.1, 1e-3, 1e-9}) {
      double error = 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        const std::span<const double> row(rows.data() + r * w, w);
        error += std::fabs(predict_soft(t, b, row, {}, bw) - predict_raw_mixing(t, 0, b, row));
      }
      EXPECT_LE(error, previous_error) << "bandwidth " << bw;
      previous_error = error;
    }
    EXPECT_LT(previous_error, 1e-6);
  }
}

TEST(TreePruned, BlendsNodeValuesByHessianAndDepth) {
  const BinnedData b = soft_fixture();
  DecisionTree t = stump(numeric_split(0, 1, true));
  t.values = {0.5, 1.0, 2.0};
  t.node_h_sum = {30.0, 0.0, 0.0};
  const std::vector<double> left_row = {1.5};
  const double a = 30.0 / 34.0;
  EXPECT_EQ(predict_pruned_node(t, 0, b, left_row, 2, 1.0), (1 - a) * 0.5 + a * 1.0);
  // Depth factor capped at 2^20.
  t.node_h_sum[0] = std::ldexp(1.0, 20);
  EXPECT_EQ(predict_pruned_node(t, 0, b, left_row, 25, 1.0), 0.5 * 0.5 + 0.5 * 1.0);
  // Zero hessian sum: the node's own value.
  t.node_h_sum[0] = 0.0;
  EXPECT_EQ(predict_pruned_node(t, 0, b, left_row, 0, 1.0), 0.5);
  // A column shorter than the node count reads 0.
  t.node_h_sum.clear();
  EXPECT_EQ(predict_pruned_node(t, 0, b, left_row, 0, 1.0), 0.5);
  // A leaf returns its stored value even with a lookup table or ramp slopes.
  t.cat_lookups[1] = CatLookup{.feature = 0, .bin_values = {9.0}, .default_value = 9.0};
  t.edit_terms().ramp_features = {0, 0, 0};
  t.edit_terms().ramp_slopes = {1.0, 1.0, 1.0};
  EXPECT_EQ(predict_pruned_node(t, 1, b, left_row, 1, 1.0), 1.0);
}

// An Unknown pair takes the missing side, as in the hard walk.
TEST(TreePruned, UnplaceablePairTakesTheMissingSide) {
  const BinnedData b = soft_fixture();
  DecisionTree t = stump(pair_candidate());
  t.values = {0.5, 1.0, 2.0};
  t.node_h_sum = {10.0, 0.0, 0.0};
  t.node_count = {0, 3, 1};
  const double a = 10.0 / (1.0 + 10.0);
  EXPECT_EQ(predict_pruned_node(t, 0, b, UNKNOWN_PAIR_ROW, 0, 1.0), (1 - a) * 0.5 + a * 1.0);
}

}  // namespace
