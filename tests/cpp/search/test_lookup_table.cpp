// Lookup-table leaves: bucket gain, degrees-of-freedom shrink, prior strength, the
// single-feature search and the cell fit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lookup_test_util.hpp"
#include "platform/errors.hpp"
#include "search/lookup_table.hpp"

namespace {

using namespace tarvolt;
using lookup_test::lookup_matrix;
using lookup_test::MISS;

// Serves only as an input below, once as a gradient sum and once as a prior strength. NaN compares
// unequal to everything, itself included, so no expected value here can be NaN.
const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(LookupBucketGain, CountsOnlyBucketsReachingTheThresholdAndPaysPerBucket) {
  // Buckets (G, H): (-4, 2) and (2, 2) count, (1, 0.5) is below min_hess 1 and a NaN
  // sum never counts; both stay in the parent term only.
  const std::vector<double> g{-4.0, 2.0, 1.0, NaN};
  const std::vector<double> h{2.0, 2.0, 0.5, 3.0};
  // In order: the L2 term 1, the penalty 0.5 per square root of a counted bucket, and min_hess 1.
  const LookupGainParams p{1.0, 0.5, 1.0};
  // The parent sums cover all but the NaN bucket's gradient: -4 + 2 + 1 = -1, while 2 + 2 + 0.5 +
  // 3 = 7.5 takes every Hessian. The last argument, 1.5, multiplies the penalty.
  const BucketGain bg = lookup_bucket_gain(g, h, -1.0, 7.5, p, 1.5);
  EXPECT_EQ(bg.k, 2u);
  // Each counted bucket adds G^2 / (H + 1): 16 / 3 for (-4, 2) and 4 / 3 for (2, 2).
  const double s = 16.0 / 3.0 + 4.0 / 3.0;
  // The parent term is (-1)^2 / (7.5 + 1). Half the difference is about 3.274 and the penalty
  // about 1.061, which leaves a gain of about 2.214.
  EXPECT_DOUBLE_EQ(bg.gain, 0.5 * (s - 1.0 / 8.5) - std::sqrt(2.0) * 0.5 * 1.5);
}

struct ShrinkCase {
  const char* name;
  double gain;
  std::vector<double> hess;
  // The expected values follow gain * n / (c * d + n), where d is the effective number of spare
  // cells. With gain 10, c = 4, d = 0.5 and n = 8 that is 80 / 10 = 8; doubling c to 8 gives 80 /
  // 12. When d is 0 the gain comes back as it was.
  double strength, lambda, min_child_weight, c, n;
  double expected;
};

class LookupShrink : public testing::TestWithParam<ShrinkCase> {};

TEST_P(LookupShrink, FollowsTheEffectiveCellCount) {
  const ShrinkCase& k = GetParam();
  EXPECT_DOUBLE_EQ(shrink_lookup_gain(k.gain, k.hess, k.strength, k.lambda, k.min_child_weight,
                                      k.c, k.n),
                   k.expected);
}

// Reliable cells (H far above tau, so e = 0): with no prior each cell is all its own
// data (q = 1) and d = 2 - 1 = 1; with D = 1 and H = 1, q = 0.5 and d = 1 - 0.5 = 0.5.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupShrink,
    testing::Values(ShrinkCase{"two_reliable_cells", 10.0, {1e6, 1e6}, 0.0, 0.0, 1.0, 4.0, 100.0,
                               10.0 * 100.0 / (4.0 + 100.0)},
                    ShrinkCase{"prior_halves_each_cell", 10.0, {1.0, 1.0}, 1.0, 0.0, 0.0, 4.0, 8.0,
                               8.0},
                    ShrinkCase{"numeric_constant", 10.0, {1.0, 1.0}, 1.0, 0.0, 0.0, 8.0, 8.0,
                               10.0 * 8.0 / (8.0 * 0.5 + 8.0)},
                    ShrinkCase{"no_hessian_anywhere", 3.0, {0.0, 0.0, 0.0}, 1.0, 1.0, 1.0, 4.0,
                               10.0, 3.0},
                    ShrinkCase{"single_cell_has_no_spare_freedom", 3.0, {5.0}, 0.0, 0.0, 1e-9,
                               4.0, 10.0, 3.0},
                    ShrinkCase{"negative_gain_unchanged", -2.0, {1e6, 1e6}, 0.0, 0.0, 1.0, 4.0,
                               10.0, -2.0}),
    [](const testing::TestParamInfo<ShrinkCase>& i) { return std::string(i.param.name); });

