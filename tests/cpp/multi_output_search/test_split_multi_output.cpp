// Multi-output search support: the feature reduction (driven by a simple scan of
// this suite's own) and the three sort orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "platform/parallel.hpp"
#include "multi_output_search/split_multi_output.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// K outputs over n rows (output-major gradients, unit hessians) and a scan that
// fills the block's scratch with per-bin sums and scores the best threshold by the
// summed per-output gain. It clears only the bins it uses, as the real scan does.
struct MultiNode {
  BinnedData b;
  std::size_t k;
  std::vector<double> grad;
  SplitCandidate scan(std::uint64_t f, MultiOutputBinScratch& s) const {
    const std::size_t n = b.n_rows, bins = b.slot_count(f), cap = s.bin_grad.size() / k;
    EXPECT_GE(cap, bins);
    EXPECT_EQ(s.missing_grad.size(), k);
    EXPECT_TRUE(s.bin_prob.empty() && s.bin_prob_outer.empty() && s.missing_prob.empty());
    std::fill_n(s.bin_grad.begin(), bins * k, 0.0);
    std::fill_n(s.bin_hess.begin(), bins * k, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint16_t c = b.bin_indices[f * n + r];
      for (std::size_t o = 0; o < k; ++o) {
        s.bin_grad[c * k + o] += grad[o * n + r];
        s.bin_hess[c * k + o] += 1.0;
      }
    }
    SplitCandidate best = SplitCandidate::empty(f);
    std::vector<double> gl(k, 0.0), hl(k, 0.0), gt(k, 0.0);
    for (std::size_t o = 0; o < k; ++o)
      for (std::size_t c = 0; c < bins; ++c) gt[o] += s.bin_grad[c * k + o];
    for (std::size_t c = 0; c + 1 < bins; ++c) {
      double gain = 0.0;
      for (std::size_t o = 0; o < k; ++o) {
        gl[o] += s.bin_grad[c * k + o];
        hl[o] += s.bin_hess[c * k + o];
        const double hr = static_cast<double>(n) - hl[o], gr = gt[o] - gl[o];
        gain += 0.5 * (gl[o] * gl[o] / (hl[o] + 1) + gr * gr / (hr + 1) - gt[o] * gt[o] / (n + 1));
      }
      if (gain > best.gain) {
        best.gain = gain;
        best.split_bin = static_cast<std::uint16_t>(c);
      }
    }
    return best;
  }
};

MultiNode multi_node(std::size_t n, std::size_t k) {
  // Eight features; feature 5 repeats feature 2, the informative one.
  MultiNode m{random_matrix(n, {8, 12, 16, 4, 20, 16, 6, 9}, std::vector<double>(8, 0.0), 21), k, {}};
  std::vector<std::uint16_t>& codes = m.b.bin_indices.mut();
  std::copy(codes.begin() + 2 * n, codes.begin() + 3 * n, codes.begin() + 5 * n);
  const Grads g = random_grads(n * k, 4);
  m.grad = g.grad;
  for (std::size_t r = 0; r < n; ++r)
    if (m.b.bin_indices[2 * n + r] < 6)
      for (std::size_t o = 0; o < k; ++o) m.grad[o * n + r] += o % 2 ? 0.5 : -0.5;
  return m;
}

TEST(MultiOutputReduction, MatchesTheSequentialLoopWithEarlierFeatureOnTies) {
  const MultiNode node = multi_node(3000, 3);
  for (const auto& list : {std::vector<std::uint64_t>{5, 0, 1, 2, 3, 4, 6, 7},
                           std::vector<std::uint64_t>{7, 2, 6, 5}, std::vector<std::uint64_t>{3, 0}}) {
    MultiOutputBinScratch own;
    own.bin_grad.assign(3 * 20, 0.0);
    own.bin_hess.assign(3 * 20, 0.0);
    own.missing_grad.assign(3, 0.0);
    own.missing_hess.assign(3, 0.0);
    SplitCandidate want = SplitCandidate::empty(0);
    for (const std::uint64_t f : list) {
      SplitCandidate c = node.scan(f, own);
      if (c.gain > want.gain) want = c;
    }
    for (const std::size_t threads : {1, 3, 8}) {
      par::Pool pool(threads);
      const SplitCandidate got = pool.install([&] {
        return par_best_multi_output_split(
            list, 3, 20, [&](std::uint64_t f, MultiOutputBinScratch& s) { return node.scan(f, s); });
      });
      EXPECT_TRUE(same_candidate(got, want)) << threads << " threads";
    }
  }
  EXPECT_EQ(par_best_multi_output_split({}, 3, 20, [&](std::uint64_t f, MultiOutputBinScratch& s) {
              return node.scan(f, s);
            }).feature, 0u);
}

