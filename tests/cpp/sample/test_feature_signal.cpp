// Signal scores of features and pairs, the dominance test, and the partner choice.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/random.hpp"
#include "sample/feature_signal.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using tree_test::make_binned;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(FeatureSignalScore, NewtonGainOverBins) {
  // Ten rows in bin 0 with g = -1, ten in bin 1 with g = +1, h = 1, lambda 1.
  std::vector<std::uint16_t> codes(20);
  std::vector<double> g(20), h(20, 1.0);
  for (int r = 0; r < 20; ++r) {
    codes[r] = r < 10 ? 0 : 1;
    g[r] = r < 10 ? -1.0 : 1.0;
  }
  const BinnedData b = make_binned({codes});
  EXPECT_DOUBLE_EQ(feature_signal_score(b, 0, g, h, 0.0, 1.0), 200.0 / 11.0);
  EXPECT_EQ(feature_signal_score(b, 1, g, h, 0.0, 1.0), 0.0);  // no such feature

  // Missing codes and codes above 4096 are left out; 4096 itself counts.
  std::vector<std::uint16_t> more = codes;
  std::vector<double> g2 = g, h2 = h;
  for (std::uint16_t c : {MISSING_BIN, std::uint16_t{4097}, std::uint16_t{60000}}) {
    more.push_back(c);
    g2.push_back(50.0);
    h2.push_back(1.0);
  }
  EXPECT_DOUBLE_EQ(feature_signal_score(make_binned({more}), 0, g2, h2, 0.0, 1.0), 200.0 / 11.0);
  more.push_back(4096);
  g2.push_back(50.0);
  h2.push_back(1.0);
  EXPECT_GT(feature_signal_score(make_binned({more}), 0, g2, h2, 0.0, 1.0), 200.0 / 11.0);

  // Hessians are floored at 1e-12, lambda too: zero hessians still give a finite score.
  const std::vector<double> zero_h(20, 0.0);
  EXPECT_TRUE(std::isfinite(feature_signal_score(b, 0, g, zero_h, 0.0, 0.0)));
}

TEST(FeatureSignalScore, OneOccupiedBinScoresZero) {
  const std::vector<double> g = {1, -2, 3}, h = {1, 1, 1};
  EXPECT_EQ(feature_signal_score(make_binned({{0, 0, 0}}), 0, g, h, 0.0, 1.0), 0.0);
  EXPECT_EQ(feature_signal_score(make_binned({{5, 5, 5}}), 0, g, h, 0.0, 1.0), 0.0);
  // Two occupied bins: G = (4, -2), H = (2, 1), total (2, 3).
  EXPECT_DOUBLE_EQ(feature_signal_score(make_binned({{0, 1, 0}}), 0, g, h, 0.0, 1.0),
                   16.0 / 3.0 + 4.0 / 2.0 - 4.0 / 4.0);
}

unsigned half_of(std::uint64_t f, std::uint64_t r) {
  const std::uint64_t z = (f * 0x9E3779B97F4A7C15ull) ^ (r * 0xD6E8FD9D50D51735ull);
  return static_cast<unsigned>(((z >> 33) ^ z) & 1u);
}

TEST(FeatureSignalScore, PessimismNeedsSixtyFourRows) {
  for (const std::size_t n : {std::size_t{63}, std::size_t{64}}) {
    ChaCha12Rng rng(n);
    std::vector<std::uint16_t> codes(n);
    std::vector<double> g(n), h(n, 1.0);
    for (std::size_t r = 0; r < n; ++r) {
      codes[r] = static_cast<std::uint16_t>(rng.gen_range(0, 8));
      g[r] = rng.next_f64() - 0.5;
    }
    const BinnedData b = make_binned({codes});
    const double plain = feature_signal_score(b, 0, g, h, 0.0, 1.0);
    const double pessimistic = feature_signal_score(b, 0, g, h, 1.0, 1.0);
    ASSERT_GT(plain, 0.0);
    if (n == 63) EXPECT_EQ(pessimistic, plain);
    else EXPECT_LT(pessimistic, plain);
  }
}

