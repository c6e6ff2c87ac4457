// Margin updates: thread-count independence, the cached form, leave-one-out, score
// splits, pinning thresholds and the small per-row loop bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

constexpr std::size_t BIG = 100000;
constexpr std::size_t WIDTH = 5;

const BinnedData& big_matrix() {
  static const BinnedData b = [] {
    const std::vector<double> raw = random_raw_rows(BIG, WIDTH - 1, 11);
    return BinnedData::build(raw, BIG, WIDTH, 32, {false, false, false, false, true}, 0);
  }();
  return b;
}

// A tree whose leaves carry ramp terms and one lookup table, so the full rule runs.
DecisionTree tree_with_leaf_models(const BinnedData& b) {
  DecisionTree t = random_plain_tree(b, 5, 7, true);
  const std::size_t n = t.n_nodes();
  t.edit_terms().ramp_k = 1;
  t.edit_terms().ramp_features.assign(n, 1);
  t.edit_terms().ramp_slopes.assign(n, 0.03125);
  for (std::size_t v = 0; v < n; ++v) {
    if (t.split_features[v] == NO_FEATURE) {
      t.cat_lookups[v] = CatLookup{.feature = WIDTH - 1,
                                   .bin_values = {0.5, -0.25, 1.5, 2.0, -3.0},
                                   .default_value = 0.125};
      break;
    }
  }
  return t;
}

std::vector<double> start_margin(std::size_t n) {
  std::vector<double> m(n);
  for (std::size_t r = 0; r < n; ++r) m[r] = std::sin(double(r)) * 3.0;
  return m;
}

