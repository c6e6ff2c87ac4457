// Tests of supervised bin merging: groups follow the target's steps, the programme
// matches an exhaustive search, the skip rules, and application to the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning_test_util.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace binning_test;
using tarvolt::BinMerge;
using tarvolt::merge_bins_supervised;

// Centred single-output targets and the per-row penalty, as the fit driver makes them.
void centre(std::vector<double>& y, double& penalty) {
  double mean = 0.0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  penalty = 0.0;
  for (double& v : y) {
    v -= mean;
    penalty += v * v;
  }
  penalty /= static_cast<double>(y.size());
}

// Feature 0: the values 0..999 in scrambled order plus 100 NaN rows; feature 1 categorical.
// 64 quantile bins put edges at 250 and 593, where the target steps.
struct SteppedData {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t n_rows = 1100;
};

SteppedData make_stepped() {
  SteppedData d;
  for (std::size_t r = 0; r < d.n_rows; ++r) {
    const double v = r < 1000 ? static_cast<double>((r * 7919) % 1000) : NaN;
    d.x.push_back(v);
    d.x.push_back(static_cast<double>(r % 4));
    d.y.push_back(std::isnan(v) ? 0.0 : v <= 250 ? 0.0 : v <= 593 ? 10.0 : -10.0);
  }
  return d;
}

TEST(SupervisedMerge, SteppedTargetPutsBoundariesAtSteps) {
  SteppedData d = make_stepped();
  BinnedData b = BinnedData::build(d.x, d.n_rows, 2, 64, {false, true}, 0);
  ASSERT_EQ(b.bin_edges[0].size(), 64u);
  const BinnedData before = b.clone();
  double penalty = 0.0;
  centre(d.y, penalty);

  tarvolt::merge_all_bins_supervised(b, 8, d.y, 1, 1.0, penalty);

  EXPECT_EQ(b.bin_edges[0], (std::vector<double>{250, 593, 999}));
  for (std::size_t r = 0; r < d.n_rows; ++r) {
    const double v = d.x[r * 2];
    const std::uint16_t expected = std::isnan(v) ? MISSING_BIN : v <= 250 ? 0 : v <= 593 ? 1 : 2;
    ASSERT_EQ(b.bin_indices[r], expected) << "row " << r;
  }
  // Missing codes and bookkeeping stay; the index follows the new codes.
  EXPECT_EQ(b.feature_has_missing, before.feature_has_missing);
  EXPECT_EQ(b.feature_non_missing_count, before.feature_non_missing_count);
  expect_index_matches_codes(b);
  // The categorical feature is left alone.
  EXPECT_EQ(b.bin_edges[1], before.bin_edges[1]);
  EXPECT_TRUE(std::equal(b.bin_indices.begin() + 1100, b.bin_indices.end(),
                         before.bin_indices.begin() + 1100));
}

TEST(SupervisedMerge, OneAndEightThreadsAgree) {
  SteppedData d = make_stepped();
  double penalty = 0.0;
  centre(d.y, penalty);
  auto run = [&](std::size_t threads) {
    tarvolt::par::Pool pool(threads);
    return pool.install([&] {
      BinnedData b = BinnedData::build(d.x, d.n_rows, 2, 64, {false, true}, 0);
      tarvolt::merge_all_bins_supervised(b, 8, d.y, 1, 1.0, penalty);
      return b;
    });
  };
  expect_same_binned(run(1), run(8));
}

// Hand-made feature with B bins, rows spread at random (some missing), T = 2 targets.
struct SmallProblem {
  BinnedData b;
  std::vector<double> y;
};

