// Tests of coding new rows against stored bin definitions: agreement with the
// training codes in both layouts, single-value rules, lookup buckets and the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning_test_util.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace binning_test;
using tarvolt::bin_categorical_and_hashed;
using tarvolt::bin_rows_column_major;
using tarvolt::bin_rows_row_major;
constexpr std::uint16_t M = MISSING_BIN;

// Max_cat_bins 3 sends many values of feature 3 (and some of feature 2) to the
// other-categories bin, so the round trip covers it.
TEST(BinNewRows, TrainingRowsReproduceTrainingCodesInBothLayouts) {
  const MixedMatrix mm = make_mixed_matrix(3000, 17);
  BinnedData b = BinnedData::build(mm.x, mm.n_rows, mm.n_features, 32, mm.cat_features, 3);
  std::size_t other_codes = 0;
  for (std::size_t f : {2u, 3u})
    for (std::uint16_t c : b.feature_codes(f)) other_codes += c == b.bin_edges[f].size();
  ASSERT_GT(other_codes, 100u);

  const auto& other = b.other_category_rows;
  const auto col =
      bin_rows_column_major(mm.x, mm.n_rows, mm.n_features, b.bin_edges, b.is_categorical, other);
  EXPECT_EQ(col, b.bin_indices);
  const auto row =
      bin_rows_row_major(mm.x, mm.n_rows, mm.n_features, b.bin_edges, b.is_categorical, other);
  EXPECT_EQ(row, transpose(col, mm.n_rows, mm.n_features));
  b.build_row_major_cache();
  EXPECT_EQ(held_cache(b), expected_cache(b));
  // The lookup buckets of training rows are their stored buckets as well.
  const auto buckets = bin_categorical_and_hashed(mm.x, mm.n_rows, mm.n_features, mm.cat_features,
                                                  b.is_categorical, b.bin_edges, other);
  ASSERT_EQ(buckets.size(), b.bin_indices.size());
  for (std::size_t f = 0; f < mm.n_features; ++f)
    for (std::size_t r = 0; r < mm.n_rows; ++r)
      ASSERT_EQ(buckets[f * mm.n_rows + r], b.lookup_bucket(f, r)) << f << " " << r;
}

TEST(BinNewRows, ThreadCountDoesNotChangeCodes) {
  const MixedMatrix mm = make_mixed_matrix(5000, 23);
  const BinnedData b = BinnedData::build(mm.x, mm.n_rows, mm.n_features, 32, mm.cat_features, 3);
  auto run = [&](std::size_t threads) {
    tarvolt::par::Pool pool(threads);
    return pool.install([&] {
      auto col = bin_rows_column_major(mm.x, mm.n_rows, mm.n_features, b.bin_edges,
                                       b.is_categorical, b.other_category_rows);
      auto row = bin_rows_row_major(mm.x, mm.n_rows, mm.n_features, b.bin_edges, b.is_categorical,
                                    b.other_category_rows);
      col.insert(col.end(), row.begin(), row.end());
      return col;
    });
  };
  EXPECT_EQ(run(1), run(8));
}

