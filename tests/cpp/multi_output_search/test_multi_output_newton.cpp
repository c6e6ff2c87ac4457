// Newton scores of K-vectors, the Cholesky solve behind them, and the projection
// directions of the multi-output categorical searches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numeric/solve_spd.hpp"
#include "multi_output_search/multi_output_newton.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The scratch buffers take their size from g, so a case with a short d or s is still given
// full-length scratch, and its zero score comes from the short input alone.
double score(const std::vector<double>& g, const std::vector<double>& d,
             const std::vector<double>& s, double lambda) {
  std::vector<double> m(g.size() * g.size()), v(g.size());
  return newton_score(g, d, s, lambda, m, v);
}

// An empty vector fails here because its squared length is 0, and a NaN component fails both
// checks, so passing also proves the direction is non-empty and finite.
void expect_unit_centred(const std::vector<double>& v) {
  double sum = 0.0, sq = 0.0;
  for (const double x : v) {
    sum += x;
    sq += x * x;
  }
  EXPECT_NEAR(sum, 0.0, 1e-12);
  EXPECT_NEAR(sq, 1.0, 1e-12);
}

TEST(NewtonScore, DiagonalWithoutCoupling) {
  const std::vector<double> g = {1.5, -2.0, 0.25}, d = {2.0, 3.0, 0.5};
  const std::vector<double> zero(9, 0.0);
  // With S zero the matrix is diagonal, and the score reduces to the sum of g squared over d +
  // lambda: 0.9 + 1.142857 + 0.0625, about 2.105.
  const double want = 1.5 * 1.5 / 2.5 + 4.0 / 3.5 + 0.0625 / 1.0;
  EXPECT_NEAR(score(g, d, zero, 0.5), want, 1e-14);
}

