// Multi-output split search: the threshold scan and category-subset search against
// brute force, ties and thread counts, the honest re-score, node histograms and the
// categorical-pair step of the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "multi_output_test_util.hpp"
#include "platform/parallel.hpp"
#include "search/histogram.hpp"
#include "multi_output_search/split_multi_output_search.hpp"

namespace {

using namespace mo_test;
using split_test::MISS;
using split_test::NEG_INF;
using split_test::same_candidate;

std::uint16_t code(const MoData& d, std::uint64_t f, std::uint32_t r) {
  return d.b.bin_indices[f * d.b.n_rows + r];
}

bool near(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); }

// Feature 0 (16 bins) separates class 2 (bins above 9) from classes 0 and 1; three
// noise features. Optional missing values in feature 0, labelled at random or (with
// `missing_class_two`) class 2. Without `signal` every label is random.
MoData threshold_data(std::size_t n, double lean, double missing = 0.0, std::uint64_t seed = 1,
                      bool missing_class_two = false, bool signal = true) {
  Lcg rng(seed);
  std::vector<std::vector<std::uint16_t>> codes(4, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    codes[0][r] = static_cast<std::uint16_t>(rng.below(16));
    for (std::size_t f = 1; f < 4; ++f) codes[f][r] = static_cast<std::uint16_t>(rng.below(12));
    labels[r] = !signal ? rng.below(3) : codes[0][r] > 9 ? 2 : rng.below(2);
    if (rng.uniform() < missing) {
      codes[0][r] = MISS;
      labels[r] = missing_class_two ? 2 : rng.below(3);
    }
  }
  return from_labels(split_test::matrix_from_codes(codes, {16, 12, 12, 12}), labels, 3, lean);
}

SplitCandidate search(const MoData& d, const MultiOutputSettings& st, std::vector<std::uint64_t> list,
                      bool coupled = false, std::uint64_t seed = 7,
                      JitCatPairSettings pairs = {}, std::uint64_t depth = 0) {
  MultiOutputBinScratch s = make_scratch(d.k, 20, true);
  return multi_output_split_search(d.inputs(), st, list, s, seed, coupled, pairs, depth);
}

TEST(MultiOutputSearch, ThreeClassThresholdIsFoundAtTheRightBin) {
  const MoData d = threshold_data(1500, 0.6);
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  for (const bool coupled : {false, true}) {
    const SplitCandidate c = search(d, st, {1, 0, 2, 3}, coupled);
    EXPECT_EQ(c.feature, 0u) << coupled;
    EXPECT_EQ(c.split_bin, 9) << coupled;
    EXPECT_FALSE(c.is_cat_split || c.is_cat_pair_split || c.is_oblique_split);
    EXPECT_TRUE(std::isnan(c.left_grad_sum));
    const double want = brute_gain(d, [&](std::uint32_t r) { return code(d, 0, r) <= 9; }, 1.0, 0.0, coupled);
    EXPECT_TRUE(near(c.gain, want)) << c.gain << " vs " << want;
  }
}

TEST(MultiOutputSearch, ThresholdScanMatchesBruteForceOverThresholdsAndSides) {
  // Feature 0 has missing rows: every gain pays ln 2 times their share of H and both sides of the
  // missing rows compete; the child-variance penalty is on.
  for (const bool missing_class_two : {false, true}) {
  const MoData d = threshold_data(900, 0.3, 0.15, 4, missing_class_two);
  const double lambda = 0.5, gamma = 0.2, penalty = 0.7;
  const MultiOutputSettings st{lambda, gamma, 1.0, 0.0, 0.0, penalty};
  double best = NEG_INF;
  std::uint16_t best_bin = 0;
  bool best_ml = true;
  const Side all = side_sums(d, [](std::uint32_t) { return true; });
  const double h_miss = total(side_sums(d, [&](std::uint32_t r) { return code(d, 0, r) == MISS; }).h);
  const double miss_penalty = std::log(2.0) * h_miss / total(all.h);
  for (std::uint16_t t = 0; t + 1 < 16; ++t)
    for (const bool ml : {true, false}) {
      auto left = [&](std::uint32_t r) { return code(d, 0, r) == MISS ? ml : code(d, 0, r) <= t; };
      const Side l = side_sums(d, left);
      const Side r = side_sums(d, [&](std::uint32_t x) { return !left(x); });
      double var = 0.0;
      for (std::size_t j = 0; j < 3; ++j)
        var += 1.0 / (r.h[j] + lambda) + 1.0 / (l.h[j] + lambda) - 1.0 / (all.h[j] + lambda);
      const double g = brute_gain(d, left, lambda, gamma, false) - 0.5 * penalty * var - miss_penalty;
      if (g > best + 1e-9) {
        best = g;
        best_bin = t;
        best_ml = ml;
      }
    }
  const SplitCandidate c = search(d, st, {0});
  EXPECT_EQ(c.split_bin, best_bin);
  EXPECT_EQ(c.missing_goes_left, best_ml);
  EXPECT_EQ(best_ml, !missing_class_two);  // class 2 rows sit right of the threshold
  EXPECT_TRUE(near(c.gain, best)) << c.gain << " vs " << best;
  }
}