TEST(FeatureSignalScore, HalfWithoutSignalShrinksByPessimism) {
  // Rows of one half all sit in bin 0 (no split gain there), so v = 0 and the score
  // is (1 - min(p, 0.5)) times the plain score.
  const std::size_t n = 128;
  std::vector<std::uint16_t> codes(n);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    const bool signal_half = half_of(0, r) == 1;
    codes[r] = signal_half ? static_cast<std::uint16_t>(r % 2) : 0;
    g[r] = signal_half ? (r % 2 ? 1.0 : -1.0) : 0.25;
  }
  const BinnedData b = make_binned({codes});
  const double plain = feature_signal_score(b, 0, g, h, 0.0, 1.0);
  ASSERT_GT(plain, 0.0);
  EXPECT_DOUBLE_EQ(feature_signal_score(b, 0, g, h, 0.3, 1.0), 0.7 * plain);
  EXPECT_DOUBLE_EQ(feature_signal_score(b, 0, g, h, 2.0, 1.0), 0.5 * plain);
}

TEST(SelectTopFeatures, Table) {
  using Scores = std::vector<std::pair<std::size_t, double>>;
  std::vector<std::pair<std::size_t, double>> hundred;
  // Top 1.7, runner-up 1.0, total about 56: share 3% < 4.5% needs ratio 1.75.
  hundred.emplace_back(0, 1.7);
  for (std::size_t f = 1; f < 100; ++f) hundred.emplace_back(f, f == 1 ? 1.0 : 0.55);
  struct Case {
    std::string name;
    Scores scores;
    bool exclude;
    std::size_t excluded;
    double min_score;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"[5, 4]: share and ratio suffice", {{0, 5}, {1, 4}}, false, 0, 0.0, 0},
      {"[5, 4.9]: ratio 1.02 too small", {{0, 5}, {1, 4.9}}, false, 0, 0.0, std::nullopt},
      {"top must beat the minimum score", {{0, 5}, {1, 4}}, false, 0, 5.0, std::nullopt},
      {"negative minimum counts as 0", {{3, 1e-3}}, false, 0, -4.0, 3},
      {"a minor top feature needs ratio 1.75", hundred, false, 0, 0.0, std::nullopt},
      {"sorted by score, not position", {{0, 1}, {1, 9}, {2, 2}}, false, 0, 0.0, 1},
      {"excluded feature removed", {{0, 9}, {1, 2}, {2, 1}}, true, 0, 0.0, 1},
      {"exclusion flag off keeps it", {{0, 9}, {1, 2}, {2, 1}}, false, 0, 0.0, 0},
      {"non-finite and non-positive dropped", {{0, NaN}, {1, INF}, {2, -3}, {3, 2}}, false, 0,
       0.0, 3},
      {"equal scores tie by index: ratio 1", {{4, 2}, {1, 2}}, false, 0, 0.0, std::nullopt},
      {"nothing left", {{0, 0.0}}, false, 0, 0.0, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(select_top_features(c.scores, c.exclude, c.excluded, c.min_score), c.want) << c.name;
}

TEST(RankFeaturesBySignal, DominantFeature) {
  // Feature 1 separates the gradients; features 0 and 2 are constant.
  const std::size_t n = 40;
  std::vector<std::uint16_t> f0(n, 0), f1(n), f2(n, 3);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    f1[r] = r % 4;
    g[r] = f1[r] < 2 ? -1.0 : 1.0;
  }
  const BinnedData b = make_binned({f0, f1, f2});
  EXPECT_EQ(rank_features_by_signal(b, g, h, false, 0.0, 0.0, 1.0, 0), 1u);
  EXPECT_EQ(rank_features_by_signal(b, g, h, true, 0.0, 0.0, 1.0, 1), std::nullopt);
  EXPECT_EQ(rank_features_by_signal(b, g, h, false, 1e6, 0.0, 1.0, 0), std::nullopt);
}

