// Numeric threshold search: against an independent reference scan, the cached
// twin and its shortcut, missing directions, penalties, jitter, constraints and the
// contrast test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/split_interval.hpp"
#include "search/split_numeric.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

SearchNode random_node(std::size_t n, std::vector<std::size_t> bins, std::vector<double> missing,
                 std::uint64_t seed) {
  SearchNode node{random_matrix(n, bins, missing, seed), random_grads(n, seed + 100),
            strided_rows(n, 2, seed % 2), 0, 0};
  // A signal on feature 0 so that some cuts clearly win.
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint16_t c = node.b.bin_indices[r];
    if (c != MISS && c < bins[0] / 3) node.g.grad[r] -= 0.8;
  }
  node.gp = sum_of(node.g.grad, node.rows);
  node.hp = sum_of(node.g.hess, node.rows);
  return node;
}

SplitParams plain_params(double lambda = 1.0, double gamma = 0.0, double mcw = 1.0) {
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = lambda;
  p.gamma = gamma;
  p.min_child_weight = mcw;
  return p;
}

TEST(NumericSplit, MatchesAReferenceScanWithPenaltiesOff) {
  struct Case {
    std::vector<std::size_t> bins;
    std::vector<double> missing;
    double lambda, gamma, mcw;
  };
  const std::vector<Case> cases = {
      {{16}, {0.0}, 1.0, 0.0, 1.0},   {{16}, {0.3}, 1.0, 0.0, 1.0},
      {{64}, {0.6}, 0.1, 0.5, 20.0},  {{3}, {0.1}, 2.0, 0.0, 0.5},
      {{200}, {0.05}, 1.0, 0.0, 60.0},
  };
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (const Case& c : cases) {
      const SearchNode node = random_node(600, c.bins, c.missing, seed);
      const BruteHistogram h = brute_histogram(node.b, 0, node.g, node.rows);
      const RefResult want =
          reference_numeric_scan(h, node.gp, node.hp, GainTerms{c.lambda, c.gamma, c.mcw});
      std::vector<double> sg(256, 99.0), sh(256, 99.0);
      const SplitCandidate got =
          feature_split(0, on_data(plain_params(c.lambda, c.gamma, c.mcw), node.b, node.g),
                             {node.rows, node.gp, node.hp}, sg, sh);
      const std::string label = "seed " + std::to_string(seed) + " bins " + std::to_string(c.bins[0]);
      ASSERT_EQ(got.gain == NEG_INF, want.gain == NEG_INF) << label;
      EXPECT_EQ(got.feature, 0u);
      if (want.gain == NEG_INF) continue;
      EXPECT_DOUBLE_EQ(got.gain, want.gain) << label;
      EXPECT_EQ(got.split_bin, want.cut) << label;
      EXPECT_EQ(got.missing_goes_left, want.missing_left) << label;
      EXPECT_FALSE(got.is_cat_split);
      // Left sums: the chosen direction's left child.
      double gl = 0, hl = 0;
      for (std::size_t k = 0; k <= want.cut; ++k) {
        gl += h.grad[k];
        hl += h.hess[k];
      }
      if (want.missing_left) {
        gl += h.missing_grad;
        hl += h.missing_hess;
      }
      EXPECT_NEAR(got.left_grad_sum, gl, 1e-9) << label;
      EXPECT_NEAR(got.left_hess_sum, hl, 1e-9) << label;
    }
  }
}

// The histograms of every feature of the node, `stride` slots a feature.
NodeHistogram node_histogram(const BinnedData& b, const Grads& g, const std::vector<std::uint32_t>& rows,
                             std::size_t stride) {
  const std::size_t nf = b.n_features;
  NodeHistogram hist;
  hist.stride = stride;
  hist.n_features = nf;
  hist.grad.assign(stride * nf, 0.0);
  hist.hess.assign(stride * nf, 0.0);
  hist.missing_grad.assign(nf, 0.0);
  hist.missing_hess.assign(nf, 0.0);
  std::vector<std::uint64_t> list(nf);
  for (std::size_t f = 0; f < nf; ++f) list[f] = f;
  build_node_histograms(b, g.grad, g.hess, rows, list, hist);
  return hist;
}

