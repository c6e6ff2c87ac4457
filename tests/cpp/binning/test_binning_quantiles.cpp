// Quantile edges and codes of numeric columns against a plain sort-based reference:
// awkward columns (ties, NaN, infinities, signed zeros, constants, skew, tiny and huge
// ranges) on inputs small enough for the per-column path and large enough for the
// row passes, the bucketed selection itself, and thread-count independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/binning_detail.hpp"
#include "binning_test_util.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace binning_test;

// Expected result for one column. The edges ascend strictly and are never empty, and codes has one
// entry per row in row order, MISSING_BIN where the row is NaN.
struct Reference {
  std::vector<double> edges;
  std::vector<std::uint16_t> codes;
};

// Edges straight from their definition: sort the non-NaN values, take the values at
// floor(j / g * n) for j = 1 .. g - 1, keep each above the previous, then the maximum
// if above the last. Codes count the edges below a value, capped at the last bin.
Reference reference_binning(const std::vector<double>& column, std::uint64_t num_bins) {
  // NaN has to be dropped before the sort, because it breaks the strict ordering std::sort
  // requires. Infinities stay in and end up at the two ends.
  std::vector<double> sorted;
  for (const double v : column)
    if (!std::isnan(v)) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  Reference ref;
  const std::size_t n = sorted.size();
  // With the cap there are at most 65535 edges, g - 1 cuts plus the maximum, so the largest code
  // is 65534 and fits in 16 bits.
  const std::uint64_t g = std::min<std::uint64_t>(num_bins, 0xFFFF);
  if (n == 0) {
    // No value is present, so each code is missing, but the edge list still needs one entry.
    ref.edges = {0.0};
  } else if (sorted.front() == sorted.back()) {
    // The test compares by value, so a column of -0.0 and 0.0 counts as constant. Which sign the
    // edge gets then depends on how the sort left the equal zeros.
    ref.edges = {sorted.front()};
  } else if (g < 2) {
    ref.edges = {sorted.back()};
  } else {
    for (std::uint64_t j = 1; j < g; ++j) {
      // Seven values 1..7 with g = 3 give q = 2.33 and 4.67, so positions 2 and 4, edges 3 and 5,
      // and then the maximum 7. The division comes first on purpose: rounding in another order
      // could move the floor to a neighbouring position.
      const double q = static_cast<double>(j) / static_cast<double>(g) * static_cast<double>(n);
      const double v = sorted[std::min(static_cast<std::size_t>(std::floor(q)), n - 1)];
      // Ties collapse here: 1, 1, 1, 2 with g = 4 reads positions 1, 2 and 3 and keeps only the
      // edges 1 and 2.
      if (ref.edges.empty() || v > ref.edges.back()) ref.edges.push_back(v);
    }
    // Here g is at least 2, so the loop has run and stored an edge, which makes back() valid.
    if (sorted.back() > ref.edges.back()) ref.edges.push_back(sorted.back());
  }
  for (const double v : column) {
    if (std::isnan(v)) {
      ref.codes.push_back(MISSING_BIN);
      continue;
    }
    // The edges ascend strictly, so the edges below v are those before its lower bound.
    const std::size_t below = static_cast<std::size_t>(
        std::lower_bound(ref.edges.begin(), ref.edges.end(), v) - ref.edges.begin());
    // A value equal to an edge belongs to that edge's bin: with edges 3, 5, 7 the value 3 gets
    // code 0, 4 gets 1 and 7 gets 2.
    ref.codes.push_back(static_cast<std::uint16_t>(std::min(below, ref.edges.size() - 1)));
  }
  return ref;
}

// Compares the bytes, so -0.0 and 0.0 differ where == would call them equal. The empty case is
// answered first because data() may then be null, which memcmp must not be given.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool has_both_zeros(const std::vector<double>& column) {
  bool neg = false, pos = false;
  for (const double v : column) {
    // Both zeros compare equal to 0.0 and pass on to the sign test, while NaN compares unequal and
    // is skipped.
    if (v != 0.0) continue;
    (std::signbit(v) ? neg : pos) = true;
  }
  return neg && pos;
}

// Deterministic value in [0, 1): the state is seeded from the row and the salt alone, so a cell
// can be recomputed in any order. The shift leaves 53 bits, which a double holds exactly, and
// scaling by 2^-53 keeps the largest result below 1.
double uniform(std::uint64_t r, std::uint64_t salt) {
  std::uint64_t s = r * 0x9E3779B97F4A7C15ull + salt;
  return static_cast<double>(next_random(s) >> 11) * 0x1.0p-53;
}

