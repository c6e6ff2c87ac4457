// The dense SPD solver on both sides of 64 unknowns, and the gradient transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numeric/score_transforms.hpp"
#include "numeric/solve_spd.hpp"
#include "platform/random.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A well-conditioned SPD matrix: B B^T / n plus a strong diagonal.
std::vector<double> spd_matrix(std::size_t n, std::uint64_t seed) {
  ChaCha12Rng rng(seed);
  std::vector<double> b(n * n), a(n * n, 0.0);
  for (double& v : b) v = rng.next_f64() - 0.5;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
      a[i * n + j] = s / static_cast<double>(n) + (i == j ? 2.0 : 0.0);
    }
  return a;
}

std::vector<double> identity(std::size_t n) {
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = 1.0;
  return a;
}

double residual_norm(std::size_t n, const std::vector<double>& a, const std::vector<double>& b,
                     const std::vector<double>& x) {
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * x[j];
    worst = std::max(worst, std::fabs(s - b[i]));
  }
  return worst;
}

TEST(SolveSpd, SmallSystems) {
  std::vector<double> wm, wv, x;
  ASSERT_TRUE(solve_spd(1, std::vector<double>{4}, std::vector<double>{2}, wm, wv, x));
  EXPECT_EQ(x, std::vector<double>{0.5});
  // [[4, 2], [2, 3]] x = [2, 5]  ->  x = [-0.5, 2].
  ASSERT_TRUE(solve_spd(2, std::vector<double>{4, 2, 2, 3}, std::vector<double>{2, 5}, wm, wv, x));
  EXPECT_NEAR(x[0], -0.5, 1e-15);
  EXPECT_NEAR(x[1], 2.0, 1e-15);
  EXPECT_EQ(wm.size(), 4u);
  EXPECT_EQ(wv.size(), 2u);
  EXPECT_EQ(x.size(), 2u);
}

TEST(SolveSpd, FailuresAndZeroFallback) {
  struct Case {
    std::string name;
    std::size_t n;
    std::vector<double> a, b;
  };
  const std::vector<Case> cases = {
      {"zero first pivot", 2, {0, 1, 1, 2}, {1, 1}},
      {"negative pivot", 1, {-3}, {1}},
      {"pivot at the 1e-30 floor", 1, {1e-30}, {1}},
      {"singular second pivot", 2, {1, 1, 1, 1}, {1, 1}},
      {"NaN pivot", 2, {1, 0, NaN, 1}, {1, 1}},
      {"n = 0", 0, {}, {}},
      {"matrix shorter than n^2", 2, {1, 0, 1}, {1, 1}},
      {"right-hand side shorter than n", 2, {1, 0, 0, 1}, {1}},
  };
  for (const Case& c : cases) {
    std::vector<double> wm, wv, x;
    EXPECT_FALSE(solve_spd(c.n, c.a, c.b, wm, wv, x)) << c.name;
    EXPECT_EQ(solve_spd_or_zeros(c.n, c.a, c.b), std::vector<double>(c.n, 0.0)) << c.name;
  }
  EXPECT_TRUE(solve_spd_or_zeros(0, {}, {}).empty());
}

TEST(SolveSpd, CholeskyUpTo64ReadsOnlyTheLowerTriangle) {
  const std::size_t n = SPD_CHOLESKY_MAX;
  std::vector<double> a = spd_matrix(n, 5);
  std::vector<double> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::sin(double(i));
  const std::vector<double> x = solve_spd_or_zeros(n, a, b);
  EXPECT_LT(residual_norm(n, a, b, x), 1e-12);
  // Garbage above the diagonal changes nothing at 64 unknowns.
  std::vector<double> lower = a;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) lower[i * n + j] = NaN;
  EXPECT_EQ(solve_spd_or_zeros(n, lower, b), x);
}