bool bit_identical(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

template <class F>
std::vector<double> run_on(std::size_t threads, std::size_t n, F&& update) {
  par::Pool pool(threads);
  std::vector<double> m = start_margin(n);
  pool.install([&] { update(std::span<double>(m)); });
  return m;
}

TEST(TreeMargins, UpdatesAreBitIdenticalWithOneAndEightThreads) {
  const BinnedData& b = big_matrix();
  const double rate = 0.1;
  const std::vector<DecisionTree> trees = {random_plain_tree(b, 3, 8, true),
                                           tree_with_leaf_models(b)};
  DecisionTree scored = random_plain_tree(b, 8, 6, false);
  std::vector<double> score_edges;
  for (int k = 0; k < 40; ++k) score_edges.push_back(-2.0 + 0.1 * k);
  for (std::uint32_t f = 0; f < 3; ++f) pin_feature_thresholds(scored, f, score_edges);
  ASSERT_TRUE(has_score_splits(scored));
  for (const std::size_t n : {std::size_t{4095}, std::size_t{4096}, std::size_t{8191},
                              std::size_t{8192}, BIG}) {
    SCOPED_TRACE("rows " + std::to_string(n));
    // Strided evaluation codes: the first n rows, re-laid with stride n.
    std::vector<std::uint16_t> codes(WIDTH * n);
    for (std::size_t f = 0; f < WIDTH; ++f)
      std::copy_n(b.bin_indices.begin() + f * BIG, n, codes.begin() + f * n);
    for (const DecisionTree& t : trees) {
      std::vector<double> expected = start_margin(n);
      for (std::size_t r = 0; r < n; ++r)
        expected[r] = leaf_value_binned(t, b, r) * rate + expected[r];
      std::vector<std::uint32_t> cache(n);
      for (std::size_t r = 0; r < n; ++r)
        cache[r] = r % 3 == 0 ? NO_CACHED_LEAF : leaf_index_binned(t, b, r);
      for (const std::size_t threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_TRUE(bit_identical(
            run_on(threads, n, [&](std::span<double> m) { add_tree_to_margin(t, b, m, rate); }),
            expected));
        EXPECT_TRUE(bit_identical(run_on(threads, n,
                                         [&](std::span<double> m) {
                                           add_tree_to_margin_cached(t, b, cache, m, rate);
                                         }),
                                  expected));
        EXPECT_TRUE(bit_identical(run_on(threads, n,
                                         [&](std::span<double> m) {
                                           add_tree_to_margin_strided(t, codes, n, m, rate, {});
                                         }),
                                  expected));
      }
    }
    std::vector<double> expected = start_margin(n);
    for (std::size_t r = 0; r < n; ++r)
      expected[r] = leaf_value_strided_score_splits(scored, codes, n, r, {}, expected[r]) * rate +
                    expected[r];
    for (const std::size_t threads : {1, 8})
      EXPECT_TRUE(bit_identical(run_on(threads, n,
                                       [&](std::span<double> m) {
                                         add_tree_to_margin_score_splits(scored, codes, n, m,
                                                                         rate, {});
                                       }),
                                expected));
  }
}

TEST(TreeMargins, CacheIsUsedOnlyWhereItApplies) {
  const BinnedData& b = big_matrix();
  const std::size_t n = 9000;
  const DecisionTree plain = random_plain_tree(b, 21, 6, true);
  std::vector<double> full = start_margin(n), cached = start_margin(n);
  add_tree_to_margin(plain, b, full, 0.5);
  std::vector<std::uint32_t> cache(n, NO_CACHED_LEAF);
  for (std::size_t r = 0; r < n; r += 2) cache[r] = leaf_index_binned(plain, b, r);
  add_tree_to_margin_cached(plain, b, cache, cached, 0.5);
  EXPECT_TRUE(bit_identical(full, cached));

  // Entries are used as they stand: a wrong (but valid) id changes that row only.
  std::vector<double> wrong = start_margin(n);
  cache[0] = 0;
  add_tree_to_margin_cached(plain, b, cache, wrong, 0.5);
  EXPECT_EQ(wrong[0], 0.5 * plain.values[0] + start_margin(1)[0]);
  EXPECT_EQ(wrong[2], full[2]);

  // A cache of another length, or a tree with leaf models, takes the full walk.
  std::vector<std::uint32_t> bogus(n, 0);
  const DecisionTree rich = tree_with_leaf_models(b);
  std::vector<double> rich_full = start_margin(n), rich_cached = start_margin(n);
  add_tree_to_margin(rich, b, rich_full, 0.5);
  add_tree_to_margin_cached(rich, b, bogus, rich_cached, 0.5);
  EXPECT_TRUE(bit_identical(rich_full, rich_cached));
  std::vector<double> short_cache = start_margin(n);
  add_tree_to_margin_cached(plain, b, std::vector<std::uint32_t>(n - 1, 0), short_cache, 0.5);
  EXPECT_TRUE(bit_identical(full, short_cache));

  std::vector<std::uint32_t> beyond(n, static_cast<std::uint32_t>(plain.n_nodes()));
  std::vector<double> m = start_margin(n);
  EXPECT_THROW(add_tree_to_margin_cached(plain, b, beyond, m, 0.5), InternalError);

  std::vector<double> none;
  add_tree_to_margin(plain, b, none, 1.0);
  add_tree_to_margin_cached(plain, b, {}, none, 1.0);
  EXPECT_TRUE(none.empty());
}

// Leaf 1 holds rows 0-3 (code 0), leaf 2 rows 4-5 (code 1).
struct LooFixture {
  BinnedData b = make_binned({{0, 0, 0, 0, 1, 1}});
  DecisionTree t = [] {
    DecisionTree t = stump(numeric_split(0, 0, true));
    t.values = {0.0, 10.0, 20.0};
    return t;
  }();
  std::vector<double> g = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  std::vector<double> h = {1.0, 1.0, 1.0, 1.0, 2.0, 2.0};
};

TEST(TreeMargins, LeaveOneOutLeavesOutEveryCopyOfTheRow) {
  const LooFixture fx;
  const double lambda = 0.5, rate = 0.25;
  auto run = [&](std::vector<std::uint32_t> sample, double s, double factor = 1.0) {
    std::vector<double> m(6, 1.0);
    update_margin_leave_one_out(fx.t, fx.b, m, fx.g, fx.h, rate, lambda, s, factor, sample);
    return m;
  };
  // Rows 0, 1 and 2 sampled, row 1 twice; row 4 alone in leaf 2; rows 3 and 5 out.
  const std::vector<double> m = run({0, 1, 1, 2, 4}, 0.0);
  // Leaf 1: G = 1 + 2 + 2 + 3 = 8, H = 4, N = 4.
  EXPECT_EQ(m[0], -(8.0 - 1.0) / ((4.0 - 1.0) + lambda) * rate + 1.0);
  // Both copies of row 1 are left out: the value of rows 0 and 2 alone.
  EXPECT_EQ(m[1], -(8.0 - 2.0 * 2.0) / ((4.0 - 2.0 * 1.0) + lambda) * rate + 1.0);
  EXPECT_EQ(m[2], -(8.0 - 3.0) / ((4.0 - 1.0) + lambda) * rate + 1.0);
  EXPECT_EQ(m[3], 10.0 * rate + 1.0);  // not in the sample
  EXPECT_EQ(m[4], 20.0 * rate + 1.0);  // the only sample row of its leaf
  EXPECT_EQ(m[5], 20.0 * rate + 1.0);

  // A leaf whose only sample row is listed twice keeps its value for that row.
  EXPECT_EQ(run({4, 4}, 0.0)[4], 20.0 * rate + 1.0);

  // Count shrink: v * (m - c) / (s + (m - c)).
  const double v0 = -(8.0 - 1.0) / ((4.0 - 1.0) + lambda);
  EXPECT_EQ(run({0, 1, 1, 2, 4}, 3.0)[0], v0 * 3.0 / (3.0 + 3.0) * rate + 1.0);

  // A member of a round of four trees holds a quarter of the round: its left-out
  // value is scaled alike, while rows that take the stored value take it as stored.
  const std::vector<double> quarter = run({0, 1, 1, 2, 4}, 3.0, 0.25);
  EXPECT_EQ(quarter[0], v0 * 0.25 * 3.0 / (3.0 + 3.0) * rate + 1.0);
  EXPECT_EQ(quarter[3], 10.0 * rate + 1.0);
  EXPECT_EQ(quarter[4], 20.0 * rate + 1.0);

  // A denominator at or below 1e-10 keeps the stored value.
  std::vector<double> mz(6, 1.0);
  update_margin_leave_one_out(fx.t, fx.b, mz, fx.g, fx.h, rate, -3.0, 0.0, 1.0,
                              std::vector<std::uint32_t>{0, 1, 2, 3});
  EXPECT_EQ(mz[0], 10.0 * rate + 1.0);

  std::vector<double> m2(6, 0.0);
  EXPECT_THROW(update_margin_leave_one_out(fx.t, fx.b, m2, fx.g, fx.h, rate, lambda, 0.0, 1.0,
                                           std::vector<std::uint32_t>{6}),
               InternalError);
}

// A leaf expert stores the intercept of a ramp fitted around the leaf's Newton value.
// Its in-sample rows move by the expert's output shifted by the change leaving the row
// out makes to that Newton value; a plain leaf of the same tree keeps the plain rule.
TEST(TreeMargins, LeaveOneOutOfARampLeafShiftsTheExpertsOutput) {
  // Leaf 1 holds rows 0-3 (ramp on feature 1, codes 1..4), leaf 2 rows 4-5 (plain).
  const BinnedData b = make_binned({{0, 0, 0, 0, 1, 1}, {1, 2, 3, 4, 5, 6}});
  DecisionTree t = stump(numeric_split(0, 0, true));
  t.values = {0.0, 10.0, 20.0};
  t.edit_terms().ramp_k = 1;
  t.edit_terms().ramp_features = {NO_FEATURE, 1, NO_FEATURE};
  t.edit_terms().ramp_slopes = {0.0, 0.5, 0.0};
  const std::vector<double> g = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  const std::vector<double> h = {1.0, 1.0, 1.0, 1.0, 2.0, 2.0};
  const double lambda = 0.5, rate = 0.25, s = 3.0, factor = 0.5;
  std::vector<double> m(6, 1.0);
  update_margin_leave_one_out(t, b, m, g, h, rate, lambda, s, factor,
                              std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5});
  // Leaf 1: G = 10, H = 4, N = 4.
  const double full = -10.0 / (4.0 + lambda) * factor * 4.0 / (s + 4.0);
  for (std::size_t r = 0; r < 4; ++r) {
    const double left_out = -(10.0 - g[r]) / (4.0 - h[r] + lambda) * factor * 3.0 / (s + 3.0);
    EXPECT_EQ(m[r], ((10.0 + (left_out - full)) + 0.5 * double(r + 1)) * rate + 1.0) << r;
  }
  // Leaf 2 (no terms): the plain leave-one-out value.
  EXPECT_EQ(m[4], -(11.0 - 5.0) / (4.0 - 2.0 + lambda) * factor * 1.0 / (s + 1.0) * rate + 1.0);
  // A row outside the sample takes the expert's full output.
  std::vector<double> out(6, 1.0);
  update_margin_leave_one_out(t, b, out, g, h, rate, lambda, s, factor,
                              std::vector<std::uint32_t>{0, 1, 2});
  EXPECT_EQ(out[3], (10.0 + 0.5 * 4.0) * rate + 1.0);
}

