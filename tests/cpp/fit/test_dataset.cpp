// TarvoltDataset construction: bin budget, flags, split_pessimism, the evaluation set
// and every refusal with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fit/dataset.hpp"
#include "fit/fit_checks.hpp"
#include "fit_test_util.hpp"
#include "platform/errors.hpp"

namespace {

using namespace tarvolt;

// Used as a missing cell, as a split_pessimism input and as a label that must be refused.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Row-major n x d: column c of row r holds (r * (c + 3)) % 17, with a few NaN and the
// last column small integers (a categorical candidate).
std::vector<double> matrix(std::size_t n, std::size_t d) {
  std::vector<double> x(n * d);
  // The last column is tested first, so it holds 0 to 3 and no NaN. With two or more columns the
  // very first cell is NaN, since (0 + 0) % 11 is 0; tests therefore compare such matrices by
  // bits, as NaN is unequal to itself.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < d; ++c)
      x[r * d + c] = (c + 1 == d) ? double(r % 4) : ((r + c) % 11 == 0 ? NaN : double((r * (c + 3)) % 17));
  return x;
}

// Alternating 0 and 1, finite throughout, so a refusal test has to spoil a label or the length
// itself.
std::vector<double> targets(std::size_t n) {
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) y[r] = double(r % 2);
  return y;
}

// The expected values follow min(num_bins, max(32, rows / 4)) with integer division: 131 rows give
// 32, 132 give 33, and 2000 give 500, capped at 256. The floor of 32 does not override a smaller
// request, so num_bins 2 stays 2.
TEST(Dataset, EffectiveBinCount) {
  struct Case { std::uint64_t rows, num_bins, expected; };
  const std::vector<Case> cases = {{100, 256, 32},  {131, 256, 32},  {132, 256, 33},
                                   {1000, 256, 250}, {2000, 256, 256}, {10000, 64, 64},
                                   {0, 256, 32},    {100, 2, 2}};
  // The case lists rows first, but the function takes num_bins first; both are integers, so a swap
  // would compile.
  for (const Case& c : cases)
    EXPECT_EQ(effective_bin_count(c.num_bins, c.rows), c.expected) << c.rows << " " << c.num_bins;
}

TEST(Dataset, BinsWithTheEffectiveCountAndStoresArguments) {
  const std::size_t n = 200, d = 3;
  const std::vector<double> x = matrix(n, d);
  TarvoltDataset ds = bin_dataset(x, n, d, targets(n), {false, false, true}, 1024, 7, 0.25);
  // The reference is binned directly with 50, which is 200 / 4, although 1024 bins were asked for.
  const BinnedData ref = BinnedData::build(x, n, d, 50, {false, false, true}, 7);
  EXPECT_EQ(ds.binned.bin_indices, ref.bin_indices);
  EXPECT_EQ(ds.binned.bin_edges, ref.bin_edges);
  EXPECT_EQ(ds.binned.is_categorical, ref.is_categorical);
  // BinnedData::build was not given this value, so bin_dataset has to store it on the binned data
  // itself.
  EXPECT_EQ(ds.binned.split_pessimism, 0.25);
  EXPECT_TRUE(fit_test::same_bits(ds.x.own, x));
  EXPECT_EQ(ds.y, targets(n));
  EXPECT_EQ(ds.n_rows, n);
  EXPECT_EQ(ds.n_features_raw, d);
  EXPECT_EQ(ds.num_bins, 1024u);  // as given, not the effective count
  EXPECT_EQ(ds.max_cat_bins, 7u);
  EXPECT_EQ(ds.n_features(), d);
  EXPECT_FALSE(ds.has_eval());
}

