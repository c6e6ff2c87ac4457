// Categorical subset search: the chosen subset, category orders and the cut
// positions admitted per order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "search/split_categorical.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

std::vector<std::uint64_t> bins_of(const std::vector<CatItem>& order) {
  std::vector<std::uint64_t> out;
  for (const CatItem& it : order) out.push_back(it.bin);
  return out;
}

std::vector<CatItem> items_with_ratios(const std::vector<double>& ratios, double h = 10.0) {
  std::vector<CatItem> items;
  for (std::size_t i = 0; i < ratios.size(); ++i) items.push_back({i, ratios[i] * h, h});
  return items;
}

TEST(CategoricalSplit, CleanlySeparatedRatiosGetTheRightMaskWhateverTheCodeOrder) {
  // Eight categories (codes 0..7, the other-categories slot stays empty); half of
  // them carry negative gradients. Each permutation assigns the groups to codes.
  const std::vector<std::vector<std::uint16_t>> layouts = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {0, 2, 4, 6, 1, 3, 5, 7},
      {5, 0, 7, 2, 6, 1, 3, 4}};
  for (const auto& layout : layouts) {
    const std::size_t n = 800;
    std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
    Grads g{std::vector<double>(n), std::vector<double>(n, 1.0)};
    std::uint64_t negative_mask = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t category = r % 8;
      codes[0][r] = layout[category];
      const bool negative = category < 4;
      g.grad[r] = (negative ? -1.0 : 1.0) * (1.0 + 0.1 * static_cast<double>(category % 4));
      if (negative) negative_mask |= std::uint64_t{1} << layout[category];
    }
    const BinnedData b = matrix_from_codes(codes, {9}, {true});
    const std::vector<std::uint32_t> rows = all_rows(n);
    SplitParams p{.dispersion = 1.0};
    p.lambda_reg = 1.0;
    p.min_child_weight = 1.0;
    p.cat_smooth = 10.0;
    std::vector<double> sg(9), sh(9);
    const SplitCandidate c = feature_split(0, on_data(p, b, g),
                                                {rows, sum_of(g.grad, rows), sum_of(g.hess, rows)}, sg, sh);
    ASSERT_TRUE(c.is_cat_split);
    ASSERT_EQ(c.cat_left_mask.size(), 1u);
    // Either group may go left (the gain is symmetric; the by-bin order is tried
    // first), but the groups must not be mixed.
    const std::uint64_t complement = 0xFFu & ~negative_mask;
    EXPECT_TRUE(c.cat_left_mask[0] == negative_mask || c.cat_left_mask[0] == complement)
        << c.cat_left_mask[0];
    EXPECT_EQ(c.split_bin, 0);
    EXPECT_NEAR(std::abs(c.left_grad_sum), 460.0, 1e-9);
    EXPECT_NEAR(c.left_hess_sum, 400.0, 1e-9);
  }
}

TEST(CategoricalSplit, LonePrefixIsNotSmoothedAndBitsBeyondOneWordWork) {
  // Two non-empty categories at bins 65 and 70 of 80 slots: one admissible cut, whose
  // gain is recorded as is (a numeric cut would be discounted).
  const std::vector<std::uint16_t> col = {65, 65, 70, 70};
  const BinnedData b = matrix_from_codes({col}, {80}, {true});
  const Grads g{{1.0, 1.0, -1.0, -1.0}, {1.0, 1.0, 1.0, 1.0}};
  SplitParams p{.dispersion = 1.0};
  std::vector<double> sg(80), sh(80);
  const SplitCandidate c = feature_split(0, on_data(p, b, g), {all_rows(4), 0.0, 4.0}, sg, sh);
  ASSERT_TRUE(c.is_cat_split);
  EXPECT_DOUBLE_EQ(c.gain, 0.5 * (4.0 / 2.0 + 4.0 / 2.0));
  // The by-bin order comes first, so bin 65 goes left: a two-word mask.
  EXPECT_EQ(c.cat_left_mask, (std::vector<std::uint64_t>{0, std::uint64_t{1} << 1}));
}

