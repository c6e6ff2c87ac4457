// Sibling-leaf merging: the test statistic and its thresholds, cascades, what a merged
// node keeps and drops, and the leaves that never merge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "refine/merge_siblings.hpp"
#include "refine_test_util.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using refine_test::perfect_tree;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Depth-1 tree with the given leaf values and hessian sums (counts 3 and 5).
DecisionTree siblings(double vl, double vr, double hl, double hr) {
  DecisionTree t = perfect_tree(1);
  t.values[1] = vl;
  t.values[2] = vr;
  t.node_h_sum[1] = hl;
  t.node_h_sum[2] = hr;
  t.node_count[1] = 3;
  t.node_count[2] = 5;
  return t;
}

TEST(MergeSiblingLeaves, ThresholdsFollowTheSettings) {
  struct Case {
    double lambda, gamma, pessimism, unit, ridge, threshold;
  };
  // The noise floor 0.75 and the cap 4 are counted in the gains' unit; gamma and the
  // pessimism are the user's, in the gains' units already.
  const std::vector<Case> cases = {
      {1.0, 0.0, 0.0, 1.0, 1.0, 0.75},      {1.0, 10.0, 0.0, 1.0, 1.0, 4.0},
      {1.0, 1.0, 0.2, 1.0, 1.0, 2.55},      {1.0, NaN, 0.0, 1.0, 1.0, 0.75},
      {1.0, 0.0, NaN, 1.0, 1.0, 4.0},       {NaN, 0.0, 0.0, 1.0, 0.0, 0.75},
      {0.0, -3.0, 0.0, 1.0, 0.0, 0.75},     {1.0, 0.0, 0.0, 0.01, 1.0, 0.0075},
      {1e-40, 0.0, 0.0, 1.0, 1e-40, 0.75},  // no floor of fixed size under the ridge
      {1.0, 0.0, NaN, 0.01, 1.0, 0.04},     {1.0, 1.0, 0.0, 0.01, 1.0, 0.04},
      {1.0, 0.01, 0.0, 0.01, 1.0, 0.0175},  {1.0, 0.0, 0.0, 64.0, 1.0, 48.0},
      {1.0, 0.0, 0.0, NaN, 1.0, 0.75},      {1.0, 0.0, 0.0, -1.0, 1.0, 0.75},
  };
  for (const Case& c : cases) {
    TarvoltModel m;
    m.lambda_reg = c.lambda;
    m.gamma = c.gamma;
    m.split_pessimism = c.pessimism;
    const MergeThresholds th = merge_thresholds(m, c.unit);
    EXPECT_EQ(th.ridge, c.ridge) << c.lambda;
    EXPECT_DOUBLE_EQ(th.threshold, c.threshold) << c.gamma << " " << c.pessimism << " " << c.unit;
  }
}