// Categorical feature 0 of `cats` categories (the other-categories bin stays empty).
MoData category_data(std::size_t n, std::size_t cats, const std::function<std::size_t(std::size_t, std::size_t)>& label,
                     std::uint64_t seed, double lean = 0.0) {
  Lcg rng(seed);
  std::vector<std::vector<std::uint16_t>> codes(2, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Unequal category sizes: category c draws with weight c + 1.
    std::size_t x = rng.below(cats * (cats + 1) / 2), c = 0;
    while (x > c) x -= ++c;
    codes[0][r] = static_cast<std::uint16_t>(c);
    codes[1][r] = static_cast<std::uint16_t>(rng.below(10));
    labels[r] = label(c, r);
  }
  return from_labels(split_test::matrix_from_codes(codes, {cats + 1, 10}, {true, false}), labels, 3, lean);
}

bool left_bit(const SplitCandidate& c, std::uint64_t bin) {
  return bin / 64 < c.cat_left_mask.size() && ((c.cat_left_mask[bin / 64] >> (bin % 64)) & 1u);
}

// The best two-way partition of the feature's present categories by brute force
// (no missing rows, so the side of the missing rows does not matter).
double brute_partition_gain(const MoData& d, std::size_t cats, double lambda, bool coupled) {
  double best = NEG_INF;
  for (std::uint64_t mask = 1; mask + 1 < (std::uint64_t{1} << cats); ++mask)
    best = std::max(best, brute_gain(d, [&](std::uint32_t r) { return (mask >> code(d, 0, r)) & 1u; },
                                     lambda, 0.0, coupled));
  return best;
}

TEST(MultiOutputSearch, ExhaustiveStageFindsTheSeparatingSubset) {
  // Categories 0, 2 and 5 hold class 2; the others classes 0 and 1: no bin order
  // separates them, every partition is tried.
  const MoData d = category_data(1200, 6, [](std::size_t c, std::size_t r) {
    return (c == 0 || c == 2 || c == 5) ? std::size_t{2} : r % 2;
  }, 3);
  for (const bool coupled : {false, true}) {
    const SplitCandidate c = search(d, {1.0, 0.0, 1.0, 0.0, 0.0, 0.0}, {1, 0}, coupled);
    ASSERT_TRUE(c.is_cat_split) << coupled;
    EXPECT_EQ(c.feature, 0u);
    for (std::uint64_t cat = 1; cat < 6; ++cat)
      EXPECT_EQ(left_bit(c, cat) == left_bit(c, 0), cat == 2 || cat == 5) << cat;
    EXPECT_FALSE(left_bit(c, 6));  // the empty other-categories bin goes right
    EXPECT_TRUE(near(c.gain, brute_partition_gain(d, 6, 1.0, coupled)));
  }
}

