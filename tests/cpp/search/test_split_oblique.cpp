// Oblique two-feature splits: a diagonal boundary beats both axis splits, the
// stored weights route rows like the scan, the direction's least-squares fit, and the
// screening and honest-check rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "search/histogram.hpp"
#include "search/split_numeric.hpp"
#include "search/split_oblique.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// y = sign(x1 + x2) on two uniform 32-bin features (centred codes), plus a noise
// feature; gradient -y, hessian 1.
SearchNode diagonal_node(std::size_t n, std::vector<bool> categorical = {}) {
  Lcg rng(12);
  std::vector<std::vector<std::uint16_t>> codes(3, std::vector<std::uint16_t>(n));
  Grads g{std::vector<double>(n), std::vector<double>(n, 1.0)};
  for (std::size_t r = 0; r < n; ++r) {
    for (auto& col : codes) col[r] = static_cast<std::uint16_t>(rng.below(32));
    const double s = (codes[0][r] - 15.5) + (codes[1][r] - 15.5);
    g.grad[r] = s > 0 ? -1.0 : 1.0;
  }
  SearchNode node{matrix_from_codes(codes, {32, 32, 32}, categorical), std::move(g), all_rows(n), 0, 0};
  node.gp = sum_of(node.g.grad, node.rows);
  node.hp = sum_of(node.g.hess, node.rows);
  return node;
}

SplitCandidate oblique(const SearchNode& node, const std::vector<std::uint64_t>& features,
                       std::span<const std::int8_t> signs = {}, const NodeHistogram* hist = nullptr,
                       std::span<const std::uint64_t> hist_features = {}) {
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = 1.0;
  p.min_child_weight = 1.0;
  p.monotone_constraints = signs;
  return find_oblique_split(on_data(p, node.b, node.g), {node.rows, node.gp, node.hp}, features,
                            hist, hist_features);
}

TEST(ObliqueSplit, DiagonalBoundaryBeatsBothAxisSplits) {
  const SearchNode node = diagonal_node(4000);
  const SplitCandidate ob = oblique(node, {2, 0, 1});
  ASSERT_TRUE(ob.is_oblique_split);
  const std::array<std::uint32_t, 2> pair = ob.oblique_features;
  EXPECT_TRUE((pair == std::array<std::uint32_t, 2>{0, 1}) || (pair == std::array<std::uint32_t, 2>{1, 0}));
  EXPECT_EQ(ob.feature, pair[0]);
  EXPECT_TRUE(std::isnan(ob.left_grad_sum));
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = 1.0;
  p.min_child_weight = 1.0;
  std::vector<double> sg(32), sh(32);
  for (const std::uint64_t f : {0, 1}) {
    const SplitCandidate axis = feature_split(f, on_data(p, node.b, node.g),
                                                   {node.rows, node.gp, node.hp}, sg, sh);
    EXPECT_GT(ob.gain, 1.5 * axis.gain) << "feature " << f;
  }
  // Routed by its float32 weights and threshold, the split separates the classes
  // almost perfectly.
  std::size_t agree = 0;
  for (const std::uint32_t r : node.rows) {
    const bool left = goes_left(ob, node.b, r);
    agree += left == (node.g.grad[r] > 0) ? 1 : 0;  // small projections (negative class) left
  }
  EXPECT_GT(agree, node.rows.size() * 95 / 100);
}

