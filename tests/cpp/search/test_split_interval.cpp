// Band splits: the band found, the shapes refused, missing placement and jitter.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/errors.hpp"
#include "search/split_interval.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// Per-bin sums with one row of hessian h_per_bin per bin and the given bin values.
struct Bins {
  std::vector<double> grad, hess;
};

Bins bins_with(const std::vector<double>& grad, double h = 10.0) {
  return {grad, std::vector<double>(grad.size(), h)};
}

// The band search of feature 0 of `m` on the per-bin sums and the missing sums
// (gm, hm), with lambda 1, min_child_weight 1 and the given jitter.
SplitCandidate find_band(const BinnedData& m, const Bins& b, double gm = 0.0, double hm = 0.0,
                         double random_strength = 0.0, std::uint64_t seed = 0) {
  SplitParams prm{.dispersion = 1.0};
  prm.binned = &m;
  prm.lambda_reg = 1.0;
  prm.min_child_weight = 1.0;
  prm.random_strength = random_strength;
  prm.seed = seed;
  SplitNode node;
  for (double v : b.grad) node.grad += v;
  for (double v : b.hess) node.hess += v;
  node.grad += gm;
  node.hess += hm;
  return find_interval_split(0, prm, {b.grad, b.hess, gm, hm}, node);
}

BinnedData numeric_feature(std::size_t bins, bool categorical = false) {
  return matrix_from_codes({{0}}, {bins}, {categorical});
}

std::vector<std::uint64_t> mask_of(std::size_t lo, std::size_t hi) {
  std::vector<std::uint64_t> m(hi / 64 + 1, 0);
  for (std::size_t b = lo; b <= hi; ++b) m[b / 64] |= std::uint64_t{1} << (b % 64);
  return m;
}

TEST(IntervalSplit, FindsTheMiddleBandWithItsLeftSums) {
  // Ten bins: bins 3-6 pull down, both tails up alike.
  const Bins b = bins_with({5, 5, 5, -8, -8, -8, -8, 5, 5, 5});
  const BinnedData m = numeric_feature(10);
  const SplitCandidate c = find_band(m, b);
  ASSERT_GT(c.gain, 0.0);
  EXPECT_TRUE(c.is_cat_split);
  EXPECT_EQ(c.split_bin, 0);
  EXPECT_EQ(c.cat_left_mask, mask_of(3, 6));
  EXPECT_FALSE(c.missing_goes_left);  // no missing rows: the outside placement, tried first, keeps ties
  EXPECT_DOUBLE_EQ(c.left_grad_sum, -32.0);
  EXPECT_DOUBLE_EQ(c.left_hess_sum, 40.0);
  // Gain: plain regularised gain of band against outside (no penalties set).
  const double gp = 30 - 32, hp = 100;
  EXPECT_DOUBLE_EQ(c.gain, 0.5 * (32.0 * 32.0 / 41.0 + 30.0 * 30.0 / 61.0 - gp * gp / (hp + 1)));
}

TEST(IntervalSplit, RefusedShapes) {
  // Six bins; in each case every band of the refinement window fails some test, and
  // at least two would pass but for the named one.
  const BinnedData six = numeric_feature(6);
  struct Case {
    const char* name;
    std::vector<double> grad, hess;
  };
  const std::vector<double> even(6, 10.0);
  const std::vector<Case> cases = {
      {"tails lean opposite ways (a threshold's job)", {-8, -8, -8, -4, 5, -4}, even},
      {"dissimilar tails", {20, -8, 5, 5, 2, 9}, even},
      {"outside not homogeneous", {-8, -8, 20, 2, -8, 9}, even},
      {"light tail", {-8, -8, -8, -8, 20, -4}, {10, 10, 10, 10, 10, 2}},
      {"no contrast", {0, 0, 0, 0, 0, 0}, even},
  };
  for (const Case& c : cases) {
    const Bins b{c.grad, c.hess};
    EXPECT_EQ(find_band(six, b).gain, NEG_INF) << c.name;
  }
  // Too few bins, or a categorical feature.
  const Bins three = bins_with({5, -8, 5});
  EXPECT_EQ(find_band(numeric_feature(3), three).gain, NEG_INF);
  const Bins b = bins_with({5, 5, 5, -8, -8, -8, -8, 5, 5, 5});
  EXPECT_EQ(find_band(numeric_feature(10, true), b).gain, NEG_INF);
}

TEST(IntervalSplit, MissingRowsJoinTheSideTheyResemble) {
  const Bins b = bins_with({5, 5, 5, -8, -8, -8, -8, 5, 5, 5});
  const BinnedData m = numeric_feature(10);
  const SplitCandidate like_band = find_band(m, b, -16, 20);
  EXPECT_TRUE(like_band.missing_goes_left);
  EXPECT_DOUBLE_EQ(like_band.left_grad_sum, -48.0);
  EXPECT_DOUBLE_EQ(like_band.left_hess_sum, 60.0);
  const SplitCandidate like_tails = find_band(m, b, 10, 20);
  EXPECT_FALSE(like_tails.missing_goes_left);
  EXPECT_DOUBLE_EQ(like_tails.left_grad_sum, -32.0);
  // Every band candidate pays the missing penalty, whichever side the rows take.
  EXPECT_EQ(like_tails.cat_left_mask, mask_of(3, 6));
  EXPECT_DOUBLE_EQ(like_tails.gain, 0.5 * (32.0 * 32.0 / 41.0 + 40.0 * 40.0 / 81.0 - 64.0 / 121.0) -
                                        std::log(2.0) * (20.0 / 120.0));
}

TEST(IntervalSplit, JitterDependsOnlyOnSeedFeatureBandAndSide) {
  const Bins b = bins_with({5, 5, 5, -8, -8, -8, -8, 5, 5, 5});
  const BinnedData m = numeric_feature(10);
  const double plain = find_band(m, b).gain;
  const SplitCandidate a = find_band(m, b, 0.0, 0.0, 0.3, 5);
  const SplitCandidate again = find_band(m, b, 0.0, 0.0, 0.3, 5);
  EXPECT_TRUE(same_candidate(a, again));
  EXPECT_NE(a.gain, plain);
  EXPECT_GE(a.gain, 0.7 * plain * 0.5);  // the multiplier stays in [0.7, 1.3)
}

TEST(IntervalSplit, ShortBinArraysAreABrokenInvariant) {
  const std::vector<double> short_sums(5, 1.0);
  const BinnedData m = numeric_feature(10);
  SplitParams prm{.dispersion = 1.0};
  prm.binned = &m;
  EXPECT_THROW(find_interval_split(0, prm, {short_sums, short_sums}, {}), InternalError);
}

}  // namespace