TEST(MultiOutputSearch, ProjectedOrdersReachTheBruteForceOptimum) {
  // Ten categories (no exhaustive stage), each mostly of one class drawn at random.
  // With four classes the best partition may group two classes against two, which
  // only a direction order reaches (seeds 8 and 12 need one).
  for (const std::uint64_t seed : {2, 8, 12})
    for (const std::size_t k : {3, 4}) {
      Lcg rng(seed * 31 + k);
      const std::size_t n = 1500, cats = 10;
      std::vector<std::size_t> cls(cats);
      for (std::size_t& c : cls) c = rng.below(k);
      std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
      std::vector<std::size_t> labels(n);
      for (std::size_t r = 0; r < n; ++r) {
        std::size_t x = rng.below(cats * (cats + 1) / 2), c = 0;
        while (x > c) x -= ++c;
        codes[0][r] = static_cast<std::uint16_t>(c);
        labels[r] = rng.uniform() < 0.85 ? cls[c] : rng.below(k);
      }
      const MoData d = from_labels(split_test::matrix_from_codes(codes, {cats + 1}, {true}), labels, k, 0.7);
      const SplitCandidate c = search(d, {1.0, 0.0, 1.0, 0.0, 0.0, 0.0}, {0});
      ASSERT_TRUE(c.is_cat_split);
      EXPECT_TRUE(near(c.gain, brute_partition_gain(d, cats, 1.0, false))) << seed << " " << k;
      // The reported gain is the gain of the reported subset.
      const double own =
          brute_gain(d, [&](std::uint32_t r) { return left_bit(c, code(d, 0, r)); }, 1.0, 0.0, false);
      EXPECT_TRUE(near(c.gain, own));
    }
}

TEST(MultiOutputSearch, SmoothedCategoryOrderLeavesTheMissingRowsOut) {
  // Twelve categories (no exhaustive stage; two outputs, so no projected orders):
  // odd ones lean to class 1, even ones to class 0, so the bin order cannot separate
  // them; categories 6 to 11 are rare and lean harder, and smoothing pulls them toward
  // the prior mean m. 30% of the rows are missing, nearly all of class 1. The cut found must be the best
  // prefix cut of the bin order or of the smoothed order, whose m is taken over the
  // rows that have a category: sum_k (G_k - Gm_k) u_k / sum_k (H_k - Hm_k). An m that
  // took in the missing rows would shift the rare categories of both kinds past the
  // common ones of one kind, and no prefix cut of that order separates the kinds.
  const std::size_t cats = 12, n = 3000, k = 2;
  Lcg rng(29);
  std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    const bool missing = rng.uniform() < 0.3;
    std::size_t c = rng.below(6 * 20 + 6);
    c = c < 120 ? c / 20 : 6 + (c - 120);
    codes[0][r] = missing ? MISS : static_cast<std::uint16_t>(c);
    const double lean = c < 6 ? 0.1 : 0.4;
    const double p1 = missing ? 0.95 : c % 2 == 1 ? 0.5 + lean : 0.5 - lean;
    labels[r] = rng.uniform() < p1 ? 1 : 0;
  }
  const MoData d = from_labels(split_test::matrix_from_codes(codes, {cats + 1}, {true}), labels, k, 0.4);
  const double lambda = 1.0, mcw = 1.0;
  const Side all = side_sums(d, [](std::uint32_t) { return true; });
  const Side miss = side_sums(d, [&](std::uint32_t r) { return code(d, 0, r) == MISS; });
  const std::vector<double> u = newton_direction_diag(d.node_grad, d.node_hess, lambda);
  double num = 0.0, den = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    num += (all.g[j] - miss.g[j]) * u[j];
    den += all.h[j] - miss.h[j];
  }
  const double mu = num / den;
  const double smooth = 40.0;
  std::vector<double> score(cats);
  for (std::size_t c = 0; c < cats; ++c) {
    const Side s = side_sums(d, [&](std::uint32_t r) { return code(d, 0, r) == c; });
    score[c] = (smooth * mu + s.g[0] * u[0] + s.g[1] * u[1]) / (total(s.h) + smooth);
  }
  std::vector<std::size_t> by_bin(cats), by_score(cats);
  std::iota(by_bin.begin(), by_bin.end(), std::size_t{0});
  by_score = by_bin;
  std::stable_sort(by_score.begin(), by_score.end(),
                   [&](std::size_t a, std::size_t b) { return score[a] < score[b]; });
  double best = NEG_INF;
  for (const auto* order : {&by_bin, &by_score}) {
    std::vector<std::uint8_t> in_left(cats, 0);
    for (std::size_t pos = 0; pos + 1 < cats; ++pos) {
      in_left[(*order)[pos]] = 1;
      for (const bool ml : {true, false}) {
        auto left = [&](std::uint32_t r) { return code(d, 0, r) == MISS ? ml : in_left[code(d, 0, r)] == 1; };
        const Side l = side_sums(d, left);
        if (total(l.h) < mcw || total(all.h) - total(l.h) < mcw) continue;
        best = std::max(best, brute_gain(d, left, lambda, 0.0, false));
      }
    }
  }
  const SplitCandidate c = search(d, {lambda, 0.0, mcw, 0.0, smooth, 0.0}, {0});
  ASSERT_TRUE(c.is_cat_split);
  const double own = brute_gain(d, [&](std::uint32_t r) {
    return code(d, 0, r) == MISS ? c.missing_goes_left : left_bit(c, code(d, 0, r));
  }, lambda, 0.0, false);
  EXPECT_TRUE(near(own, best)) << own << " vs " << best;
}