// A plain TEST may share the fixture's name because the parameterised cases are registered under
// the Table/ prefix, as a separate suite.
TEST(LookupShrink, NeverTurnsAPositiveGainNegative) {
  split_test::Lcg rng(3);
  for (int t = 0; t < 200; ++t) {
    // The 1 + keeps at least one cell in the list. A list of one cell has no spare freedom, which
    // is why the upper bound below allows equality.
    std::vector<double> h(1 + rng.below(20));
    for (double& v : h) v = rng.uniform() * 50.0;
    const double gain = rng.uniform() * 10.0;
    // The sample count starts at 1, so the shrink factor n / (c * d + n) cannot reach zero through
    // n. The checks are bounds, not exact values, so they hold however the draws fall on the
    // arguments.
    const double out = shrink_lookup_gain(gain, h, rng.uniform() * 5.0, rng.uniform(),
                                          rng.uniform() * 3.0, 4.0, 1.0 + rng.below(500));
    EXPECT_GT(out, 0.0);
    EXPECT_LE(out, gain);
  }
}

struct PriorCase {
  const char* name;
  std::vector<double> g, h;
  // When false, the base strength is returned as given. When true, it is replaced by 1 / v, held
  // between a floor and a cap that both depend on the base. Fewer than two buckets with Hessian,
  // or lists of unequal length, also fall back to the base.
  bool adaptive;
  double node_grad, node_hess, lambda, tau, base;
  double expected;
};

class PriorStrength : public testing::TestWithParam<PriorCase> {};

TEST_P(PriorStrength, Table) {
  const PriorCase& k = GetParam();
  EXPECT_NEAR(cat_lookup_prior_strength(k.g, k.h, k.adaptive, k.node_grad, k.node_hess, k.lambda,
                                        k.tau, k.base),
              k.expected, 1e-12);
}

// The name of each case becomes part of its test name, so gtest needs it unique in the table and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Table, PriorStrength,
    testing::Values(
        PriorCase{"fixed_returns_base", {-150, -50}, {100, 100}, false, -200, 200, 0, 1e-12, 3.0,
                  3.0},
        PriorCase{"negative_base_is_zero", {-150, -50}, {100, 100}, true, -200, 200, 0, 1e-12,
                  -1.0, 0.0},
        PriorCase{"nan_base_is_zero", {-150, -50}, {100, 100}, true, -200, 200, 0, 1e-12, NaN, 0.0},
        PriorCase{"one_bucket_with_hessian", {-150, 0}, {100, 0}, true, -150, 100, 0, 1e-12, 3.0,
                  3.0},
        PriorCase{"unequal_lengths", {-150}, {100, 100}, true, -200, 200, 0, 1e-12, 3.0, 3.0},
        // Every bucket mean equals the parent mean: v = 0, the strongest prior.
        PriorCase{"no_signal", {-2, -2}, {2, 2}, true, -4, 4, 0, 1e-12, 0.01, 2.5},
        PriorCase{"no_signal_capped", {-2, -2}, {2, 2}, true, -4, 4, 0, 1e-12, 100.0, 5000.0},
        // Means -1.5 and -0.5 around -1: A / W = 0.25, B / W = 0.01, 1 / v = 1 / 0.24.
        PriorCase{"moderate_signal", {-150, -50}, {100, 100}, true, -200, 200, 0, 1e-12, 4.0,
                  1.0 / 0.24},
        // A strong signal (v = 9999) gives the weakest prior max(base / 4, 1).
        PriorCase{"strong_signal", {-100, 100}, {1, 1}, true, 0, 2, 0, 1e-12, 2.0, 1.0},
        PriorCase{"strong_signal_large_base", {-100, 100}, {1, 1}, true, 0, 2, 0, 1e-12, 40.0,
                  10.0}),
    [](const testing::TestParamInfo<PriorCase>& i) { return std::string(i.param.name); });