// Rows read in place bin as a copy of them does; the dataset points at them, and the
// fingerprint it took tells a changed matrix from the one it was built from.
TEST(Dataset, RowsInPlaceBinAsACopyAndChangesAreSeen) {
  const std::size_t n = 200, d = 3;
  // Not const, because the test edits a cell later; it must also outlive in_place, which keeps a
  // pointer into it.
  std::vector<double> x = matrix(n, d);
  const TarvoltDataset own = bin_dataset(x, n, d, targets(n), {false, false, true}, 256, 0, 0.0);
  const TarvoltDataset in_place =
      bin_dataset(DatasetRows::in_place(x), n, d, targets(n), {false, false, true}, 256, 0, 0.0);
  EXPECT_FALSE(own.x.is_borrowed);
  ASSERT_TRUE(in_place.x.is_borrowed);
  // Nothing was copied: own stays empty, and rows() leads to the caller's buffer, as the pointer
  // comparison below confirms.
  EXPECT_TRUE(in_place.x.own.empty());
  EXPECT_EQ(in_place.rows().data(), x.data());
  EXPECT_EQ(in_place.rows().size(), n * d);
  EXPECT_EQ(in_place.binned.bin_indices, own.binned.bin_indices);
  EXPECT_EQ(in_place.binned.bin_edges, own.binned.bin_edges);

  // Captures by reference, so each call reads the matrix as it is then and compares it with the
  // fingerprint taken at construction.
  const auto check = [&] { check_dataset_rows_unchanged(in_place.rows(), in_place.x_fingerprint); };
  EXPECT_NO_THROW(check());
  const double kept = x[n * d - 1];
  // The very last cell goes from 3 to 3.5, so a fingerprint that left out the end of the matrix
  // would miss the change.
  x[n * d - 1] = kept + 0.5;
  EXPECT_EQ(fit_test::value_error_of(check),
            "x was changed after the TarvoltDataset was built; build the dataset again");
  x[n * d - 1] = kept;  // written back: the same bytes again
  EXPECT_NO_THROW(check());
  // The refusals come before the rows are read or fingerprinted.
  EXPECT_EQ(fit_test::value_error_of(
                [&] { bin_dataset(DatasetRows::in_place(x), n, d, targets(n - 1), {}, 256, 0, 0.0); }),
            "y length (199) must equal X rows (200)");
}

TEST(Dataset, EmptyFlagsBecomeAllNumeric) {
  const std::size_t n = 40, d = 5;
  TarvoltDataset ds = bin_dataset(matrix(n, d), n, d, targets(n), {}, 256, 0, 0.0);
  // An empty vector is expanded to d false entries, so later code can index the flags by feature.
  EXPECT_EQ(ds.cat_features, std::vector<bool>(d, false));
  for (std::size_t f = 0; f < d; ++f) EXPECT_FALSE(ds.binned.is_categorical[f]);
}

// Negative values and NaN become 0, and -0.0 becomes +0.0. As -0.0 == 0.0 holds, the equality
// check cannot tell the zeros apart, hence the signbit check.
TEST(Dataset, SplitPessimismIsNormalized) {
  struct Case { double in, out; };
  const std::vector<Case> cases = {{-1.0, 0.0}, {NaN, 0.0}, {-0.0, 0.0}, {0.0, 0.0}, {0.5, 0.5}};
  for (const Case& c : cases) {
    const double v = normalize_split_pessimism(c.in);
    EXPECT_EQ(v, c.out) << c.in;
    EXPECT_FALSE(std::signbit(v)) << c.in;
  }
  // The same rule has to apply inside bin_dataset, so -3.0 is stored as 0.
  TarvoltDataset ds = bin_dataset(matrix(40, 2), 40, 2, targets(40), {}, 256, 0, -3.0);
  EXPECT_EQ(ds.binned.split_pessimism, 0.0);
}

TEST(Dataset, EvalSetCodedWithTrainingEdges) {
  const std::size_t n = 120, d = 3, ne = 30;
  TarvoltDataset ds = bin_dataset(matrix(n, d), n, d, targets(n), {false, false, true}, 256, 0, 0.0);
  std::vector<double> ex = matrix(ne, d);
  // Index 4 is row 1, column 1, a numeric column whose training values stop at 16; the value must
  // still get a code from the existing edges.
  ex[4] = 1e9;  // beyond every edge
  // Needs a dataset that is already binned, because the evaluation rows are coded with its edges
  // and category tables rather than with bins of their own.
  attach_dataset_eval(ds, ex, ne, d, targets(ne));
  ASSERT_TRUE(ds.has_eval());
  const EvalSet& ev = *ds.eval;
  EXPECT_EQ(ev.n_rows, ne);
  EXPECT_EQ(ev.y, targets(ne));
  EXPECT_TRUE(fit_test::same_bits(ev.x_raw, ex));
  EXPECT_EQ(ev.codes, bin_rows_column_major(ex, ne, d, ds.binned.bin_edges,
                                          ds.binned.is_categorical, ds.binned.other_category_rows));
  // Takes the requested cat_features as well as the is_categorical flags of the binned data, which
  // the plain codes above do without.
  EXPECT_EQ(ev.cat_codes, bin_categorical_and_hashed(ex, ne, d, ds.cat_features,
                                                     ds.binned.is_categorical, ds.binned.bin_edges,
                                                     ds.binned.other_category_rows));
  // One code per cell, 30 * 3 = 90.
  ASSERT_EQ(ev.codes.size(), ne * d);
  // The same rows as the training set code exactly as they did in training.
  TarvoltDataset same = bin_dataset(matrix(n, d), n, d, targets(n), {}, 256, 0, 0.0);
  attach_dataset_eval(same, matrix(n, d), n, d, targets(n));
  // Equality here also fixes the layout: evaluation codes are column-major, in the same order as
  // the training bin_indices.
  EXPECT_EQ(same.eval->codes, same.binned.bin_indices);
}