// The spec'd hash jitter factor 1 + r U of (seed, feature, code).
double jitter(std::uint64_t seed, std::uint64_t f, std::uint64_t code, double r) {
  const std::uint64_t key = (seed * 0x9e3779b97f4a7c15ull + f) * 0x517cc1b727220a95ull + code;
  std::uint64_t x = (key ^ (key >> 32)) * 0xbf58476d1ce4e5b9ull;
  x ^= x >> 32;
  return 1.0 + r * static_cast<double>(static_cast<std::int64_t>(x)) * 0x1.0p-63;
}

// Positive gain shrunk for weight q, as the scans do it.
double shrink(double g, double q, const Side& l, const Side& r, double lambda) {
  const double hl = total(l.h), hr = total(r.h);
  const double m = std::max(std::min(hl, hr), 0.0);
  const double v = 0.5 * (1.0 / std::max(lambda + hr, 1e-12) + 1.0 / std::max(lambda + hl, 1e-12) -
                          1.0 / std::max(lambda + hl + hr, 1e-12));
  return g * m / std::max(m + q, 1e-12) - q * std::max(v, 0.0);
}

TEST(MultiOutputSearch, GainPipelineShrinksAuditsAndJitters) {
  // Feature 0: numeric with one threshold; feature 1: categorical with two
  // categories. Each split is the only one of its feature, so the expected gains
  // follow from the definition.
  const std::size_t n = 400;
  Lcg rng(8);
  std::vector<std::vector<std::uint16_t>> codes(2, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    codes[0][r] = static_cast<std::uint16_t>(rng.below(2));
    codes[1][r] = static_cast<std::uint16_t>(rng.below(2));
    labels[r] = rng.uniform() < 0.6 ? codes[0][r] + codes[1][r] : rng.below(3);
  }
  MoData d = from_labels(split_test::matrix_from_codes(codes, {2, 3}, {false, true}), labels, 3, 0.3);
  d.b.split_pessimism = 0.2;
  d.b.cat_audit_strength = 0.5;
  const double lambda = 1.0;
  // The feature scan itself (the driver would also re-score on honest halves).
  auto scan = [&](std::uint64_t f, double r_strength) {
    const MultiOutputNode node =
        prepare_multi_output_node(d.inputs(), {lambda, 0.0, 1.0, r_strength, 0.0, 0.0}, 7, false);
    MultiOutputBinScratch s = make_scratch(3, 4, false);
    return multi_output_feature_split(f, node, s);
  };
  for (const std::uint64_t f : {0, 1}) {
    auto left = [&](std::uint32_t r) { return code(d, f, r) == 0; };
    const Side l = side_sums(d, left), r = side_sums(d, [&](std::uint32_t x) { return !left(x); });
    double want = shrink(brute_gain(d, left, lambda, 0.0, false), 0.2 * std::log(2.0), l, r, lambda);
    if (f == 1) want = shrink(want, 0.5 * std::log(2.0), l, r, lambda);
    ASSERT_GT(want, 0.0);
    const SplitCandidate plain = scan(f, 0.0);
    EXPECT_TRUE(near(plain.gain, want)) << f << ": " << plain.gain << " vs " << want;
    if (f == 1) continue;
    // Jitter: the threshold is tried with the missing rows left (code 0), then right
    // (code 1); with no missing rows both have the same gain before the jitter.
    const double r_strength = 0.4;
    const double f0 = jitter(7, 0, 0, r_strength), f1 = jitter(7, 0, 1, r_strength);
    const SplitCandidate jittered = scan(0, r_strength);
    EXPECT_EQ(jittered.gain, plain.gain * std::max(f0, f1));
    EXPECT_EQ(jittered.missing_goes_left, f0 >= f1);
  }
}

