// Key hashing through strided views and the per-key class posteriors
// (in-sample and out-of-fold), checked against their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pcf/pcf.hpp"
#include "platform/errors.hpp"
#include "platform/random.hpp"

using namespace tarvolt;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

// Row-major keys of a dense rows x cols matrix.
std::vector<int64_t> keys_row_major(const std::vector<double>& m, int64_t rows, int64_t cols,
                                    std::vector<uint64_t> which, int64_t hash_bins) {
  // The strides are in bytes: a double takes 8, so stepping down one row of a 3-column matrix
  // moves 24 bytes and stepping across one column moves 8.
  return pcf_hash_keys(m.data(), rows, cols, cols * 8, 8, which, hash_bins);
}

// Turns the outcome of a call into one string, type name first, so that a case table can compare
// exception type and message together. An exception that is neither of the two types caught here
// passes through and fails the test.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const TypeError& e) {
    return std::string("TypeError: ") + e.what();
  }
  return "no error";
}

// The third field is the contiguity flag. strided() below describes the same packed data with the
// flag cleared, so it exercises the contiguity check without needing a real gap between elements.
// Both borrow the vector's storage, which must outlive the view.
I64ArrayView view(const std::vector<int64_t>& v) { return {v.data(), v.size(), true}; }
I64ArrayView strided(const std::vector<int64_t>& v) { return {v.data(), v.size(), false}; }
// Views of temporaries would dangle.
void view(std::vector<int64_t>&&) = delete;
void strided(std::vector<int64_t>&&) = delete;

}  // namespace

// ------------------------------------------------------------------ hashing

TEST(PcfHashKeys, ChecksInOrder) {
  const std::vector<double> m(9, 1.0);  // 3 x 3
  struct Case { std::vector<uint64_t> cols; int64_t bins; int64_t rows; const char* want; };
  // Most cases break more than one rule, and the expected message shows which check comes first:
  // empty cols before negative hash_bins, negative hash_bins before the column range. With {0, 3,
  // 7} the first bad column in list order is the one reported.
  const Case cases[] = {
      {{}, -1, 3, "ValueError: cols must not be empty"},
      {{5}, -1, 3, "ValueError: hash_bins must be non-negative; use 0 for full tuple keys"},
      {{3}, 0, 3, "ValueError: column 3 outside n_features=3"},
      {{0, 3, 7}, 5, 3, "ValueError: column 3 outside n_features=3"},
      {{1, 9}, 0, 0, "ValueError: column 9 outside n_features=3"},  // checked even with no rows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { keys_row_major(m, c.rows, 3, c.cols, c.bins); }), c.want);
  }
  // Zero rows with valid columns is not an error and gives an empty key vector.
  EXPECT_TRUE(keys_row_major(m, 0, 3, {0, 2}, 0).empty());
}

TEST(PcfHashKeys, OneColumnIsTheSaturatedValueWhateverHashBins) {
  // Covers truncation toward zero (-3.9 gives -3, where floor would give -4), NaN mapped to 0, and
  // clamping at both ends of the int64 range, where a plain cast of 1e300 would be undefined
  // behaviour.
  const std::vector<double> m = {12.7, -0.5, NaN, 1e300, -1e300, -3.9, 2.0};
  const std::vector<int64_t> want = {12, 0, 0, I64_MAX, std::numeric_limits<int64_t>::min(), -3, 2};
  // With bins = 1 a bucketed key could only be 0, so getting 12 and I64_MAX back shows that a
  // single column skips the bucketing step.
  for (int64_t bins : {0, 1, 10}) EXPECT_EQ(keys_row_major(m, 7, 1, {0}, bins), want) << bins;
}