TEST(NumericSplit, CachedTwinAndItsShortcutEqualTheFullScan) {
  // Feature 2 has more slots than the node has rows: many empty bins, which the
  // shortcut must skip as the full scan does; the heavier minimum weights end the
  // shortcut's scan early.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    for (const double missing : {0.0, 0.25}) {
      const SearchNode node = random_node(900, {40, 7, 600}, {missing, 0.0, 0.0}, seed);
      const NodeHistogram hist = node_histogram(node.b, node.g, node.rows, 600);
      for (const double mcw : {0.0, 1.0, 80.0, 200.0}) {
        const SplitParams p = plain_params(1.0, 0.1, mcw);
        std::vector<double> sg(600), sh(600);
        for (std::uint64_t f = 0; f < 3; ++f) {
          const SplitCandidate full =
              feature_split(f, on_data(p, node.b, node.g),
                                 {node.rows, node.gp, node.hp}, sg, sh);
          const SplitCandidate cached = find_feature_split_cached(
              f, on_data(p, node.b, node.g), hist.feature_row(f), {{}, node.gp, node.hp});
          EXPECT_TRUE(same_candidate(full, cached))
              << "seed " << seed << " f" << f << " mcw " << mcw << ": " << full.gain << " vs "
              << cached.gain;
        }
      }
    }
  }
}

TEST(NumericSplit, MissingRowsGoToTheSideTheirGradientsResemble) {
  // Bins 0-4 carry negative gradients, 5-9 positive; missing rows are like one side.
  for (const bool like_left : {true, false}) {
    const std::size_t n = 400;
    std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
    Grads g{std::vector<double>(n), std::vector<double>(n, 1.0)};
    for (std::size_t r = 0; r < n; ++r) {
      const bool missing = r % 4 == 0;
      codes[0][r] = missing ? MISS : static_cast<std::uint16_t>(r % 10);
      const bool low = missing ? like_left : r % 10 < 5;
      g.grad[r] = low ? -1.0 : 1.0;
    }
    const BinnedData b = matrix_from_codes(codes, {10});
    const std::vector<std::uint32_t> rows = all_rows(n);
    std::vector<double> sg(10), sh(10);
    const SplitCandidate c = feature_split(0, on_data(plain_params(), b, g),
                                                {rows, sum_of(g.grad, rows), sum_of(g.hess, rows)}, sg, sh);
    EXPECT_EQ(c.split_bin, 4);
    EXPECT_EQ(c.missing_goes_left, like_left);
    EXPECT_GT(c.gain, 0.0);
  }
}

TEST(NumericSplit, ChildrenOfExactlyTheMinimumWeightAreAllowed) {
  // Unit hessians and min_child_weight 1: the outlying row of bin 0 alone makes the
  // best left child, at exactly the minimum weight; with and without missing rows.
  for (const bool with_missing : {false, true}) {
    const std::size_t n = 12;
    std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
    Grads g{std::vector<double>(n, 0.1), std::vector<double>(n, 1.0)};
    for (std::size_t r = 0; r < n; ++r) codes[0][r] = static_cast<std::uint16_t>(r < 8 ? r : 7);
    g.grad[0] = -5.0;
    if (with_missing) codes[0][n - 1] = MISS;
    const BinnedData b = matrix_from_codes(codes, {8});
    const std::vector<std::uint32_t> rows = all_rows(n);
    const SplitParams p = on_data(plain_params(1.0, 0.0, 1.0), b, g);
    const double gp = sum_of(g.grad, rows), hp = sum_of(g.hess, rows);
    // The direct search and the cached one, which takes the plain scans.
    std::vector<double> sg(8), sh(8);
    const NodeHistogram hist = node_histogram(b, g, rows, 8);
    for (const SplitCandidate& c : {feature_split(0, p, {rows, gp, hp}, sg, sh),
                                    find_feature_split_cached(0, p, hist.feature_row(0), {{}, gp, hp})}) {
      EXPECT_EQ(c.split_bin, 0) << with_missing;
      EXPECT_EQ(c.left_hess_sum, 1.0) << with_missing;
    }
  }
}

