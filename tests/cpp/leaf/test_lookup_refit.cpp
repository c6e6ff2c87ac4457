// Lookup-table leaf refits on honest rows and the one-feature tables of oblivious trees.
#include <gtest/gtest.h>

#include <cmath>

#include "leaf/lookup_refit.hpp"
#include "lookup_test_util.hpp"
#include "platform/errors.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using lookup_test::lookup_matrix;
using lookup_test::MISS;

// Checks two routines by small hand-worked data: one re-estimates leaf values and existing
// category tables from given rows, the other picks a categorical feature for each leaf of a stump
// and attaches a new table. Tests build a binned matrix, a tree and gradients with unit hessians,
// so a cell's hessian sum is simply its row count. Expected cells come from the same formula in
// both parts: the Newton value weighted by its hessian, blended with the leaf value weighted by s.
CatLookup table_on(std::uint32_t f, std::size_t cells, double fill) {
  CatLookup t;
  t.feature = f;
  t.bin_values.assign(cells, fill);
  t.default_value = fill;
  return t;
}

TEST(LeafCatLookupRefit, ReestimatesValueAndCellsOnTheGivenRows) {
  // One categorical feature of 3 buckets; rows 0-3 code 0 (g = -1), rows 4-5 code 1
  // (g = +2), row 6 missing (g = +1).
  const BinnedData b = lookup_matrix({{0, 0, 0, 0, 1, 1, MISS}}, {3}, {true});
  // The missing row belongs to no cell but still counts in the leaf total: G = -4 + 4 + 1 = 1 and
  // H = 7.
  const std::vector<double> g{-1, -1, -1, -1, 2, 2, 1}, h(7, 1.0);
  DecisionTree t = lookup_test::one_leaf(9.0);
  t.cat_lookups[0] = table_on(0, 3, 9.0);
  t.cat_lookups[0]->n_coarse_bins = 7;  // cleared: categorical tables have none
  const double lambda = 1.0, s = 2.0;
  fit_leaf_cat_lookups(t, b, g, h, lambda, s, 1.0, split_test::all_rows(7));
  // Lambda enters twice, once whole and once divided by the square root of the row count, giving
  // about -1 / 8.378 = -0.119.
  const double v = -1.0 / (lambda / std::sqrt(7.0) + 7.0 + lambda);
  EXPECT_DOUBLE_EQ(t.values[0], v);
  const CatLookup& L = *t.cat_lookups[0];
  // Cell 0 has G = -4 and H = 4, so its Newton value is 4 / 5 = 0.8; blended with v at s = 2 it
  // becomes (2v + 3.2) / 6, about 0.494. The v used here is the re-estimated one, not the old 9.0.
  EXPECT_DOUBLE_EQ(L.bin_values[0], (s * v - (-4.0 / (lambda + 4.0)) * 4.0) / (4.0 + s));
  EXPECT_DOUBLE_EQ(L.bin_values[1], (s * v - (4.0 / (lambda + 2.0)) * 2.0) / (2.0 + s));
  // Bucket 2 has no rows, so it takes the new leaf value exactly, as does the default that a
  // missing code reads.
  EXPECT_EQ(L.bin_values[2], v);
  EXPECT_EQ(L.default_value, v);
  EXPECT_EQ(L.n_coarse_bins, 0u);
  EXPECT_FALSE(L.is_numeric);
}

TEST(LeafCatLookupRefit, NumericTablesAndNodesWithoutRowsKeepTheirValues) {
  const BinnedData b = lookup_matrix({{0, 0, 1, 1}}, {3}, {true});
  const std::vector<double> g{-1, -1, 1, 1}, h(4, 1.0);
  DecisionTree t = lookup_test::one_leaf(0.7);
  // A numeric table on the leaf leaves the whole node alone: the leaf value stays 0.7 although the
  // rows given would otherwise move it.
  CatLookup numeric = table_on(0, 4, 0.3);
  numeric.is_numeric = true;
  numeric.n_coarse_bins = 4;
  t.cat_lookups[0] = numeric;
  fit_leaf_cat_lookups(t, b, g, h, 1.0, 2.0, 1.0, split_test::all_rows(4));
  EXPECT_EQ(t.values[0], 0.7);
  EXPECT_EQ(t.cat_lookups[0]->bin_values, numeric.bin_values);
  EXPECT_EQ(t.cat_lookups[0]->n_coarse_bins, 4u);

  // No honest row: the value stays and every cell becomes it (none reaches the threshold).
  t.cat_lookups[0] = table_on(0, 3, 0.0);
  // Three different cells, so that overwriting each with 0.7 shows even though the leaf value
  // itself does not change.
  t.cat_lookups[0]->bin_values = {1.0, 2.0, 3.0};
  fit_leaf_cat_lookups(t, b, g, h, 1.0, 2.0, 1.0, {});
  EXPECT_EQ(t.values[0], 0.7);
  EXPECT_EQ(t.cat_lookups[0]->bin_values, (std::vector<double>{0.7, 0.7, 0.7}));
}