TEST(MultiOutputReduction, NoFiniteGainGivesTheNoSplitResult) {
  const std::vector<std::uint64_t> list = {4, 2, 7};
  const SplitCandidate got = par_best_multi_output_split(list, 2, 4, [](std::uint64_t f, MultiOutputBinScratch&) {
    SplitCandidate c = SplitCandidate::empty(f);
    if (f == 2) c.gain = std::numeric_limits<double>::quiet_NaN();
    return c;
  });
  EXPECT_EQ(got.gain, NEG_INF);
  EXPECT_EQ(got.feature, 0u);
}

std::vector<std::size_t> stable_order(std::size_t n, const std::function<bool(std::size_t, std::size_t)>& less) {
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), less);
  return idx;
}

TEST(SortOrders, WeightedRatio) {
  // Three categories, K = 2; the second output has no weight.
  const std::vector<double> num = {1, 100, -1, -100, 0, 5};
  const std::vector<double> den = {1, 1, 1, 9, 1, 0};
  const std::vector<double> w = {1.0};
  WeightedRatioOrder o{2, num, den, w, 1.0, 0.5};
  // Keys: (0.5 + 1)/3 = 0.5, (0.5 - 1)/11 = -0.045, (0.5 + 0)/2 = 0.25.
  EXPECT_EQ(stable_order(3, [&](auto i, auto j) { return less_by_weighted_ratio(o, i, j); }),
            (std::vector<std::size_t>{1, 2, 0}));
  // Zero prior with an empty denominator: 0/0 sorts after the numbers, the sort completes.
  const std::vector<double> num0 = {1, 100, 0, -100, 0, 5};
  const std::vector<double> den0 = {1, 1, 0, 0, 1, 0};
  WeightedRatioOrder z{2, num0, den0, w, 0.0, 0.0};
  EXPECT_FALSE(less_by_weighted_ratio(z, 1, 1));
  EXPECT_TRUE(less_by_weighted_ratio(z, 2, 1));
  EXPECT_FALSE(less_by_weighted_ratio(z, 1, 2));
  EXPECT_EQ(stable_order(3, [&](auto i, auto j) { return less_by_weighted_ratio(z, i, j); }),
            (std::vector<std::size_t>{2, 0, 1}));
  // K = 0: every key equal, input order kept.
  WeightedRatioOrder none{0, num, den, w, 2.0, 1.0};
  EXPECT_EQ(stable_order(3, [&](auto i, auto j) { return less_by_weighted_ratio(none, i, j); }),
            (std::vector<std::size_t>{0, 1, 2}));
}

TEST(SortOrders, SmoothedRatioSumsEveryDenominatorButKNumerators) {
  const std::vector<double> w = {1.0, 1.0};
  SmoothedRatioOrder o{2, w, 2.0, 0.0};
  const std::vector<double> a_num = {1, 1, 1000}, a_den = {1, 1, 1};  // third numerator ignored
  const std::vector<double> b_num = {1, 1}, b_den = {1, 1};
  // a: 2/(2+3) = 0.4, b: 2/(2+2) = 0.5.
  EXPECT_TRUE(less_by_smoothed_ratio(o, {a_num, a_den}, {b_num, b_den}));
  EXPECT_FALSE(less_by_smoothed_ratio(o, {b_num, b_den}, {a_num, a_den}));
  EXPECT_FALSE(less_by_smoothed_ratio(o, {b_num, b_den}, {b_num, b_den}));
  const std::vector<double> nan_num = {NaN, 0};
  EXPECT_TRUE(less_by_smoothed_ratio(o, {b_num, b_den}, {nan_num, b_den}));
  EXPECT_FALSE(less_by_smoothed_ratio(o, {nan_num, b_den}, {nan_num, b_den}));
}

TEST(SortOrders, ProjectionThenSecondKey) {
  // Four elements, c = 2 columns, one weight: only column 0 projects.
  const std::vector<double> x = {1, 9, 0, 5, 1, -9, NaN, 0};
  const std::vector<double> y = {3, 1, 2, 0};
  const std::vector<double> w = {2.0};
  ProjectionOrder o{2, w, x, y};
  // Projections 2, 0, 2, NaN: element 1 first, then 0 and 2 by y (2 before 0), NaN last.
  EXPECT_EQ(stable_order(4, [&](auto i, auto j) { return less_by_projection(o, i, j); }),
            (std::vector<std::size_t>{1, 2, 0, 3}));
  // No usable weights: y alone decides; equal y keeps the input order.
  const std::vector<double> y_ties = {1, 0, 1, 0};
  ProjectionOrder by_y{2, {}, x, y_ties};
  EXPECT_EQ(stable_order(4, [&](auto i, auto j) { return less_by_projection(by_y, i, j); }),
            (std::vector<std::size_t>{1, 3, 0, 2}));
}

}  // namespace