TEST(ObliqueSplit, TheDirectionIsTheLeastSquaresFitOfTheNewtonTargets) {
  // Gradients -(x0 + 3 x1) on centred codes of two correlated 32-bin features (x1 is x0
  // moved by up to 6 bins): the rows' Newton targets are exactly linear in the codes,
  // so the direction fitted on them weighs feature 1 three times feature 0, whatever
  // the correlation between the two.
  const std::size_t n = 3000;
  Lcg rng(21);
  std::vector<std::vector<std::uint16_t>> codes(3, std::vector<std::uint16_t>(n));
  Grads g{std::vector<double>(n), std::vector<double>(n, 1.0)};
  for (std::size_t r = 0; r < n; ++r) {
    const int a = static_cast<int>(rng.below(32));
    const int b = std::clamp(a + static_cast<int>(rng.below(13)) - 6, 0, 31);
    codes[0][r] = static_cast<std::uint16_t>(a);
    codes[1][r] = static_cast<std::uint16_t>(b);
    codes[2][r] = static_cast<std::uint16_t>(rng.below(32));
    g.grad[r] = -((a - 15.5) + 3.0 * (b - 15.5)) / 15.5;
  }
  SearchNode node{matrix_from_codes(codes, {32, 32, 32}), std::move(g), all_rows(n), 0, 0};
  node.gp = sum_of(node.g.grad, node.rows);
  node.hp = sum_of(node.g.hess, node.rows);
  const SplitCandidate ob = oblique(node, {0, 1, 2});
  ASSERT_TRUE(ob.is_oblique_split);
  double w[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_LT(ob.oblique_features[i], 2u);
    w[ob.oblique_features[i]] = ob.oblique_weights[i];
  }
  // The ridge (a thousandth of both sums of squares) pulls the fit a few percent
  // toward equal weights (2.90 here).
  EXPECT_NEAR(w[1] / w[0], 3.0, 0.2);
}

TEST(ObliqueSplit, ScreeningFromTheHistogramGivesTheSameSplit) {
  const SearchNode node = diagonal_node(3000);
  HistogramPool pool;
  pool.n_features = 3;
  pool.stride = 32;
  NodeHistogram hist = pool.take();
  const std::vector<std::uint64_t> list = {0, 1, 2};
  build_node_histograms(node.b, node.g.grad, node.g.hess, node.rows, list, hist);
  EXPECT_TRUE(same_candidate(oblique(node, list), oblique(node, list, {}, &hist, list)));
  // A histogram without the pair's rows screens them out.
  const std::vector<std::uint64_t> only_noise = {2};
  EXPECT_EQ(oblique(node, list, {}, &hist, only_noise).gain, NEG_INF);
}

TEST(ObliqueSplit, CategoricalAndConstrainedFeaturesNeverTakePart) {
  const SearchNode cat = diagonal_node(2000, {true, false, false});
  const SplitCandidate c = oblique(cat, {0, 1, 2});
  if (c.is_oblique_split) {
    EXPECT_NE(c.oblique_features[0], 0u);
    EXPECT_NE(c.oblique_features[1], 0u);
  }
  const SearchNode node = diagonal_node(2000);
  const std::vector<std::int8_t> signs = {0, 1};
  const SplitCandidate m = oblique(node, {0, 1, 2}, signs);
  if (m.is_oblique_split) {
    EXPECT_NE(m.oblique_features[0], 1u);
    EXPECT_NE(m.oblique_features[1], 1u);
  }
  // Fewer than two usable features: nothing.
  EXPECT_EQ(oblique(node, {0}).gain, NEG_INF);
  EXPECT_EQ(oblique(cat, {0, 1}).gain, NEG_INF);
}

TEST(ObliqueSplit, WithoutAnHonestCheckNothingIsProposed) {
  // 60 rows: too few for the hashed halves, so even a strong split is dropped.
  const SearchNode node = diagonal_node(60);
  EXPECT_EQ(oblique(node, {0, 1, 2}).gain, NEG_INF);
  EXPECT_FALSE(oblique(node, {0, 1, 2}).is_oblique_split);
}

TEST(ObliqueSplit, MissingCodesFollowTheSideTheyResemble) {
  SearchNode node = diagonal_node(3000);
  // Rows missing in feature 0, all with the gradient of the negative side.
  for (std::size_t r = 0; r < 3000; r += 10) {
    node.b.bin_indices.mut()[r] = MISS;
    node.g.grad[r] = 1.0;
  }
  node.b.feature_has_missing[0] = true;
  node.gp = sum_of(node.g.grad, node.rows);
  const SplitCandidate missing = oblique(node, {0, 1});
  ASSERT_TRUE(missing.is_oblique_split);
  // Gradient +1 means the negative class: it sits where p is small, i.e. left.
  EXPECT_TRUE(missing.missing_goes_left);
  for (std::size_t r = 0; r < 3000; r += 10) EXPECT_TRUE(goes_left(missing, node.b, r));
}

}  // namespace