TEST(LeafCatLookupRefit, EmptyCellsKeepTheLeafValueWithoutRegularisation) {
  // min_child_weight 0 and lambda 0: an empty cell would be 0 / 0; it takes the
  // node value instead, so no prediction through it turns NaN.
  const BinnedData b = lookup_matrix({{0, 0, 1, 1}}, {4}, {true});
  const std::vector<double> g{-1, -1, 1, 3}, h(4, 1.0);
  DecisionTree t = lookup_test::one_leaf(0.0);
  t.cat_lookups[0] = table_on(0, 4, 0.0);
  fit_leaf_cat_lookups(t, b, g, h, 0.0, 1.0, 0.0, split_test::all_rows(4));
  // G = -1 - 1 + 1 + 3 = 2 over H = 4; with lambda 0 both penalty terms vanish.
  const double v = -2.0 / 4.0;
  const CatLookup& L = *t.cat_lookups[0];
  for (const double c : L.bin_values) EXPECT_FALSE(std::isnan(c));
  EXPECT_EQ(L.bin_values[2], v);
  EXPECT_EQ(L.bin_values[3], v);
  // Cell 0 has Newton value 1 over weight 2, so with s = 1 it is (-0.5 + 2) / 3 = 0.5.
  EXPECT_DOUBLE_EQ(L.bin_values[0], (v - (-2.0 / 2.0) * 2.0) / 3.0);
  // The same with s <= 0 (the plain Newton cell).
  fit_leaf_cat_lookups(t, b, g, h, 0.0, 0.0, 0.0, split_test::all_rows(4));
  // With s = 0 a blend would have no weight in an empty cell, so the fallback to the leaf value
  // must not depend on s. Cell 1 shows the unblended result: -4 / 2 = -2.
  EXPECT_EQ(t.cat_lookups[0]->bin_values[3], t.values[0]);
  EXPECT_DOUBLE_EQ(t.cat_lookups[0]->bin_values[1], -2.0);
}

TEST(LeafCatLookupRefit, HashedPairKeysMatchTheEvaluators) {
  // Codes (3, 5) of a hashed pair with 100 cells: (3 x 257 + 5) mod 100 = 76.
  const BinnedData b = lookup_matrix({{3, 3, 1}, {5, 5, MISS}}, {8, 8}, {true, true});
  const std::vector<double> g{-2, -2, 5}, h(3, 1.0);
  DecisionTree t = lookup_test::one_leaf(0.0);
  CatLookup pair = table_on(0, 100, 0.0);
  pair.feature2 = 1;
  t.cat_lookups[0] = pair;
  fit_leaf_cat_lookups(t, b, g, h, 1.0, 1.0, 1.0, split_test::all_rows(3));
  const CatLookup& L = *t.cat_lookups[0];
  // Training and prediction must hash a pair to the same cell; a different key order or multiplier
  // in one of them would fill some other cell and fail here.
  for (std::size_t c = 0; c < 100; ++c) {
    if (c != 76) EXPECT_EQ(L.bin_values[c], t.values[0]) << c;
  }
  EXPECT_NE(L.bin_values[76], t.values[0]);
  EXPECT_EQ(lookup_value_binned(L, b, 0), L.bin_values[76]);
  EXPECT_EQ(lookup_value_binned(L, b, 2), t.values[0]);  // a missing code: the default
}

TEST(LeafCatLookupRefit, BrokenInputsAreInternalErrors) {
  const BinnedData b = lookup_matrix({{0, 1}}, {3}, {true});
  const std::vector<double> g{1, 1}, h{1, 1};
  DecisionTree t = lookup_test::one_leaf(0.0);
  // The tree now has a node but no lookup slot for it, and the slots are indexed by node.
  t.cat_lookups.clear();
  EXPECT_THROW(fit_leaf_cat_lookups(t, b, g, h, 1, 1, 1, split_test::all_rows(2)), InternalError);
  DecisionTree u = lookup_test::one_leaf(0.0);
  // Row 5 is past the two rows of the matrix.
  const std::vector<std::uint32_t> bad{0, 5};
  EXPECT_THROW(fit_leaf_cat_lookups(u, b, g, h, 1, 1, 1, bad), InternalError);
}

// --- oblivious trees ---

// Feature 0 numeric (the stump's split), features 1 and 2 categorical with 3 kept
// categories (4 bins). The left leaf (code 0 of feature 0) holds rows 0-7.
struct ObliviousFixture {
  BinnedData binned;
  std::vector<double> grad, hess;
  DecisionTree tree = lookup_test::stump(0, 0.1, -0.2);
};

