// Scoring primitives of the virtual-feature search: correlation, winsorising, knots,
// sign columns and the stump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "derived/ltso_scoring.hpp"
#include "derived_test_util.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

std::vector<double> ramp(std::size_t n, double start = 0.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

TEST(LtsoScoring, CorrelationRule) {
  const std::vector<double> x = {1, 2, 3, 5, 8};
  std::vector<double> neg;
  for (double v : x) neg.push_back(-v);
  EXPECT_NEAR(ltso_correlation(x, neg), -1.0, 1e-12);
  EXPECT_NEAR(ltso_correlation(x, x), 1.0, 1e-12);
  EXPECT_EQ(ltso_correlation(x, std::vector<double>(5, 0.0)), 0.0);
  EXPECT_EQ(ltso_correlation(std::vector<double>{1, NaN}, std::vector<double>{2, 3}), 0.0);
  EXPECT_EQ(ltso_correlation(std::vector<double>{}, std::vector<double>{}), 0.0);
  // Non-finite rows drop out; the shorter input bounds the rows.
  const std::vector<double> xs = {1, 2, INF, 3, NaN, 4, 100};
  const std::vector<double> ys = {2, 4, 1, 6, 1, 8};
  EXPECT_NEAR(ltso_correlation(xs, ys), 1.0, 1e-12);
  // Matches a textbook Pearson correlation on a generic column.
  const std::vector<double> a = {0.3, 1.7, -2.0, 4.5, 0.0, 2.2};
  const std::vector<double> b = {1.0, 2.0, -1.0, 3.5, 0.5, 0.7};
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= 6, mb /= 6;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sab += (a[i] - ma) * (b[i] - mb), saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb);
  EXPECT_NEAR(ltso_correlation(a, b), sab / std::sqrt(saa * sbb), 1e-12);
}

TEST(LtsoScoring, Winsorize) {
  EXPECT_EQ(winsorize_column(std::vector<double>{NaN, 5.0}), (std::vector<double>{0.0, 5.0}));
  EXPECT_EQ(winsorize_column(std::vector<double>{}), std::vector<double>{});
  EXPECT_EQ(winsorize_column(std::vector<double>{INF, -INF, 7.0}), (std::vector<double>{0.0, 0.0, 7.0}));
  // 1000 values (shuffled order): clamped to the 1st and 999th smallest (indices 0 and
  // 998); an infinity becomes 0.0, not a bound.
  std::vector<double> x;
  for (int i = 0; i < 1000; ++i) x.push_back(static_cast<double>((i * 389) % 1000));
  x.push_back(INF);
  const std::vector<double> w = winsorize_column(x);
  ASSERT_EQ(w.size(), x.size());
  for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(w[i], std::min(x[i], 998.0)) << i;
  EXPECT_EQ(w[1000], 0.0);
  // The lower bound bites from 1001 finite values on (index trunc(0.001 * 1000) = 1).
  std::vector<double> y = ramp(1001);
  EXPECT_EQ(winsorize_column(y)[0], 1.0);
  EXPECT_EQ(winsorize_column(y)[1000], 999.0);
}

TEST(LtsoScoring, FeatureKnot) {
  // 31 usable pairs: nothing.
  EXPECT_FALSE(find_feature_knot(ramp(31), ramp(31)).has_value());
  // 40 pairs with the jump after the 5th: only positions 15..23 may split (16 pairs on
  // each side at least), and the best of them (the criterion grows toward the jump) is
  // position 15.
  std::vector<double> y(40, 1.0);
  for (int i = 0; i < 5; ++i) y[i] = -7.0;
  const auto k = find_feature_knot(ramp(40), y);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, 15.5);
  // Its mirror image, the jump before the last 5: position 23 (16 pairs to its right).
  std::reverse(y.begin(), y.end());
  const auto mirrored = find_feature_knot(ramp(40), y);
  ASSERT_TRUE(mirrored.has_value());
  EXPECT_EQ(*mirrored, 23.5);
  // A centred step inside the allowed range is found exactly, as a midpoint.
  std::vector<double> step(64);
  for (int i = 0; i < 64; ++i) step[i] = i < 30 ? -1.0 : 1.0;
  std::vector<double> xs = ramp(64);
  for (double& v : xs) v *= 2.0;
  EXPECT_EQ(find_feature_knot(xs, step), 59.0);
  // All x equal, or y all 0: nothing.
  EXPECT_FALSE(find_feature_knot(std::vector<double>(50, 3.0), ramp(50)).has_value());
  EXPECT_FALSE(find_feature_knot(ramp(50), std::vector<double>(50, 0.0)).has_value());
  // Non-finite pairs do not count toward the 32.
  std::vector<double> xn = ramp(40);
  for (int i = 0; i < 9; ++i) xn[i] = NaN;
  EXPECT_FALSE(find_feature_knot(xn, step).has_value());
}