MoData wide_data(std::size_t n) {
  // Six features; feature 4 repeats feature 2, the informative one.
  Lcg rng(5);
  std::vector<std::vector<std::uint16_t>> codes(6, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < 6; ++f) codes[f][r] = static_cast<std::uint16_t>(rng.below(f == 5 ? 7 : 16));
    codes[4][r] = codes[2][r];
    labels[r] = codes[2][r] < 5 ? 0 : (rng.uniform() < 0.7 ? 1 : 2);
  }
  return from_labels(split_test::matrix_from_codes(codes, {16, 16, 16, 16, 16, 8}, {false, false, false, false, false, true}),
                     labels, 3, 0.2);
}

TEST(MultiOutputSearch, EqualGainsKeepTheEarlierFeatureOnEveryThreadCount) {
  const MoData d = wide_data(30000);  // 6 features x 30000 rows: the parallel path
  for (const double jitter : {0.0, 0.3}) {
    const MultiOutputSettings st{1.0, 0.0, 1.0, jitter, 2.0, 0.1};
    SplitCandidate first;
    for (const std::size_t threads : {1, 8}) {
      par::Pool pool(threads);
      const SplitCandidate c = pool.install([&] { return search(d, st, {0, 1, 4, 3, 2, 5}); });
      if (threads == 1) first = c;
      EXPECT_TRUE(same_candidate(c, first)) << threads;
    }
    if (jitter == 0.0) {
      EXPECT_EQ(first.feature, 4u);
    }
    // The sequential loop on a node too small for the parallel path agrees too.
    MoData small = d;
    small.use_rows(split_test::strided_rows(30000, 10, 0));
    par::Pool pool(8);
    const SplitCandidate sequential = search(small, st, {0, 1, 4, 3, 2, 5});
    EXPECT_TRUE(same_candidate(pool.install([&] { return search(small, st, {0, 1, 4, 3, 2, 5}); }),
                               sequential));
    if (jitter == 0.0) {
      EXPECT_EQ(sequential.feature, 4u);
    }
  }
}

// The search builds a node's per-bin sums a group of features at a time, reading the
// codes from the columns or from either row-major cache; every road must give each
// feature exactly the sums (and so the candidate) of its own scan over the node rows.
TEST(MultiOutputSearch, GroupedSumsMatchThePerFeatureScanOnEveryCodeRoad) {
  const std::size_t n = 6000;
  // Missing values in numeric and categorical features, a feature that cannot split,
  // and (wide) one with more codes than a byte holds, which rules out the one-byte cache.
  for (const bool wide : {false, true}) {
    const std::vector<std::size_t> bins{16, 200, 9, 1, 40, wide ? 300 : 255, 3, 64, 7, 12};
    const std::vector<double> missing{0.2, 0.0, 0.1, 0.0, 0.05, 0.1, 0.0, 0.3, 0.0, 0.0};
    const std::vector<bool> cat{false, false, true, false, false, false, true, false, false, false};
    for (const std::size_t k : {2u, 5u, 11u}) {
      Lcg rng(k + (wide ? 100 : 0));
      std::vector<std::size_t> labels(n);
      for (std::size_t r = 0; r < n; ++r) labels[r] = rng.below(k);
      MoData d = from_labels(split_test::random_matrix(n, bins, missing, 3 + k, cat), labels, k, 0.4);
      // A node of a sixth of the rows, scrambled as the partition leaves right children.
      std::vector<std::uint32_t> rows;
      for (std::uint32_t r = 0; r < n; ++r)
        if (rng.below(6) == 0) rows.push_back(r);
      for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[rng.below(i)]);
      const std::vector<std::uint64_t> list{4, 0, 1, 2, 3, 5, 6, 7, 8, 9};
      for (const double jitter : {0.0, 0.4}) {
        const MultiOutputSettings st{1.0, 0.0, 1.0, jitter, 2.0, 0.3};
        for (const bool all_rows : {false, true}) {
          d.use_rows(all_rows ? split_test::all_rows(n) : rows);
          // The reference: each feature's own scan, folded in list order.
          const MultiOutputNode node = prepare_multi_output_node(d.inputs(), st, 11, false);
          MultiOutputBinScratch scratch = make_scratch(k, 300, false);
          SplitCandidate want = SplitCandidate::empty(0);
          for (const std::uint64_t f : list) {
            const SplitCandidate c = multi_output_feature_split(f, node, scratch);
            if (c.gain > want.gain) want = c;
          }
          ASSERT_TRUE(std::isfinite(want.gain));
          for (const bool cached : {false, true}) {
            MoData e = d;
            if (cached) e.b.build_row_major_cache();
            // A feature of 300 codes with missing values takes the one-byte cache's
            // ninth-bit plane, whose bits the grouped gathers must add to the bytes.
            EXPECT_EQ(e.b.has_row_major_cache(), cached);
            EXPECT_EQ(e.b.row_major_cache_high.empty(), !cached || !wide);
            const MultiOutputNode node_e = prepare_multi_output_node(e.inputs(), st, 11, false);
            for (const std::size_t threads : {1, 4}) {
              par::Pool pool(threads);
              const SplitCandidate got = pool.install([&] {
                MultiOutputBinScratch s = make_scratch(k, 300, false);
                return search_multi_output_node(node_e, list, s, {}, 0);
              });
              EXPECT_TRUE(same_candidate(got, want))
                  << "wide " << wide << " k " << k << " jitter " << jitter << " all rows " << all_rows
                  << " cached " << cached << " threads " << threads << ": feature " << got.feature
                  << " gain " << got.gain << " vs " << want.feature << " " << want.gain;
            }
            // Every feature alone too, so a feature that never wins is checked as well.
            for (const std::uint64_t f : list) {
              const SplitCandidate one = best_multi_output_split_of_group(
                  std::span<const std::uint64_t>(&f, 1), node_e, 300);
              SplitCandidate ref = multi_output_feature_split(f, node, scratch);
              if (!(ref.gain > NEG_INF)) ref = SplitCandidate::empty(0);
              EXPECT_TRUE(same_candidate(one, ref)) << "feature " << f << " k " << k;
            }
          }
        }
      }
    }
  }
}