// Long samples: drawn with repeats and out of order, every row once in order (the
// common case without row sampling), and every row once with two rows swapped. The
// leaf sums must be the list-order sums, the same bits on one thread (one joint pass),
// two (two passes) and more (three).
TEST(TreeMargins, LeaveOneOutOfALongSampleIsTheSequentialRuleOnAnyThreadCount) {
  const BinnedData& b = big_matrix();
  const DecisionTree t = random_plain_tree(b, 6, 9, true);
  std::vector<double> g(BIG), h(BIG);
  for (std::size_t r = 0; r < BIG; ++r) {
    g[r] = std::cos(double(r) * 0.37) * 1e3 + 1e-3 * double(r % 7);
    h[r] = 0.5 + std::fabs(std::sin(double(r)));
  }
  std::vector<std::uint32_t> drawn;
  std::uint64_t x = 99;
  for (std::size_t k = 0; k < BIG * 3 / 4; ++k) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    drawn.push_back(static_cast<std::uint32_t>((x >> 33) % BIG));
  }
  std::vector<std::uint32_t> in_order(BIG);
  for (std::size_t r = 0; r < BIG; ++r) in_order[r] = static_cast<std::uint32_t>(r);
  std::vector<std::uint32_t> swapped = in_order;
  std::swap(swapped[10], swapped[BIG - 20]);
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> samples = {
      {"drawn", drawn}, {"every row in order", in_order}, {"two rows swapped", swapped}};
  const double rate = 0.3, lambda = 1.5, shrink = 2.0;
  for (const auto& [name, sample] : samples) {
    std::vector<double> expected = start_margin(BIG);
    const std::size_t nodes = t.n_nodes();
    std::vector<double> G(nodes, 0.0), H(nodes, 0.0);
    std::vector<std::uint32_t> N(nodes, 0), copies(BIG, 0);
    for (const std::uint32_t i : sample) {
      const std::size_t leaf = leaf_index_binned(t, b, i);
      G[leaf] += g[i];
      H[leaf] += h[i];
      N[leaf] += 1;
      ++copies[i];
    }
    for (std::size_t i = 0; i < BIG; ++i) {
      const std::size_t leaf = leaf_index_binned(t, b, i);
      double v = t.values[leaf];
      const std::uint32_t c = copies[i];
      if (c > 0 && N[leaf] > c) {
        const double rest = double(N[leaf] - c);
        const double d = (H[leaf] - double(c) * h[i]) + lambda;
        if (d > 1e-10) v = -(G[leaf] - double(c) * g[i]) / d * rest / (shrink + rest);
      }
      expected[i] = v * rate + expected[i];
    }
    // Leaves known from growth for some rows (runs of rows, gaps of single rows and of
    // whole blocks), the rest walked; for every row; for every row but the last (the
    // sums meet it only at their end): the same bits.
    std::vector<std::uint32_t> every(BIG);
    for (std::size_t r = 0; r < BIG; ++r) every[r] = leaf_index_binned(t, b, r);
    std::vector<std::uint32_t> partly(BIG, NO_CACHED_LEAF), all_but_last = every;
    for (std::size_t r = 0; r < BIG; ++r)
      if (r % 3 != 0 && (r / 512) % 4 != 1) partly[r] = every[r];
    all_but_last.back() = NO_CACHED_LEAF;
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> caches = {
        {"partly mapped", partly}, {"every row mapped", every}, {"last row unmapped", all_but_last}};
    // Without a cache the leaves are walked; once is enough.
    std::vector<std::pair<std::string, const std::vector<std::uint32_t>*>> runs = {
        {"walked leaves", nullptr}};
    for (const auto& [cache_name, cache] : caches) runs.emplace_back(cache_name, &cache);
    for (const std::size_t threads : {1, 2, 3, 8}) {
      for (const auto& [run_name, cache_ptr] : runs) {
        const bool cached = cache_ptr != nullptr;
        const std::vector<std::uint32_t>& cache = cached ? *cache_ptr : partly;
        SCOPED_TRACE(name + ", threads " + std::to_string(threads) + ", " + run_name);
        // The cache is completed in place: each call gets its own copy, which must
        // then hold every row's leaf.
        std::vector<std::uint32_t> completed = cache;
        EXPECT_TRUE(bit_identical(
            run_on(threads, BIG,
                   [&](std::span<double> m) {
                     completed = cache;
                     update_margin_leave_one_out(t, b, m, g, h, rate, lambda, shrink, 1.0, sample,
                                                 cached ? std::span<std::uint32_t>(completed)
                                                        : std::span<std::uint32_t>());
                   }),
            expected));
        if (cached) {
          for (std::size_t r = 0; r < BIG; ++r) ASSERT_EQ(completed[r], every[r]) << "row " << r;
        }
      }
    }
  }
  // Every row once but the gradients shorter than the rows, or a drawn row past them,
  // or a cached leaf id past the tree's nodes (which every row once reads unchecked by
  // any completion): the internal error, on one thread and from the pool's workers.
  std::vector<uint32_t> bad_draw = drawn;
  bad_draw[bad_draw.size() * 2 / 3] = static_cast<std::uint32_t>(BIG + 3);
  std::vector<std::uint32_t> bad_cache(BIG);
  for (std::size_t r = 0; r < BIG; ++r) bad_cache[r] = leaf_index_binned(t, b, r);
  bad_cache[BIG / 2] = static_cast<std::uint32_t>(t.n_nodes());
  for (const std::size_t threads : {1, 8}) {
    par::Pool pool(threads);
    std::vector<double> m(BIG, 0.0);
    EXPECT_THROW(pool.install([&] {
      update_margin_leave_one_out(t, b, m, g, h, rate, lambda, shrink, 1.0, in_order,
                                  std::span<std::uint32_t>(bad_cache));
    }),
                 InternalError);
    EXPECT_THROW(pool.install([&] {
      update_margin_leave_one_out(t, b, m, std::span<const double>(g).first(BIG - 1), h, rate,
                                  lambda, shrink, 1.0, in_order);
    }),
                 InternalError);
    EXPECT_THROW(pool.install([&] {
      update_margin_leave_one_out(t, b, m, g, h, rate, lambda, shrink, 1.0, bad_draw);
    }),
                 InternalError);
  }
}