TEST(LtsoScoring, SignCandidates) {
  // Feature 0 has one finite value (skipped); feature 1 has no knot (4 rows) and takes
  // its median 2.5; a value equal to the threshold counts as -1.
  const std::vector<std::vector<double>> cols = {{NaN, 1.0, NaN, INF}, {1, 2, 3, 4}, {5, 6, 6, NaN}};
  const std::vector<double> res = {0.1, -0.2, 0.3, 0.0};
  SignCandidateIterator it{{0, 1, 2}, cols, res, 0};
  auto c = next_sign_candidate(it);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->feature, 1u);
  EXPECT_EQ(c->threshold, 2.5);
  EXPECT_EQ(c->signs, (std::vector<double>{-1, -1, 1, 1}));
  c = next_sign_candidate(it);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->feature, 2u);
  EXPECT_EQ(c->threshold, 6.0);  // odd count: the middle value
  EXPECT_EQ(c->signs[0], -1.0);
  EXPECT_EQ(c->signs[1], -1.0);
  EXPECT_TRUE(std::isnan(c->signs[3]));
  EXPECT_FALSE(next_sign_candidate(it).has_value());
  // With enough rows the knot wins over the median.
  std::vector<double> x = ramp(100), r(100);
  for (int i = 0; i < 100; ++i) r[i] = i < 70 ? -1.0 : 2.0;
  const std::vector<std::vector<double>> one = {x};
  SignCandidateIterator it2{{0}, one, r, 0};
  EXPECT_EQ(next_sign_candidate(it2)->threshold, 69.5);
}

TEST(LtsoScoring, Stump) {
  // 15 training pairs: nothing.
  EXPECT_FALSE(score_virtual_stump(ramp(15), ramp(15), ramp(15), ramp(15)).has_value());
  // 1000 pairs: the leaf minimum is 50, so a jump after 30 rows is split at 50 at best.
  std::vector<double> y(1000, 1.0);
  for (int i = 0; i < 30; ++i) y[i] = -20.0;
  const auto st = fit_virtual_stump(ramp(1000), y);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->threshold, 49.5);
  EXPECT_EQ(st->left_mean, (30 * -20.0 + 20 * 1.0) / 50.0);
  EXPECT_EQ(st->right_mean, 1.0);
  // A clean step explains everything on training and evaluation rows alike.
  std::vector<double> x = ramp(200), step(200);
  for (int i = 0; i < 200; ++i) step[i] = i < 100 ? -1.0 : 1.0;
  const auto g = score_virtual_stump(x, step, x, step);
  ASSERT_TRUE(g.has_value());
  EXPECT_DOUBLE_EQ(g->train_gain, 1.0);
  EXPECT_DOUBLE_EQ(g->eval_gain, 1.0);
  // All-zero evaluation targets: nothing. A missing evaluation x is predicted 0, so
  // it costs its target's square in full.
  EXPECT_FALSE(score_virtual_stump(x, step, x, std::vector<double>(200, 0.0)).has_value());
  const std::vector<double> xe = {NaN, 0.0, 199.0};
  const std::vector<double> ye = {1.0, -1.0, 1.0};
  const auto m = score_virtual_stump(x, step, xe, ye);
  ASSERT_TRUE(m.has_value());
  EXPECT_DOUBLE_EQ(m->eval_gain, (3.0 - 1.0) / 3.0);
  // Constant training target: no spread, nothing.
  EXPECT_FALSE(fit_virtual_stump(x, std::vector<double>(200, 2.0)).has_value());
}

// The knot by the letter: a stable comparison sort, then the scan.
std::optional<double> reference_knot(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<std::pair<double, double>> p;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::isfinite(x[i]) && std::isfinite(y[i])) p.emplace_back(x[i], y[i]);
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (p.size() < 32) return std::nullopt;
  double t = 0.0, left = 0.0, best = 0.0;
  for (const auto& e : p) t += e.second;
  std::optional<double> knot;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    left += p[i].second;
    const double nl = double(i + 1), nr = double(p.size() - 1 - i);
    if (nl < 16 || nr < 16 || p[i].first == p[i + 1].first) continue;
    const double c = left * left / nl + (t - left) * (t - left) / nr;
    if (c > best) best = c, knot = (p[i].first + p[i + 1].first) * 0.5;
  }
  return knot;
}

// Large inputs are sorted by radix passes: the order, ties in row order and -0.0 beside
// 0.0 included, must be that of a stable comparison sort, bit for bit in the sums.
TEST(LtsoScoring, LargeSortsKeepTheStableOrder) {
  derived_test::Draws d(21);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t n = 1500 + 700 * trial;
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double u = d.uniform(-3.0, 3.0);
      x[i] = trial % 2 == 0 ? std::round(u * 4.0) / 4.0 : u * std::pow(10.0, trial - 3);
      if (i % 37 == 0) x[i] = -0.0;
      if (i % 41 == 0) x[i] = 0.0;
      if (i % 53 == 0) x[i] = NaN;
      y[i] = std::sin(x[i] * 3.0) + d.normal() * 0.5;
    }
    const auto got = find_feature_knot(x, y), want = reference_knot(x, y);
    ASSERT_EQ(got.has_value(), want.has_value()) << trial;
    if (got) EXPECT_EQ(*got, *want) << trial;
  }
}

}  // namespace