TEST(SolveSpd, ConjugateGradientsAbove64) {
  const std::size_t n = SPD_CHOLESKY_MAX + 1;
  std::vector<double> wm, wv, x;
  std::vector<double> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::cos(double(i));

  // Identity: converges in the first step to x = b.
  ASSERT_TRUE(solve_spd(n, identity(n), b, wm, wv, x));
  EXPECT_EQ(x, b);
  EXPECT_EQ(wm.size(), 3 * n);  // three n-vectors of the iteration
  EXPECT_EQ(wv.size(), n);

  // A zero right-hand side: success with x = 0 and no step.
  ASSERT_TRUE(solve_spd(n, spd_matrix(n, 2), std::vector<double>(n, 0.0), wm, wv, x));
  EXPECT_EQ(x, std::vector<double>(n, 0.0));

  // A well-conditioned system is solved to high accuracy within 12 steps.
  const std::vector<double> a = spd_matrix(n, 9);
  ASSERT_TRUE(solve_spd(n, a, b, wm, wv, x));
  EXPECT_LT(residual_norm(n, a, b, x), 1e-6);

  // Three distinct eigenvalues (1, 10 and 100) on a constant diagonal: conjugate
  // directions finish in three steps, where twelve steepest-descent steps on this
  // condition number would leave most of the residual.
  const std::size_t m = n + 1;  // even, so the alternating vector is orthogonal to the flat one
  std::vector<double> spread(m * m), bm(m);
  for (std::size_t i = 0; i < m; ++i) {
    bm[i] = std::cos(double(i));
    for (std::size_t j = 0; j < m; ++j)
      spread[i * m + j] = (i == j ? 1.0 : 0.0) + (9.0 + ((i + j) % 2 == 0 ? 99.0 : -99.0)) / double(m);
  }
  ASSERT_TRUE(solve_spd(m, spread, bm, wm, wv, x));
  EXPECT_LT(residual_norm(m, spread, bm, x), 1e-9);

  // NaN in b fails; the full matrix is read, so NaN above the diagonal fails too.
  std::vector<double> bad_b = b;
  bad_b[7] = NaN;
  EXPECT_FALSE(solve_spd(n, a, bad_b, wm, wv, x));
  std::vector<double> upper_nan = a;
  upper_nan[3] = NaN;
  EXPECT_FALSE(solve_spd(n, upper_nan, b, wm, wv, x));
  EXPECT_EQ(solve_spd_or_zeros(n, upper_nan, b), std::vector<double>(n, 0.0));

  // A matrix with p.Ap <= 0 (negative definite) breaks the iteration.
  std::vector<double> neg = identity(n);
  for (double& v : neg) v = -v;
  EXPECT_FALSE(solve_spd(n, neg, b, wm, wv, x));
}

TEST(SolveSpd, ScratchIsReusedAcrossSizes) {
  std::vector<double> wm(1000, 7.0), wv(50, 7.0), x(80, 7.0);
  ASSERT_TRUE(solve_spd(3, identity(3), std::vector<double>{1, 2, 3}, wm, wv, x));
  EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(wm.size(), 9u);
  EXPECT_EQ(wv.size(), 3u);
}

TEST(TransformGradients, Table) {
  struct Case {
    std::string name, criterion;
    std::vector<double> g;
    bool some;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"rank with a tie", "rank", {0.3, -1, 0.3, 2}, true, {0.0, -1.5, 0.0, 1.5}},
      // 0 and 0.6e-12 tie; 1.2e-12 is 1.2e-12 from the group's first and starts anew.
      {"rank tie group from its first entry", "rank", {0, 0.6e-12, 1.2e-12}, true,
       {-0.5, -0.5, 1.0}},
      {"rank places NaN last", "rank", {NaN, 1.0, -1.0}, true, {1.0, 0.0, -1.0}},
      {"sign", "sign", {1e-13, -2, NaN, 5}, true, {0, -1, 0, 1}},
      {"newton gives none", "newton", {1, 2}, false, {}},
      {"auc gives none", "auc", {1, 2}, false, {}},
      {"criterion compared exactly", "Rank", {1, 2}, false, {}},
      {"no gradients", "rank", {}, false, {}},
  };
  for (const Case& c : cases) {
    const auto out = transform_gradients(c.g, c.criterion);
    ASSERT_EQ(out.has_value(), c.some) << c.name;
    if (!out) continue;
    EXPECT_EQ(out->first, c.want) << c.name;
    EXPECT_EQ(out->second, std::vector<double>(c.g.size(), 1.0)) << c.name;
  }
}

}  // namespace
