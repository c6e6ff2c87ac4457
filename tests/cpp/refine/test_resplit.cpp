// Leaf re-splitting of one tree: which leaves split, the ids and values of the new
// leaves, their statistics and routing, and what is left alone.
#include <gtest/gtest.h>

#include <cmath>

#include "grow/grow_params.hpp"
#include "refine/resplit.hpp"
#include "refine_test_util.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using refine_test::perfect_tree;
using tree_test::MISS;

// Feature 0 takes bins 0..3 (two rows each) and one missing row; feature 1 is noise.
// The gradient is +1 on bins 0-1 and -1 on bins 2-3: one clean split at bin 1.
struct CleanSplit {
  BinnedData binned = tree_test::make_binned({{0, 0, 1, 1, 2, 2, 3, 3, MISS}, {3, 1, 2, 0, 0, 2, 1, 3, 1}},
                                             {{0.5, 1.5, 2.5, 3.5}, {0.5, 1.5, 2.5, 3.5}});
  std::vector<double> grad{1, 1, 1, 1, -1, -1, -1, -1, 1};
  std::vector<double> hess = std::vector<double>(9, 1.0);
  LeafRowLists all_rows{{0, 1, 2, 3, 4, 5, 6, 7, 8}};
};

TEST(ResplitLeaves, LeafHidingACleanSplitGetsTwoChildrenValuedByTheNodeRule) {
  CleanSplit f;
  DecisionTree t = tree_test::leaf_tree(0.25);
  EXPECT_EQ(resplit_leaves(t, f.binned, f.grad, f.hess, 1.0, 1.0, 0.0, f.all_rows), 1u);
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_bins[0], 1);
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.right_children[0], 2u);
  EXPECT_EQ(t.values[0], 0.25);  // the old leaf value stays as the internal value
  // The missing row (gradient +1) joins the side the candidate names.
  const bool miss_left = t.missing_goes_left[0];
  const std::uint32_t n_left = miss_left ? 5 : 4;
  const double g_left = miss_left ? 5.0 : 4.0;
  EXPECT_EQ(t.node_count[0], 9u);
  EXPECT_EQ(t.node_h_sum[0], 9.0);
  EXPECT_EQ(t.node_count[1], n_left);
  EXPECT_EQ(t.node_count[2], 9u - n_left);
  EXPECT_EQ(t.node_h_sum[1], double(n_left));
  EXPECT_DOUBLE_EQ(t.values[1], node_value(g_left, n_left, n_left, 1.0, 0.0, 1.0));
  EXPECT_DOUBLE_EQ(t.values[2],
                   node_value(-4.0 + (miss_left ? 0.0 : 1.0), 9 - n_left, 9 - n_left, 1.0, 0.0, 1.0));
  EXPECT_LT(t.values[1], 0.0);
  EXPECT_GT(t.values[2], 0.0);
  EXPECT_EQ(leaf_index_binned(t, f.binned, 8), miss_left ? 1u : 2u);
  for (std::size_t r = 0; r < 8; ++r) EXPECT_EQ(leaf_index_binned(t, f.binned, r), r < 4 ? 1u : 2u);
}

TEST(ResplitLeaves, LeavesWithoutAProfitableOrAllowedSplitStayAsTheyWere) {
  CleanSplit f;
  struct Case {
    const char* name;
    LeafRowLists lists;
    std::vector<double> hess;
    double min_child_weight;
  };
  const std::vector<Case> cases = {
      {"one row per leaf", {{0}}, f.hess, 1.0},
      {"no lists at all", {}, f.hess, 1.0},
      // With min_child_weight 0 the floor 1e-10 still excludes a weightless leaf.
      {"zero hessian", f.all_rows, std::vector<double>(9, 0.0), 0.0},
      {"too light", f.all_rows, f.hess, 100.0},
  };
  for (const Case& c : cases) {
    DecisionTree t = tree_test::leaf_tree(0.25);
    const DecisionTree before = t;
    EXPECT_EQ(resplit_leaves(t, f.binned, f.grad, c.hess, 1.0, c.min_child_weight, 0.0, c.lists), 0u)
        << c.name;
    EXPECT_EQ(t.split_features, before.split_features) << c.name;
    EXPECT_EQ(t.values, before.values) << c.name;
  }
}