TEST(PcfHashKeys, TupleAndBucketKeysMatchReferenceValues) {
  // Reference values from an independent implementation of the two formulas.
  const std::vector<double> m = {1, 2, 9, 2, 1, 9, 1, 1, 9, -3.5, 5.2, 9, 0, 0, 9};  // 5 x 3
  // The constant third column is left out of the selection here. Row 2 is (1, 1) and row 4 is (0,
  // 0), and even the all-zero tuple has a non-zero full key.
  EXPECT_EQ(keys_row_major(m, 5, 3, {0, 1}, 0),
            (std::vector<int64_t>{7491564471195523743, 2389160480218895816, 9025272652512229347,
                                  2266177335839907230, 5469346124769434224}));
  // Buckets are not the full tuple key modulo hash_bins: row 0 has a full key ending in 743, yet
  // its bucket for 1000 bins is 406. Distinct rows may also share a bucket, as rows 0, 1 and 3 do
  // with 7 bins.
  EXPECT_EQ(keys_row_major(m, 5, 3, {0, 1}, 7), (std::vector<int64_t>{1, 1, 3, 1, 0}));
  EXPECT_EQ(keys_row_major(m, 5, 3, {0, 1}, 1000), (std::vector<int64_t>{406, 221, 737, 501, 0}));
  // Adding the third column changes row 3 in both modes: its full key differs from the two-column
  // one, and its bucket for 1000 bins moves from 501 to 987.
  EXPECT_EQ(keys_row_major(m, 5, 3, {0, 1, 2}, 0)[3], 8099681483628308001);
  EXPECT_EQ(keys_row_major(m, 5, 3, {0, 1, 2}, 1000)[3], 987);
}

TEST(PcfHashKeys, RepeatedColumnIsATupleAndOrderMatters) {
  const std::vector<double> m = {1, 2, 2, 1};  // 2 x 2
  const auto single = keys_row_major(m, 2, 2, {1}, 0);
  // Listing column 1 twice must not be reduced to one column, since that would return the plain
  // values 2 and 1 instead of tuple keys.
  const auto twice = keys_row_major(m, 2, 2, {1, 1}, 0);
  EXPECT_EQ(single, (std::vector<int64_t>{2, 1}));
  EXPECT_NE(twice, single);
  // Swapping the columns swaps which row gets which tuple key.
  const auto ab = keys_row_major(m, 2, 2, {0, 1}, 0);
  // The rows are (1, 2) and (2, 1). Read in the order {1, 0}, row 1 becomes (1, 2), the same tuple
  // that row 0 gives in the order {0, 1}.
  const auto ba = keys_row_major(m, 2, 2, {1, 0}, 0);
  EXPECT_EQ(ab[0], ba[1]);
  EXPECT_EQ(ab[1], ba[0]);
  EXPECT_NE(ab[0], ab[1]);
}

TEST(PcfHashKeys, MultiColumnKeysAreNonNegativeAndEqualRowsShareKeys) {
  ChaCha12Rng rng(5);
  const int64_t rows = 400;
  std::vector<double> m(rows * 3);
  // The draw minus 1000 lies in -1000..999, so the values reach -1e16, which still fits in int64
  // and does not saturate.
  for (auto& v : m) v = double(int64_t(rng.gen_range(0, 2000)) - 1000) * 1e13;  // large negatives too
  for (int64_t c = 0; c < 3; ++c) m[(rows - 1) * 3 + c] = m[c];               // last row = first row
  // Zero bins leaves the key bounded only by int64, while a positive count must keep it in [0,
  // bins). One bin therefore forces each key to 0.
  for (int64_t bins : {0, 1, 7, 1000}) {
    const auto keys = keys_row_major(m, rows, 3, {2, 0, 1}, bins);
    for (int64_t k : keys) {
      ASSERT_GE(k, 0) << bins;
      if (bins > 0) {
        ASSERT_LT(k, bins);
      }
    }
    EXPECT_EQ(keys.front(), keys.back()) << bins;
  }
}