// A column generator. The value must depend on r and n only, since column_of and matrix_of
// evaluate it separately and their results are compared.
struct ColumnKind {
  std::string name;
  std::function<double(std::size_t r, std::size_t n)> value;
};

// Row r of n. The sampled rows of the row passes are r = i * n / 1024, so the
// "unsampled_outliers" column hides its outliers from the scale they set.
std::vector<ColumnKind> column_kinds() {
  // Each random column has its own salt, so the columns are unrelated. The order matters:
  // ThreadCountDoesNotChangeTheRecord marks index 2 as categorical. In "huge_range" the values are
  // finite up to about 1.7e308 in size, but maximum minus minimum overflows.
  return {
      {"continuous", [](std::size_t r, std::size_t) { return uniform(r, 1) * 200.0 - 50.0; }},
      {"few_ties", [](std::size_t r, std::size_t) { return std::floor(uniform(r, 2) * 5.0); }},
      {"mostly_zero", [](std::size_t r, std::size_t) {
         // About nine in ten quantile positions land on zero and collapse into one edge; the other
         // values lie between 9 and 10.
         const double u = uniform(r, 3);
         return u < 0.9 ? 0.0 : u * 10.0;
       }},
      {"binary", [](std::size_t r, std::size_t) { return uniform(r, 4) < 0.3 ? 1.0 : 0.0; }},
      {"with_nan", [](std::size_t r, std::size_t) {
         const double u = uniform(r, 5);
         return u < 0.3 ? NaN : u;
       }},
      {"infinities", [](std::size_t r, std::size_t) {
         // Once both infinities occur, maximum minus minimum is infinite and gives no usable
         // bucket width.
         const double u = uniform(r, 6);
         return u < 0.05 ? -INF : u > 0.97 ? INF : u * 3.0;
       }},
      {"only_infinities_and_nan", [](std::size_t r, std::size_t) {
         // At most two distinct values are present and neither is finite, so there is no finite
         // range at all.
         const double u = uniform(r, 7);
         return u < 0.4 ? -INF : u < 0.8 ? INF : NaN;
       }},
      {"negative_zero_only", [](std::size_t r, std::size_t) {
         // The rest spreads from -0.25 to 0.25, so negative zero sits in the middle of the column.
         // Without a positive zero beside it, the sign of a zero edge is checked bit for bit.
         const double u = uniform(r, 8);
         return u < 0.5 ? -0.0 : u - 0.75;
       }},
      {"both_zeros", [](std::size_t r, std::size_t) {
         const double u = uniform(r, 9);
         return u < 0.3 ? -0.0 : u < 0.6 ? 0.0 : u - 0.8;
       }},
      {"only_zeros_both_signs", [](std::size_t r, std::size_t) {
         // All values compare equal, so this takes the constant branch although two bit patterns
         // occur.
         return uniform(r, 10) < 0.5 ? -0.0 : 0.0;
       }},
      {"constant", [](std::size_t, std::size_t) { return 3.25; }},
      {"constant_with_nan", [](std::size_t r, std::size_t) {
         return uniform(r, 11) < 0.5 ? NaN : -7.0;
       }},
      {"all_nan", [](std::size_t, std::size_t) { return NaN; }},
      {"skewed", [](std::size_t r, std::size_t) { return std::exp(40.0 * uniform(r, 12)); }},
      {"huge_range", [](std::size_t r, std::size_t) { return (uniform(r, 13) - 0.5) * 1.7e308 * 2.0; }},
      {"subnormal", [](std::size_t r, std::size_t) {
         // Multiples 0 to 49 of the smallest positive double. The whole span is so small that its
         // reciprocal overflows to infinity.
         return static_cast<double>((r * 7919) % 50) * 5e-324;
       }},
      {"unsampled_outliers", [](std::size_t r, std::size_t n) {
         const std::size_t step = std::max<std::size_t>(1, n / 1024);
         const bool sampled = (r % step) == 0;
         return !sampled && uniform(r, 14) < 0.02 ? 1e300 * uniform(r, 15) : uniform(r, 16);
       }},
      {"descending", [](std::size_t r, std::size_t n) { return static_cast<double>(n - r); }},
      {"geometric", [](std::size_t r, std::size_t) { return std::ldexp(1.0, -int(r % 900)); }},
  };
}

// Same values as the matching column of matrix_of, provided n is the same: some kinds, such as
// "descending", depend on it.
std::vector<double> column_of(const ColumnKind& kind, std::size_t n) {
  std::vector<double> c(n);
  for (std::size_t r = 0; r < n; ++r) c[r] = kind.value(r, n);
  return c;
}

