// Tests of derived columns: appending and re-binning training columns, and coding
// evaluation-row columns against fitted edges and categories.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning_test_util.hpp"
#include "platform/errors.hpp"

namespace {

using namespace binning_test;
constexpr std::uint16_t M = MISSING_BIN;

BinnedData small_record() {
  // Two features, six rows: feature 0 numeric without NaN, feature 1 categorical with NaN.
  const std::vector<double> x{1, 5, 2, NaN, 3, 5, 4, 7, 5, 5, 6, NaN};
  return BinnedData::build(x, 6, 2, 4, {false, true}, 0);
}

TEST(AppendColumns, QuantileColumnsAreBinnedAndIndexed) {
  BinnedData b = small_record();
  b.build_row_major_cache();
  const std::vector<double> a{6, 5, 4, 3, 2, 1};
  const std::vector<double> with_nan{1, NaN, 1, 2, NaN, 2};
  const std::vector<double> all_nan(6, NaN);
  b.append_quantile_columns({a, with_nan, all_nan}, 3);

  EXPECT_TRUE(b.row_major_cache.empty());
  EXPECT_EQ(b.n_features, 5u);
  EXPECT_EQ(b.n_raw_features, 5u);
  ASSERT_EQ(b.bin_indices.size(), 30u);
  // 6 values, 3 bins: q = 2, 4 give edges 3, 5, then the maximum 6.
  EXPECT_EQ(b.bin_edges[2], (std::vector<double>{3, 5, 6}));
  EXPECT_EQ(std::vector<std::uint16_t>(b.bin_indices.begin() + 12, b.bin_indices.begin() + 18),
            (std::vector<std::uint16_t>{2, 1, 1, 0, 0, 0}));
  EXPECT_EQ(b.bin_edges[3], (std::vector<double>{1, 2}));
  EXPECT_EQ(std::vector<std::uint16_t>(b.bin_indices.begin() + 18, b.bin_indices.begin() + 24),
            (std::vector<std::uint16_t>{0, M, 0, 1, M, 1}));
  // A column of NaN only: edge 0.0, all missing, an empty index range.
  EXPECT_EQ(b.bin_edges[4], (std::vector<double>{0.0}));
  EXPECT_EQ(std::vector<std::uint16_t>(b.bin_indices.begin() + 24, b.bin_indices.end()),
            std::vector<std::uint16_t>(6, M));
  EXPECT_TRUE(b.feature_has_missing[4]);
  EXPECT_EQ(b.non_missing_offsets[5], b.non_missing_offsets[4]);
  EXPECT_EQ(b.is_categorical, (std::vector<bool>{false, true, false, false, false}));
  expect_index_matches_codes(b);
  // Appended numeric columns get zero lookup buckets (nothing stored), so the lookup
  // columns stay at their feature ids for anything appended later; none is a lookup
  // candidate.
  EXPECT_EQ(b.cll_n_bins, (std::vector<std::uint64_t>{0, 3, 0, 0, 0}));
  EXPECT_EQ(b.cll_is_categorical, (std::vector<bool>{false, true, false, false, false}));
  ASSERT_EQ(b.cll_hash_columns.size(), 5u);
  for (std::uint64_t f : {2, 3, 4}) EXPECT_EQ(b.cll_hash_columns[f], tarvolt::ZERO_BUCKETS);
  EXPECT_EQ(b.cll_hash_bins.size(), 6u);  // feature 1's buckets only
}

TEST(AppendColumns, WrongLengthIsAnInternalFailure) {
  BinnedData b = small_record();
  EXPECT_THROW(b.append_quantile_columns({{1, 2, 3}}, 4), tarvolt::InternalError);
  EXPECT_THROW(b.rebin_column(std::nullopt, std::vector<double>{1, 2}, 4), tarvolt::InternalError);
}

TEST(RebinColumn, WithoutTargetAppends) {
  BinnedData b = small_record();
  const std::uint64_t col = b.rebin_column(std::nullopt, std::vector<double>{1, 2, 3, 4, 5, 6}, 2);
  EXPECT_EQ(col, 2u);
  EXPECT_EQ(b.n_features, 3u);
  EXPECT_EQ(b.n_raw_features, 3u);
  EXPECT_EQ(b.bin_edges[2], (std::vector<double>{4, 6}));
  expect_index_matches_codes(b);
}

TEST(RebinColumn, InPlaceKeepsPositionAndTracksMissingTransitions) {
  BinnedData b = small_record();
  const std::uint64_t score = b.rebin_column(std::nullopt, std::vector<double>{1, 2, 3, 4, 5, 6}, 4);
  b.build_row_major_cache();

  // No missing -> missing: the index gains the column's range.
  EXPECT_EQ(b.rebin_column(score, std::vector<double>{NaN, 2, 2, 9, NaN, 1}, 4), score);
  EXPECT_EQ(b.n_features, 3u);
  EXPECT_EQ(b.n_raw_features, 3u);
  EXPECT_TRUE(b.row_major_cache.empty());
  EXPECT_TRUE(b.feature_has_missing[score]);
  EXPECT_EQ(b.feature_non_missing_count[score], 4u);
  EXPECT_EQ(b.non_missing_offsets[score + 1] - b.non_missing_offsets[score], 4u);
  expect_index_matches_codes(b);

  // Missing -> no missing: the range empties.
  b.rebin_column(score, std::vector<double>{3, 1, 2, 3, 1, 2}, 4);
  EXPECT_FALSE(b.feature_has_missing[score]);
  EXPECT_EQ(b.non_missing_offsets[score + 1], b.non_missing_offsets[score]);
  expect_index_matches_codes(b);

  // A categorical column re-binned in place turns numeric.
  b.rebin_column(1, std::vector<double>{0.5, 0.25, 0.75, 1, 2, 3}, 4);
  EXPECT_FALSE(b.is_categorical[1]);
  EXPECT_FALSE(b.feature_has_missing[1]);
  expect_index_matches_codes(b);
  b.build_row_major_cache();
  EXPECT_EQ(held_cache(b), expected_cache(b));
}

TEST(RebinColumn, F32EdgesRouteRowsAsTheStoredThresholds) {
  // Margins a double step apart share one f32 threshold: the exact edge 0.1 would code
  // its upper neighbour above it, while a stored split at f32(0.1) rounded up sends both
  // left. The f32 edges merge them, and every edge is the threshold prediction uses.
  const double a = 0.1, a_up = std::nextafter(0.1, 1.0);
  const std::vector<double> column{a, a_up, 1.0, 2.0, a, 3.0};
  BinnedData exact = small_record();
  const std::uint64_t e = exact.rebin_column(std::nullopt, column, 16);
  EXPECT_EQ(exact.bin_edges[e], (std::vector<double>{a, a_up, 1, 2, 3}));
  BinnedData b = small_record();
  const std::uint64_t col = b.rebin_column(std::nullopt, column, 16, true);
  const double a32 = static_cast<double>(static_cast<float>(a));  // f32 0.1 lies above it
  ASSERT_GT(a32, a_up);
  EXPECT_EQ(b.bin_edges[col], (std::vector<double>{a32, 1, 2, 3}));
  const std::uint16_t* codes = b.bin_indices.data() + col * b.n_rows;
  EXPECT_EQ(std::vector<std::uint16_t>(codes, codes + 6), (std::vector<std::uint16_t>{0, 0, 1, 2, 0, 3}));
  expect_index_matches_codes(b);
  // Coded again on those edges, as a stale column is, the codes stay.
  b.recode_column(col, column);
  codes = b.bin_indices.data() + col * b.n_rows;
  EXPECT_EQ(std::vector<std::uint16_t>(codes, codes + 6), (std::vector<std::uint16_t>{0, 0, 1, 2, 0, 3}));
}

TEST(RebinColumn, TargetBeyondFeaturesIsAnInternalFailure) {
  BinnedData b = small_record();
  try {
    b.rebin_column(2, std::vector<double>(6, 1.0), 4);
    FAIL() << "expected an internal failure";
  } catch (const tarvolt::InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("assertion failed: col < self.n_features"),
              std::string::npos);
  }
}