TEST(CategoricalSplit, FewerThanTwoNonEmptyCategoriesGiveNoSplit) {
  const BinnedData b = matrix_from_codes({{2, 2, 2, MISS}}, {5}, {true});
  const Grads g = random_grads(4, 2);
  std::vector<double> sg(5), sh(5);
  const std::vector<std::uint32_t> rows = all_rows(4);
  const SplitCandidate c = feature_split(0, on_data(SplitParams{.dispersion = 1.0}, b, g),
                                              {rows, sum_of(g.grad, rows), sum_of(g.hess, rows)},
                                              sg, sh);
  EXPECT_EQ(c.gain, NEG_INF);
  EXPECT_EQ(c.feature, 0u);
}

TEST(OrderCategories, WhichOrdersAreProduced) {
  // Few categories: by bin first; ratios already ascending make later orders
  // duplicates, which are dropped.
  const std::vector<CatItem> ascending = items_with_ratios({-3, -1, 0.5, 2});
  auto orders = order_categories(ascending, 0, 0.0, 1.0, {1.0, 1.0});
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(bins_of(orders[0]), (std::vector<std::uint64_t>{0, 1, 2, 3}));

  const std::vector<CatItem> shuffled = items_with_ratios({2, -3, 0.5, -1});
  orders = order_categories(shuffled, 0, 0.0, 1.0, {1.0, 1.0});
  ASSERT_GE(orders.size(), 2u);
  EXPECT_EQ(bins_of(orders[0]), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(bins_of(orders[1]), (std::vector<std::uint64_t>{1, 3, 2, 0}));

  // Forty categories: no by-bin order; with b = 0 at most smoothed ratio and shrunk
  // mean; with b = 10 also raw ratio and standardised excess.
  std::vector<double> ratios;
  for (int i = 0; i < 40; ++i) ratios.push_back(std::sin(1.7 * i) * (1 + i % 3));
  std::vector<CatItem> many = items_with_ratios(ratios);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].hess = 1.0 + static_cast<double>(i % 7);
  const auto plain = order_categories(many, 0, 0.0, 5.0, {1.0, 1.0});
  EXPECT_LE(plain.size(), 2u);
  const auto prototypes = order_categories(many, 10, 0.0, 5.0, {1.0, 1.0});
  EXPECT_GT(prototypes.size(), plain.size());
  EXPECT_LE(prototypes.size(), 4u);
  for (const auto& order : prototypes) {
    const std::vector<std::uint64_t> bins = bins_of(order);
    EXPECT_FALSE(std::is_sorted(bins.begin(), bins.end()));
    for (const auto& other : prototypes) {
      if (&order != &other) {
        EXPECT_NE(bins_of(order), bins_of(other));
      }
    }
  }
  // The smoothed-ratio order sorts by (G + c m) / (H + c), ties by bin.
  const std::vector<CatItem>& smoothed = plain[0];
  for (std::size_t i = 1; i < smoothed.size(); ++i) {
    const double a = (smoothed[i - 1].grad) / (smoothed[i - 1].hess + 5.0);
    const double b = (smoothed[i].grad) / (smoothed[i].hess + 5.0);
    EXPECT_TRUE(a < b || (a == b && smoothed[i - 1].bin < smoothed[i].bin));
  }
}

TEST(OrderCategories, OrdersAreTheSameOnEveryScaleOfWeightsAndLabels) {
  // Forty categories with unequal hessians, prototypes on (every order built): weights
  // times s scale gradients, hessians, the row hessian, the smoothing weight and the
  // noise by s; labels times c scale gradients and the prior mean by c, the noise by c^2.
  std::vector<double> ratios;
  for (int i = 0; i < 40; ++i) ratios.push_back(std::sin(1.3 * i) * (1 + i % 4));
  std::vector<CatItem> base = items_with_ratios(ratios);
  for (std::size_t i = 0; i < base.size(); ++i) base[i].hess = 0.3 + static_cast<double>(i % 5);
  const double m = 0.2, c = 0.5, row_hess = 0.7, noise = 1.9;
  const auto bins = [](const std::vector<std::vector<CatItem>>& orders) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& o : orders) out.push_back(bins_of(o));
    return out;
  };
  const auto expected = bins(order_categories(base, 10, m, c, {row_hess, noise}));
  ASSERT_EQ(expected.size(), 4u);
  for (const double s : {0.01, 0.125, 8.0, 1e6}) {
    std::vector<CatItem> weighted = base;
    for (CatItem& it : weighted) {
      it.grad *= s;
      it.hess *= s;
    }
    EXPECT_EQ(bins(order_categories(weighted, 10, m, c * s, {row_hess * s, noise * s})),
              expected) << s;
    std::vector<CatItem> labelled = base;
    for (CatItem& it : labelled) it.grad *= s;
    EXPECT_EQ(bins(order_categories(labelled, 10, m * s, c, {row_hess, noise * s * s})),
              expected) << s;
  }
}

