// Tests of feature binning and the binned-matrix record: edges and codes of single
// columns, the code-range caps, assembly of the record, the non-missing index, the
// row-major cache, deep copies and thread-count independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning_test_util.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace binning_test;
using tarvolt::BinnedColumn;
using tarvolt::bin_feature_column;

constexpr std::uint16_t M = MISSING_BIN;

struct ColumnCase {
  std::string name;
  std::vector<double> values;
  bool categorical;
  std::uint64_t num_bins;
  std::uint64_t max_cat_bins;
  std::vector<double> edges;
  std::vector<std::uint16_t> codes;
  friend void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }
};

class BinningColumnCases : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(BinningColumnCases, EdgesCodesAndBookkeeping) {
  const ColumnCase& c = GetParam();
  const std::size_t n = c.values.size();
  const std::vector<bool> cat{c.categorical};
  const BinnedColumn col = bin_feature_column(c.values, n, 1, cat, c.max_cat_bins, c.num_bins, 0);
  EXPECT_EQ(col.edges, c.edges);
  EXPECT_EQ(col.bins, c.codes);
  EXPECT_EQ(col.is_categorical, c.categorical);
  std::uint32_t present = 0;
  for (std::uint16_t code : c.codes) present += code != M;
  EXPECT_EQ(col.non_missing_count, present);
  EXPECT_EQ(col.has_missing, present != n);

  // The record holds the same column, and every real code lies below the slot count.
  const BinnedData b = BinnedData::build(c.values, n, 1, c.num_bins, cat, c.max_cat_bins);
  EXPECT_EQ(b.bin_indices, c.codes);
  ASSERT_EQ(b.bin_edges.size(), 1u);
  EXPECT_EQ(b.bin_edges[0], c.edges);
  const std::size_t slots = b.slot_count(0);
  EXPECT_EQ(slots, c.edges.size() + (c.categorical ? 1 : 0));
  for (std::uint16_t code : b.bin_indices) {
    if (code != M) {
      EXPECT_LT(code, slots);
    }
  }
}

const double ZERO_NEG = -0.0;