SmallProblem make_small(std::size_t n_bins, std::size_t n_rows, std::uint64_t seed,
                        double signal = 0.1) {
  SmallProblem p;
  p.b.n_features = 1;
  p.b.n_rows = n_rows;
  p.b.is_categorical = {false};
  p.b.bin_edges.resize(1);
  for (std::size_t i = 0; i < n_bins; ++i) p.b.bin_edges[0].push_back(static_cast<double>(i) * 1.5);
  std::uint64_t s = seed;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint64_t a = next_random(s);
    // Missing rows get huge targets: counting them would change every result.
    const bool missing = a % 9 == 0;
    p.b.bin_indices.mut().push_back(missing ? MISSING_BIN : static_cast<std::uint16_t>((a >> 8) % n_bins));
    for (int j = 0; j < 2; ++j) {
      const double u = static_cast<double>(next_random(s) >> 11) * 0x1.0p-53;
      const double level = static_cast<double>(p.b.bin_indices.back() % 4);
      p.y.push_back(missing ? 1e6 : signal * level * (j == 0 ? 1.0 : -0.5) + (u - 0.5));
    }
  }
  // Centre each component over the present rows, as the fit driver centres targets.
  for (int j = 0; j < 2; ++j) {
    double sum = 0.0, n = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r)
      if (p.b.bin_indices[r] != MISSING_BIN) sum += p.y[2 * r + j], n += 1.0;
    for (std::size_t r = 0; r < n_rows; ++r)
      if (p.b.bin_indices[r] != MISSING_BIN) p.y[2 * r + j] -= sum / n;
  }
  p.b.feature_has_missing = {true};
  p.b.feature_non_missing_count = {0};
  return p;
}

double group_score(const SmallProblem& p, std::size_t h, std::size_t e, double lambda, double penalty) {
  double n = 0.0, s0 = 0.0, s1 = 0.0;
  for (std::size_t r = 0; r < p.b.n_rows; ++r) {
    const std::uint16_t c = p.b.bin_indices[r];
    if (c == MISSING_BIN || c < h || c >= e) continue;
    n += 1.0;
    s0 += p.y[2 * r];
    s1 += p.y[2 * r + 1];
  }
  if (n == 0.0) return 0.0;
  return (s0 * s0 + s1 * s1 - n * penalty) / (lambda + n);
}

// Every split of the bins into at most k runs, fewer runs first, strict improvement.
std::vector<std::size_t> best_ends_exhaustive(const SmallProblem& p, std::size_t k, double lambda,
                                              double penalty) {
  const std::size_t nb = p.b.bin_edges[0].size();
  double best = -INF;
  std::vector<std::size_t> best_ends;
  for (std::size_t groups = 1; groups <= k; ++groups) {
    for (std::uint32_t mask = 0; mask < (1u << (nb - 1)); ++mask) {
      if (static_cast<std::size_t>(__builtin_popcount(mask)) != groups - 1) continue;
      std::vector<std::size_t> ends;
      for (std::size_t i = 1; i < nb; ++i)
        if (mask & (1u << (i - 1))) ends.push_back(i);
      ends.push_back(nb);
      double total = 0.0;
      std::size_t start = 0;
      for (std::size_t e : ends) {
        total += group_score(p, start, e, lambda, penalty);
        start = e;
      }
      if (total > best + 1e-9) {
        best = total;
        best_ends = ends;
      }
    }
  }
  return best_ends;
}

TEST(SupervisedMerge, MatchesExhaustiveSearch) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const std::size_t nb = 8 + seed % 4;
    const SmallProblem p = make_small(nb, 200, seed, 0.03 * static_cast<double>(seed % 3));
    // Weak signal and a penalty near the targets' per-row variance, so the best group
    // count varies with the seed.
    const double lambda = 1.0, penalty = 0.1 + 0.1 * static_cast<double>(seed % 5);
    const std::size_t k = 2 + seed % 4;
    const std::optional<BinMerge> got = merge_bins_supervised(p.b, 0, k, p.y, 2, lambda, penalty);
    ASSERT_TRUE(got.has_value());
    const std::vector<std::size_t> ends = best_ends_exhaustive(p, k, lambda, penalty);
    ASSERT_EQ(got->new_edges.size(), ends.size());
    std::size_t start = 0;
    for (std::size_t g = 0; g < ends.size(); ++g) {
      EXPECT_EQ(got->new_edges[g], p.b.bin_edges[0][ends[g] - 1]);
      for (std::size_t c = start; c < ends[g]; ++c) EXPECT_EQ(got->remap[c], g) << "old code " << c;
      start = ends[g];
    }
    ASSERT_EQ(got->remap.size(), nb);
  }
}

