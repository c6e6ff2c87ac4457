// Softmax probabilities (plain and tempered, in parallel blocks), class gradients with
// weights, smoothing and floors, and the multiclass validation log-loss.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "fit_test_util.hpp"
#include "objective/metrics.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> probabilities(const std::vector<double>& s, std::size_t k, double t) {
  std::vector<double> p(s.size());
  class_probabilities(s, p, s.size() / k, k, t);
  return p;
}

TEST(Softmax, TemperatureChoosesPlainOrTemperedPath) {
  const std::vector<double> s = {0.3, -1.2, 2.0, 0.0, 0.7, -0.4};
  std::vector<double> plain(s.size());
  softmax_rows(s, plain, 2, 3);
  // Within 1e-9 of 1 the plain routine runs, bit for bit.
  EXPECT_TRUE(fit_test::same_bits(probabilities(s, 3, 1.0 + 5e-10), plain));
  EXPECT_TRUE(fit_test::same_bits(probabilities(s, 3, 1.0), plain));
  // Just outside it the tempered form runs: exp((s - max) * (1 / T)).
  const double t = 1.0 + 2e-9;
  const std::vector<double> tempered = probabilities(s, 3, t);
  EXPECT_FALSE(fit_test::same_bits(tempered, plain));
  const double z = std::exp((0.3 - 2.0) * (1.0 / t)) + std::exp((-1.2 - 2.0) * (1.0 / t)) + 1.0;
  EXPECT_EQ(tempered[2], 1.0 / z);
  // T = 2: p proportional to exp(s / 2).
  const std::vector<double> half = probabilities(s, 3, 2.0);
  for (std::size_t r = 0; r < 2; ++r) {
    double z2 = 0.0;
    for (std::size_t c = 0; c < 3; ++c) z2 += std::exp(s[r * 3 + c] / 2.0);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(half[r * 3 + c], std::exp(s[r * 3 + c] / 2.0) / z2, 1e-15);
  }
  // A row without any non-NaN score: max is -inf and the row is NaN.
  const std::vector<double> nan_row = probabilities({NaN, NaN}, 2, 2.0);
  EXPECT_TRUE(std::isnan(nan_row[0]) && std::isnan(nan_row[1]));
}

TEST(Softmax, ParallelBlocksMatchTheSequentialPass) {
  const std::size_t n = 10000, k = 5;
  std::vector<double> s(n * k);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(double(i) * 0.37) * 4.0;
  for (const double t : {1.0, 1.7}) {
    std::vector<double> one, many;
    par::Pool(1).install([&] { one = probabilities(s, k, t); });
    par::Pool(4).install([&] { many = probabilities(s, k, t); });
    EXPECT_TRUE(fit_test::same_bits(one, many));
    // Row ranges of any bounds give the same rows and touch no other row.
    std::vector<double> ranged(s.size(), -1.0);
    class_probability_rows(s, ranged, 4097, 4100, k, t);
    EXPECT_EQ(ranged[4097 * k - 1], -1.0);
    EXPECT_EQ(ranged[4100 * k], -1.0);
    for (const auto& [b, e] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 4097}, {4100, n}})
      class_probability_rows(s, ranged, b, e, k, t);
    EXPECT_TRUE(fit_test::same_bits(one, ranged));
    EXPECT_THROW(class_probability_rows(s, ranged, n - 1, n + 1, k, t), InternalError);
    std::vector<double> reference(s.size());
    if (t == 1.0) {
      softmax_rows(s, reference, n, k);
      EXPECT_TRUE(fit_test::same_bits(one, reference));
    }
  }
}

struct GradCase {
  const char* name;
  std::vector<double> probs;   // rows x k
  std::vector<double> labels;
  std::size_t k;
  std::size_t cls;
  std::vector<double> weights;
  double smooth;
  std::vector<double> grad;
  std::vector<double> hess;
};