TEST(NumericSplit, SingleSlotFeatureReturnsEmptyWithoutTouchingScratch) {
  const BinnedData b = matrix_from_codes({{0, 0, 0}}, {1});
  const Grads g = random_grads(3, 1);
  std::vector<double> sg(4, 5.0), sh(4, 5.0);
  const SplitCandidate c =
      feature_split(0, on_data(plain_params(), b, g), {all_rows(3), 1.0, 3.0}, sg, sh);
  EXPECT_EQ(c.gain, NEG_INF);
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_TRUE(std::isnan(c.left_grad_sum));
  EXPECT_EQ(sg, std::vector<double>(4, 5.0));
  std::vector<double> short_scratch(1);
  const BinnedData wide = matrix_from_codes({{0, 1, 2}}, {3});
  EXPECT_THROW(feature_split(0, on_data(plain_params(), wide, g),
                                  {all_rows(3), 1.0, 3.0}, short_scratch, short_scratch),
               InternalError);
}

TEST(NumericSplit, LoneCutIsDiscountedAndEmptyBinsAreNotCuts) {
  // Two rows per bin of bins 0 and 2; bin 1 empty: cut 1 repeats cut 0 and is skipped.
  const BinnedData b = matrix_from_codes({{0, 0, 2, 2}}, {3});
  const Grads g{{-1.0, -1.0, 1.0, 1.0}, {1.0, 1.0, 1.0, 1.0}};
  std::vector<double> sg(3), sh(3);
  const SplitCandidate c =
      feature_split(0, on_data(plain_params(0.0), b, g), {all_rows(4), 0.0, 4.0}, sg, sh);
  EXPECT_EQ(c.split_bin, 0);
  EXPECT_DOUBLE_EQ(c.gain, 0.92 * 0.5 * (4.0 / 2.0 + 4.0 / 2.0));
}

TEST(NumericSplit, MonotoneSignRejectsViolatingCuts) {
  // Values by bin: +1 (bins 0-3), -2 (4-7), +0.5 (8-11). Rising needs the cut after
  // bin 7, falling the cut after bin 3.
  const std::size_t n = 600;
  std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
  Grads g{std::vector<double>(n), std::vector<double>(n, 1.0)};
  for (std::size_t r = 0; r < n; ++r) {
    codes[0][r] = static_cast<std::uint16_t>(r % 12);
    g.grad[r] = (r % 12 < 4) ? -1.0 : (r % 12 < 8 ? 2.0 : -0.5);
  }
  const BinnedData b = matrix_from_codes(codes, {12});
  const std::vector<std::uint32_t> rows = all_rows(n);
  const double gp = sum_of(g.grad, rows), hp = sum_of(g.hess, rows);
  std::vector<double> sg(12), sh(12);
  const std::vector<std::int8_t> up = {1}, down = {-1};
  struct Case {
    const std::vector<std::int8_t>* signs;
    int cut;
  };
  for (const Case c : {Case{&up, 7}, Case{&down, 3}}) {
    SplitParams p = plain_params();
    p.monotone_constraints = *c.signs;
    const SplitCandidate got = feature_split(0, on_data(p, b, g), {rows, gp, hp}, sg, sh);
    ASSERT_GT(got.gain, 0.0);
    EXPECT_EQ(got.split_bin, c.cut);
    const double vl = -got.left_grad_sum / (got.left_hess_sum + 1.0);
    const double vr = -(gp - got.left_grad_sum) / (hp - got.left_hess_sum + 1.0);
    if ((*c.signs)[0] > 0) EXPECT_GE(vr, vl); else EXPECT_GE(vl, vr);
  }
}