struct ValueCase {
  std::string name;
  std::vector<double> edges;
  bool categorical;
  bool other_rows;  // training put rows into the other-categories bin
  std::vector<double> values;
  std::vector<std::uint16_t> codes;
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class NewValueCases : public ::testing::TestWithParam<ValueCase> {};

// One feature, one value per row: both layouts must give the listed codes.
TEST_P(NewValueCases, CodesInBothLayouts) {
  const ValueCase& c = GetParam();
  const std::vector<std::vector<double>> edges{c.edges};
  const std::vector<bool> cat{c.categorical};
  const std::vector<bool> other{c.other_rows};
  const std::size_t n = c.values.size();
  EXPECT_EQ(bin_rows_column_major(c.values, n, 1, edges, cat, other), c.codes);
  EXPECT_EQ(bin_rows_row_major(c.values, n, 1, edges, cat, other), c.codes);
}

INSTANTIATE_TEST_SUITE_P(
    BinNewRows, NewValueCases,
    ::testing::Values(
        ValueCase{"numeric_edges_between_above", {1, 3, 5}, false, false,
                  {1, 3, 5, 2, 4, 0, 6, INF, -INF, NaN}, {0, 1, 2, 1, 2, 0, 2, 2, 0, M}},
        ValueCase{"numeric_ignores_other_flag", {1, 3, 5}, false, true, {4, 9}, {2, 2}},
        ValueCase{"numeric_empty_definition", {}, false, false, {1, NaN, -3}, {M, M, M}},
        // A category not kept at training takes the other-categories code where the
        // training matrix held rows with it, and is missing like NaN where it did not.
        ValueCase{"categorical_unknown_other_rows", {-2, 3, 7}, true, true,
                  {3, 7, -2, 4, 7.5, 100, NaN}, {1, 2, 0, 3, 3, 3, M}},
        ValueCase{"categorical_unknown_no_other_rows", {-2, 3, 7}, true, false,
                  {3, 7, -2, 4, 7.5, 100, NaN}, {1, 2, 0, M, M, M, M}},
        ValueCase{"categorical_signed_zero", {0.0}, true, true, {-0.0, 0.0, 1}, {0, 0, 1}},
        ValueCase{"categorical_empty_definition", {}, true, false, {1, NaN}, {M, M}}),
    [](const auto& info) { return info.param.name; });

TEST(BinNewRows, ShortCategoricalFlagsMeanNumeric) {
  const std::vector<std::vector<double>> edges{{1, 2}, {1, 2}};
  const std::vector<double> x{1.5, 1.5, 3, 3};
  EXPECT_EQ(bin_rows_column_major(x, 2, 2, edges, {true}, {true, true}),
            (std::vector<std::uint16_t>{2, 2, 1, 1}));
  EXPECT_EQ(bin_rows_row_major(x, 2, 2, edges, {true}, {true, true}),
            (std::vector<std::uint16_t>{2, 1, 2, 1}));
}

TEST(BinNewRows, LookupBucketsPerFeatureKind) {
  // Feature 0 categorical, 1 flagged but numeric in the bins (hashed), 2 plain numeric.
  const std::vector<double> x{
      5, 3.2, NaN,  //
      9, 3.9, 1,    //
      NaN, -0.5, 2,  //
      1, 0.5, 3,    //
      5, NaN, 4,    //
      2, 1e300, 5,  //
  };
  const std::vector<std::vector<double>> edges{{1, 5}, {0, 1}, {1, 2}};
  const auto out = bin_categorical_and_hashed(x, 6, 3, {false, true, false, true},
                                              {true, false, false}, edges, {true, true, true});
  ASSERT_EQ(out.size(), 18u);
  // Categorical: kept values, other-categories code for unknown, NaN missing.
  EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.begin() + 6),
            (std::vector<std::uint16_t>{1, 2, M, 0, 1, 2}));
  // Without training rows in the other-categories bucket, unknown is missing too; the
  // flag changes no other feature.
  const auto no_other = bin_categorical_and_hashed(x, 6, 3, {false, true, false, true},
                                                   {true, false, false}, edges, {});
  EXPECT_EQ(std::vector<std::uint16_t>(no_other.begin(), no_other.begin() + 6),
            (std::vector<std::uint16_t>{1, M, M, 0, 1, M}));
  EXPECT_TRUE(std::equal(no_other.begin() + 6, no_other.end(), out.begin() + 6));
  // Hashed: truncation toward zero, so 3.2 and 3.9 share a bucket, -0.5 and 0.5 share
  // the bucket of 0, which is 0; huge values saturate.
  const auto h = [](std::int64_t k) {
    return static_cast<std::uint16_t>((static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull) >> 56);
  };
  EXPECT_EQ(std::vector<std::uint16_t>(out.begin() + 6, out.begin() + 12),
            (std::vector<std::uint16_t>{h(3), h(3), 0, 0, M, h(INT64_MAX)}));
  EXPECT_NE(h(3), 0);
  // Numeric and unflagged: zero, NaN included.
  EXPECT_EQ(std::vector<std::uint16_t>(out.begin() + 12, out.end()), std::vector<std::uint16_t>(6, 0));
}

TEST(BinNewRows, BrokenShapesAreInternalFailures) {
  const std::vector<std::vector<double>> edges{{1, 2}};
  const std::vector<double> x{1, 2, 3};
  EXPECT_THROW(bin_rows_row_major(x, 3, 0, edges, {}, {}), tarvolt::InternalError);
  const std::vector<double> x4{1, 2, 3, 4};
  EXPECT_THROW(bin_rows_column_major(x4, 2, 2, edges, {}, {}), tarvolt::InternalError);  // edges short
  EXPECT_THROW(bin_rows_row_major(x4, 2, 2, edges, {}, {}), tarvolt::InternalError);
  EXPECT_THROW(bin_rows_column_major(x, 4, 1, edges, {}, {}), tarvolt::InternalError);  // input short
  EXPECT_THROW(bin_rows_row_major(x, 4, 1, edges, {}, {}), tarvolt::InternalError);
  EXPECT_THROW(bin_categorical_and_hashed(x, 4, 1, {}, {}, edges, {}), tarvolt::InternalError);
}

TEST(BinNewRows, DefinitionsBeyondCodeRangeAreRefused) {
  // Definitions from a doctored model file must not wrap codes into MISSING_BIN.
  std::vector<double> many(65536);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
  const std::vector<double> x{70000.0};
  EXPECT_THROW(bin_rows_column_major(x, 1, 1, {many}, {false}, {}), tarvolt::InternalError);
  many.pop_back();  // 65535 edges: codes up to 65534 are fine for a numeric feature
  EXPECT_EQ(bin_rows_row_major(x, 1, 1, {many}, {false}, {}), (std::vector<std::uint16_t>{65534}));
  // A categorical feature with 65535 kept values would need 65535 as its other code.
  EXPECT_THROW(bin_rows_row_major(x, 1, 1, {many}, {true}, {true}), tarvolt::InternalError);
  EXPECT_THROW(bin_categorical_and_hashed(x, 1, 1, {}, {true}, {many}, {true}),
               tarvolt::InternalError);
}

}  // namespace