// 16 rows, every pair of codes (0..3, 0..3) once; the gradient is an XOR of the two
// features' halves, so neither feature alone carries signal.
struct XorFixture {
  std::vector<std::uint16_t> a, b;
  std::vector<double> g, h;
  XorFixture() {
    for (std::uint16_t i = 0; i < 4; ++i)
      for (std::uint16_t j = 0; j < 4; ++j) {
        a.push_back(i);
        b.push_back(j);
        g.push_back(((i < 2) != (j < 2)) ? 1.0 : -1.0);
        h.push_back(1.0);
      }
  }
  BinnedData binned(std::vector<bool> categorical = {}) const {
    const std::vector<double> edges = {1, 2, 3, 4};
    return make_binned({a, b, b, std::vector<std::uint16_t>(16, 0)},
                       {edges, edges, edges, edges}, std::move(categorical));
  }
};

TEST(PickPartnerFeatures, InteractionOnTheGrid) {
  XorFixture x;
  const BinnedData b = x.binned();
  // Grid 2: four cells of 4 rows with G = +-4; totals and margins cancel: t = 4 * 16 / 5.
  EXPECT_DOUBLE_EQ(feature_interaction_gain(b, 0, 1, x.g, x.h, 2, 1.0), 12.8);
  EXPECT_EQ(feature_signal_score(b, 0, x.g, x.h, 0.0, 1.0), 0.0);
  EXPECT_EQ(feature_interaction_gain(b, 0, 3, x.g, x.h, 2, 1.0), 0.0);  // one cell only

  TarvoltModel model;
  model.cyclic_partner_bins = 1;  // clamped to a 2 x 2 grid
  // Features 1 and 2 are identical: the earlier wins.
  EXPECT_EQ(pick_partner_features(model, b, 0, x.g, x.h, 1.0), 1u);
  model.cyclic_partner_bins = 100;  // clamped to 32
  EXPECT_EQ(pick_partner_features(model, b, 0, x.g, x.h, 1.0), 1u);

  // Categorical features never pair.
  EXPECT_EQ(pick_partner_features(model, x.binned({false, true, true, false}), 0, x.g, x.h, 1.0),
            std::nullopt);
  EXPECT_EQ(pick_partner_features(model, x.binned({true}), 0, x.g, x.h, 1.0), std::nullopt);
  // Out-of-range focus, or a single feature: none.
  EXPECT_EQ(pick_partner_features(model, b, 4, x.g, x.h, 1.0), std::nullopt);
  EXPECT_EQ(pick_partner_features(model, make_binned({x.a}, {{1, 2, 3, 4}}), 0, x.g, x.h, 1.0),
            std::nullopt);
}

TEST(PickPartnerFeatures, ThresholdFromTheFocusSignal) {
  // Focus feature 1 carries a main effect of its own; the partner must beat the
  // pressure ratio times that signal.
  XorFixture x;
  std::vector<double> g = x.g;
  for (std::size_t r = 0; r < g.size(); ++r) g[r] += x.b[r] < 2 ? 0.0 : 0.5;
  const BinnedData b = x.binned();
  const double focus = feature_signal_score(b, 1, g, x.h, 0.0, 1.0);
  const double gain = feature_interaction_gain(b, 1, 0, g, x.h, 2, 1.0);
  ASSERT_GT(focus, 0.0);
  ASSERT_GT(gain, 0.0);
  TarvoltModel model;
  model.cyclic_partner_bins = 2;
  model.cyclic_partner_min_pressure_ratio = 0.5 * gain / focus;
  EXPECT_EQ(pick_partner_features(model, b, 1, g, x.h, 1.0), 0u);
  model.cyclic_partner_min_pressure_ratio = 2.0 * gain / focus;
  EXPECT_EQ(pick_partner_features(model, b, 1, g, x.h, 1.0), std::nullopt);
}

}  // namespace