TEST(Softmax, ClassGradients) {
  const std::vector<GradCase> cases = {
      {"one class: zero gradients, floored hessians", {1.0, 1.0}, {0, 0}, 1, 0, {}, 0.0, {0, 0}, {1e-16, 1e-16}},
      {"labels truncate; negative and NaN are class 0",
       {0.2, 0.3, 0.5, 0.2, 0.3, 0.5, 0.2, 0.3, 0.5}, {2.7, -1, NaN}, 3, 2, {}, 0.0,
       {0.5 - 1.0, 0.5, 0.5}, {0.25, 0.25, 0.25}},
      {"label at K: zero target, weight 1", {0.4, 0.6}, {2}, 2, 0, {5.0, 7.0}, 0.0, {0.4}, {0.4 * 0.6}},
      {"class weights of length K", {0.4, 0.6, 0.4, 0.6}, {0, 1}, 2, 0, {2.0, 3.0}, 0.0,
       {2.0 * (0.4 - 1.0), 3.0 * 0.4}, {2.0 * 0.4 * 0.6, 3.0 * 0.4 * 0.6}},
      {"class weights of another length are ignored", {0.4, 0.6, 0.4, 0.6}, {0, 1}, 2, 0, {2.0}, 0.0,
       {0.4 - 1.0, 0.4}, {0.4 * 0.6, 0.4 * 0.6}},
      {"label smoothing 0.1 with K = 4: 0.925 and 0.025",
       {0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25}, {1, 3}, 4, 1, {}, 0.1,
       {0.25 - ((1.0 - 0.1) * 1.0 + 0.1 / 4), 0.25 - 0.1 / 4}, {0.1875, 0.1875}},
      {"NaN probability: hessian floored", {NaN, 0.5}, {0}, 2, 0, {}, 0.0, {NaN}, {1e-16}},
      // The floor scales with the weight, so doubled weights double every hessian; a
      // class of weight 0 keeps the plain floor.
      {"floor times the class weight", {1.0, 0.0, 1.0, 0.0, 1.0, 0.0}, {0, 1, 1}, 2, 0, {2.0, 0.0}, 0.0,
       {0.0, 0.0, 0.0}, {2e-16, 1e-16, 1e-16}},
      {"floor times a weight below 1", {1.0, 0.0}, {0}, 2, 0, {0.25, 1.0}, 0.0, {0.0}, {0.25e-16}},
  };
  for (const GradCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.labels.size();
    std::vector<double> g(n), h(n);
    class_gradients(c.probs, c.labels, c.k, c.cls, ClassTargetRule{c.weights, c.smooth}, g, h);
    for (std::size_t r = 0; r < n; ++r) {
      if (std::isnan(c.grad[r]))
        EXPECT_TRUE(std::isnan(g[r]));
      else
        EXPECT_DOUBLE_EQ(g[r], c.grad[r]) << r;
      EXPECT_DOUBLE_EQ(h[r], c.hess[r]) << r;
    }
  }
}

TEST(Softmax, MulticlassLogLoss) {
  // Row 0: margins (1, 2, 3), class 0; row 1: (0, NaN, 0), class 2 (the NaN is skipped
  // in the maximum but makes the row's sum NaN).
  const double z0 = std::exp(-2.0) + std::exp(-1.0) + 1.0;
  EXPECT_DOUBLE_EQ(multiclass_log_loss(std::vector<double>{1, 2, 3}, std::vector<double>{0}, 1, 3),
                   std::log(z0) + 2.0);
  EXPECT_TRUE(std::isnan(multiclass_log_loss(std::vector<double>{1, 2, 3, 0, NaN, 0},
                                             std::vector<double>{0, 2}, 2, 3)));
  // Large margins need no clamping: the log-sum-exp is exact.
  EXPECT_DOUBLE_EQ(multiclass_log_loss(std::vector<double>{800, 0, 0, 800}, std::vector<double>{0, 0}, 2, 2),
                   (std::log1p(std::exp(-800.0)) + 800.0 + std::log1p(std::exp(-800.0))) / 2.0);
  EXPECT_TRUE(std::isnan(multiclass_log_loss({}, {}, 0, 3)));
  // Parallel row blocks sum in row order.
  const std::size_t n = 9000, k = 4;
  std::vector<double> m(n * k), y(n);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::cos(double(i)) * 3.0;
  for (std::size_t r = 0; r < n; ++r) y[r] = double(r % k);
  double one = 0.0, many = 0.0, seq = 0.0;
  par::Pool(1).install([&] { one = multiclass_log_loss(m, y, n, k); });
  par::Pool(4).install([&] { many = multiclass_log_loss(m, y, n, k); });
  for (std::size_t r = 0; r < n; ++r) {
    double mx = -INFINITY, z = 0.0;
    for (std::size_t c = 0; c < k; ++c) mx = std::max(mx, m[r * k + c]);
    for (std::size_t c = 0; c < k; ++c) z += std::exp(m[r * k + c] - mx);
    seq += std::log(z) - (m[r * k + r % k] - mx);
  }
  EXPECT_EQ(one, many);
  EXPECT_EQ(one, seq / double(n));
  // A label beyond the class count is an internal fault, never a read outside the row.
  EXPECT_THROW(multiclass_log_loss(std::vector<double>{0, 0}, std::vector<double>{2}, 1, 2), InternalError);
}

}  // namespace