TEST(TreeMargins, LeaveOneOutAddsLeafModelAdjustments) {
  LooFixture fx;
  store_lookup_buckets(fx.b, {2, 0, 0, 0, 0, 0});
  fx.b.cll_is_categorical = {true};
  fx.t.cat_lookups[1] = CatLookup{.feature = 0, .bin_values = {100.0, 200.0, 300.0}};
  fx.t.edit_terms().ramp_features = {NO_FEATURE, NO_FEATURE, 0};
  fx.t.edit_terms().ramp_slopes = {0.0, 0.0, 4.0};
  std::vector<double> m(6, 0.0);
  update_margin_leave_one_out(fx.t, fx.b, m, fx.g, fx.h, 1.0, 0.0, 0.0, 1.0,
                              std::vector<std::uint32_t>{});
  EXPECT_EQ(m[0], 10.0 + (300.0 - 10.0));  // lookup value replaces the stored one
  EXPECT_EQ(m[1], 10.0 + (100.0 - 10.0));
  EXPECT_EQ(m[4], 20.0 + 4.0 * 1.0);  // ramp term on code 1
}

TEST(TreeMargins, PinFeatureThresholdsRewritesOnlyPlainSplitsOnTheFeature) {
  TreeBuilder tb = TreeBuilder::with_capacity(9);
  tb.push_leaf();
  tb.apply_split_candidate(0, numeric_split(3, 1, false), 0.0);  // pinned
  tb.apply_split_candidate(1, numeric_split(3, 4, true), 0.0);   // bin beyond the list
  SplitCandidate cat = numeric_split(3, 0, true);
  cat.is_cat_split = true;
  cat.cat_left_mask = {1};
  tb.apply_split_candidate(2, std::move(cat), 0.0);
  tb.apply_split_candidate(3, numeric_split(2, 0, true), 0.0);  // other feature
  DecisionTree t = DecisionTree::from_builder(std::move(tb));
  const std::vector<double> thresholds = {0.1, 0.7, 1.5, 9.0};
  EXPECT_TRUE(pin_feature_thresholds(t, 3, thresholds));
  EXPECT_EQ(t.split_features, (std::vector<std::uint32_t>{SCORE_FEATURE, 3, 3, 2, NO_FEATURE,
                                                          NO_FEATURE, NO_FEATURE, NO_FEATURE,
                                                          NO_FEATURE}));
  // 0.7f lies below 0.7: the least f32 not below the edge keeps a row at 0.7 on the left,
  // where the tree was fitted with it.
  EXPECT_EQ(t.oblique_thresholds[0], std::nextafter(0.7f, 1.0f));
  EXPECT_LT(double(0.7f), 0.7);
  EXPECT_FALSE(t.missing_goes_left[0]);
  EXPECT_FALSE(pin_feature_thresholds(t, 3, thresholds));
  EXPECT_FALSE(pin_feature_thresholds(t, 7, thresholds));
}