TEST(MergeSiblingLeaves, SiblingsMergeWhenTheirStatisticIsWithinTheThreshold) {
  struct Case {
    double vl, vr, hl, hr;
    bool merges;
    double merged_value;
  };
  const std::vector<Case> cases = {
      {0.5, -0.5, 1.0, 1.0, false, 0.0},  // d = 1 > 0.75
      {0.4, -0.4, 1.0, 1.0, true, 0.0},   // d = 0.64
      {0.2, 0.0, 3.0, 1.0, true, 0.15},   // hessian-weighted mean
      // Unequal hessians: d = 0.25 / (1/2 + 1/8) = 0.4 merges; the heavier child's
      // hessian taken for both gives 0.25 / (1/8 + 1/8) = 1, above the threshold.
      {0.5, 0.0, 1.0, 7.0, true, 0.0625},
      {0.5, 0.0, 7.0, 1.0, true, 0.4375},
      {0.0, 0.0, 0.0, 1.0, false, 0.0},   // a weightless child blocks
      {0.0, 0.0, -1.0, 1.0, false, 0.0},
      {0.0, 0.0, NaN, 1.0, false, 0.0},
      {NaN, 0.0, 1.0, 1.0, false, 0.0},   // non-finite value
  };
  for (const Case& c : cases) {
    DecisionTree t = siblings(c.vl, c.vr, c.hl, c.hr);
    EXPECT_EQ(merge_sibling_leaves(t, 0, 1.0, 0.75), c.merges) << c.vl << " " << c.vr;
    EXPECT_EQ(t.split_features[0] == NO_FEATURE, c.merges);
    if (!c.merges) continue;
    EXPECT_DOUBLE_EQ(t.values[0], c.merged_value);
    EXPECT_DOUBLE_EQ(t.node_h_sum[0], c.hl + c.hr);
    EXPECT_EQ(t.node_count[0], 8u);
    EXPECT_EQ(t.left_children[0], 0u);
    EXPECT_EQ(t.n_nodes(), 3u);  // the former children stay, unreachable
  }
  // Hessians, ridge and threshold (a gain) scaled together merge alike and take the same
  // value, however small: nothing of fixed size sits under them.
  for (const double s : {1.0, 0x1p-133, 0x1p133}) {
    DecisionTree t = siblings(0.3, 0.0, 3.0 * s, 1.0 * s);
    EXPECT_TRUE(merge_sibling_leaves(t, 0, 1.0 * s, 0.75 * s)) << s;
    EXPECT_DOUBLE_EQ(t.values[0], 0.225) << s;
    DecisionTree apart = siblings(1.0, 0.0, 3.0 * s, 1.0 * s);
    EXPECT_FALSE(merge_sibling_leaves(apart, 0, 1.0 * s, 0.75 * s)) << s;
  }
}

TEST(MergeSiblingLeaves, SingleLeafAndEqualSiblingsKeepEveryPrediction) {
  DecisionTree leaf = tree_test::leaf_tree(0.5);
  EXPECT_TRUE(merge_sibling_leaves(leaf, 0, 1.0, 0.75));
  EXPECT_EQ(leaf.values[0], 0.5);

  const BinnedData b = tree_test::make_binned({{0, 1, 2, 3, 0, 2}}, {{0.5, 1.5, 2.5, 3.5}});
  DecisionTree t = perfect_tree(2);
  for (std::size_t v = 3; v < 7; ++v) {
    t.values[v] = 0.3;
    t.node_h_sum[v] = 2.0;
    t.node_count[v] = 2;
  }
  std::vector<double> before;
  for (std::size_t r = 0; r < b.n_rows; ++r) before.push_back(leaf_value_binned(t, b, r));
  EXPECT_TRUE(merge_sibling_leaves(t, 0, 1.0, 0.75));
  EXPECT_EQ(refine_test::reachable_nodes(t), 1u);  // the whole subtree collapsed in one call
  EXPECT_EQ(t.node_count[0], 8u);
  EXPECT_EQ(t.node_h_sum[0], 8.0);
  for (std::size_t r = 0; r < b.n_rows; ++r) EXPECT_EQ(leaf_value_binned(t, b, r), before[r]);
}

TEST(MergeSiblingLeaves, RightSubtreeMergesWhenTheLeftCannot) {
  DecisionTree t = perfect_tree(2);
  const double values[] = {1.0, -1.0, 0.1, 0.1};
  for (std::size_t v = 3; v < 7; ++v) {
    t.values[v] = values[v - 3];
    t.node_h_sum[v] = 1.0;
  }
  EXPECT_FALSE(merge_sibling_leaves(t, 0, 1.0, 0.75));
  EXPECT_NE(t.split_features[1], NO_FEATURE);
  EXPECT_EQ(t.split_features[2], NO_FEATURE);
  EXPECT_NE(t.split_features[0], NO_FEATURE);
}