TEST(LookupCellFit, WorkedExampleAndDefaults) {
  // s = 2, a = 0.5, G_b = -4, H_b = 2, lambda = 1: (0.5 x 2 - 2 x (-4) / 3) / 4.
  EXPECT_NEAR(lookup_cell_value(-4.0, 2.0, 0.5, 2.0, 1.0, 1.0), 0.9166666666666666, 1e-15);
  // With strength 0 the default drops out and the plain Newton step -G / (H + lambda) = 4 / 3
  // remains.
  EXPECT_DOUBLE_EQ(lookup_cell_value(-4.0, 2.0, 0.5, 0.0, 1.0, 1.0), 4.0 / 3.0);
  EXPECT_EQ(lookup_cell_value(-4.0, 0.5, 0.5, 2.0, 1.0, 1.0), 0.5);  // below the threshold
  // An empty cell with no L2 term and no threshold keeps the default instead of 0/0.
  EXPECT_EQ(lookup_cell_value(0.0, 0.0, 0.5, 2.0, 0.0, 0.0), 0.5);
  // Strength 0 as well makes the outer divisor s + H zero too, so both divisions have to be
  // avoided.
  EXPECT_EQ(lookup_cell_value(0.0, 0.0, 0.5, 0.0, 0.0, 0.0), 0.5);
}

TEST(LookupCellFit, BuildsTheTableFromItsCandidate) {
  LookupCandidate c;
  c.grad_sums = {-4.0, 3.0, 1.0};
  c.hess_sums = {2.0, 3.0, 0.1};
  c.n_buckets = 3;
  c.feature = 4;
  c.feature2 = 7;
  c.pair_stride = 9;
  const CatLookup t = build_cat_lookup(c, 0.5, 2.0, 1.0, 1.0);
  // An ASSERT, so that a table of the wrong size ends the test before the indexing below.
  ASSERT_EQ(t.bin_values.size(), 3u);
  EXPECT_NEAR(t.bin_values[0], 0.9166666666666666, 1e-15);
  // The same formula with G = 3 and H = 3: (1 - 9 / 4) / (2 + 3) = -0.25.
  EXPECT_DOUBLE_EQ(t.bin_values[1], (0.5 * 2.0 - 3.0 * 3.0 / 4.0) / 5.0);
  // This cell's Hessian of 0.1 is below the threshold of 1, so it holds exactly the default.
  EXPECT_EQ(t.bin_values[2], 0.5);
  EXPECT_EQ(t.default_value, 0.5);
  EXPECT_FALSE(t.is_numeric);
  EXPECT_EQ(t.n_coarse_bins, 0u);
  EXPECT_EQ(t.feature, 4u);
  EXPECT_EQ(t.feature2, 7u);
  EXPECT_EQ(t.feature3, NO_FEATURE);
  EXPECT_EQ(t.pair_stride, 9u);
  // The input pair is gain first, then candidate; the result is table first, then gain. The gain
  // passes through unchanged.
  const auto [table, gain] = build_cat_lookup_result({1.25, c}, 0.5, 2.0, 1.0, 1.0);
  EXPECT_EQ(gain, 1.25);
  EXPECT_EQ(table.bin_values, t.bin_values);
}

// Feature 0 categorical with 3 buckets, feature 1 numeric, feature 2 categorical with
// 3 buckets; rows 0-3 carry gradient -1, rows 4-7 +1.
struct SingleFeatureSearch : testing::Test {
  std::vector<double> grad{-1, -1, -1, -1, 1, 1, 1, 1};
  // Unit Hessians make a bucket's Hessian sum equal its row count. With the gradients above, the
  // node totals are G = 0 and H = 8, the figures passed to each search.
  std::vector<double> hess = std::vector<double>(8, 1.0);
  std::vector<std::uint32_t> rows = split_test::all_rows(8);
};