TEST(MultiOutputSearch, DegenerateNodesAndModes) {
  const MoData d = threshold_data(300, 0.5);
  const SplitCandidate none = search(d, {}, {});
  EXPECT_EQ(none.gain, NEG_INF);
  EXPECT_EQ(none.feature, 0u);
  EXPECT_TRUE(none.missing_goes_left);
  // Coupling needs K >= 3 and a full probability block; otherwise the search is
  // diagonal and gives the diagonal result.
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  const SplitCandidate diagonal = search(d, st, {0, 1});
  MoData short_probs = d;
  short_probs.probs.pop_back();
  EXPECT_TRUE(same_candidate(search(short_probs, st, {0, 1}, true), diagonal));
  MultiOutputInputs two = d.inputs();
  two.n_outputs = 2;
  EXPECT_FALSE(prepare_multi_output_node(two, st, 0, true).coupled);
  EXPECT_TRUE(prepare_multi_output_node(d.inputs(), st, 0, true).coupled);
  // A feature whose rows share one bin cannot split.
  MoData one_bin = d;
  std::fill_n(one_bin.b.bin_indices.mut().begin() + 300, 300, std::uint16_t{3});
  EXPECT_EQ(search(one_bin, st, {1}).gain, NEG_INF);
}

// The honest halves of the driver, recomputed from the public pieces.
double expected_honest(const MoData& d, const SplitCandidate& c, std::uint64_t seed,
                       std::uint64_t depth, double lambda, double mcw, double p) {
  const std::uint64_t h0 = (depth * 0xbf58476d1ce4e5b9ull) ^ seed;
  std::vector<std::uint32_t> a, b;
  for (const std::uint32_t r : d.rows) {
    std::uint64_t x = (std::uint64_t{r} * 0xd6e8fd9d50d51735ull) ^ h0;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    (((x ^ (x >> 33)) & 1u) ? b : a).push_back(r);
  }
  auto sums = [&](const std::vector<std::uint32_t>& rows) {
    MoData part = d;
    part.use_rows(rows);
    return std::make_pair(part.node_grad, part.node_hess);
  };
  const auto [ga, ha] = sums(a);
  const auto [gb, hb] = sums(b);
  const std::size_t n = d.b.n_rows;
  const double s1 = multi_output_honest_score(d.b, d.grad, d.hess, 3, n, lambda, mcw, a, b, ga, ha, gb, hb, c);
  const double s2 = multi_output_honest_score(d.b, d.grad, d.hess, 3, n, lambda, mcw, b, a, gb, hb, ga, ha, c);
  const double w = std::min(0.28, 1.4 * p + 0.1);
  return std::min(c.gain, w * (s1 + s2) + (1.0 - w) * c.gain);
}

