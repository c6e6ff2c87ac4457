// Leaf experts: the leaf-model search installed in every leaf of a tree.
#include <gtest/gtest.h>

#include <cmath>

#include "leaf/leaf_experts.hpp"
#include "lookup_test_util.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using lookup_test::lookup_matrix;

// Feature 0 numeric (the stump's split: codes 0 left, 1.. right); feature 1 numeric
// with 8 edges carrying a linear gradient in the right leaf; feature 2 categorical
// (3 kept categories) separating the left leaf's gradients.
struct ExpertFixture {
  BinnedData binned;
  std::vector<double> grad, hess;
  DecisionTree tree = lookup_test::stump(0, 0.5, -0.5);
};

ExpertFixture fixture() {
  ExpertFixture e;
  std::vector<std::uint16_t> f0, f1, f2;
  for (std::size_t r = 0; r < 40; ++r) {
    const bool left = r < 20;
    f0.push_back(left ? 0 : 1);
    f1.push_back(static_cast<std::uint16_t>(r % 8));
    f2.push_back(static_cast<std::uint16_t>(r % 2));
    e.grad.push_back(left ? (r % 2 == 0 ? -1.0 : 1.0) : 0.25 * (static_cast<double>(r % 8) - 3.5));
  }
  e.binned = lookup_matrix({f0, f1, f2}, {2, 8, 4}, {false, false, true});
  e.hess.assign(40, 1.0);
  return e;
}

LeafExpertParams params(double strength) {
  LeafExpertParams p;
  p.lambda = 1.0;
  p.min_child_weight = 1.0;
  p.strength = strength;
  return p;
}

TEST(LeafExperts, InstallsATableOrARampPerLeafAndTheTreeEvaluatesThem) {
  ExpertFixture e = fixture();
  fit_leaf_experts(e.tree, e.binned, e.grad, e.hess, split_test::all_rows(40), params(1.0));
  EXPECT_EQ(e.tree.terms().ramp_k, 2u);
  EXPECT_EQ(e.tree.terms().ramp_features.size(), 6u);
  EXPECT_EQ(e.tree.terms().ramp_slopes.size(), 6u);
  EXPECT_EQ(e.tree.terms().leaf_pair_features.size(), 6u);
  EXPECT_EQ(e.tree.terms().leaf_pair_slopes.size(), 3u);
  // Left leaf: the categorical table; its value stays and is the table's default.
  ASSERT_TRUE(e.tree.cat_lookups[1]);
  EXPECT_EQ(e.tree.cat_lookups[1]->feature, 2u);
  EXPECT_EQ(e.tree.values[1], 0.5);
  EXPECT_EQ(e.tree.cat_lookups[1]->default_value, 0.5);
  for (std::uint32_t r = 0; r < 20; ++r)
    EXPECT_EQ(leaf_value_binned(e.tree, e.binned, r) > 0.5, e.grad[r] < 0.0) << r;
  // Right leaf: a one-feature ramp on feature 1 in slot 2 x 2; slot 2 x 2 + 1 empty.
  EXPECT_FALSE(e.tree.cat_lookups[2]);
  EXPECT_EQ(e.tree.terms().ramp_features[4], 1u);
  EXPECT_EQ(e.tree.terms().ramp_features[5], NO_FEATURE);
  EXPECT_EQ(e.tree.terms().ramp_slopes[5], 0.0);
  EXPECT_LT(e.tree.terms().ramp_slopes[4], 0.0);
  for (std::uint32_t r = 20; r < 40; ++r)
    EXPECT_DOUBLE_EQ(leaf_value_binned(e.tree, e.binned, r),
                     e.tree.values[2] + e.tree.terms().ramp_slopes[4] * double(r % 8));
}

TEST(LeafExperts, WithoutStrengthOnlyRampsAndEveryLeafIsClearedFirst) {
  ExpertFixture e = fixture();
  CatLookup old;
  old.bin_values = {7.0};
  e.tree.cat_lookups[1] = old;
  e.tree.edit_terms().ramp_k = 1;
  e.tree.edit_terms().ramp_features = {NO_FEATURE, 1, 1};
  e.tree.edit_terms().ramp_slopes = {0.0, 3.0, 4.0};
  fit_leaf_experts(e.tree, e.binned, e.grad, e.hess, split_test::all_rows(40), params(0.0));
  EXPECT_FALSE(e.tree.cat_lookups[1]);
  // Slots keep their positions under the new ramp_k = 2: the left leaf's slots 2 and 3
  // were cleared before its own answer (a ramp on the parity-linked feature 1 here)
  // was written, so the old slopes 3 and 4 are gone.
  EXPECT_NE(e.tree.terms().ramp_slopes[2], 3.0);
  EXPECT_NE(e.tree.terms().ramp_slopes[3], 4.0);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_TRUE(e.tree.terms().ramp_features[i] == NO_FEATURE || e.tree.terms().ramp_features[i] == 1u);
  EXPECT_EQ(e.tree.terms().ramp_features[4], 1u);  // the right leaf still gets its ramp
}

TEST(LeafExperts, LeavesWithOneRowKeepEverything) {
  ExpertFixture e = fixture();
  CatLookup old;
  old.bin_values = {7.0};
  e.tree.cat_lookups[1] = old;
  const std::vector<std::uint32_t> rows{3, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  fit_leaf_experts(e.tree, e.binned, e.grad, e.hess, rows, params(1.0));
  ASSERT_TRUE(e.tree.cat_lookups[1]);
  EXPECT_EQ(e.tree.cat_lookups[1]->bin_values, old.bin_values);
  EXPECT_EQ(e.tree.values[1], 0.5);
}

TEST(LeafExperts, LayoutsFitTheGivenShape) {
  ExpertFixture e = fixture();
  // The left leaf refits a shape of 8 cells over feature 2 (whose own column has 4
  // buckets); the right leaf has no layout and searches freely.
  std::vector<std::optional<LookupShape>> layouts(2);
  layouts[1] = LookupShape{8, 0, 0, 2, NO_FEATURE, NO_FEATURE};
  LeafExpertParams p = params(1.0);
  p.layouts = layouts;
  fit_leaf_experts(e.tree, e.binned, e.grad, e.hess, split_test::all_rows(40), p);
  ASSERT_TRUE(e.tree.cat_lookups[1]);
  EXPECT_EQ(e.tree.cat_lookups[1]->bin_values.size(), 8u);
  EXPECT_EQ(e.tree.terms().ramp_features[4], 1u);
}

}  // namespace