TEST(NumericSplit, CutsInABoundedNodeArePaidForTheirChildrensClamp) {
  // Ten rows per bin, hessian 1, no L2: gradients -3, -0.4, 0.4, 0.4. Unbounded, the
  // cut after bin 0 wins (gain 36.8 against 22.05 after bin 1), but its left child's
  // value 3 lies far above a node range that ends at 0.5: clamped, it costs
  // 0.5 x 10 x 2.5^2 = 31.25, while the cut after bin 1 (left value 1.7) costs 14.4 and
  // wins. A range that holds every child value charges nothing.
  std::vector<std::vector<std::uint16_t>> codes(1);
  Grads g;
  const double bin_grad[] = {-3.0, -0.4, 0.4, 0.4};
  for (std::uint16_t k = 0; k < 4; ++k)
    for (int i = 0; i < 10; ++i) {
      codes[0].push_back(k);
      g.grad.push_back(bin_grad[k]);
      g.hess.push_back(1.0);
    }
  const BinnedData b = matrix_from_codes(codes, {4});
  const std::vector<std::uint32_t> rows = all_rows(40);
  const double gp = sum_of(g.grad, rows), hp = sum_of(g.hess, rows);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lower, upper;
    int cut;
  } cases[] = {{-inf, inf, 0}, {-5.0, 5.0, 0}, {-0.5, 0.5, 1}, {-inf, 0.5, 1}};
  std::vector<double> sg(4), sh(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lower) + " " + std::to_string(c.upper));
    const SplitCandidate got =
        feature_split(0, on_data(plain_params(0.0), b, g), {rows, gp, hp, c.lower, c.upper}, sg, sh);
    ASSERT_GT(got.gain, 0.0);
    EXPECT_EQ(got.split_bin, c.cut);
  }
}

TEST(NumericSplit, JitterIsHashedFromSeedFeatureAndCut) {
  const SearchNode node = random_node(800, {30}, {0.2}, 3);
  std::vector<double> sg(30), sh(30);
  auto run = [&](std::uint64_t seed, double r) {
    SplitParams p = plain_params();
    p.seed = seed;
    p.random_strength = r;
    return feature_split(0, on_data(p, node.b, node.g), {node.rows, node.gp, node.hp}, sg, sh);
  };
  EXPECT_TRUE(same_candidate(run(1, 0.0), run(999, 0.0)));
  EXPECT_TRUE(same_candidate(run(7, 0.5), run(7, 0.5)));
  bool differs = false;
  for (std::uint64_t s = 1; s < 10; ++s) differs = differs || run(s, 0.5).gain != run(s + 10, 0.5).gain;
  EXPECT_TRUE(differs);
}

TEST(NumericSplit, MissingPenaltyChargesEveryCutOfAFeatureWithMissingRows) {
  // The same rows with a missing code added to one row of weight 0 changes nothing;
  // one of positive weight charges ln 2 times its share of H_P.
  const BinnedData b = matrix_from_codes({{0, 0, 1, 1, 2, 2, MISS}}, {3});
  Grads g{{-1, -1, 0, 0, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 1e-13}};
  std::vector<double> sg(3), sh(3);
  const std::vector<std::uint32_t> rows = all_rows(7);
  const SplitParams p = plain_params(0.0, 0.0, 0.5);
  const SplitCandidate light = feature_split(0, on_data(p, b, g),
                                                  {rows, 0.0, 6.0 + 1e-13}, sg, sh);
  g.hess[6] = 1.0;
  const SplitCandidate heavy = feature_split(0, on_data(p, b, g), {rows, 0.0, 7.0}, sg, sh);
  // Both split off bin 0 (or bins 0-1) with the same children sums apart from the
  // missing row; the heavy one pays the penalty.
  const RefResult want =
      reference_numeric_scan(brute_histogram(b, 0, g, rows), 0.0, 7.0, GainTerms{0.0, 0.0, 0.5});
  EXPECT_DOUBLE_EQ(heavy.gain, want.gain);
  EXPECT_GT(light.gain, heavy.gain);
}