// The three vectors need equal lengths, and more than eight rows for the right leaf to get any.
ObliviousFixture oblivious(const std::vector<std::uint16_t>& f1, const std::vector<std::uint16_t>& f2,
                           std::vector<double> grad) {
  ObliviousFixture o;
  std::vector<std::uint16_t> f0(f1.size());
  for (std::size_t r = 0; r < f1.size(); ++r) f0[r] = r < 8 ? 0 : 1;
  o.binned = lookup_matrix({f0, f1, f2}, {2, 4, 4}, {false, true, true});
  o.grad = std::move(grad);
  // The size is read from o.grad because the parameter grad has already been moved from.
  o.hess.assign(o.grad.size(), 1.0);
  return o;
}

// In the left leaf feature 1 splits the gradients into -4 and +4, while feature 2 gives only -1, 1
// and 0 for its codes, so feature 1 gains more.
TEST(ObliviousCatLookups, AttachesTheBestSeparatingFeatureToEachLeaf) {
  ObliviousFixture o = oblivious({0, 0, 0, 0, 1, 1, 1, 1, 0, 1}, {0, 1, 2, 0, 1, 2, 0, 1, 2, 2},
                                 {-1, -1, -1, -1, 1, 1, 1, 1, 3, 3});
  const double lambda = 1.0, s = 2.0, v = 0.1;
  fit_oblivious_cat_lookups(o.tree, o.binned, o.grad, o.hess, lambda, 0.0, 1.0, s,
                            split_test::all_rows(10));
  ASSERT_TRUE(o.tree.cat_lookups[1]);
  const CatLookup& L = *o.tree.cat_lookups[1];
  EXPECT_EQ(L.feature, 1u);
  ASSERT_EQ(L.bin_values.size(), 4u);
  const double c0 = 4.0 / (lambda + 4.0);
  // The blend uses the leaf's existing 0.1, not a fresh estimate (its gradients sum to 0): (0.8 x
  // 4 + 2 x 0.1) / 6, about 0.567.
  EXPECT_DOUBLE_EQ(L.bin_values[0], (c0 * 4.0 + s * v) / (4.0 + s));
  EXPECT_DOUBLE_EQ(L.bin_values[1], (-c0 * 4.0 + s * v) / (4.0 + s));
  EXPECT_EQ(L.bin_values[2], v);
  EXPECT_EQ(L.bin_values[3], v);
  EXPECT_EQ(L.default_value, v);
  EXPECT_EQ(L.feature2, NO_FEATURE);
  EXPECT_EQ(o.tree.values[1], v);  // the value stays
  // The right leaf's two rows carry the same gradient: no table gains anything.
  EXPECT_FALSE(o.tree.cat_lookups[2]);
}

TEST(ObliviousCatLookups, EqualGainsKeepTheLowerFeatureAndGammaCanVetoAll) {
  const std::vector<std::uint16_t> same{0, 0, 0, 0, 1, 1, 1, 1, 0, 1};
  const std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1, 0, 0};
  // Both categorical columns are identical, so their gains tie exactly and only the tie rule
  // decides.
  ObliviousFixture o = oblivious(same, same, g);
  fit_oblivious_cat_lookups(o.tree, o.binned, o.grad, o.hess, 1.0, 0.0, 1.0, 2.0,
                            split_test::all_rows(10));
  ASSERT_TRUE(o.tree.cat_lookups[1]);
  EXPECT_EQ(o.tree.cat_lookups[1]->feature, 1u);

  ObliviousFixture vetoed = oblivious(same, same, g);
  // Only gamma differs from the call above; at 100 it outweighs the gain from cell sums of -4 and
  // +4.
  fit_oblivious_cat_lookups(vetoed.tree, vetoed.binned, vetoed.grad, vetoed.hess, 1.0, 100.0, 1.0,
                            2.0, split_test::all_rows(10));
  EXPECT_FALSE(vetoed.tree.cat_lookups[1]);
}

TEST(ObliviousCatLookups, NothingWithoutCategoricalFeaturesOrWithOneRow) {
  const BinnedData numeric = lookup_matrix({{0, 0, 1, 1}}, {2}, {false});
  DecisionTree t = lookup_test::stump(0, 0.1, 0.2);
  const DecisionTree before = t.clone();
  const std::vector<double> g{-1, 1, -1, 1}, h(4, 1.0);
  fit_oblivious_cat_lookups(t, numeric, g, h, 1.0, 0.0, 0.0, 1.0, split_test::all_rows(4));
  EXPECT_EQ(t.values, before.values);
  EXPECT_FALSE(t.cat_lookups[1] || t.cat_lookups[2]);

  // Rows 0 and 1 have opposite gradients and different codes, so feature 1 would look useful if
  // rows outside the given list were counted.
  ObliviousFixture o = oblivious({0, 1, 0, 0, 1, 1, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 {-5, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::vector<std::uint32_t> two{0, 8};  // one row in each leaf
  // The minimum child weight is 0 here, so that limit is not what keeps the tables away.
  fit_oblivious_cat_lookups(o.tree, o.binned, o.grad, o.hess, 1.0, 0.0, 0.0, 1.0, two);
  EXPECT_FALSE(o.tree.cat_lookups[1] || o.tree.cat_lookups[2]);
}

}  // namespace