INSTANTIATE_TEST_SUITE_P(
    Binning, BinningColumnCases,
    ::testing::Values(
        ColumnCase{"quantiles_1_to_10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, 4, 0,
                   {3, 6, 8, 10}, {0, 0, 0, 1, 1, 1, 2, 2, 3, 3}},
        ColumnCase{"quantiles_unsorted_input", {10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, false, 4, 0,
                   {3, 6, 8, 10}, {3, 0, 3, 0, 2, 0, 2, 1, 1, 1}},
        ColumnCase{"repeats_collapse", {1, 1, 1, 1, 2}, false, 4, 0, {1, 2}, {0, 0, 0, 0, 1}},
        ColumnCase{"constant", {5, 5, NaN, 5}, false, 8, 0, {5}, {0, 0, M, 0}},
        ColumnCase{"all_nan_numeric", {NaN, NaN, NaN}, false, 4, 0, {0.0}, {M, M, M}},
        ColumnCase{"one_bin_budget", {3, 1, 2}, false, 1, 0, {3}, {0, 0, 0}},
        ColumnCase{"zero_bin_budget", {3, 1, 2}, false, 0, 0, {3}, {0, 0, 0}},
        ColumnCase{"nan_removed_before_quantiles", {1, NaN, 2, 3}, false, 2, 0, {2, 3},
                   {0, M, 0, 1}},
        ColumnCase{"infinities", {-INF, 0, 1, INF}, false, 4, 0, {0, 1, INF}, {0, 0, 1, 2}},
        ColumnCase{"minus_infinity_first_edge", {-INF, -INF, -INF, 1}, false, 2, 0, {-INF, 1},
                   {0, 0, 0, 1}},
        ColumnCase{"budget_above_row_count", {4, 2, 3, 1}, false, 1000, 0, {1, 2, 3, 4},
                   {3, 1, 2, 0}},
        ColumnCase{"categories_distinct", {5, 2, NaN, 2, 9}, true, 4, 0, {2, 5, 9},
                   {1, 0, M, 0, 2}},
        ColumnCase{"categories_signed_zero_is_one", {0.0, ZERO_NEG, 1}, true, 4, 0, {0.0, 1},
                   {0, 0, 1}},
        ColumnCase{"categories_max_cat_bins_zero", {4, 1, 4}, true, 4, 0, {1, 4}, {1, 0, 1}},
        ColumnCase{"categories_frequent_tie_smaller_key",
                   {7, 3, 9, 7, 3, 7, 9, 3, 7, 3, 3, 7}, true, 4, 2, {3, 7},
                   {1, 0, 2, 1, 0, 1, 2, 0, 1, 0, 0, 1}},
        // Keys 7:3, 3:2, -2:2 with limit 2 keep -2 and 7; 7.5 and -2.7 share a kept key
        // but are not equal to it, so they take the other-categories bin.
        ColumnCase{"categories_frequent_fractional", {7, 7, 7.5, 3, 3, -2.7, -2.0, NaN}, true,
                   4, 2, {-2, 7}, {1, 1, 2, 2, 2, 2, 0, M}},
        ColumnCase{"categories_all_nan", {NaN, NaN}, true, 4, 0, {}, {M, M}}),
    [](const auto& info) { return info.param.name; });

TEST(BinningColumns, FrequentCaseCountsPerKeyNotPerValue) {
  // 7.2 and 7.9 both count toward key 7, which then outranks key 3.
  const std::vector<double> v{7.2, 7.9, 7, 3, 3, 1};
  const BinnedColumn col = bin_feature_column(v, v.size(), 1, {true}, 1, 4, 0);
  EXPECT_EQ(col.edges, (std::vector<double>{7}));
  EXPECT_EQ(col.bins, (std::vector<std::uint16_t>{1, 1, 0, 1, 1, 1}));
}

TEST(BinningColumns, CategoryKeySaturatesAndTruncates) {
  EXPECT_EQ(tarvolt::category_key(-2.7), -2);
  EXPECT_EQ(tarvolt::category_key(2.7), 2);
  EXPECT_EQ(tarvolt::category_key(1e300), INT64_MAX);
  EXPECT_EQ(tarvolt::category_key(INF), INT64_MAX);
  EXPECT_EQ(tarvolt::category_key(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(tarvolt::category_key(-INF), INT64_MIN);
  EXPECT_EQ(tarvolt::category_key(-9223372036854775808.0), INT64_MIN);
}

// Codes are 16 bits with 0xFFFF reserved: budgets beyond the code range are capped so
// that no real value is ever coded as missing.
TEST(BinningCaps, CategoriesBeyondCodeRangeKeepOtherBinBelowMissing) {
  const std::size_t n = 65535;  // one more distinct value than categories can be kept
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  for (std::uint64_t max_cat_bins : {std::uint64_t{0}, std::uint64_t{65535}, std::uint64_t{100000}}) {
    SCOPED_TRACE(max_cat_bins);
    const BinnedData b = BinnedData::build(v, n, 1, 256, {true}, max_cat_bins);
    ASSERT_EQ(b.bin_edges[0].size(), tarvolt::MAX_KEPT_CATEGORIES);
    EXPECT_FALSE(b.feature_has_missing[0]);
    EXPECT_EQ(b.feature_non_missing_count[0], n);
    // Equal counts keep the smaller keys; the largest value lands in the other bin.
    EXPECT_EQ(b.bin_indices[n - 2], n - 2);
    EXPECT_EQ(b.bin_indices[n - 1], tarvolt::MAX_KEPT_CATEGORIES);
    EXPECT_EQ(b.slot_count(0), 65535u);
    EXPECT_EQ(b.cll_n_bins[0], 65535u);
  }
}

TEST(BinningCaps, CategoriesBelowTheCapStayDistinct) {
  const std::size_t n = 65534;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(n - 1 - i) + 0.5;
  const BinnedData b = BinnedData::build(v, n, 1, 256, {true}, 0);
  ASSERT_EQ(b.bin_edges[0].size(), n);
  EXPECT_EQ(b.bin_indices.front(), n - 1);
  EXPECT_EQ(b.bin_indices.back(), 0);
  EXPECT_FALSE(b.feature_has_missing[0]);
}

TEST(BinningCaps, NumericBudgetBeyondCodeRangeIsCapped) {
  const std::size_t n = 70000;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  const BinnedData b = BinnedData::build(v, n, 1, 1000000, {}, 0);
  EXPECT_LE(b.bin_edges[0].size(), tarvolt::MAX_NUMERIC_EDGES);
  EXPECT_FALSE(b.feature_has_missing[0]);
  EXPECT_EQ(b.bin_indices.back(), b.bin_edges[0].size() - 1);
  for (std::uint16_t c : b.bin_indices) ASSERT_NE(c, M);
  // The same cap holds for appended and re-binned columns.
  BinnedData c = b.clone();
  c.append_quantile_columns({v}, 1000000);
  EXPECT_FALSE(c.feature_has_missing[1]);
  c.rebin_column(0, v, 1000000);
  EXPECT_FALSE(c.feature_has_missing[0]);
}

// Whether training put rows into a categorical feature's other-categories bin decides
// how prediction codes an unseen category, so build records it from the codes.
TEST(BinnedRecord, OtherCategoryRowsFollowTheCodes) {
  // f0 numeric; f1 two categories (all kept); f2 key 8 not kept; f3 both keys kept but
  // 7.5 and -2.7 are no kept value; f4 NaN only. max_cat_bins 2.
  const std::vector<double> x = {
      1, 5, 1, 7, NaN,     //
      2, 2, 1, 7, NaN,     //
      3, NaN, 1, 7.5, NaN, //
      4, 2, 3, -2, NaN,    //
      5, 5, 3, -2, NaN,    //
      6, 5, 8, -2.7, NaN,  //
  };
  BinnedData b = BinnedData::build(x, 6, 5, 4, {false, true, true, true, true}, 2);
  ASSERT_EQ(b.is_categorical, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(b.other_category_rows, (std::vector<bool>{false, false, true, true, false}));
  for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(b.has_other_category_rows(f), f == 2 || f == 3) << f;
  EXPECT_FALSE(b.has_other_category_rows(5));
  EXPECT_EQ(b.clone().other_category_rows, b.other_category_rows);
  // Recomputed from the codes: f2 without its other-categories row has none.
  b.bin_indices.mut()[2 * 6 + 5] = 0;
  b.note_other_category_rows();
  EXPECT_EQ(b.other_category_rows, (std::vector<bool>{false, false, false, true, false}));
  // A column re-binned as numeric has no other-categories bin.
  b.rebin_column(3, std::vector<double>{1, 2, 3, 4, 5, 6}, 4);
  EXPECT_FALSE(b.has_other_category_rows(3));
}

TEST(BinnedRecord, BuildAssemblesEveryField) {
  const MixedMatrix mm = make_mixed_matrix(500, 11);
  const BinnedData b = BinnedData::build(mm.x, mm.n_rows, mm.n_features, 16, mm.cat_features, 4);
  ASSERT_EQ(b.n_features, mm.n_features);
  ASSERT_EQ(b.n_rows, mm.n_rows);
  ASSERT_EQ(b.bin_indices.size(), mm.n_features * mm.n_rows);
  EXPECT_EQ(b.is_categorical, (std::vector<bool>{false, false, true, true, false, false}));
  // Each feature's block of codes is what binning that column alone gives.
  for (std::size_t f = 0; f < mm.n_features; ++f) {
    const BinnedColumn col = bin_feature_column(mm.x, mm.n_rows, mm.n_features, mm.cat_features, 4, 16, f);
    EXPECT_EQ(b.bin_edges[f], col.edges) << f;
    const auto codes = b.feature_codes(f);
    EXPECT_EQ(std::vector<std::uint16_t>(codes.begin(), codes.end()), col.bins) << f;
  }
  expect_index_matches_codes(b);
  EXPECT_EQ(b.feature_has_missing, (std::vector<bool>{true, false, true, false, false, true}));
  // Feature 3 keeps 4 categories, so its other-categories code 4 appears.
  EXPECT_EQ(b.bin_edges[3].size(), 4u);
  EXPECT_NE(std::find(b.bin_indices.begin() + 3 * 500, b.bin_indices.begin() + 4 * 500, 4),
            b.bin_indices.begin() + 4 * 500);
  // Lookup buckets: categorical features copy their codes, others are zero and store
  // nothing; past the features a bucket reads as missing.
  const auto n_cat = std::count(b.is_categorical.begin(), b.is_categorical.end(), true);
  ASSERT_GT(n_cat, 0);
  ASSERT_LT(static_cast<std::size_t>(n_cat), mm.n_features);
  EXPECT_EQ(b.cll_hash_bins.size(), static_cast<std::size_t>(n_cat) * mm.n_rows);
  EXPECT_EQ(b.cll_hash_columns.size(), mm.n_features);
  EXPECT_EQ(b.cll_is_categorical, b.is_categorical);
  for (std::size_t f = 0; f < mm.n_features; ++f) {
    const bool cat = b.is_categorical[f];
    EXPECT_EQ(b.cll_n_bins[f], cat ? b.bin_edges[f].size() + 1 : 0u) << f;
    EXPECT_EQ(b.stored_lookup_buckets(f).size(), cat ? mm.n_rows : 0u) << f;
    for (std::size_t r = 0; r < mm.n_rows; ++r)
      ASSERT_EQ(b.lookup_bucket(f, r), cat ? b.bin_indices[f * 500 + r] : 0) << f;
  }
  EXPECT_EQ(b.lookup_bucket(mm.n_features, 0), MISSING_BIN);
  EXPECT_EQ(b.n_raw_features, mm.n_features);
  EXPECT_EQ(b.virtual_first_id, UINT64_MAX);
  EXPECT_TRUE(b.virtual_defs.empty());
  EXPECT_EQ(b.split_pessimism, 0.0);
  EXPECT_EQ(b.cat_prototype_bins, 0u);
  EXPECT_EQ(b.signal_gate, 0.0);
  EXPECT_TRUE(b.row_major_cache.empty());
}

TEST(BinnedRecord, MatrixWithoutMissingHasEmptyIndex) {
  const std::vector<double> x{1, 2, 3, 4, 5, 6};
  const BinnedData b = BinnedData::build(x, 3, 2, 4, {}, 0);
  EXPECT_EQ(b.non_missing_offsets, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_TRUE(b.non_missing_row_indices.empty());
  EXPECT_TRUE(b.non_missing_bin_values.empty());
}

// The index lists a feature's present values only where a quarter or more are missing.
TEST(BinnedRecord, IndexListsOnlyMostlyMissingFeatures) {
  struct Case {
    std::uint64_t present, rows;
    bool listed;
  };
  for (const Case& c : {Case{3, 4, true}, Case{750, 1000, true}, Case{751, 1000, false},
                        Case{0, 8, true}, Case{8, 8, false},
                        Case{3ull << 60, 1ull << 62, true}, Case{(3ull << 60) + 1, 1ull << 62, false}})
    EXPECT_EQ(tarvolt::indexes_non_missing(c.present, c.rows), c.listed) << c.present << "/" << c.rows;
  // Eight rows of three features: feature 0 misses one value, feature 1 two, feature 2 none.
  const double N = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> x{N, N, 1,  1,  N,  2,  3,  4,  5,  6,  7,  8,
                              9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const BinnedData b = BinnedData::build(x, 8, 3, 4, {}, 0);
  EXPECT_EQ(b.feature_has_missing, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(b.non_missing_offsets, (std::vector<std::uint64_t>{0, 0, 6, 6}));
  EXPECT_EQ(b.non_missing_row_indices, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7}));
  expect_index_matches_codes(b);
  // Rebuilt from the codes, the index is the same.
  BinnedData rebuilt = b.clone();
  rebuilt.rebuild_non_missing_index();
  EXPECT_EQ(rebuilt.non_missing_offsets, b.non_missing_offsets);
  EXPECT_EQ(rebuilt.non_missing_row_indices, b.non_missing_row_indices);
  EXPECT_EQ(rebuilt.non_missing_bin_values, b.non_missing_bin_values);
}

TEST(BinnedRecord, ShortInputIsAnInternalFailure) {
  const std::vector<double> x{1, 2, 3};
  EXPECT_THROW(BinnedData::build(x, 2, 2, 4, {}, 0), tarvolt::InternalError);
}

TEST(BinnedRecord, CatFeaturesLongerThanMatrixIsAccepted) {
  const std::vector<double> x{1, 2, 3, 4};
  const BinnedData b = BinnedData::build(x, 2, 2, 4, {false, true, true, true}, 0);
  EXPECT_EQ(b.is_categorical, (std::vector<bool>{false, true}));
}

TEST(BinnedIndex, RebuildAndExtendMatchBruteForce) {
  const MixedMatrix mm = make_mixed_matrix(300, 5);
  BinnedData b = BinnedData::build(mm.x, mm.n_rows, mm.n_features, 8, mm.cat_features, 3);
  expect_index_matches_codes(b);

  // Rebuild from scratch after scrambling the index.
  b.non_missing_row_indices.mut().assign(3, 7);
  b.non_missing_offsets.assign(2, 1);
  b.rebuild_non_missing_index();
  expect_index_matches_codes(b);

  // Extension: a new column with missing values, then one without.
  std::vector<double> with_nan(300), dense(300);
  for (std::size_t r = 0; r < 300; ++r) {
    with_nan[r] = r % 3 == 0 ? NaN : static_cast<double>(r % 17);
    dense[r] = static_cast<double>(r);
  }
  b.append_quantile_columns({with_nan, dense}, 8);
  EXPECT_EQ(b.n_features, mm.n_features + 2);
  expect_index_matches_codes(b);
  EXPECT_EQ(b.non_missing_offsets[mm.n_features + 2], b.non_missing_offsets[mm.n_features + 1]);

  // An index whose offsets are empty is rebuilt whole, the new column included.
  b.non_missing_offsets.clear();
  b.non_missing_row_indices.clear();
  b.non_missing_bin_values.clear();
  b.append_quantile_columns({with_nan}, 8);
  expect_index_matches_codes(b);
}

TEST(BinnedCache, EqualsTransposeAndIsRebuiltAfterRebinning) {
  const MixedMatrix mm = make_mixed_matrix(777, 3);
  BinnedData b = BinnedData::build(mm.x, mm.n_rows, mm.n_features, 32, mm.cat_features, 0);
  ASSERT_TRUE(b.feature_has_missing[0] || b.feature_has_missing[1] || b.feature_has_missing[2]);
  b.build_row_major_cache();
  // Every code fits a byte: the one-byte cache serves alone.
  EXPECT_TRUE(b.row_major_cache.empty());
  EXPECT_TRUE(b.has_row_major_cache());
  EXPECT_EQ(held_cache(b), expected_cache(b));

  // A cache of full size is kept as it is (not compared with the codes).
  b.row_major_cache_narrow[0] ^= 1;
  const std::vector<std::uint8_t> marked = b.row_major_cache_narrow;
  b.build_row_major_cache();
  EXPECT_EQ(b.row_major_cache_narrow, marked);

  std::vector<double> col(777);
  for (std::size_t r = 0; r < 777; ++r) col[r] = static_cast<double>((r * 37) % 101);
  b.rebin_column(2, col, 16);
  EXPECT_FALSE(b.has_row_major_cache());
  b.build_row_major_cache();
  EXPECT_EQ(held_cache(b), expected_cache(b));

  b.append_quantile_columns({col}, 16);
  EXPECT_FALSE(b.has_row_major_cache());
  b.build_row_major_cache();
  EXPECT_EQ(held_cache(b), expected_cache(b));
}

TEST(BinnedCache, NinthBitsWhereTheOneByteCacheFallsShort) {
  // Column 0 takes 256 bins and has missing values: its missing slot (256) needs a
  // ninth bit. Column 1 has no missing values and fits a byte. Column 2 takes 600
  // bins, which only the two-byte cache holds.
  const std::size_t n = 2000;
  std::vector<double> x(3 * n);
  for (std::size_t r = 0; r < n; ++r) {
    x[3 * r] = r % 9 == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(r);
    x[3 * r + 1] = static_cast<double>(r % 5);
    x[3 * r + 2] = static_cast<double>(r);
  }
  for (const std::size_t width : {2, 3}) {
    std::vector<double> rows(width * n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t f = 0; f < width; ++f) rows[r * width + f] = x[3 * r + f];
    BinnedData b = BinnedData::build(rows, n, width, 600, {}, 0);
    // Column 0 again, at 256 bins.
    std::vector<double> col0(n);
    for (std::size_t r = 0; r < n; ++r) col0[r] = x[3 * r];
    b.rebin_column(std::uint64_t{0}, col0, 256);
    ASSERT_EQ(b.slot_count(0), 256u);
    ASSERT_TRUE(b.feature_has_missing[0]);
    ASSERT_FALSE(b.narrow_code_fits(0));
    ASSERT_TRUE(b.ninth_bit_code_fits(0));
    ASSERT_TRUE(b.narrow_code_fits(1));
    b.build_row_major_cache();
    EXPECT_EQ(held_cache(b), expected_cache(b)) << width;
    EXPECT_TRUE(b.has_row_major_cache()) << width;
    if (width == 2) {
      // One byte a cell and one word of ninth bits a row; no two-byte cache.
      EXPECT_TRUE(b.row_major_cache.empty());
      EXPECT_EQ(b.row_major_cache_narrow.size(), 2 * n);
      EXPECT_EQ(b.row_major_cache_high.size(), n);
      // A plane of the wrong size does not count as a cache.
      b.row_major_cache_high.pop_back();
      EXPECT_FALSE(b.has_row_major_cache());
    } else {
      ASSERT_FALSE(b.ninth_bit_code_fits(2));
      EXPECT_EQ(b.row_major_cache.size(), 3 * n);
      EXPECT_TRUE(b.row_major_cache_narrow.empty());
      EXPECT_TRUE(b.row_major_cache_high.empty());
    }
  }
}

TEST(BinnedCache, EmptyShapesGiveEmptyCache) {
  BinnedData no_rows = BinnedData::build({}, 0, 3, 4, {}, 0);
  no_rows.build_row_major_cache();
  EXPECT_TRUE(no_rows.row_major_cache.empty());
  EXPECT_EQ(no_rows.bin_edges.size(), 3u);
  BinnedData no_features = BinnedData::build({}, 5, 0, 4, {}, 0);
  no_features.build_row_major_cache();
  EXPECT_TRUE(no_features.row_major_cache.empty());
  EXPECT_EQ(no_features.non_missing_offsets, (std::vector<std::uint64_t>{0}));
}

TEST(BinnedRecord, CloneIsIndependent) {
  const MixedMatrix mm = make_mixed_matrix(50, 9);
  BinnedData a = BinnedData::build(mm.x, mm.n_rows, mm.n_features, 8, mm.cat_features, 0);
  tarvolt::VirtualFeatureDef def;
  def.kind = tarvolt::VirtualFeatureDef::CatMeanBy{0, 2, {1.0, 2.0}, {0.5, 0.25}, 0.0};
  a.virtual_defs.push_back(def);
  a.build_row_major_cache();
  const BinnedData snapshot = a.clone();
  expect_same_binned(a, snapshot);

  // The codes are shared until a copy writes them, and then only the writer changes.
  BinnedData c = a.clone();
  EXPECT_TRUE(c.bin_indices.shares_with(a.bin_indices));
  c.bin_indices.mut()[0] ^= 1;
  EXPECT_FALSE(c.bin_indices.shares_with(a.bin_indices));
  c.bin_edges[0].push_back(1e9);
  c.row_major_cache_narrow[0] ^= 1;
  std::get<tarvolt::VirtualFeatureDef::CatMeanBy>(c.virtual_defs[0].kind).levels[0] = 42.0;
  std::get<tarvolt::VirtualFeatureDef::CatMeanBy>(c.virtual_defs[0].kind).values.push_back(1.0);
  expect_same_binned(a, snapshot);
  const auto& kept = std::get<tarvolt::VirtualFeatureDef::CatMeanBy>(a.virtual_defs[0].kind);
  EXPECT_EQ(kept.levels, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(kept.values, (std::vector<double>{0.5, 0.25}));
}

TEST(BinningThreads, OneAndEightThreadsGiveIdenticalRecords) {
  // Large enough that every pool splits the features and the cache rows over workers.
  const MixedMatrix mm = make_mixed_matrix(20000, 21);
  auto run = [&](std::size_t threads) {
    tarvolt::par::Pool pool(threads);
    return pool.install([&] {
      BinnedData b = BinnedData::build(mm.x, mm.n_rows, mm.n_features, 64, mm.cat_features, 5);
      b.build_row_major_cache();
      std::vector<double> extra(mm.n_rows);
      for (std::size_t r = 0; r < mm.n_rows; ++r) extra[r] = mm.x[r * mm.n_features] * 2.0;
      b.append_quantile_columns({extra}, 64);
      b.build_row_major_cache();
      return b;
    });
  };
  const BinnedData one = run(1);
  const BinnedData eight = run(8);
  expect_same_binned(one, eight);
  EXPECT_TRUE(one.has_row_major_cache());
  EXPECT_EQ(held_cache(one), expected_cache(one));
}

}  // namespace