// Each case breaks one rule and leaves the other inputs consistent, so the message identifies the
// check that fired. In the case without rows, for example, y is empty too, which lets it get past
// the length check.
TEST(Dataset, Refusals) {
  const std::size_t n = 40, d = 5;
  using Build = std::function<void()>;
  struct Case {
    const char* name;
    // Deferred, so that the throw happens inside the try block of the loop and not while the table
    // is built.
    Build run;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"y length", [&] { bin_dataset(matrix(n, d), n, d, targets(n - 1), {}, 256, 0, 0.0); },
       "y length (39) must equal X rows (40)"},
      {"cat_features length",
       [&] { bin_dataset(matrix(n, d), n, d, targets(n), {true, false}, 256, 0, 0.0); },
       "cat_features length (2) must equal X width (5)"},
      {"no rows", [&] { bin_dataset({}, 0, d, {}, {}, 256, 0, 0.0); },
       "X must have at least one row"},
      {"num_bins 1", [&] { bin_dataset(matrix(n, d), n, d, targets(n), {}, 1, 0, 0.0); },
       "num_bins must be at least 2 (got 1)"},
      {"num_bins 0", [&] { bin_dataset(matrix(n, d), n, d, targets(n), {}, 0, 0, 0.0); },
       "num_bins must be at least 2 (got 0)"},
      {"non-finite label",
       [&] {
         std::vector<double> y = targets(n);
         // The message names the zero-based row and prints the value, here row 3 and nan.
         y[3] = NaN;
         bin_dataset(matrix(n, d), n, d, y, {}, 256, 0, 0.0);
       },
       "y must be finite (row 3 is nan)"},
      {"eval_y without eval_x", [&] { check_dataset_eval_pair(false, true); },
       "eval_x and eval_y must be provided together"},
      {"eval_x without eval_y", [&] { check_dataset_eval_pair(true, false); },
       "eval_x and eval_y must be provided together"},
      {"eval_x width",
       [&] {
         TarvoltDataset ds = bin_dataset(matrix(n, d), n, d, targets(n), {}, 256, 0, 0.0);
         // A 10 x 4 matrix is valid by itself; it is refused because the dataset was built with
         // five columns.
         attach_dataset_eval(ds, matrix(10, 4), 10, 4, targets(10));
       },
       "eval_x width (4) must equal X width (5)"},
      {"eval_y length",
       [&] {
         TarvoltDataset ds = bin_dataset(matrix(n, d), n, d, targets(n), {}, 256, 0, 0.0);
         attach_dataset_eval(ds, matrix(10, d), 10, d, targets(9));
       },
       "eval_y length (9) must equal eval_x rows (10)"},
      {"non-finite eval label",
       [&] {
         TarvoltDataset ds = bin_dataset(matrix(n, d), n, d, targets(n), {}, 256, 0, 0.0);
         std::vector<double> y = targets(10);
         // An infinity is refused like NaN, and its sign shows in the message.
         y[8] = -std::numeric_limits<double>::infinity();
         attach_dataset_eval(ds, matrix(10, d), 10, d, y);
       },
       "eval_y must be finite (row 8 is -inf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      // Reached when a call returns normally; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The full text is compared, so rewording an error message means changing this table as
      // well.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Both or neither is accepted; a throw from these calls would fail the test.
  check_dataset_eval_pair(true, true);
  check_dataset_eval_pair(false, false);
}

}  // namespace
