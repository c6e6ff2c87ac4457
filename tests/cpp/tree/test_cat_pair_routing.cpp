// One rule for categorical-pair nodes: the training router (goes_left) and every
// stored-tree router (binned and strided pair tests, leaf ids, leaf values, margins,
// raw, soft, pruned and leaf-id walks on raw rows) agree on every cell of two
// 8-category features, with missing codes, short maps, cells beyond 64 and k = 0.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tree/cat_pair.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"
#include "tree/split_candidate.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

constexpr double LEFT = 1.0, RIGHT = -1.0, ROOT = 0.25;
constexpr std::uint16_t OTHER = 8;  // the other-categories slot of an 8-category feature

struct Variant {
  std::string name;
  std::vector<std::uint8_t> map_a, map_b;
  std::uint8_t k;
  bool missing_left;
};

// Every (a, b) code pair, a and b in 0..8 or missing: feature 0 holds a, feature 1 b.
BinnedData all_cells() {
  std::vector<std::vector<std::uint16_t>> codes(2);
  for (std::uint16_t a = 0; a <= 9; ++a)
    for (std::uint16_t b = 0; b <= 9; ++b) {
      codes[0].push_back(a == 9 ? MISS : a);
      codes[1].push_back(b == 9 ? MISS : b);
    }
  const std::vector<double> cats = {0, 1, 2, 3, 4, 5, 6, 7};
  return make_binned(codes, {cats, cats}, {true, true});
}

SplitCandidate pair_candidate(const Variant& v, std::uint64_t mask) {
  SplitCandidate c;
  c.gain = 1.0;
  c.feature = 0;
  c.is_cat_pair_split = true;
  c.cat_pair_feat2 = 1;
  c.cat_pair_bucket_map_a = v.map_a;
  c.cat_pair_bucket_map_b = v.map_b;
  c.cat_pair_k_buckets = v.k;
  c.cat_pair_cell_mask = mask;
  c.missing_goes_left = v.missing_left;
  return c;
}

DecisionTree stump(SplitCandidate c) {
  TreeBuilder t = TreeBuilder::with_capacity(3);
  t.push_leaf();
  t.apply_split_candidate(0, std::move(c), ROOT);
  t.values[1] = LEFT;
  t.values[2] = RIGHT;
  t.node_count = {40, 30, 10};
  t.node_h_sum = {40.0, 30.0, 10.0};
  return DecisionTree::from_builder(std::move(t));
}

// The decision by the written rule, independent of the library's helpers.
CatPairDecision by_rule(const Variant& v, std::uint64_t mask, std::uint16_t a, std::uint16_t b) {
  if (a == MISS || b == MISS) return CatPairDecision::Unknown;
  if (a >= v.map_a.size() || b >= v.map_b.size() || v.k == 0) return CatPairDecision::Unknown;
  const std::uint64_t cell = std::uint64_t{v.k} * v.map_a[a] + v.map_b[b];
  if (cell >= 64) return CatPairDecision::Unknown;
  return (mask >> cell) & 1u ? CatPairDecision::Left : CatPairDecision::Right;
}

TEST(CatPairRouting, EveryRouterDecidesEveryCellByTheOneRule) {
  const std::vector<Variant> variants = {
      {"buckets", {3, 1, 7, 0, 5, 2, 6, 4, 0}, {0, 2, 4, 6, 1, 3, 5, 7, 0}, 8, true},
      {"missing_right", {3, 1, 7, 0, 5, 2, 6, 4, 0}, {0, 2, 4, 6, 1, 3, 5, 7, 0}, 8, false},
      {"identity_k9", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, true},  // cells past 63
      {"short_maps", {0, 1, 1, 0, 1}, {1, 0, 1}, 2, false},
      {"k_zero", {0, 1, 2, 3, 4, 5, 6, 7, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 0}, 0, true},
  };
  const BinnedData b = all_cells();
  const std::size_t n = b.n_rows;
  const std::uint64_t mask = 0x9E3779B97F4A7C15ull;
  for (const Variant& v : variants) {
    const SplitCandidate cand = pair_candidate(v, mask);
    const DecisionTree tree = stump(cand.clone());
    ASSERT_TRUE(is_cat_pair_node(tree, 0)) << v.name;
    EXPECT_FALSE(is_plain_tree(tree));
    std::vector<double> margin(n, 0.0);
    add_tree_to_margin(tree, b, margin, 0.5);
    for (std::uint32_t r = 0; r < n; ++r) {
      const std::uint16_t ca = b.bin_indices[r], cb = b.bin_indices[n + r];
      const CatPairDecision d = by_rule(v, mask, ca, cb);
      const bool left = d == CatPairDecision::Unknown ? v.missing_left : d == CatPairDecision::Left;
      const std::string at = v.name + " a=" + std::to_string(ca) + " b=" + std::to_string(cb);
      ASSERT_EQ(goes_left(cand, b, r), left) << at;
      ASSERT_EQ(cat_pair_goes_left_binned(tree, 0, b, r), d) << at;
      ASSERT_EQ(cat_pair_goes_left_strided(tree, 0, b.bin_indices, n, r), d) << at;
      ASSERT_EQ(leaf_index_binned(tree, b, r), left ? 1u : 2u) << at;
      const double leaf = left ? LEFT : RIGHT;
      ASSERT_EQ(leaf_value_binned(tree, b, r), leaf) << at;
      ASSERT_EQ(leaf_value_strided(tree, b.bin_indices, n, r, {}), leaf) << at;
      ASSERT_EQ(margin[r], 0.5 * leaf) << at;

      // Raw rows: categories by value, missing as NaN. The other-categories slot has
      // no value of its own, so raw rows cover the eight kept categories.
      if (ca == OTHER || cb == OTHER) continue;
      const std::vector<double> row = {ca == MISS ? NaN : double(ca), cb == MISS ? NaN : double(cb)};
      ASSERT_EQ(cat_pair_goes_left_raw(tree, 0, b, row), d) << at;
      ASSERT_EQ(collect_leaf_ids_raw(std::span<const DecisionTree>(&tree, 1), b, row, 2)[0],
                left ? 1u : 2u)
          << at;
      // Every raw walk takes the side the codes give, an Unknown pair included.
      ASSERT_EQ(predict_raw_mixing(tree, 0, b, row), leaf) << at;
      ASSERT_EQ(predict_soft(tree, b, row, {}, 1.0), leaf) << at;
      const double alpha = 40.0 / (40.0 + 2.0);
      ASSERT_NEAR(predict_pruned_node(tree, 0, b, row, 0, 2.0), (1 - alpha) * ROOT + alpha * leaf, 1e-12)
          << at;
    }
  }
}

}  // namespace