TEST(PcfHashKeys, LayoutsGiveIdenticalKeys) {
  const int64_t rows = 6, cols = 3;
  std::vector<double> row_major(rows * cols);
  // NaN lands on flat indices 0, 5, 10 and 15, and three of these fall in the columns 2 and 0
  // hashed below. The other values end in .5, so truncation takes part in the comparison as well.
  for (int64_t i = 0; i < rows * cols; ++i) row_major[i] = (i % 5 == 0) ? NaN : double(i * 7 % 11) - 4.5;
  std::vector<double> col_major(rows * cols);
  // Element (r, c) sits at c * rows + r, so the matching call swaps the roles of the strides: 8
  // bytes to the next row and 48 to the next column.
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) col_major[c * rows + r] = row_major[r * cols + c];
  // Every second row of a matrix twice as tall, with two extra columns.
  std::vector<double> padded(2 * rows * (cols + 2), -99.0);
  // Rows are 5 wide and every other one is used, giving a row stride of 2 * 5 * 8 = 80 bytes. The
  // -99 filler would show up as a changed key if a stride were misapplied.
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) padded[2 * r * (cols + 2) + c] = row_major[r * cols + c];
  // Reversed in both axes: start at the last element, negative strides.
  std::vector<double> reversed(row_major.rbegin(), row_major.rend());

  for (int64_t bins : {0, 13}) {
    const std::vector<uint64_t> which = {2, 0};
    const auto want = pcf_hash_keys(row_major.data(), rows, cols, cols * 8, 8, which, bins);
    EXPECT_EQ(pcf_hash_keys(col_major.data(), rows, cols, 8, rows * 8, which, bins), want);
    EXPECT_EQ(pcf_hash_keys(padded.data(), rows, cols, 2 * (cols + 2) * 8, 8, which, bins), want);
    // Element (r, c) is stored at index 17 - (3r + c). The pointer therefore starts at index 17,
    // and strides of -24 and -8 bytes walk back to index 0 without leaving the buffer.
    EXPECT_EQ(pcf_hash_keys(reversed.data() + rows * cols - 1, rows, cols, -cols * 8, -8, which, bins),
              want);
  }
  // A zero row stride repeats one row: every key equals that row's key.
  const auto broadcast = pcf_hash_keys(row_major.data() + cols, 4, cols, 0, 8, {std::vector<uint64_t>{0, 1}}, 0);
  // The broadcast pointer starts one row in, at row 1, so its four keys are compared with entry 1
  // of the ordinary result.
  const auto second = keys_row_major(row_major, rows, cols, {0, 1}, 0)[1];
  EXPECT_EQ(broadcast, std::vector<int64_t>(4, second));
}

// ---------------------------------------------------------------- posteriors

namespace {

// One posterior row straight from the definition.
std::vector<double> reference_row(const std::vector<double>& c, double n, double alpha,
                                  const std::vector<double>& prior) {
  // A row is K + 3 wide: K smoothed class shares, then log(1 + n), then the weight n / (alpha + n)
  // of the data against the prior, then the drop in entropy from prior to posterior. The tests
  // index columns by this layout.
  const size_t K = prior.size();
  // Applied inside the entropy sums only, so that log(0) is not reached; the class columns keep
  // their raw values. NaN fails both comparisons and passes through unchanged.
  auto clamp = [](double v) { return v < 1e-15 ? 1e-15 : (v > 1.0 ? 1.0 : v); };
  double h0 = 0, h = 0;
  std::vector<double> row(K + 3);
  // For example, alpha = 2, prior 0.5 and 3 hits out of n = 4 give (1 + 3) / 6 = 0.667.
  for (size_t k = 0; k < K; ++k) row[k] = (alpha * prior[k] + c[k]) / (alpha + n);
  for (size_t k = 0; k < K; ++k) h0 += -clamp(prior[k]) * std::log(clamp(prior[k]));
  for (size_t k = 0; k < K; ++k) h += -clamp(row[k]) * std::log(clamp(row[k]));
  row[K] = std::log(1.0 + n);
  row[K + 1] = alpha + n > 0 ? n / (alpha + n) : 0.0;
  // Positive when the posterior is more concentrated than the prior. A prior of {0.5, 0.5} with
  // alpha = 2 and one row of class 0 gives {2/3, 1/3}, and the drop is 0.693 - 0.637 = 0.057.
  row[K + 2] = h0 - h;
  return row;
}

std::vector<double> row_of(const std::vector<double>& out, size_t i, size_t width) {
  return std::vector<double>(out.begin() + i * width, out.begin() + (i + 1) * width);
}

void expect_rows_near(const std::vector<double>& got, const std::vector<double>& want,
                      const std::string& what) {
  // A failed ASSERT returns from this helper but not from the calling test. It is needed before
  // the loop, which would otherwise read past the end of the shorter vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  // EXPECT_NEAR fails when a value is NaN, so rows that are expected to hold NaN are checked with
  // std::isnan elsewhere.
  for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << what << " col " << k;
}

}  // namespace