TEST(MergeSiblingLeaves, MergedCountSaturates) {
  DecisionTree t = siblings(0.0, 0.0, 1.0, 1.0);
  t.node_count[1] = 4294967295u;
  t.node_count[2] = 1;
  ASSERT_TRUE(merge_sibling_leaves(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.node_count[0], 4294967295u);
}

TEST(MergeSiblingLeaves, MergedNodeDropsItsLookupAndEveryTermItHeldAsAnOldLeaf) {
  // Node 0 carries terms from before it was split; as a leaf again it must output its
  // merged value only.
  DecisionTree t = siblings(0.1, 0.1, 1.0, 1.0);
  CatLookup lookup;
  lookup.bin_values = {9.0};
  t.cat_lookups[0] = lookup;
  t.edit_terms().ramp_k = 1;
  t.edit_terms().ramp_features = {0, NO_FEATURE, NO_FEATURE};
  t.edit_terms().ramp_slopes = {0.5, 0.0, 0.0};
  t.edit_terms().leaf_pair_features = {0, 0, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE};
  t.edit_terms().leaf_pair_slopes = {0.25, 0.0, 0.0};
  t.edit_terms().quad_pairs = {{0, 0}};
  t.edit_terms().quad_n_interactions = 1;
  t.edit_terms().quad_slopes = {0.125, 0.0, 0.0};
  ASSERT_TRUE(merge_sibling_leaves(t, 0, 1.0, 0.75));
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.terms().ramp_features[0], 0u);
  EXPECT_EQ(t.terms().ramp_slopes[0], 0.0);
  EXPECT_EQ(t.terms().leaf_pair_slopes[0], 0.0);
  EXPECT_EQ(t.terms().quad_slopes[0], 0.0);
  const BinnedData b = tree_test::make_binned({{3}}, {{0.5, 1.5, 2.5, 3.5}});
  EXPECT_DOUBLE_EQ(leaf_value_binned(t, b, 0), 0.1);
}

TEST(MergeSiblingLeaves, LeavesWhoseOutputIsMoreThanTheirValueNeverMerge) {
  struct Case {
    const char* name;
    void (*dress)(DecisionTree&);
  };
  const std::vector<Case> cases = {
      {"lookup", [](DecisionTree& t) { t.cat_lookups[1] = CatLookup{}; }},
      {"ramp slope",
       [](DecisionTree& t) {
         t.edit_terms().ramp_features = {NO_FEATURE, 0, NO_FEATURE};
         t.edit_terms().ramp_slopes = {0.0, 0.5, 0.0};
       }},
      {"pair slope",
       [](DecisionTree& t) {
         t.edit_terms().leaf_pair_features = {NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE, 0, 0};
         t.edit_terms().leaf_pair_slopes = {0.0, 0.0, 0.5};
       }},
      {"quad slope",
       [](DecisionTree& t) {
         t.edit_terms().quad_pairs = {{0, 0}};
         t.edit_terms().quad_n_interactions = 1;
         t.edit_terms().quad_slopes = {0.0, 0.0, 0.5};
       }},
  };
  for (const Case& c : cases) {
    DecisionTree t = siblings(0.1, 0.1, 1.0, 1.0);
    c.dress(t);
    EXPECT_FALSE(merge_sibling_leaves(t, 0, 1.0, 0.75)) << c.name;
    EXPECT_NE(t.split_features[0], NO_FEATURE) << c.name;
  }
  // Zero slopes are no terms: such leaves merge.
  DecisionTree t = siblings(0.1, 0.1, 1.0, 1.0);
  t.edit_terms().ramp_features = {0, 0, 0};
  t.edit_terms().ramp_slopes = {0.0, 0.0, 0.0};
  EXPECT_TRUE(merge_sibling_leaves(t, 0, 1.0, 0.75));
}

TEST(MergeSiblingLeaves, ChildrenOutsideTheTreeBlockTheMerge) {
  DecisionTree t = siblings(0.0, 0.0, 1.0, 1.0);
  t.right_children[0] = 7;
  EXPECT_FALSE(merge_sibling_leaves(t, 0, 1.0, 0.75));
  EXPECT_TRUE(merge_sibling_leaves(t, 9, 1.0, 0.75));  // a node beyond the tree
}

}  // namespace