TEST(ShrinkGainBySignificance, Table) {
  BinnedData b = matrix_from_codes({{0}, {0}, {0}}, {4, 4, 4});
  b.n_raw_features = 2;  // feature 2 is derived
  struct Case {
    const char* name;
    double c, p, gain;
    std::uint64_t f;
    double gl, hl, gr, hr;
    double want;  // NaN: unchanged gain expected
    double l1 = 0.0;
  };
  const double k = 3;
  const double thr = 0.5 * std::max(1.0, std::log(3.0 * k));
  const double d = -(-10.0) / 11.0 - (-(10.0) / 11.0);
  const double t = d * d / (2.0 / 11.0);
  const double shrunk = 5.0 * (1.0 - thr / t);
  // With l1 = 2 the child values are -(-8)/11 and -(8)/11.
  const double t_l1 = (16.0 / 11.0) * (16.0 / 11.0) / (2.0 / 11.0);
  const std::vector<Case> cases = {
      {"penalty off", 0.0, 0.0, 5.0, 0, -10, 10, 10, 10, 5.0},
      {"NaN gain unchanged", 0.5, 0.0, NaN, 0, -10, 10, 10, 10, NaN},
      {"non-positive gain unchanged", 0.5, 0.0, -2.0, 0, -10, 10, 10, 10, -2.0},
      {"equal children", 0.5, 0.0, 5.0, 0, 1, 10, 1, 10, 0.0},
      {"weak contrast", 0.5, 0.0, 5.0, 0, -0.1, 10, 0.1, 10, 0.0},
      {"clear contrast", 0.5, 0.0, 5.0, 0, -10, 10, 10, 10, shrunk},
      {"soft-thresholded child values", 0.5, 0.0, 5.0, 0, -10, 10, 10, 10, 5.0 * (1.0 - thr / t_l1), 2.0},
      {"l1 beyond both child sums", 0.5, 0.0, 5.0, 0, -10, 10, 10, 10, 0.0, 12.0},
      {"derived column", 0.5, 0.0, 5.0, 2, -10, 10, 10, 10,
       shrunk * 10.0 / (10.0 + std::max(1.0, std::log(2.0)) * 0.05)},
  };
  for (const Case& c : cases) {
    b.split_contrast_penalty = c.c;
    b.split_pessimism = c.p;
    SplitParams prm{.dispersion = 1.0};
    prm.binned = &b;
    prm.lambda_reg = 1.0;
    prm.l1_reg = c.l1;
    const double got = shrink_gain_by_significance(c.gain, prm, c.f, 3, {c.gl, c.hl, c.gr, c.hr});
    if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << c.name;
    else EXPECT_DOUBLE_EQ(got, c.want) << c.name;
  }
}

TEST(NumericSplit, IntervalReplacesTheThresholdOnlyWhenClearlyBetter) {
  // A band of bins behaves differently from both tails. In the middle it beats any
  // threshold; next to an end a threshold does nearly as well.
  struct Case {
    std::uint16_t lo, hi;
    double grad, first_bin;
  };
  for (const Case c : {Case{4, 7, -0.6, 0.4}, Case{4, 7, -1.5, 0.4}, Case{1, 5, -0.6, 0.1}}) {
    const std::size_t n = 1200;
    std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
    Grads g{std::vector<double>(n), std::vector<double>(n, 1.0)};
    Lcg rng(4);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint16_t code = static_cast<std::uint16_t>(r % 12);
      codes[0][r] = code;
      const double base = code >= c.lo && code <= c.hi ? c.grad : (code == 0 ? c.first_bin : 0.4);
      g.grad[r] = base + 0.2 * (rng.uniform() - 0.5);
    }
    const BinnedData b = matrix_from_codes(codes, {12});
    const std::vector<std::uint32_t> rows = all_rows(n);
    const double gp = sum_of(g.grad, rows), hp = sum_of(g.hess, rows);
    std::vector<double> sg(12), sh(12);
    SplitParams p = plain_params();
    const SplitCandidate threshold = feature_split(0, on_data(p, b, g),
                                                        {rows, gp, hp}, sg, sh);
    const BruteHistogram h = brute_histogram(b, 0, g, rows);
    const SplitCandidate band =
        find_interval_split(0, on_data(p, b, g), {h.grad, h.hess}, {rows, gp, hp});
    p.interval_splits = true;
    const SplitCandidate chosen = feature_split(0, on_data(p, b, g), {rows, gp, hp}, sg, sh);
    const bool band_wins = band.gain > 1.5 * std::max(threshold.gain, 0.0) + 1e-12;
    EXPECT_TRUE(same_candidate(chosen, band_wins ? band : threshold)) << c.lo << " " << c.hi;
    if (band_wins) {
      EXPECT_TRUE(chosen.is_cat_split);
    }
    // Constrained features never try bands.
    const std::vector<std::int8_t> up = {1};
    p.monotone_constraints = up;
    EXPECT_FALSE(feature_split(0, on_data(p, b, g), {rows, gp, hp}, sg, sh).is_cat_split);
  }
}

}  // namespace