TEST(MultiOutputSearch, NodeStatisticsAreGatheredForEveryRowOnAnyPool) {
  // Several gather chunks of shuffled rows (a row drawn twice among them): every row's
  // K gradients and hessians land at its place, one thread or four.
  MoData d = threshold_data(30000, 0.5);
  Lcg rng(4);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < 30000; r += 1 + static_cast<std::uint32_t>(r % 3)) rows.push_back(r);
  for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[rng.below(i)]);
  rows.push_back(rows[7]);
  d.use_rows(rows);
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  const std::size_t k = d.k, n = d.b.n_rows;
  for (const std::size_t threads : {1, 4}) {
    par::Pool pool(threads);
    const MultiOutputNode node =
        pool.install([&] { return prepare_multi_output_node(d.inputs(), st, 0, false); });
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < k; ++j)
        wrong += node.row_grad[i * k + j] != d.grad[j * n + rows[i]] ||
                 node.row_hess[i * k + j] != d.hess[j * n + rows[i]];
    EXPECT_EQ(wrong, 0u) << threads << " threads";
  }
}

TEST(MultiOutputSearch, HonestRescoreLowersTheGainOfNodesFromNinetySixRows) {
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  // Without signal the halves disagree with the scan, and the blend lowers the gain.
  for (const auto& [rows, signal] : {std::pair{95, true}, {96, true}, {400, true}, {400, false}}) {
    MoData d = threshold_data(rows, 0.4, 0.0, 12, false, signal);
    d.b.split_pessimism = 0.05;
    const MultiOutputNode node = prepare_multi_output_node(d.inputs(), st, 11, false);
    MultiOutputBinScratch s = make_scratch(3, 20, false);
    SplitCandidate plain = SplitCandidate::empty(0);
    for (const std::uint64_t f : {0, 1, 2}) {
      SplitCandidate c = multi_output_feature_split(f, node, s);
      if (c.gain > plain.gain) plain = c;
    }
    ASSERT_GT(plain.gain, 0.0);
    const SplitCandidate got = search(d, st, {0, 1, 2}, false, 11, {}, 2);
    EXPECT_EQ(got.feature, plain.feature);
    if (rows < 96) {
      EXPECT_EQ(got.gain, plain.gain);
    } else {
      EXPECT_EQ(got.gain, expected_honest(d, plain, 11, 2, 1.0, 1.0, 0.05)) << rows;
      EXPECT_LE(got.gain, plain.gain);
      if (!signal) {
        EXPECT_LT(got.gain, plain.gain);
      }
    }
  }
}

TEST(MultiOutputSearch, HonestScoreRejectsLightChildren) {
  const MoData d = threshold_data(200, 0.0);
  SplitCandidate c = SplitCandidate::empty(0);
  c.gain = 1.0;
  c.split_bin = 9;
  const std::vector<std::uint32_t> half_a = split_test::strided_rows(200, 2, 0);
  const std::vector<std::uint32_t> half_b = split_test::strided_rows(200, 2, 1);
  MoData a = d, b = d;
  a.use_rows(half_a);
  b.use_rows(half_b);
  const double ok = multi_output_honest_score(d.b, d.grad, d.hess, 3, 200, 1.0, 1.0, half_a, half_b,
                                              a.node_grad, a.node_hess, b.node_grad, b.node_hess, c);
  EXPECT_TRUE(std::isfinite(ok));
  EXPECT_GT(ok, 0.0);
  EXPECT_EQ(multi_output_honest_score(d.b, d.grad, d.hess, 3, 200, 1.0, 1e6, half_a, half_b, a.node_grad,
                                      a.node_hess, b.node_grad, b.node_hess, c),
            NEG_INF);
  // Left sums: by the routing of every listed row.
  const auto [gl, hl] = multi_output_left_sums(c, d.b, d.grad, d.hess, 3, 200, half_a);
  const Side want = side_sums(a, [&](std::uint32_t r) { return code(d, 0, r) <= 9; });
  for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(near(gl[j], want.g[j]) && near(hl[j], want.h[j]));
}