// The programme's total of a grouping, rounded as it rounds: single-target prefix
// sums, each group scored S^2/(lambda+n) - n*penalty/(lambda+n), scores added left to
// right from 0.
double rounded_total(const std::vector<std::uint16_t>& codes, const std::vector<double>& y,
                     std::size_t nb, const std::vector<std::size_t>& ends, double lambda,
                     double penalty) {
  std::vector<double> sum(nb, 0.0), prefix(nb + 1, 0.0);
  std::vector<std::uint64_t> count(nb + 1, 0);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    if (codes[r] == MISSING_BIN) continue;
    sum[codes[r]] += y[r];
    count[codes[r] + 1] += 1;
  }
  for (std::size_t i = 0; i < nb; ++i) {
    prefix[i + 1] = prefix[i] + sum[i];
    count[i + 1] += count[i];
  }
  double total = 0.0;
  std::size_t h = 0;
  for (std::size_t e : ends) {
    const double n = static_cast<double>(count[e] - count[h]);
    const double s = prefix[e] - prefix[h];
    total += n == 0.0 ? 0.0 : s * s / (lambda + n) - n * penalty / (lambda + n);
    h = e;
  }
  return total;
}

struct RoundingCase {
  std::string name;
  std::vector<std::uint16_t> codes;  // eight bins
  std::vector<double> y;             // raw targets, centred by the test
  std::size_t k;
};

// Small fractional targets produce groupings whose totals agree to the last bit or
// differ only in it, so the result depends on the score being rounded exactly as
// stated: it must have the largest rounded total of all groupings into at most k runs,
// and the fewest groups among those that reach it. (In "one_and_two_groups_tie" the
// algebraically equal (S^2 - n*penalty)/(lambda+n) makes two groups strictly better.)
TEST(SupervisedMerge, ResultHasTheLargestRoundedTotal) {
  const double third = 1.0 / 3.0;
  const std::vector<RoundingCase> cases{
      {"one_and_two_groups_tie", {0, 1, 2, 3, 4, 5, 6, 7, 5},
       {-0.5, 1, 2 * third, -3, 1, -2 * third, 1, 0, -1}, 2},
      {"boundary_set_by_last_bit", {0, 1, 2, 3, 4, 5, 6, 7, 4, 0},
       {-1, 1, 1, 1, 0, -2, 2 * third, 0, -3, -1}, 3},
  };
  const std::size_t nb = 8;
  for (const RoundingCase& c : cases) {
    SCOPED_TRACE(c.name);
    BinnedData b;
    b.n_features = 1;
    b.n_rows = c.codes.size();
    b.is_categorical = {false};
    b.bin_edges = {{0, 1, 2, 3, 4, 5, 6, 7}};
    b.bin_indices = c.codes;
    std::vector<double> y = c.y;
    double penalty = 0.0;
    centre(y, penalty);
    const auto got = merge_bins_supervised(b, 0, c.k, y, 1, 1.0, penalty);
    ASSERT_TRUE(got.has_value());
    std::vector<std::size_t> got_ends;
    for (std::size_t code = 1; code <= nb; ++code)
      if (code == nb || got->remap[code] != got->remap[code - 1]) got_ends.push_back(code);
    ASSERT_EQ(got_ends.size(), got->new_edges.size());
    const double got_total = rounded_total(b.bin_indices, y, nb, got_ends, 1.0, penalty);

    double best = -INF;
    std::size_t best_groups = 0;
    for (std::uint32_t mask = 0; mask < (1u << (nb - 1)); ++mask) {
      const std::size_t groups = static_cast<std::size_t>(__builtin_popcount(mask)) + 1;
      if (groups > c.k) continue;
      std::vector<std::size_t> ends;
      for (std::size_t i = 1; i < nb; ++i)
        if (mask & (1u << (i - 1))) ends.push_back(i);
      ends.push_back(nb);
      const double total = rounded_total(b.bin_indices, y, nb, ends, 1.0, penalty);
      if (total > best || (total == best && groups < best_groups)) {
        best = total;
        best_groups = groups;
      }
    }
    EXPECT_EQ(got_total, best);
    EXPECT_EQ(got_ends.size(), best_groups);
  }
}

