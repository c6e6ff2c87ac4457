// The coupled softmax refit of a multi-output tree against the dense Newton step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/model.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

// Two classes: the node system is [[s + l, -s], [-s, s + l]] v = (-g, g) with g the
// class-0 gradient sum and s = sum p0 p1, so v = (-g, g) / (2 s + l) and its Newton
// decrement is 2 g^2 / (2 s + l).
struct NodeSums {
  double g, s;
  std::uint32_t count;
};

double step0(const NodeSums& n, double lambda) {
  const double l = lambda + lambda / std::sqrt(static_cast<double>(n.count));
  return -n.g / (2.0 * n.s + l);
}

TEST(CoupledLeaves, TwoLeafStumpMatchesTheDenseNewtonStep) {
  // Rows 0, 1 go left, 2, 3 right; row 2 is listed twice.
  const BinnedData b = make_binned({{0, 0, 1, 1}}, {{0.5, 1.5}});
  const DecisionTree tree = stump(numeric_split(0, 0, true));
  const std::vector<double> labels = {0, 1, 1, 1};
  const std::vector<double> p0 = {0.6, 0.3, 0.5, 0.2};
  std::vector<double> probs;
  for (const double p : p0) probs.insert(probs.end(), {p, 1.0 - p});
  const std::vector<std::uint32_t> rows = {0, 1, 2, 2, 3};
  const NodeSums root{1.1, 0.24 + 0.21 + 0.25 + 0.25 + 0.16, 5};
  const NodeSums left{-0.4 + 0.3, 0.24 + 0.21, 2};
  const NodeSums right{0.5 + 0.5 + 0.2, 0.25 + 0.25 + 0.16, 3};

  TarvoltModel m;
  m.lambda_reg = 1.0;
  m.newton_decrement_cap = 100.0;  // far above every decrement here
  const CoupledLeafValues out = refit_coupled_softmax_leaves(m, tree, b, labels, 0.0, probs, rows, 2);
  EXPECT_EQ(out.row_counts, (std::vector<std::uint32_t>{5, 2, 3}));
  const NodeSums nodes[] = {root, left, right};
  for (std::size_t n = 0; n < 3; ++n) {
    const double v = step0(nodes[n], 1.0);
    EXPECT_NEAR(out.values[2 * n], v, 1e-12) << n;
    EXPECT_NEAR(out.values[2 * n + 1], -v, 1e-12) << n;
  }

  // A cap below the root's decrement scales its step to decrement cap^2; 0 caps at 1.
  // At 0.75 the root's decrement (0.66) lies between cap^2 and cap.
  for (const double cap : {0.1, 0.75, 0.0}) {
    m.newton_decrement_cap = cap;
    const CoupledLeafValues capped = refit_coupled_softmax_leaves(m, tree, b, labels, 0.0, probs, rows, 2);
    const double c = cap > 0.0 ? cap : 1.0;
    for (std::size_t n = 0; n < 3; ++n) {
      const double v = step0(nodes[n], 1.0);
      const double d = 2.0 * nodes[n].g * -v;
      const double want = d > c * c ? v * c / std::sqrt(d) : v;
      EXPECT_NEAR(capped.values[2 * n], want, 1e-12) << cap << " " << n;
    }
  }
}

TEST(CoupledLeaves, WeightsSmoothingUnreachedNodesAndCentring) {
  // Three classes; every row goes left, so the right leaf keeps zeros and count 0.
  const BinnedData b = make_binned({{0, 0, 0}}, {{0.5, 1.5}});
  const DecisionTree tree = stump(numeric_split(0, 0, true));
  const std::vector<double> labels = {0, 2, 7};  // 7 is beyond the classes: all targets 0
  const std::vector<double> probs = {0.5, 0.3, 0.2, 0.1, 0.1, 0.8, 0.3, 0.3, 0.4};
  TarvoltModel m;
  m.lambda_reg = 0.0;  // floored at 1e-6
  m.newton_decrement_cap = 1e9;
  m.class_weights = {2.0, 1.0, 3.0};
  const CoupledLeafValues out =
      refit_coupled_softmax_leaves(m, tree, b, labels, 0.3, probs, std::vector<std::uint32_t>{0, 1, 2}, 3);
  EXPECT_EQ(out.row_counts, (std::vector<std::uint32_t>{3, 3, 0}));
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out.values[2 * 3 + c], 0.0);
  // Dense system of the left leaf, by hand: weights 2, 3, 1 and smoothed targets.
  std::vector<double> G(3, 0.0), H(9, 0.0);
  const double w[] = {2.0, 3.0, 1.0};
  const double t[3][3] = {{0.8, 0.1, 0.1}, {0.1, 0.1, 0.8}, {0.1, 0.1, 0.1}};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) {
      G[c] += w[r] * (probs[r * 3 + c] - t[r][c]);
      for (std::size_t d = 0; d < 3; ++d)
        H[c * 3 + d] += w[r] * (c == d ? probs[r * 3 + c] * (1 - probs[r * 3 + c]) : -probs[r * 3 + c] * probs[r * 3 + d]);
    }
  for (std::size_t c = 0; c < 3; ++c) H[c * 3 + c] += 1e-6;
  // The returned left vector v, centred, satisfies H v = -G up to a multiple of the
  // all-ones direction (the softmax Hessian's near-null space).
  const double* v = out.values.data() + 3;
  EXPECT_NEAR(v[0] + v[1] + v[2], 0.0, 1e-9);
  double resid[3];
  for (std::size_t c = 0; c < 3; ++c) {
    resid[c] = G[c];
    for (std::size_t d = 0; d < 3; ++d) resid[c] += H[c * 3 + d] * v[d];
  }
  EXPECT_NEAR(resid[0] - resid[1], 0.0, 1e-6);
  EXPECT_NEAR(resid[1] - resid[2], 0.0, 1e-6);
  EXPECT_GT(std::abs(v[0]), 1e-3);
}

}  // namespace