TEST(MultiOutputSearch, NodeHistogramsSubtractAndFeedTheSearch) {
  MoData d = wide_data(6000);
  d.b.bin_indices.mut()[3] = MISS;  // a missing value in feature 0
  const std::vector<std::uint64_t> list = {0, 1, 2, 3, 4, 5};
  const std::size_t capacity = 20, k = 3;
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  HistogramPool pool{{}, list.size(), multi_output_histogram_stride(k, capacity)};
  auto built = [&](const MoData& part) {
    NodeHistogram h = pool.take();
    build_multi_output_histogram(prepare_multi_output_node(part.inputs(), st, 0, false), list, capacity, h);
    return h;
  };
  MoData left = d, right = d;
  std::vector<std::uint32_t> lrows, rrows;
  for (std::uint32_t r = 0; r < 6000; ++r) (code(d, 2, r) < 5 ? lrows : rrows).push_back(r);
  left.use_rows(lrows);
  right.use_rows(rrows);
  const NodeHistogram parent = built(d), lh = built(left), direct = built(right);
  NodeHistogram derived = pool.take();
  subtract_histograms(parent, lh, derived);
  for (std::size_t i = 0; i < direct.grad.size(); ++i) {
    ASSERT_NEAR(derived.grad[i], direct.grad[i], 1e-9);
    ASSERT_NEAR(derived.hess[i], direct.hess[i], 1e-9);
  }
  // The histogram holds the scan's own sums, bit for bit.
  const MultiOutputNode rnode = prepare_multi_output_node(right.inputs(), st, 0, false);
  MultiOutputBinScratch s = make_scratch(k, capacity, false);
  multi_output_feature_split(0, rnode, s);
  const std::size_t stride = direct.stride;
  for (std::size_t i = 0; i < 16 * k; ++i) ASSERT_EQ(s.bin_grad[i], direct.grad[i]);
  for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(s.missing_hess[j], direct.hess[capacity * k + j]);
  // The search on the derived histogram makes the same choice as on the rows.
  const SplitCandidate from_rows = search_multi_output_node(rnode, list, s, {}, 1);
  const SplitCandidate from_hist =
      search_multi_output_node(rnode, list, s, {}, 1, {&derived, list, capacity});
  const SplitCandidate from_direct =
      search_multi_output_node(rnode, list, s, {}, 1, {&direct, list, capacity});
  EXPECT_TRUE(same_candidate(from_direct, from_rows));
  EXPECT_EQ(from_hist.feature, from_rows.feature);
  EXPECT_EQ(from_hist.split_bin, from_rows.split_bin);
  EXPECT_EQ(from_hist.cat_left_mask, from_rows.cat_left_mask);
  EXPECT_TRUE(near(from_hist.gain, from_rows.gain));
  EXPECT_EQ(stride, (capacity + 1) * k);
}

TEST(MultiOutputSearch, PairsWinOnlyWhenTheyBeatTheFeatureSplit) {
  // Class 2 where the categories of features 0 and 1 are both low or both high:
  // neither feature alone separates it.
  const std::size_t n = 3000;
  Lcg rng(31);
  std::vector<std::vector<std::uint16_t>> codes(2, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    codes[0][r] = static_cast<std::uint16_t>(rng.below(8));
    codes[1][r] = static_cast<std::uint16_t>(rng.below(8));
    labels[r] = (codes[0][r] < 4) == (codes[1][r] < 4) ? 2 : rng.below(2);
  }
  const MoData d = from_labels(split_test::matrix_from_codes(codes, {9, 9}, {true, true}), labels, 3, 0.0);
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  JitCatPairSettings pairs;
  pairs.min_node_rows = 16;
  const SplitCandidate off = search(d, st, {0, 1}, false, 7, pairs);
  EXPECT_FALSE(off.is_cat_pair_split);
  pairs.enabled = true;
  const SplitCandidate on = search(d, st, {0, 1}, false, 7, pairs);
  ASSERT_TRUE(on.is_cat_pair_split);
  EXPECT_GT(on.gain, off.gain * pairs.gain_margin);
  // Class 2 on one side, classes 0 and 1 on the other.
  const bool class_two_left = goes_left(on, d.b, 0) == (labels[0] == 2);
  for (std::uint32_t r = 0; r < n; ++r)
    ASSERT_EQ(goes_left(on, d.b, r), (labels[r] == 2) == class_two_left) << r;
}

}  // namespace
