// Derived columns appended to raw prediction rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fit/derived_columns.hpp"
#include "model/model.hpp"

namespace {

using namespace tarvolt;

// NaN marks a missing value in these rows. It never equals itself, so the checks use std::isnan
// and skip such cells where they compare with EXPECT_EQ.
const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(TreeDerivedColumns, NoDefinitionsGiveACopy) {
  const TarvoltModel model;
  const std::vector<double> rows = {1.0, NaN, 3.0, 4.0};
  const DerivedRows out = materialize_derived_features(model, rows, 2, 2);
  EXPECT_EQ(out.width, 2u);
  ASSERT_EQ(out.values.size(), 4u);
  EXPECT_EQ(out.values[0], 1.0);
  EXPECT_TRUE(std::isnan(out.values[1]));
  EXPECT_EQ(out.values[3], 4.0);
}

TEST(TreeDerivedColumns, ProductsAndPairCodes) {
  TarvoltModel model;
  model.numeric_interaction_pairs = {{0, 1}, {2, 3}};
  model.categorical_interaction_pairs = {{3, 4}};
  const std::vector<double> rows = {
      2.0, -3.5, 1.0, 1.0, 1.0,   // (67 ^ 97) mod 256 = 34
      2.0, NaN,  0.5, 3.9, 0.0,   // truncation: (3 * 67) mod 256 = 201
      0.0, 0.0,  1.0, 1e300, 0.0  // saturates to the largest int64 before the product
  };
  // Width is 5 raw columns + 2 products + 1 pair code = 8, in that order: products in columns 5
  // and 6, the pair code in column 7.
  const DerivedRows out = materialize_derived_features(model, rows, 3, 5);
  ASSERT_EQ(out.width, 8u);
  ASSERT_EQ(out.values.size(), 24u);
  auto at = [&](std::size_t r, std::size_t c) { return out.values[r * 8 + c]; };
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 5; ++c)
      if (!std::isnan(rows[r * 5 + c])) {
        EXPECT_EQ(at(r, c), rows[r * 5 + c]);
      }
  EXPECT_EQ(at(0, 5), -7.0);
  EXPECT_EQ(at(0, 6), 1.0);
  EXPECT_EQ(at(0, 7), 34.0);
  EXPECT_TRUE(std::isnan(at(1, 5)));
  EXPECT_EQ(at(1, 6), 0.5 * 3.9);
  EXPECT_EQ(at(1, 7), 201.0);
  // The expected code wraps in unsigned 64-bit arithmetic: the low byte of the largest int64 is
  // 255, and 255 * 67 = 17085, which is 189 mod 256. The partner value 0 changes nothing in the
  // XOR.
  const std::uint64_t big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(at(2, 7), double((big * 67) & 0xFF));
  EXPECT_EQ(at(2, 6), 1e300);
}

TEST(TreeDerivedColumns, PairCodeOfAMissingValueIsMissing) {
  TarvoltModel model;
  model.categorical_interaction_pairs = {{0, 1}};
  const std::vector<double> rows = {NaN, 1.0, 2.0, NaN};
  const DerivedRows out = materialize_derived_features(model, rows, 2, 2);
  // Width is 2 + 1 = 3, so values 2 and 5 are the codes of the two rows; NaN comes first in one
  // pair and second in the other.
  EXPECT_TRUE(std::isnan(out.values[2]));
  EXPECT_TRUE(std::isnan(out.values[5]));
}

// A pair naming a column outside the row reads it as missing: never the next row's
// value, never past the buffer.
TEST(TreeDerivedColumns, ColumnsOutsideTheRowAreMissing) {
  TarvoltModel model;
  // Read as a flat index, column 2 of row 0 would be 3.0, the first value of row 1, and the
  // product 3.0 instead of NaN.
  model.numeric_interaction_pairs = {{0, 2}, {1, 1000000}};
  model.categorical_interaction_pairs = {{2, 0}};
  const std::vector<double> rows = {1.0, 2.0, 3.0, 4.0};
  const DerivedRows out = materialize_derived_features(model, rows, 2, 2);
  ASSERT_EQ(out.width, 5u);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 2; c < 5; ++c) EXPECT_TRUE(std::isnan(out.values[r * 5 + c])) << r << c;
}

}  // namespace