// Row-major matrix with one column per kind.
std::vector<double> matrix_of(const std::vector<ColumnKind>& kinds, std::size_t n) {
  std::vector<double> x(n * kinds.size());
  for (std::size_t f = 0; f < kinds.size(); ++f)
    for (std::size_t r = 0; r < n; ++r) x[r * kinds.size() + f] = kinds[f].value(r, n);
  return x;
}

// Checks one column's edges and codes against reference_binning. The codes must match exactly in
// both branches, because the sign of a zero edge does not change which edges lie below a value.
void expect_matches_reference(const std::string& what, const std::vector<double>& column,
                              const std::vector<double>& edges,
                              std::span<const std::uint16_t> codes, std::uint64_t num_bins) {
  SCOPED_TRACE(what);
  const Reference ref = reference_binning(column, num_bins);
  // With both zeros present the sign of a zero edge is the partial sort's choice.
  if (has_both_zeros(column))
    EXPECT_EQ(edges, ref.edges);
  else
    EXPECT_TRUE(same_bits(edges, ref.edges)) << ::testing::PrintToString(edges) << " vs "
                                             << ::testing::PrintToString(ref.edges);
  EXPECT_EQ(std::vector<std::uint16_t>(codes.begin(), codes.end()), ref.codes);
}

class AwkwardColumns : public ::testing::TestWithParam<std::size_t> {};

// Bins the same data by three routes, the whole matrix, one column at a time and the edge function
// alone. Only the matrix build is held against the reference; the other two are held against the
// matrix build.
TEST_P(AwkwardColumns, BuildAndSingleColumnMatchReference) {
  const std::size_t n = GetParam();
  const std::vector<ColumnKind> kinds = column_kinds();
  const std::vector<double> x = matrix_of(kinds, n);
  // One bin takes the single-edge branch. 100000 is capped at 65535, and with 40000 rows the
  // quantile then advances by about 0.61 per step, so no sorted position is skipped and each
  // distinct value becomes an edge.
  for (const std::uint64_t num_bins : {std::uint64_t{256}, std::uint64_t{3}, std::uint64_t{1},
                                       std::uint64_t{100000}}) {
    const BinnedData b = BinnedData::build(x, n, kinds.size(), num_bins, {}, 0);
    expect_index_matches_codes(b);
    for (std::size_t f = 0; f < kinds.size(); ++f) {
      const std::string what = kinds[f].name + " n=" + std::to_string(n) +
                               " bins=" + std::to_string(num_bins);
      const std::vector<double> column = column_of(kinds[f], n);
      expect_matches_reference(what, column, b.bin_edges[f], b.feature_codes(f), num_bins);
      // The per-column path and the public edge function agree bit for bit with the
      // whole-matrix build, also where both zeros occur.
      const tarvolt::BinnedColumn one =
          tarvolt::bin_feature_column(x, n, kinds.size(), {}, 0, num_bins, f);
      EXPECT_TRUE(same_bits(one.edges, b.bin_edges[f])) << what;
      EXPECT_EQ(one.bins, std::vector<std::uint16_t>(b.feature_codes(f).begin(),
                                                     b.feature_codes(f).end()))
          << what;
      // The edge function gets the present values only, so "all_nan" hands it an empty list and
      // must still yield the single edge 0.0.
      std::vector<double> present;
      for (const double v : column)
        if (!std::isnan(v)) present.push_back(v);
      EXPECT_TRUE(same_bits(tarvolt::numeric_bin_edges(present, num_bins), b.bin_edges[f]))
          << what;
    }
  }
}

// 1 and 7 rows take the per-column path; 5000 and 40000 the row passes (with
// different bucket counts).
INSTANTIATE_TEST_SUITE_P(Sizes, AwkwardColumns, ::testing::Values(1, 2, 7, 300, 5000, 40000));