TEST(NewtonScore, CoupledMatchesADirectSolve) {
  // P and S of three rows' probabilities: the softmax Hessian diag(P) - S is PSD.
  const std::vector<std::vector<double>> probs = {{0.2, 0.5, 0.3}, {0.6, 0.1, 0.3}, {0.3, 0.3, 0.4}};
  // Summing the three rows gives p = (1.1, 0.9, 1.0), while s collects the outer products, for
  // example s[0] = 0.04 + 0.36 + 0.09 = 0.49.
  std::vector<double> p(3, 0.0), s(9, 0.0);
  for (const auto& r : probs)
    for (int i = 0; i < 3; ++i) {
      p[i] += r[i];
      for (int j = 0; j < 3; ++j) s[i * 3 + j] += r[i] * r[j];
    }
  const std::vector<double> g = {0.7, -1.1, 0.4};
  // Each row of probabilities sums to one, so diag(P) - S maps a constant vector to zero and is
  // singular. A positive lambda is what lets the factorisation succeed.
  const double lambda = 0.3;
  std::vector<double> a(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i * 3 + j] = (i == j ? p[i] + lambda : 0.0) - s[i * 3 + j];
  const std::vector<double> w = solve_spd_or_zeros(3, a, g);
  // The score is g times the solution of A w = g. It is positive for a positive definite A and
  // nonzero g, which the relative tolerance below depends on.
  const double want = g[0] * w[0] + g[1] * w[1] + g[2] * w[2];
  EXPECT_GT(want, 0.0);
  EXPECT_NEAR(score(g, p, s, lambda), want, 1e-12 * want);
  EXPECT_EQ(cholesky_solve(3, a, g).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(cholesky_solve(3, a, g)[i], w[i], 1e-12);
}

TEST(NewtonScore, DegenerateInputsScoreZero) {
  const std::vector<double> g = {1.0, -1.0};
  struct Case {
    const char* name;
    std::vector<double> d, s;
  };
  const std::vector<Case> cases = {
      {"indefinite", {1.0, 1.0}, {2.0, 0.0, 0.0, 2.0}},   // A = -I: first pivot fails
      {"singular", {1.0, 1.0}, {1.0, 0.0, 0.0, 0.0}},     // zero first pivot
      {"short_d", {1.0}, {0.0, 0.0, 0.0, 0.0}},
      {"short_s", {1.0, 1.0}, {0.0, 0.0, 0.0}},
  };
  // Lambda stays 0 because a large enough ridge would repair the first two cases: A = -I becomes
  // positive definite once lambda exceeds 1.
  for (const Case& c : cases) EXPECT_EQ(score(g, c.d, c.s, 0.0), 0.0) << c.name;
  // Only v is wrong here. With two elements in v the same inputs would score 1 + 1 = 2, so the
  // zero shows that the length is checked.
  std::vector<double> m(4), v(1);  // scratch vector too short
  EXPECT_EQ(newton_score(g, std::vector<double>{1.0, 1.0}, std::vector<double>(4, 0.0), 0.0, m, v), 0.0);
  EXPECT_EQ(score({}, {}, {}, 1.0), 0.0);
  // A failed factorisation solves to zeros.
  EXPECT_EQ(cholesky_solve(2, std::vector<double>{-1, 0, 0, -1}, g), (std::vector<double>{0, 0}));
  const double z = score({0.0, 0.0}, {1.0, 1.0}, {0, 0, 0, 0}, 1.0);
  EXPECT_EQ(z, 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of the zero needs its own check.
  EXPECT_FALSE(std::signbit(z));
}

TEST(NewtonDirections, DiagonalStepIsCentredAndUnit) {
  const std::vector<double> g = {1.0, -2.0, 0.5}, h = {1.0, 2.0, 0.5};
  const std::vector<double> d = newton_direction_diag(g, h, 0.0);
  expect_unit_centred(d);
  // Raw step (-1, 1, -1) centred to (-2/3, 4/3, -2/3).
  const double n = std::sqrt(4.0 / 9 + 16.0 / 9 + 4.0 / 9);
  // Here n is about 1.633, so the expected components are about -0.408, 0.816 and -0.408.
  EXPECT_NEAR(d[0], -2.0 / 3 / n, 1e-12);
  EXPECT_NEAR(d[1], 4.0 / 3 / n, 1e-12);
  // Centring a single component would leave zero, so one output gets the fixed direction 1, even
  // though the raw step is -3.
  EXPECT_EQ(newton_direction_diag(std::vector<double>{3.0}, std::vector<double>{1.0}, 0.0),
            (std::vector<double>{1.0}));
  EXPECT_TRUE(newton_direction_diag({}, {}, 0.0).empty());
}

TEST(NewtonDirections, FlatStepPointsAtTheStrongestOutput) {
  // Zero gradients tie everywhere: the last output takes the lead.
  const std::vector<double> d = newton_direction_diag(std::vector<double>(4, 0.0),
                                                      std::vector<double>(4, 1.0), 1.0);
  expect_unit_centred(d);
  EXPECT_GT(d[3], 0.0);
  EXPECT_NEAR(d[0], d[1], 1e-15);
  EXPECT_NEAR(d[0], d[2], 1e-15);
  // Equal steps with different gradients: the largest |G| leads.
  const std::vector<double> e = newton_direction_diag(std::vector<double>{2.0, 4.0, 6.0},
                                                      std::vector<double>{1.0, 3.0, 5.0}, 1.0);
  // With lambda 1 the raw steps are -2/2, -4/4 and -6/6, all -1, so centring leaves nothing and
  // the gradient sizes must choose the leading output.
  expect_unit_centred(e);
  EXPECT_GT(e[2], 0.0);
  EXPECT_LT(e[0], 0.0);
}

TEST(NewtonDirections, NaNGradientsPropagate) {
  for (const auto& d : {newton_direction_diag(std::vector<double>{NaN, 1.0, 0.0},
                                              std::vector<double>(3, 1.0), 0.0),
                        newton_direction_full(std::vector<double>{NaN, 1.0, 0.0},
                                              std::vector<double>(3, 1.0),
                                              std::vector<double>(9, 0.0), 0.0)}) {
    // Centring subtracts the mean, which spreads one NaN to every component. The size is asserted
    // first because the loop below would pass on an empty vector.
    ASSERT_EQ(d.size(), 3u);
    for (const double x : d) EXPECT_TRUE(std::isnan(x));
  }
}

TEST(NewtonDirections, FullStepWithoutCouplingIsTheDiagonalStep) {
  const std::vector<double> g = {0.3, -1.2, 0.7, 0.1}, h = {1.0, 2.0, 0.5, 3.0};
  const std::vector<double> full = newton_direction_full(g, h, std::vector<double>(16, 0.0), 0.2);
  const std::vector<double> diag = newton_direction_diag(g, h, 0.2);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(full[i], diag[i], 1e-12);
  // A singular coupled system falls back to the diagonal step with P as hessians.
  const std::vector<double> p = {1.0, 1.0, 1.0, 1.0};
  const std::vector<double> s = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // With lambda 0 the first diagonal entry of A is 1 - 1 = 0, so the factorisation stops at its
  // first pivot.
  const std::vector<double> fallback = newton_direction_full(g, p, s, 0.0);
  const std::vector<double> want = newton_direction_diag(g, p, 0.0);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(fallback[i], want[i]);
  // The length of g sets K, so a single gradient returns 1 even beside a p of four and an s of
  // sixteen.
  EXPECT_EQ(newton_direction_full(std::vector<double>{2.0}, p, s, 0.0), (std::vector<double>{1.0}));
}

TEST(ProjectionDirections, ListsDistinctCentredUnitDirections) {
  EXPECT_TRUE(projection_directions(std::vector<double>{1.0}, std::vector<double>{1.0}).empty());
  // K = 2: every candidate is +-(1, -1)/sqrt 2.
  const auto two = projection_directions(std::vector<double>{0.6, -0.6}, std::vector<double>{1, 2});
  EXPECT_LE(two.size(), 2u);
  // K = 3 with distinct |G|: at most 2 + 3 + 3 = 8 directions.
  const std::vector<double> g3 = {0.5, -2.0, 1.0};
  // Unit hessians and lambda 0 make the base step -g3 itself, so the base and the -G candidate
  // coincide and only one of them can stay.
  const auto three = projection_directions(newton_direction_diag(g3, std::vector<double>(3, 1.0), 0.0), g3);
  EXPECT_LE(three.size(), 8u);
  EXPECT_GE(three.size(), 5u);
  for (const auto& d : three) expect_unit_centred(d);
  // No two listed directions may lie closer than 1e-8 in summed absolute difference. Opposite
  // vectors are far apart by this measure and count as distinct.
  for (std::size_t i = 0; i < three.size(); ++i)
    for (std::size_t j = i + 1; j < three.size(); ++j) {
      double l1 = 0.0;
      for (std::size_t t = 0; t < 3; ++t) l1 += std::abs(three[i][t] - three[j][t]);
      EXPECT_GE(l1, 1e-8);
    }
}

TEST(ProjectionDirections, PairsComeFromTheFiveStrongestOutputsAboveEight) {
  const std::vector<double> g = {0.1, 9.0, 0.2, 8.0, 0.3, 7.0, 0.4, 6.0, 5.0};  // K = 9
  // If the zero base were listed, there would be 21 directions and each pair index below would
  // shift by one.
  const std::vector<double> base(9, 0.0);  // degenerate: not listed
  const auto dirs = projection_directions(base, g);
  // -G, nine axes and C(5, 2) = 10 pair differences.
  ASSERT_EQ(dirs.size(), 20u);
  const std::vector<std::size_t> strong = {1, 3, 5, 7, 8};
  // Index 0 holds -G and 1 to 9 the axes, so pairs start at 10: outputs (1, 3) come first and (7,
  // 8) last, at 19. The earlier output of a pair carries the positive sign.
  std::size_t k = 10;
  for (std::size_t a = 0; a < 5; ++a)
    for (std::size_t b = a + 1; b < 5; ++b, ++k) {
      EXPECT_NEAR(dirs[k][strong[a]], 1.0 / std::sqrt(2.0), 1e-12);
      EXPECT_NEAR(dirs[k][strong[b]], -1.0 / std::sqrt(2.0), 1e-12);
    }
}

TEST(ProjectionDirections, PushDropsEmptyDegenerateAndRepeatedVectors) {
  std::vector<std::vector<double>> list;
  push_direction(list, {});
  push_direction(list, {2.0, 2.0, 2.0});  // centres to zero
  push_direction(list, {NaN, 1.0, 0.0});
  EXPECT_TRUE(list.empty());
  push_direction(list, {1.0, 0.0, -1.0});
  push_direction(list, {3.0, 2.0, 1.0});  // the same direction after centring
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NEAR(list[0][0], 1.0 / std::sqrt(2.0), 1e-15);
  // The negated vector is kept: duplicates are matched with their sign, so a direction and its
  // opposite are separate entries.
  push_direction(list, {-1.0, 0.0, 1.0});
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
