// The extra-trees multi-output search: hashed trials, missing sides, category cuts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "multi_output_search/multi_output_newton.hpp"
#include "multi_output_search/split_multi_output_random.hpp"
#include "multi_output_test_util.hpp"

namespace {

using namespace tarvolt;

struct SearchRun {
  mo_test::MoData d;
  std::vector<double> dir;
  SplitCandidate operator()(const std::vector<std::uint64_t>& features, std::uint64_t seed,
                            std::uint64_t node = 0) {
    dir = newton_direction_diag(d.node_grad, d.node_hess, 1.0);
    MultiOutputBinScratch s = mo_test::make_scratch(d.k, 16, false);
    const RandomMultiOutputNode n{d.rows, d.node_grad, d.node_hess, dir, 1, node};
    return find_random_multi_output_split(d.b, d.grad, d.hess, n, features, 1.0, 0.0, 1e-10, 0.0, seed, s);
  }
};

SearchRun make_run(std::vector<std::vector<std::uint16_t>> codes, std::vector<std::size_t> bins,
             std::vector<bool> cat) {
  const std::size_t n = codes[0].size();
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) labels[r] = codes[0][r] == MISSING_BIN ? 0 : codes[0][r] % 3;
  return SearchRun{mo_test::from_labels(split_test::matrix_from_codes(codes, bins, cat), labels, 3, 0.2), {}};
}

TEST(RandomMultiOutputSplit, NumericTrialsAreHashedAndMissingGoesLeftWithoutMissingRows) {
  std::vector<std::uint16_t> f0(90);
  for (std::size_t r = 0; r < 90; ++r) f0[r] = static_cast<std::uint16_t>(r % 9);
  SearchRun run = make_run({f0}, {9}, {});
  const SplitCandidate a = run({0}, 5), b = run({0}, 5);
  ASSERT_TRUE(std::isfinite(a.gain));
  EXPECT_EQ(a.split_bin, b.split_bin);
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_TRUE(a.missing_goes_left);  // no missing rows: the right variant only ties
  EXPECT_FALSE(a.is_cat_split);
  // Different seeds pick different thresholds somewhere among a few draws.
  bool moved = false;
  for (std::uint64_t s = 0; s < 8; ++s) moved = moved || run({0}, s).split_bin != a.split_bin;
  EXPECT_TRUE(moved);
}

TEST(RandomMultiOutputSplit, MissingRowsGoRightWhenTheyResembleTheHighBins) {
  // Bins 0-3 are class 0, bins 4-8 and every missing row class 2: whichever cut a seed
  // draws, the missing rows belong with the right child.
  const std::size_t n = 120;
  std::vector<std::uint16_t> f0(n);
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = r < 90 ? static_cast<std::uint16_t>(r % 9) : MISSING_BIN;
    labels[r] = r < 90 && f0[r] < 4 ? 0 : 2;
  }
  SearchRun run{mo_test::from_labels(split_test::matrix_from_codes({f0}, {9}), labels, 3, 0.2), {}};
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    const SplitCandidate c = run({0}, seed);
    ASSERT_TRUE(std::isfinite(c.gain)) << seed;
    EXPECT_FALSE(c.missing_goes_left) << seed << " cut " << c.split_bin;
  }
}

TEST(RandomMultiOutputSplit, SkipsUnusableFeaturesAndCutsSortedCategories) {
  const std::size_t n = 60;
  std::vector<std::uint16_t> f0(n), missing(n, MISSING_BIN), two(n);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = static_cast<std::uint16_t>(r % 3);
    two[r] = static_cast<std::uint16_t>(r % 3 == 0 ? 2 : 0);  // categories 0 and 2 present
  }
  SearchRun run = make_run({f0, missing, two}, {3, 3, 4}, {false, false, true});
  // All rows missing: no threshold candidate, so nothing at all.
  EXPECT_EQ(run({1}, 3).gain, -std::numeric_limits<double>::infinity());
  // Two categories: the first in key order goes left, missing left.
  const SplitCandidate c = run({2}, 3);
  ASSERT_TRUE(c.is_cat_split);
  EXPECT_TRUE(c.missing_goes_left);
  ASSERT_EQ(c.cat_left_mask.size(), 1u);
  const std::uint64_t m = c.cat_left_mask[0];
  EXPECT_TRUE(m == 1u || m == 4u) << m;
}

}  // namespace