TEST(TreeMargins, ScoreSplitsSeeTheMarginBeforeTheTree) {
  const BinnedData b = make_binned({{0, 0, 0, 0}});
  DecisionTree t = stump(numeric_split(0, 0, false));
  t.split_features[0] = SCORE_FEATURE;
  t.oblique_thresholds[0] = 1.0f;
  std::vector<double> m = {1.0, 1.5, NaN, INF};
  add_tree_to_margin_score_splits(t, b.bin_indices, 4, m, 1.0, {});
  EXPECT_EQ(m[0], 2.0);  // 1.0 <= 1.0: left leaf (1.0)
  EXPECT_EQ(m[1], 3.5);  // right leaf (2.0)
  EXPECT_TRUE(std::isnan(m[2]));
  EXPECT_EQ(m[3], INF);
}

TEST(TreeMargins, LoopBodies) {
  const BinnedData& b = big_matrix();
  const DecisionTree t = random_plain_tree(b, 4, 6, true);
  const DecisionTree u = tree_with_leaf_models(b);
  const std::size_t n = 5000;
  std::vector<std::uint32_t> ids(n);
  std::vector<double> vals(n);
  collect_leaf_ids(t, b, ids);
  for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(ids[r], leaf_index_binned(t, b, r));
  std::fill(ids.begin(), ids.end(), 0);
  collect_leaf_ids_and_values_second_pass(t, b, ids, vals);
  const auto pairs = collect_leaf_id_value_pairs(t, b, n);
  for (std::size_t r = 0; r < n; ++r) {
    ASSERT_EQ(ids[r], leaf_index_binned(t, b, r));
    ASSERT_EQ(vals[r], t.values[ids[r]]);
    ASSERT_EQ(pairs[r], std::make_pair(ids[r], vals[r]));
  }
  std::vector<DecisionTree> trees = {t, u};
  const auto rec = recompute_margin_from_trees(trees, b, 0.5, 0.1, n);
  for (std::size_t r = 0; r < n; ++r)
    ASSERT_EQ(rec[r], (0.5 + leaf_value_binned(t, b, r) * 0.1) + leaf_value_binned(u, b, r) * 0.1);

  std::vector<double> m = start_margin(n);
  add_scaled_outputs_to_margin(m, vals, 0.3);
  subtract_scaled_outputs_from_margin(m, vals, 0.3);
  for (std::size_t r = 0; r < n; ++r) {
    const double s = start_margin(r + 1)[r];
    ASSERT_EQ(m[r], (0.3 * vals[r] + s) - 0.3 * vals[r]);
  }
  EXPECT_THROW(add_scaled_outputs_to_margin(m, std::vector<double>(n - 1), 1.0), InternalError);
}

}  // namespace