TEST(OrderCategories, NaNKeysSortWithoutFailingAndComeLast) {
  // cat_smooth -10 with a category of hessian 10 makes its key 0/0.
  std::vector<CatItem> items = {{0, 1.0, 10.0}, {1, -2.0, 5.0}, {2, 3.0, 4.0}, {3, -1.0, 2.0}};
  const auto orders = order_categories(items, 0, 0.0, -10.0, {1.0, 1.0});
  ASSERT_GE(orders.size(), 2u);
  EXPECT_EQ(orders[1].back().bin, 0u);
  EXPECT_EQ(orders[1].size(), 4u);
}

TEST(SelectCutCandidates, AdmittedPositions) {
  std::vector<double> ratios;
  for (int i = 0; i < 40; ++i) ratios.push_back(0.1 * i + (i == 20 ? 5.0 : 0.0));
  const std::vector<CatItem> items = items_with_ratios(ratios, 1.0);
  auto count = [](const std::vector<std::uint8_t>& m) {
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), 1));
  };
  // Short orders and a large cap admit every cut.
  EXPECT_TRUE(select_cut_candidates(std::vector<CatItem>(items.begin(), items.begin() + 1), 0).empty());
  EXPECT_EQ(count(select_cut_candidates(std::vector<CatItem>(items.begin(), items.begin() + 32), 0)), 31u);
  EXPECT_EQ(count(select_cut_candidates(items, 40)), 39u);

  // b = 0: cap 40, so all 39 quantile positions of equal weights are admitted.
  EXPECT_EQ(count(select_cut_candidates(items, 0)), 39u);
  // b = 10: 9 quantile cuts (every fourth position), both ends, 3 jumps, 2 gains.
  const auto ten = select_cut_candidates(items, 10);
  ASSERT_EQ(ten.size(), 39u);
  EXPECT_EQ(ten[0], 1);
  EXPECT_EQ(ten[38], 1);
  EXPECT_EQ(ten[3], 1);   // hessian quantile at 4 of 40
  EXPECT_EQ(ten[19], 1);  // the large jump into item 20
  EXPECT_EQ(ten[20], 1);  // and out of it
  EXPECT_LE(count(ten), 9u + 2u + 3u + 2u);
  // b = 1: cap 2, a single quantile position (the median by hessian).
  const auto one = select_cut_candidates(items, 1);
  EXPECT_EQ(one[19], 1);
  EXPECT_LE(count(one), 1u + 2u + 2u + 2u);
  // Zero total weight admits everything.
  std::vector<CatItem> weightless = items;
  for (auto& it : weightless) it.hess = 0.0;
  EXPECT_EQ(count(select_cut_candidates(weightless, 10)), 39u);
}