TEST(PcfPosterior, WorkedExampleAndUnseenKey) {
  const std::vector<int64_t> keys = {7, 9, 7, 7, 7};
  const std::vector<int64_t> y = {1, 0, 0, 1, 1};
  const std::vector<int64_t> apply = {7, 8, 9};
  const std::vector<double> prior = {0.5, 0.5};
  const auto out = pcf_posterior_apply(view(keys), view(y), view(apply), 2, 2.0, prior);
  ASSERT_EQ(out.size(), 3u * 5);
  // Key 7 matches four fit rows with labels 1, 0, 1, 1, so the counts are {1, 3}. With alpha *
  // prior = 1 per class this gives (1 + 1) / 6 and (1 + 3) / 6.
  const double p0 = 2.0 / 6, p1 = 4.0 / 6;
  const double h = -(p0 * std::log(p0) + p1 * std::log(p1));
  expect_rows_near(row_of(out, 0, 5), {p0, p1, std::log(5.0), 4.0 / 6, std::log(2.0) - h}, "seen");
  // Compared exactly: an unseen key must return the prior itself and true zeros, with no rounding
  // left over from the smoothing formula or the entropy difference.
  EXPECT_EQ(row_of(out, 1, 5), (std::vector<double>{0.5, 0.5, 0, 0, 0}));
  // Key 9: one row of class 0.
  expect_rows_near(row_of(out, 2, 5), reference_row({1, 0}, 1, 2.0, prior), "key 9");
}

TEST(PcfPosterior, EmptyInputs) {
  const std::vector<int64_t> none;
  const std::vector<int64_t> apply = {1, -5};
  const std::vector<double> prior = {0.2, 0.3, 0.5};
  const auto out = pcf_posterior_apply(view(none), view(none), view(apply), 3, 1.0, prior);
  for (size_t i = 0; i < 2; ++i) {
    expect_rows_near(row_of(out, i, 6), {0.2, 0.3, 0.5, 0, 0, 0}, "prior row");
  }
  const std::vector<int64_t> labels = {0, 2};
  EXPECT_TRUE(pcf_posterior_apply(view(apply), view(labels), view(none), 3, 1.0, prior).empty());
  // Empty views with a null pointer, as NumPy may hand over, are fine too.
  const I64ArrayView null_view{nullptr, 0, true};
  EXPECT_TRUE(pcf_posterior_apply(null_view, null_view, null_view, 3, 1.0, prior).empty());
  const auto oof = pcf_posterior_oof_apply(null_view, null_view, null_view, view(apply), 3, 1.0, prior);
  EXPECT_TRUE(oof.oof.empty());
  // Two apply keys times a width of 3 + 3. The apply part is still filled with prior rows when
  // there is nothing to fit.
  EXPECT_EQ(oof.apply.size(), 12u);
}

