// The gains' unit a tree's searches price in: when it is read, and how a sampler's
// reweighting enters it.
#include <gtest/gtest.h>

#include <vector>

#include "search/split_params.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

TEST(GradientDispersion, IsReadWhereMissingValuesOrCategoriesArePriced) {
  const std::vector<double> grad = {1.0, -2.0, 3.0, 0.5};
  const std::vector<double> hess = {1.0, 1.0, 2.0, 0.5};
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  const double want = (1.0 + 4.0 + 9.0 + 0.25) / 4.5;
  struct Case {
    const char* name;
    BinnedData b;
    double dispersion;
  };
  const std::vector<Case> cases = {
      {"numeric, nothing missing: never read", random_matrix(4, {4}, {0.0}, 1), 1.0},
      {"numeric with missing rows", random_matrix(4, {4}, {0.9}, 2), want},
      {"categorical", random_matrix(4, {4}, {0.0}, 3, {true}), want},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gradient_dispersion(c.b, grad, hess, rows), c.dispersion) << c.name;
  }
}

TEST(GradientDispersion, ASamplersReweightingCountsOnce) {
  // Rows 2 and 3 reweighted by 4 (as GOSS does to its sampled small-gradient rows):
  // told the factors, the unit is that of the rows weighted by 4 once, the same as
  // rows carrying a sample weight of 4; not told, the factor enters g^2 twice.
  const BinnedData b = random_matrix(4, {4}, {0.0}, 3, {true});
  const std::vector<double> g0 = {1.0, -2.0, 3.0, 0.5}, h0 = {1.0, 1.0, 2.0, 0.5};
  const std::vector<double> factor = {1.0, 1.0, 4.0, 4.0};
  std::vector<double> g = g0, h = h0;
  for (std::size_t r = 0; r < 4; ++r) {
    g[r] *= factor[r];
    h[r] *= factor[r];
  }
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  const double weighted = (1.0 + 4.0 + 4.0 * 9.0 + 4.0 * 0.25) / (1.0 + 1.0 + 8.0 + 2.0);
  EXPECT_DOUBLE_EQ(gradient_dispersion(b, g, h, rows, 1, 0, factor), weighted);
  EXPECT_GT(gradient_dispersion(b, g, h, rows), 2.0 * weighted);
  // No factors given: as before; factors of 1: the same sums.
  EXPECT_EQ(gradient_dispersion(b, g0, h0, rows, 1, 0, std::vector<double>(4, 1.0)),
            gradient_dispersion(b, g0, h0, rows));
}

}  // namespace