TEST(StableKeyOrder, IsTheStableSortByKeyLess) {
  // Sets of keys below and above the radix threshold: many ties, both zeros (equal),
  // NaNs (last, equal to each other), infinities and subnormals, and keys whose top 32
  // bits tie (sorted by whole key after the byte passes) in short and long runs.
  Lcg rng(17);
  auto shuffled = [&](std::vector<double> v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.below(i)]);
    return v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> normal(3000), ties(1500), special, close_long, close_short;
  for (double& x : normal) x = (rng.uniform() - 0.5) / (0.01 + rng.uniform());
  const std::vector<double> few = {-0.0, 0.0, 1.5, -2.0, NaN, 1.5 + 0x1p-40, -inf};
  for (double& x : ties) x = few[rng.below(few.size())];
  for (int i = 0; i < 80; ++i)
    for (const double x : {NaN, -NaN, inf, -inf, 0.0, -0.0, 5e-324, -5e-324, 1e308, -1e308})
      special.push_back(x);
  for (int i = 0; i < 900; ++i) close_long.push_back(1.0 + static_cast<double>(rng.below(50)) * 0x1p-45);
  for (int i = 0; i < 900; ++i)
    close_short.push_back(static_cast<double>(i % 80) + static_cast<double>(rng.below(6)) * 0x1p-40);
  const std::vector<std::pair<const char*, std::vector<double>>> cases = {
      {"empty", {}},
      {"one", {NaN}},
      {"short", {3.0, NaN, -1.0, 0.0, -0.0, 3.0, -inf}},
      {"511", std::vector<double>(normal.begin(), normal.begin() + 511)},
      {"512", std::vector<double>(normal.begin(), normal.begin() + 512)},
      {"normal", normal},
      {"sorted", [&] { auto v = normal; std::sort(v.begin(), v.end()); return v; }()},
      {"ties", ties},
      {"special", shuffled(special)},
      {"long runs of tied high halves", close_long},
      {"short runs of tied high halves", shuffled(close_short)},
      {"all equal", std::vector<double>(600, 0.25)},
  };
  for (const auto& [name, keys] : cases) {
    std::vector<std::uint32_t> want(keys.size());
    std::iota(want.begin(), want.end(), 0u);
    std::stable_sort(want.begin(), want.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return tarvolt::split_math::key_less(keys[a], keys[b]); });
    std::vector<std::uint32_t> got = {9, 9};  // replaced whatever it held
    stable_key_order(keys, got);
    EXPECT_EQ(got, want) << name;
  }
}

TEST(SelectCutCandidates, EqualScoresAdmitTheLowerPositions) {
  // Forty items of equal weight whose ratios alternate: every neighbour jump scores
  // the same, so the three jump positions b = 10 admits are the first three cuts, and
  // none of the last cuts beyond the hessian quantiles (every fourth) and the ends.
  std::vector<double> ratios;
  for (int i = 0; i < 40; ++i) ratios.push_back(i % 2 == 0 ? 0.0 : 1.0);
  const std::vector<std::uint8_t> mask = select_cut_candidates(items_with_ratios(ratios, 1.0), 10);
  ASSERT_EQ(mask.size(), 39u);
  EXPECT_EQ(mask[0], 1);
  EXPECT_EQ(mask[1], 1);
  EXPECT_EQ(mask[2], 1);
  EXPECT_EQ(mask[36], 0);
  EXPECT_EQ(mask[37], 0);
  EXPECT_EQ(mask[38], 1);
}

TEST(CategoricalSplit, AuditAndPessimismOffGivePlainGainMinusGammaAndMissingPenalty) {
  const std::vector<std::uint16_t> col = {0, 0, 1, 1, 2, 2, MISS};
  const BinnedData b = matrix_from_codes({col}, {4}, {true});
  const Grads g{{-1, -1, 1, 1, 2, 2, 0.5}, {1, 1, 1, 1, 1, 1, 1}};
  SplitParams p{.dispersion = 1.0};
  p.gamma = 0.25;
  std::vector<double> sg(4), sh(4);
  const SplitCandidate c = feature_split(0, on_data(p, b, g), {all_rows(7), 4.5, 7.0}, sg, sh);
  // Best: {0} left with the missing row (missing-left tried first, equal or better).
  const double gl = c.left_grad_sum, hl = c.left_hess_sum;
  const double want = 0.5 * (gl * gl / hl + (4.5 - gl) * (4.5 - gl) / (7.0 - hl) - 4.5 * 4.5 / 7.0) -
                      0.25 - std::log(2.0) * (1.0 / 7.0);
  EXPECT_DOUBLE_EQ(c.gain, want);
  EXPECT_EQ(c.cat_left_mask, (std::vector<std::uint64_t>{1}));
}

}  // namespace
