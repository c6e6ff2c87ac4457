// Residual focus: each row's gradient and hessian factors from its gradient's size
// relative to the median, worked by hand (rows below, inside and beyond the range
// where that relative size is taken as it is), the hessian modes and the cases that
// leave the rows untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "sample/residual_focus.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// |g| sorted: 0, 1, 1, 1, 1, 20, 100: the median (rank 3) is 1, so the relative sizes s
// are 1, 20 and 100, taken as 50 (a row stands out at most 50 times).
const std::vector<double> WIDE_G = {1.0, -1.0, 1.0, 20.0, -100.0, 0.0, 1.0};

// WIDE_G times each row's factor, from the factors of s = 1, 20, 50 and 0.
std::vector<double> wide(double f1, double f20, double f50) {
  return {f1, -f1, f1, 20.0 * f20, -100.0 * f50, 0.0, f1};
}

// The factors themselves on hessians of 2.
std::vector<double> wide_h(double f1, double f20, double f50) {
  return {2 * f1, 2 * f1, 2 * f1, 2 * f20, 2 * f50, 2.0, 2 * f1};
}

TEST(ResidualFocus, Table) {
  struct Case {
    std::string name;
    std::string task = "regression";
    double alpha = 1.0, max_scale = 2.0, tau = 0.0;
    std::string mode = "equal";
    std::vector<double> g, h, want_g, want_h;
  };
  const std::vector<double> h2(7, 2.0);
  const std::vector<Case> cases = {
      {"all gradients 1", "regression", 1, 2, 0, "equal", {1, 1}, {2, 0.5}, {1.5, 1.5}, {3, 0.75}},
      {"max scale 0.5 caps at 1", "binary", 1, 0.5, 0, "equal", {1, 1}, {2, 1}, {1, 1}, {2, 1}},
      {"median of 1 2 3 4 is 3 (rank 2)", "regression", 1, 8, 0, "raw", {1, -2, 3, 4},
       {1, 1, 1, 1}, {1.25, -2 * 1.4, 3 * 1.5, 4 * (1 + 4.0 / 7.0)}, {1, 1, 1, 1}},
      {"non-finite gradients left out of the median", "regression", 1, 8, 0, "none",
       {1, NaN, 2, 3, 4, INF}, {1, 1, 1, 1, 1, 1}, {1.25, NaN, 2.8, 4.5, 4 * (1 + 4.0 / 7.0), INF},
       {1, 1, 1, 1, 1, 1}},
      {"phi = s / (1 + s) up to s = 50", "regression", 1, 2, 0, "equal", WIDE_G, h2,
       wide(1.5, 1 + 20.0 / 21, 1 + 50.0 / 51), wide_h(1.5, 1 + 20.0 / 21, 1 + 50.0 / 51)},
      {"alpha 4 under cap 8", "binary", 4, 8, 0, "raw", WIDE_G, h2,
       wide(3.0, 1 + 80.0 / 21, 1 + 200.0 / 51), h2},
      {"redescending past tau 10, s up to 50", "regression", 1, 2, 10, "equal", WIDE_G, h2,
       wide(1 + 5.0 / 11, 1 + 20.0 / 63, 1 + 25.0 / 153), wide_h(1 + 5.0 / 11, 1 + 20.0 / 63, 1 + 25.0 / 153)},
      {"curvature hessians, s up to 50", "regression", 1, 2, 0, "curvature", WIDE_G, h2,
       wide(1.5, 1 + 20.0 / 21, 1 + 50.0 / 51),
       wide_h(1.75, 1 + 20.0 / 21 + 20.0 / 441, 1 + 50.0 / 51 + 50.0 / 2601)},
      {"curvature hessian", "regression", 1, 2, 0, "curvature", {1}, {1}, {1.5}, {1.75}},
      {"true hessian", "regression", 1, 2, 0, "true", {1}, {1}, {1.5}, {1.75}},
      {"gradient_only hessian floored", "regression", 1, 2, 0, "gradient_only", {1}, {0},
       {1.5}, {1e-16}},
      {"unknown mode acts as equal", "regression", 1, 2, 0, "Equal", {1}, {1}, {1.5}, {1.5}},
      {"redescending tau 1", "regression", 1, 2, 1, "curvature", {1}, {1}, {1.25}, {1.25}},
      {"poisson untouched", "poisson", 1, 2, 0, "equal", {1, 3}, {1, 1}, {1, 3}, {1, 1}},
      {"rank untouched", "rank", 1, 2, 0, "equal", {1, 3}, {1, 1}, {1, 3}, {1, 1}},
      {"alpha 0 untouched", "regression", 0, 2, 0, "equal", {1, 3}, {1, 1}, {1, 3}, {1, 1}},
      {"no finite gradient untouched", "regression", 1, 2, 0, "equal", {NaN, INF}, {1, 1},
       {NaN, INF}, {1, 1}},
  };
  const auto near = [](double want) { return 1e-14 * std::max(1.0, std::fabs(want)); };
  for (const Case& c : cases) {
    TarvoltModel m;
    m.task = c.task;
    m.residual_focus_alpha = c.alpha;
    m.residual_focus_max_scale = c.max_scale;
    m.residual_focus_redescend_tau = c.tau;
    m.residual_focus_hessian_mode = c.mode;
    std::vector<double> g = c.g, h = c.h;
    apply_residual_focus(m, g, h);
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (std::isnan(c.want_g[i])) {
        EXPECT_TRUE(std::isnan(g[i])) << c.name << " " << i;
      } else if (std::isinf(c.want_g[i])) {
        EXPECT_EQ(g[i], c.want_g[i]) << c.name << " grad " << i;
      } else {
        EXPECT_NEAR(g[i], c.want_g[i], near(c.want_g[i])) << c.name << " grad " << i;
      }
      EXPECT_NEAR(h[i], c.want_h[i], near(c.want_h[i])) << c.name << " hess " << i;
    }
  }
  // Vectors of different lengths, or empty: untouched.
  TarvoltModel m;
  m.residual_focus_alpha = 1.0;
  std::vector<double> g = {1, 1}, h = {1};
  apply_residual_focus(m, g, h);
  EXPECT_EQ(g, (std::vector<double>{1, 1}));
}

}  // namespace