// Calls the row passes directly, because a finished record does not show which path binned a
// column. A nonzero done[f] means the passes took feature f.
TEST(QuantileRowPasses, TakeEveryNumericColumnButThoseWithBothZeros) {
  const std::vector<ColumnKind> kinds = column_kinds();
  const std::size_t n = 5000;
  const std::vector<double> x = matrix_of(kinds, n);
  std::vector<tarvolt::binning_detail::ColumnSummary> cols(kinds.size());
  std::vector<char> done(kinds.size(), 0);
  // Feature-major, unlike x: the codes of feature f fill the n entries from f * n.
  std::vector<std::uint16_t> codes(n * kinds.size(), 0);
  tarvolt::binning_detail::bin_by_row_passes(x, n, kinds.size(), 256, {}, cols, done,
                                             codes.data());
  for (std::size_t f = 0; f < kinds.size(); ++f) {
    const std::vector<double> column = column_of(kinds[f], n);
    EXPECT_EQ(done[f] != 0, !has_both_zeros(column)) << kinds[f].name;
    if (!done[f]) continue;
    expect_matches_reference(kinds[f].name, column, cols[f].edges,
                             {codes.data() + f * n, n}, 256);
    const Reference ref = reference_binning(column, 256);
    std::uint32_t present = 0;
    // Adds 1 for each row whose reference code is not missing.
    for (const std::uint16_t c : ref.codes) present += c != MISSING_BIN;
    EXPECT_EQ(cols[f].non_missing_count, present) << kinds[f].name;
    EXPECT_EQ(cols[f].has_missing, present != n) << kinds[f].name;
    EXPECT_FALSE(cols[f].is_categorical);
  }
  // Too few rows for the passes: nothing taken.
  std::fill(done.begin(), done.end(), 0);
  // Since x is row-major, its first 100 rows form a valid smaller matrix. The flags were cleared
  // above so that those of the first call are not counted.
  tarvolt::binning_detail::bin_by_row_passes(x, 100, kinds.size(), 256, {}, cols, done,
                                             codes.data());
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 0);
}

TEST(QuantileRowPasses, ManyFeaturesAndCategoricalsMatchReference) {
  // More numeric features than one counting group holds, with categorical features
  // between them, which keep their own path.
  const std::size_t n = 6000, width = 150;
  std::vector<double> x(n * width);
  std::vector<bool> cat(width, false);
  for (std::size_t f = 0; f < width; ++f) {
    // Picks features 5, 42, 79 and 116, which leaves 146 numeric ones.
    cat[f] = f % 37 == 5;
    for (std::size_t r = 0; r < n; ++r) {
      const double u = uniform(r, 100 + f);
      // Categorical features take the values 0 to 8. Every third feature is tied, with at most f +
      // 2 distinct values, so low ones have fewer values than the 64 bins and high ones more. The
      // others are continuous, in a range that widens with f.
      x[r * width + f] = cat[f] ? std::floor(u * 9.0)
                         : f % 3 == 0 ? std::floor(u * static_cast<double>(f + 2))
                                      : (u - 0.5) * static_cast<double>(f + 1);
    }
  }
  const BinnedData b = BinnedData::build(x, n, width, 64, cat, 0);
  for (std::size_t f = 0; f < width; ++f) {
    std::vector<double> column(n);
    for (std::size_t r = 0; r < n; ++r) column[r] = x[r * width + f];
    if (cat[f]) {
      EXPECT_TRUE(b.is_categorical[f]);
      // Nine categories fit within 64 bins, so each keeps its own entry. The codes are not
      // compared, as reference_binning describes numeric columns only.
      EXPECT_EQ(b.bin_edges[f].size(), 9u) << f;
      continue;
    }
    expect_matches_reference("feature " + std::to_string(f), column, b.bin_edges[f],
                             b.feature_codes(f), 64);
  }
}