TEST(PcfPosterior, AlphaZeroStoresUnclampedColumnsAndClampsTheEntropy) {
  const std::vector<int64_t> keys = {4}, y = {1};
  const std::vector<double> prior = {1.0 / 3, 1.0 / 3, 1.0 / 3};
  const auto out = pcf_posterior_apply(view(keys), view(y), view(keys), 3, 0.0, prior);
  const double h = -2 * 1e-15 * std::log(1e-15);  // the two zeros count as 1e-15, the one as 1
  ASSERT_EQ(out.size(), 6u);
  // Exact comparisons, because a clamped value of 1e-15 stored in a class column would slip
  // through a tolerance check.
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 1.0);
  EXPECT_EQ(out[2], 0.0);
  EXPECT_DOUBLE_EQ(out[3], std::log(2.0));
  EXPECT_EQ(out[4], 1.0);
  // h is about 6.9e-14, well above the 1e-15 tolerance, so dropping the clamped terms would fail
  // here.
  EXPECT_NEAR(out[5], std::log(3.0) - h, 1e-15);
  EXPECT_NE(out[5], std::log(3.0));  // the clamped zeros do contribute
}

TEST(PcfPosterior, AlphaAndPriorAreUsedAsGiven) {
  // alpha = -1 with a key seen once: alpha + n = 0, so the share column falls
  // back to 0 and the class columns are not finite.
  const std::vector<int64_t> keys = {4}, y = {0};
  const auto out = pcf_posterior_apply(view(keys), view(y), view(keys), 2, -1.0, {{0.5, 0.5}});
  // The numerator is -1 * 0.5 + 1 = 0.5 over a zero denominator, which gives infinity.
  EXPECT_FALSE(std::isfinite(out[0]));
  EXPECT_EQ(out[3], 0.0);
  // A NaN in the prior: the unseen apply row carries NaN in its entropy column,
  // while an out-of-fold row with nothing left outside its fold holds 0 there.
  const std::vector<double> nan_prior = {NaN, 0.5};
  // The single fit row is in fold 0, so leaving that fold out leaves no rows for key 4, while key
  // 5 does not occur in the fit data at all.
  const std::vector<int64_t> folds = {0}, unseen = {5};
  const auto r = pcf_posterior_oof_apply(view(keys), view(y), view(folds), view(unseen), 2, 1.0, nan_prior);
  EXPECT_TRUE(std::isnan(r.apply[0]));
  EXPECT_TRUE(std::isnan(r.apply[4]));
  EXPECT_TRUE(std::isnan(r.oof[0]));
  EXPECT_EQ(r.oof[4], 0.0);
}