TEST(SupervisedMerge, TiesKeepEarlierStartAndFewerGroups) {
  // Rows only in bins 0 and 7: empty bins score 0, so the boundary between the two
  // groups could sit after any of bins 0..6 and a third group adds nothing.
  BinnedData b;
  b.n_features = 1;
  b.is_categorical = {false};
  b.bin_edges = {{1, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<double> y;
  for (int i = 0; i < 23; ++i) {
    const std::uint16_t code = i < 10 ? 0 : i < 20 ? 7 : MISSING_BIN;
    b.bin_indices.mut().push_back(code);
    y.push_back(code == 0 ? 1.0 : code == 7 ? -1.0 : 1e6);
  }
  b.n_rows = b.bin_indices.size();
  const auto got = merge_bins_supervised(b, 0, 4, y, 1, 1.0, 0.1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->new_edges, (std::vector<double>{1, 8}));
  EXPECT_EQ(got->remap, (std::vector<std::uint16_t>{0, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(SupervisedMerge, NaNScoreNeverWins) {
  // One row each in bins 0, 2 and 3 with targets whose squares only just fit: a group
  // of one row scores 0, a group of two overflows both terms and scores NaN. Three
  // groups {0,1} {2} {3..7} total 0; a NaN taken as a maximum would hide them and push
  // the result to four groups.
  BinnedData b;
  b.n_features = 1;
  b.n_rows = 3;
  b.is_categorical = {false};
  b.bin_edges = {{1, 2, 3, 4, 5, 6, 7, 8}};
  b.bin_indices = {0, 2, 3};
  const std::vector<double> y(3, 1e154);
  const auto got = merge_bins_supervised(b, 0, 4, y, 1, 1.0, 1e308);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->new_edges, (std::vector<double>{1, 3, 8}));
  EXPECT_EQ(got->remap, (std::vector<std::uint16_t>{0, 1, 1, 2, 2, 2, 2, 2}));
}

struct SkipCase {
  std::string name;
  std::size_t n_bins;
  bool categorical;
  std::size_t k;
  bool merged;
  friend void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }
};

class MergeSkipCases : public ::testing::TestWithParam<SkipCase> {};

// A zero target scores every grouping 0, so a merged result is the single group.
TEST_P(MergeSkipCases, SkipsOrMergesToOneGroup) {
  const SkipCase& c = GetParam();
  SmallProblem p = make_small(c.n_bins, 2 * c.n_bins, 3);
  p.b.is_categorical = {c.categorical};
  std::fill(p.y.begin(), p.y.end(), 0.0);
  const auto got = merge_bins_supervised(p.b, 0, c.k, p.y, 2, 1.0, 0.0);
  ASSERT_EQ(got.has_value(), c.merged);
  if (!got) return;
  EXPECT_EQ(got->new_edges, (std::vector<double>{p.b.bin_edges[0].back()}));
  EXPECT_EQ(got->remap, std::vector<std::uint16_t>(c.n_bins, 0));
}

INSTANTIATE_TEST_SUITE_P(
    SupervisedMerge, MergeSkipCases,
    ::testing::Values(SkipCase{"categorical", 20, true, 4, false},
                      SkipCase{"seven_bins", 7, false, 3, false},
                      SkipCase{"eight_bins", 8, false, 3, true},
                      SkipCase{"k_equals_bins", 20, false, 20, false},
                      SkipCase{"k_one", 20, false, 1, true},
                      SkipCase{"guard_admits_305_of_512", 512, false, 305, true},
                      SkipCase{"guard_refuses_306_of_512", 512, false, 306, false}),
    [](const auto& info) { return info.param.name; });

TEST(SupervisedMerge, ShortTargetsAreAnInternalFailure) {
  const SmallProblem p = make_small(10, 50, 4);
  const std::vector<double> short_y(99, 0.0);
  EXPECT_THROW(merge_bins_supervised(p.b, 0, 3, short_y, 2, 1.0, 0.0), tarvolt::InternalError);
}

TEST(SupervisedMerge, ApplyRemapsOnlyRealCodesBelowTheRemap) {
  BinnedData b;
  b.n_features = 1;
  b.n_rows = 6;
  // A third missing, so the non-missing index lists the feature.
  b.bin_indices = {0, MISSING_BIN, 3, 5, MISSING_BIN, 1};
  b.bin_edges = {{1, 2, 3, 4, 5, 6}};
  b.is_categorical = {false};
  b.feature_has_missing = {true};
  b.feature_non_missing_count = {4};
  b.rebuild_non_missing_index();
  b.build_row_major_cache();
  const BinMerge merge{{2, 4}, {0, 0, 1, 1}};  // codes 4 and 5 lie beyond the remap
  tarvolt::apply_bin_merge(b, 0, merge);
  EXPECT_EQ(b.bin_indices, (std::vector<std::uint16_t>{0, MISSING_BIN, 1, 5, MISSING_BIN, 0}));
  EXPECT_EQ(b.bin_edges[0], (std::vector<double>{2, 4}));
  EXPECT_EQ(b.non_missing_bin_values, (std::vector<std::uint16_t>{0, 1, 5, 0}));
  EXPECT_TRUE(b.row_major_cache.empty());
}

}  // namespace