TEST(QuantileRowPasses, ThreadCountDoesNotChangeTheRecord) {
  const std::vector<ColumnKind> kinds = column_kinds();
  const std::size_t n = 30000;
  const std::vector<double> x = matrix_of(kinds, n);
  std::vector<bool> cat(kinds.size(), false);
  // Index 2 is "mostly_zero", with roughly 3000 distinct nonzero values in 30000 rows, far more
  // than the 256 bins asked for.
  cat[2] = true;  // one categorical among them, coded by the row-block pass
  // Each call makes its own pool and record, so nothing carries over from one thread count to the
  // next.
  auto run = [&](std::size_t threads) {
    tarvolt::par::Pool pool(threads);
    return pool.install([&] {
      BinnedData b = BinnedData::build(x, n, kinds.size(), 256, cat, 0);
      b.build_row_major_cache();
      return b;
    });
  };
  const BinnedData one = run(1);
  for (const std::size_t threads : {std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    const BinnedData many = run(threads);
    expect_same_binned(one, many);
    EXPECT_TRUE(binning_test::same_bits(one.bin_edges, many.bin_edges));
  }
}

// The bucketed selection on its own: the values at chosen sorted positions equal those
// of a full sort, bit for bit, over distributions that push it to every fallback.
TEST(BucketedSelection, MatchesFullSort) {
  struct Case {
    std::string name;
    std::size_t n;
    std::function<double(std::size_t)> value;
  };
  // No case holds NaN or mixes the two zeros, so values that compare equal also have equal bits
  // and the sorted copy is the only right answer. "heavy_tail" runs from 1 to about 1e304, so
  // buckets of equal width would put nearly everything in the first.
  const std::vector<Case> cases = {
      {"uniform", 100000, [](std::size_t i) { return uniform(i, 1); }},
      {"small", 300, [](std::size_t i) { return uniform(i, 2); }},
      {"just_above_sort_limit", 513, [](std::size_t i) { return uniform(i, 3); }},
      {"ties", 50000, [](std::size_t i) { return std::floor(uniform(i, 4) * 3.0); }},
      {"heavy_tail", 50000, [](std::size_t i) { return std::exp(700.0 * uniform(i, 5)); }},
      // Each level's first bucket holds nearly everything, down to the depth limit.
      {"geometric", 60000, [](std::size_t i) { return std::ldexp(1.0, -int(i % 1000)); }},
      {"infinities", 20000, [](std::size_t i) {
         // About a fifth of the sorted positions at the low end and a tenth at the high end hold
         // infinities, so many selected values are infinite.
         const double u = uniform(i, 6);
         return u < 0.2 ? -INF : u > 0.9 ? INF : u;
       }},
      {"beyond_double_range", 20000, [](std::size_t i) { return (uniform(i, 7) - 0.5) * 1.7e308 * 2.0; }},
      {"subnormal_span", 20000, [](std::size_t i) { return double(i % 97) * 5e-324; }},
      {"negative_zero", 20000, [](std::size_t i) { return i % 3 == 0 ? -0.0 : -uniform(i, 8); }},
      {"constant", 20000, [](std::size_t) { return 2.5; }},
  };
  // Shared by all cases and bin counts, whose sizes go down as well as up, so contents left by a
  // larger selection must not affect a smaller one.
  tarvolt::binning_detail::SelectScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> v(c.n);
    for (std::size_t i = 0; i < c.n; ++i) v[i] = c.value(i);
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    // 4000 bins is more than the 300 and 513 values of the two smallest cases, so neighbouring
    // quantiles there fall on the same sorted position.
    for (const std::uint64_t bins : {std::uint64_t{2}, std::uint64_t{255}, std::uint64_t{4000}}) {
      const std::vector<std::size_t> pos = tarvolt::binning_detail::quantile_positions(c.n, bins);
      std::vector<double> got(pos.size());
      // The third argument is the number of non-NaN values, here equal to the length;
      // SkipsNaNInPlace passes a smaller one.
      tarvolt::binning_detail::select_sorted_values(v.data(), v.size(), v.size(), pos,
                                                    got.data(), scratch);
      for (std::size_t j = 0; j < pos.size(); ++j)
        ASSERT_EQ(std::memcmp(&got[j], &sorted[pos[j]], sizeof(double)), 0)
            << "bins " << bins << " position " << pos[j];
    }
  }
}

TEST(BucketedSelection, SkipsNaNInPlace) {
  std::vector<double> v;
  // Every fourth value is NaN, which leaves 3750 present out of 5000.
  for (std::size_t i = 0; i < 5000; ++i) v.push_back(i % 4 == 0 ? NaN : uniform(i, 9));
  std::vector<double> present;
  for (const double x : v)
    if (!std::isnan(x)) present.push_back(x);
  // Kept for a byte comparison at the end: NaN is unequal to itself, so == would report a change
  // in an untouched vector.
  const std::vector<double> before = v;
  std::vector<double> sorted = present;
  std::sort(sorted.begin(), sorted.end());
  // Positions are ranks among the 3750 present values, not indices into v, so they must come from
  // the present count.
  const std::vector<std::size_t> pos = tarvolt::binning_detail::quantile_positions(present.size(), 64);
  std::vector<double> got(pos.size());
  tarvolt::binning_detail::SelectScratch scratch;
  tarvolt::binning_detail::select_sorted_values(v.data(), v.size(), present.size(), pos,
                                                got.data(), scratch);
  for (std::size_t j = 0; j < pos.size(); ++j) EXPECT_EQ(got[j], sorted[pos[j]]);
  // The input is read, never reordered.
  EXPECT_EQ(std::memcmp(v.data(), before.data(), v.size() * sizeof(double)), 0);
}

}  // namespace