struct EvalColumnCase {
  std::string name;
  bool categorical;
  std::vector<std::vector<double>> columns;
  std::vector<std::vector<double>> definitions;
  std::vector<std::uint16_t> expected;  // appended after the two existing codes
  // Categories only: per training feature, whether its other-categories slot held
  // rows; the columns are features 2, 3, ...
  std::vector<bool> other_rows = {};
  friend void PrintTo(const EvalColumnCase& c, std::ostream* os) { *os << c.name; }
};

class EvalColumnCases : public ::testing::TestWithParam<EvalColumnCase> {};

TEST_P(EvalColumnCases, AppendsFeatureMajorBlocks) {
  const EvalColumnCase& c = GetParam();
  std::vector<std::uint16_t> codes{11, 12};
  if (c.categorical)
    tarvolt::append_columns_with_categories(codes, 4, c.columns, c.definitions, c.other_rows, 2);
  else
    tarvolt::append_columns_with_edges(codes, 4, c.columns, c.definitions);
  std::vector<std::uint16_t> expected{11, 12};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(codes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    AppendEvalColumns, EvalColumnCases,
    ::testing::Values(
        EvalColumnCase{"edges", false, {{0.5, 3, 3.5, NaN}}, {{1, 3, 5}}, {0, 1, 2, M}},
        EvalColumnCase{"edges_above_last_and_infinities", false, {{9, INF, -INF, 5}}, {{1, 3, 5}},
                       {2, 2, 0, 2}},
        EvalColumnCase{"edges_empty_list", false, {{7, NaN, -1, 0}}, {{}}, {0, M, 0, 0}},
        EvalColumnCase{"edges_shorter_list_wins", false,
                       {{1, 2, 3, 4}, {4, 3, 2, 1}, {0, 0, 0, 0}}, {{2}, {3}},
                       {0, 0, 0, 0, 0, 0, 0, 0}},
        EvalColumnCase{"categories_with_other_code", true, {{2, 5, 4, NaN}}, {{2, 5}},
                       {0, 1, 2, M}, {false, false, true}},
        // As new rows are coded: no training rows in the other slot, so an unkept
        // value is missing.
        EvalColumnCase{"categories_unseen_are_missing", true, {{2, 5, 4, NaN}}, {{2, 5}},
                       {0, 1, M, M}, {true, true, false}},
        EvalColumnCase{"categories_flags_shorter_than_features", true, {{2, 4, 5, 7}}, {{2, 5}},
                       {0, M, 1, M}, {true, true}},
        EvalColumnCase{"categories_empty_list", true, {{2, NaN, 0, 1}}, {{}}, {0, M, 0, 0},
                       {false, false, true}},
        EvalColumnCase{"categories_empty_list_without_other_rows", true, {{2, NaN, 0, 1}}, {{}},
                       {M, M, M, M}},
        EvalColumnCase{"categories_two_columns", true, {{1, 1.5, 2, 3}, {3, 3, 3, 3}},
                       {{1, 2}, {3}}, {0, 2, 1, 2, 0, 0, 0, 0}, {false, false, true, true}},
        EvalColumnCase{"categories_flag_per_column", true, {{1, 1.5, 2, 3}, {3, 4, 3, 4}},
                       {{1, 2}, {3}}, {0, M, 1, M, 0, 1, 0, 1}, {false, false, false, true}}),
    [](const auto& info) { return info.param.name; });

TEST(AppendEvalColumns, WrongLengthIsAnInternalFailure) {
  std::vector<std::uint16_t> codes;
  EXPECT_THROW(tarvolt::append_columns_with_edges(codes, 4, {{1, 2}}, {{1}}), tarvolt::InternalError);
  EXPECT_THROW(tarvolt::append_columns_with_categories(codes, 4, {{1, 2}}, {{1}}, {}, 0),
               tarvolt::InternalError);
}

}  // namespace