TEST(PcfPosterior, ApplyChecksInOrder) {
  const std::vector<int64_t> k3 = {1, 2, 3}, k2 = {1, 2}, bad = {0, 2, 1}, neg = {0, -1, 7}, ok = {0, 1, 1};
  const std::vector<double> p2 = {0.5, 0.5}, p1 = {1.0};
  const std::string not_contig = "TypeError: The given array is not contiguous or is misaligned.";
  struct Case { I64ArrayView kf, yf, ka; uint64_t K; std::vector<double> prior; std::string want; };
  // Reading down the table gives the order: class count, prior length, contiguity of the two fit
  // arrays, equal lengths, contiguity of keys_apply, then label range. Each failing case up to the
  // label checks also breaks a later rule, so swapping two checks changes a message.
  const Case cases[] = {
      {strided(k3), view(k2), strided(k3), 0, {}, "ValueError: n_classes must be positive"},
      {strided(k3), view(k2), strided(k3), 2, p1, "ValueError: global_prior length must equal n_classes"},
      {strided(k3), strided(k2), view(k3), 2, p2, not_contig},
      {view(k3), strided(k2), view(k3), 2, p2, not_contig},
      {view(k3), view(k2), strided(k3), 2, p2, "ValueError: keys_fit and y_fit must have the same length"},
      {view(k3), view(bad), strided(k3), 2, p2, not_contig},
      {view(k3), view(bad), view(k3), 2, p2, "ValueError: label 2 outside [0, 2)"},
      {view(k3), view(neg), view(k3), 2, p2, "ValueError: label -1 outside [0, 2)"},
      {view(k3), view(ok), view(k3), 2, p2, "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { pcf_posterior_apply(c.kf, c.yf, c.ka, c.K, 1.0, c.prior); }), c.want);
  }
}

TEST(PcfPosterior, OofChecksInOrder) {
  const std::vector<int64_t> k3 = {1, 2, 3}, k2 = {1, 2}, y_ok = {0, 1, 1}, y_bad = {0, 2, 1};
  // Row 1 has the negative fold, and it is also the row holding label 2 in y_bad. Its label still
  // matters because such a row counts toward the posteriors of other rows.
  const std::vector<int64_t> f_neg = {0, -1, 0};
  const std::vector<double> p2 = {0.5, 0.5};
  const std::string not_contig = "TypeError: The given array is not contiguous or is misaligned.";
  struct Case { I64ArrayView kf, yf, fo, ka; uint64_t K; std::vector<double> prior; std::string want; };
  // Unlike the in-sample function, this one checks the contiguity of all four arrays before it
  // compares lengths.
  const Case cases[] = {
      {strided(k3), view(k2), view(k3), view(k3), 0, {}, "ValueError: n_classes must be positive"},
      {strided(k3), view(k2), view(k3), view(k3), 2, {1.0}, "ValueError: global_prior length must equal n_classes"},
      {strided(k3), strided(k2), view(k3), view(k3), 2, p2, not_contig},
      {view(k3), strided(k2), strided(k3), view(k3), 2, p2, not_contig},
      {view(k3), view(k2), strided(k3), view(k3), 2, p2, not_contig},
      // contiguity of keys_apply comes before the length check here
      {view(k3), view(k2), view(k3), strided(k3), 2, p2, not_contig},
      {view(k3), view(k2), view(k3), view(k3), 2, p2,
       "ValueError: keys_fit, y_fit, and fold_ids must have the same length"},
      {view(k3), view(y_ok), view(k2), view(k3), 2, p2,
       "ValueError: keys_fit, y_fit, and fold_ids must have the same length"},
      // a bad label is reported also for a row that is never scored
      {view(k3), view(y_bad), view(f_neg), view(k3), 2, p2, "ValueError: label 2 outside [0, 2)"},
      {view(k3), view(y_ok), view(f_neg), view(k3), 2, p2, "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { pcf_posterior_oof_apply(c.kf, c.yf, c.fo, c.ka, c.K, 1.0, c.prior); }),
              c.want);
  }
}

TEST(PcfPosteriorOof, OwnFoldOnlyKeysAndUnscoredRows) {
  // Key 5 lives only in fold 1; key 6 has a fold -1 row, a fold 0 row and a fold 2 row.
  const std::vector<int64_t> keys = {5, 5, 6, 6, 6};
  const std::vector<int64_t> y = {0, 1, 1, 0, 1};
  const std::vector<int64_t> folds = {1, 1, -1, 0, 2};
  const std::vector<double> prior = {0.25, 0.75};
  const double alpha = 3.0;
  const std::vector<int64_t> apply = {6, 5, 4};
  const auto r = pcf_posterior_oof_apply(view(keys), view(y), view(folds), view(apply), 2, alpha, prior);
  ASSERT_EQ(r.oof.size(), 25u);
  const std::vector<double> prior_row = {0.25, 0.75, 0, 0, 0};
  // Both rows of key 5 are in fold 1, so neither has evidence from outside its fold, and both fall
  // back to the exact prior row.
  EXPECT_EQ(row_of(r.oof, 0, 5), prior_row);
  EXPECT_EQ(row_of(r.oof, 1, 5), prior_row);
  EXPECT_EQ(row_of(r.oof, 2, 5), std::vector<double>(5, 0.0));  // fold -1: never scored
  // Row 3 (fold 0) sees rows 2 and 4: the fold -1 row still counts.
  expect_rows_near(row_of(r.oof, 3, 5), reference_row({0, 2}, 2, alpha, prior), "row 3");
  // Row 4 (fold 2) sees rows 2 and 3.
  expect_rows_near(row_of(r.oof, 4, 5), reference_row({1, 1}, 2, alpha, prior), "row 4");
  // The apply part is the in-sample posterior over all fit rows.
  EXPECT_EQ(r.apply, pcf_posterior_apply(view(keys), view(y), view(apply), 2, alpha, prior));
  // All three rows of key 6 count here whatever their fold: the labels 1, 0, 1 give {1, 2}, and
  // class 0 gets (0.75 + 1) / 6.
  expect_rows_near(row_of(r.apply, 0, 5), reference_row({1, 2}, 3, alpha, prior), "apply key 6");
}

TEST(PcfPosteriorOof, AllFoldsNegative) {
  // Several negative ids are used because any negative fold, not just -1, marks a row as unscored.
  const std::vector<int64_t> keys = {1, 2, 1, 3}, y = {0, 1, 1, 1}, folds = {-1, -2, -1, -7};
  const std::vector<int64_t> apply = {1, 2, 3, 4};
  const std::vector<double> prior = {0.4, 0.6};
  const auto r = pcf_posterior_oof_apply(view(keys), view(y), view(folds), view(apply), 2, 1.5, prior);
  EXPECT_EQ(r.oof, std::vector<double>(4 * 5, 0.0));
  EXPECT_EQ(r.apply, pcf_posterior_apply(view(keys), view(y), view(apply), 2, 1.5, prior));
}

TEST(PcfPosteriorOof, MatchesBruteForceDefinition) {
  ChaCha12Rng rng(77);
  const size_t n = 300, K = 3;
  // The ids have gaps and reach 10^12, so an implementation that sized an array by the largest
  // fold id would fail here.
  const int64_t fold_values[] = {-1, 0, 1, 2, 9, 1000000000000};
  std::vector<int64_t> keys(n), y(n), folds(n);
  for (size_t i = 0; i < n; ++i) {
    // Keys fall in -6..5. Of the apply keys below, 6 and 100 are thus certain to be unseen.
    keys[i] = int64_t(rng.gen_range(0, 12)) - 6;
    y[i] = int64_t(rng.gen_range(0, K));
    folds[i] = fold_values[rng.gen_range(0, 6)];
  }
  const std::vector<int64_t> apply = {-6, 0, 5, 6, 100};
  const std::vector<double> prior = {0.2, 0.5, 0.3};
  const double alpha = 2.5;
  const auto r = pcf_posterior_oof_apply(view(keys), view(y), view(folds), view(apply), K, alpha, prior);
  ASSERT_EQ(r.oof.size(), n * (K + 3));
  for (size_t i = 0; i < n; ++i) {
    // Rows with a negative fold keep these zeros as their expected output.
    std::vector<double> want(K + 3, 0.0);
    if (folds[i] >= 0) {
      std::vector<double> c(K, 0.0);
      double total = 0;
      for (size_t j = 0; j < n; ++j) {
        // Rows with a negative fold pass this test for every scored row i, so they contribute to
        // its counts without being scored themselves.
        if (keys[j] == keys[i] && folds[j] != folds[i]) {
          c[y[j]] += 1;
          total += 1;
        }
      }
      if (total > 0) {
        want = reference_row(c, total, alpha, prior);
      } else {
        want = {prior[0], prior[1], prior[2], 0, 0, 0};
      }
    }
    expect_rows_near(row_of(r.oof, i, K + 3), want, "fit row " + std::to_string(i));
  }
  for (size_t a = 0; a < apply.size(); ++a) {
    std::vector<double> c(K, 0.0);
    double total = 0;
    for (size_t j = 0; j < n; ++j) {
      // No fold condition here: apply rows use the counts of the whole fit set.
      if (keys[j] == apply[a]) {
        c[y[j]] += 1;
        total += 1;
      }
    }
    // An unseen key gets the prior, 0, 0 and H0 - H0 = 0.
    const auto want = total > 0 ? reference_row(c, total, alpha, prior)
                                : std::vector<double>{prior[0], prior[1], prior[2], 0, 0, 0};
    expect_rows_near(row_of(r.apply, a, K + 3), want, "apply row " + std::to_string(a));
  }
}