TEST_F(SingleFeatureSearch, PicksTheSeparatingFeatureAndSkipsMissingRows) {
  // Feature 0 has bucket sums (-1, 3), (-1, 3) and (2, 2), a gain of 0.5 * (1/4 + 1/4 + 4/3),
  // about 0.92. Feature 2 loses rows 2 and 6 to missing codes but separates the signs, for a gain
  // of 2.25.
  const BinnedData b = lookup_matrix({{0, 0, 1, 1, 2, 2, 0, 1},
                                      {0, 1, 2, 3, 0, 1, 2, 3},
                                      {0, 0, MISS, 0, 1, 1, MISS, 1}},
                                     {3, 4, 3}, {true, false, true});
  const LookupGainParams p{1.0, 0.0, 1.0};
  const std::optional<LookupCandidate> c =
      find_cat_lookup_feature(b, grad, hess, {rows, 0.0, 8.0}, p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->feature, 2u);
  // The bucket count includes the empty third bucket, which keeps a zero entry in the sums; only
  // two buckets reach min_hess.
  EXPECT_EQ(c->n_buckets, 3u);
  EXPECT_EQ(c->buckets_used, 2u);
  EXPECT_EQ(c->feature2, NO_LOOKUP_FEATURE);
  EXPECT_EQ(c->grad_sums, (std::vector<double>{-3, 3, 0}));
  EXPECT_EQ(c->hess_sums, (std::vector<double>{3, 3, 0}));
  EXPECT_DOUBLE_EQ(c->gain, 0.5 * (9.0 / 4.0 + 9.0 / 4.0));
}

TEST_F(SingleFeatureSearch, EqualGainsKeepTheLowerFeature) {
  const std::vector<std::uint16_t> codes{0, 0, 0, 0, 1, 1, 1, 1};
  // Both columns score 0.5 * (16/5 + 16/5) = 3.2, so only the tie rule decides and the result
  // stays deterministic.
  const BinnedData b = lookup_matrix({codes, codes}, {2, 2}, {true, true});
  const std::optional<LookupCandidate> c =
      find_cat_lookup_feature(b, grad, hess, {rows, 0.0, 8.0}, {1.0, 0.0, 1.0});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->feature, 0u);
}

TEST_F(SingleFeatureSearch, OffersNothingWithoutTwoBucketsOrPositiveGain) {
  const BinnedData b = lookup_matrix({{0, 0, 0, 0, 1, 1, 1, 1}}, {2}, {true});
  // min_hess 5: neither bucket of 4 rows counts.
  EXPECT_FALSE(find_cat_lookup_feature(b, grad, hess, {rows, 0.0, 8.0}, {1.0, 0.0, 5.0}));
  // A penalty of 3 per sqrt(bucket) above the gain (3.2) leaves nothing positive.
  EXPECT_FALSE(find_cat_lookup_feature(b, grad, hess, {rows, 0.0, 8.0}, {1.0, 3.0, 1.0}));
  // Unflagged features have no lookup column.
  BinnedData plain = split_test::matrix_from_codes({{0, 0, 0, 0, 1, 1, 1, 1}}, {2}, {true});
  // The codes, rows and parameters would score 3.2 with a lookup column, so its absence alone
  // explains the empty result.
  EXPECT_FALSE(find_cat_lookup_feature(plain, grad, hess, {rows, 0.0, 8.0}, {1.0, 0.0, 1.0}));
}

TEST_F(SingleFeatureSearch, RowsBeyondTheMatrixAreABrokenInvariant) {
  const BinnedData b = lookup_matrix({{0, 0, 0, 0, 1, 1, 1, 1}}, {2}, {true});
  // The matrix has rows 0 to 7, so 8 is the first index past its end. It must raise an error, not
  // be skipped like a missing code.
  const std::vector<std::uint32_t> bad{0, 8};
  EXPECT_THROW(find_cat_lookup_feature(b, grad, hess, {bad, 0.0, 8.0}, {1.0, 0.0, 1.0}),
               InternalError);
}

}  // namespace