TEST(ResplitLeaves, NewNodesAreAppendedInLeafOrderAndOnlyListedLeavesSplit) {
  // Depth 2 on feature 1 (bins <= 1 left, then <= 0 / <= 2): leaves 3, 4, 5, 6.
  // Feature 0 carries the hidden split inside leaves 3 and 5; leaf 4 has flat
  // gradients, leaf 6 has rows but no list.
  const std::vector<std::uint16_t> f1{0, 0, 0, 0, 1, 1, 2, 2, 2, 2, 3, 3};
  const std::vector<std::uint16_t> f0{0, 0, 3, 3, 0, 3, 0, 0, 3, 3, 0, 3};
  BinnedData b = tree_test::make_binned({f0, f1}, {{0.5, 1.5, 2.5, 3.5}, {0.5, 1.5, 2.5, 3.5}});
  const std::vector<double> grad{2, 2, -2, -2, 0, 0, 1, 1, -1, -1, 3, -3};
  const std::vector<double> hess(12, 1.0);
  DecisionTree t = perfect_tree(2, 1, {1, 0});
  t.split_bins[2] = 2;
  LeafRowLists lists(6);  // shorter than the node count: node 6 is never considered
  for (std::uint32_t r = 0; r < 12; ++r) {
    const std::uint32_t leaf = leaf_index_binned(t, b, r);
    if (leaf < lists.size()) lists[leaf].push_back(r);
  }
  ASSERT_EQ(lists[3].size(), 4u);
  ASSERT_EQ(lists[5].size(), 4u);
  EXPECT_EQ(resplit_leaves(t, b, grad, hess, 0.5, 0.5, 0.0, lists), 2u);
  ASSERT_EQ(t.n_nodes(), 11u);
  EXPECT_EQ(t.left_children[3], 7u);
  EXPECT_EQ(t.right_children[3], 8u);
  EXPECT_EQ(t.left_children[5], 9u);
  EXPECT_EQ(t.right_children[5], 10u);
  EXPECT_EQ(t.split_features[4], NO_FEATURE);
  EXPECT_EQ(t.split_features[6], NO_FEATURE);
  for (std::uint32_t r = 0; r < 12; ++r) EXPECT_LT(leaf_index_binned(t, b, r), 11u);
}

TEST(ResplitLeaves, SplitLeafLosesItsLookupAndNewLeavesCarryNoTerms) {
  CleanSplit f;
  DecisionTree t = tree_test::leaf_tree(0.25);
  CatLookup lookup;
  lookup.bin_values = {5.0, 6.0};
  t.cat_lookups[0] = lookup;
  t.edit_terms().ramp_k = 1;
  t.edit_terms().ramp_features = {1};
  t.edit_terms().ramp_slopes = {0.5};
  ASSERT_EQ(resplit_leaves(t, f.binned, f.grad, f.hess, 1.0, 1.0, 0.0, f.all_rows), 1u);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_FALSE(t.cat_lookups[1].has_value());
  EXPECT_FALSE(t.cat_lookups[2].has_value());
  // The term lists still cover only the old node; the new leaves output their values.
  EXPECT_EQ(t.terms().ramp_slopes.size(), 1u);
  for (std::size_t r = 0; r < 9; ++r) {
    const std::uint32_t leaf = leaf_index_binned(t, f.binned, r);
    EXPECT_EQ(leaf_linear_terms_binned(t, leaf, f.binned.bin_indices, 9, r), 0.0);
    EXPECT_EQ(leaf_value_binned(t, f.binned, r), t.values[leaf]);
  }
}

TEST(ResplitLeaves, ShortOptionalColumnsArePaddedSoNewNodesLandAtTheirIds) {
  CleanSplit f;
  DecisionTree t = tree_test::leaf_tree(0.25);
  t.cat_lookups.clear();
  t.node_h_sum.clear();
  t.node_count.clear();
  t.cat_pair_feat2.clear();
  ASSERT_EQ(resplit_leaves(t, f.binned, f.grad, f.hess, 1.0, 1.0, 0.0, f.all_rows), 1u);
  EXPECT_EQ(t.cat_lookups.size(), 3u);
  EXPECT_EQ(t.node_h_sum.size(), 3u);
  EXPECT_EQ(t.node_count.size(), 3u);
  EXPECT_EQ(t.cat_pair_feat2, (std::vector<std::uint32_t>{NO_FEATURE, NO_FEATURE, NO_FEATURE}));
}

}  // namespace
