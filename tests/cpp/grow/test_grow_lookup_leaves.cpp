// Lookup-table leaves in the growers and the leaf-model scores of the lookahead.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "grow/grow_audited.hpp"
#include "grow/grow_best_first.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_lookahead.hpp"
#include "grow_test_util.hpp"
#include "lookup_test_util.hpp"
#include "search/lookup_search.hpp"

namespace {

using namespace grow_test;
using lookup_test::lookup_matrix;

// Feature 0 numeric (16 bins) with a step of `step` at code 8 (and of `step2` at code
// 12); feature 1 categorical (10 kept categories) whose effects add to the gradient.
GrowData category_data(double step, double effect_scale, double step2 = 0.0) {
  GrowData d;
  Lcg rng(5);
  std::vector<std::uint16_t> f0, f1;
  const double effects[10] = {-1.0, 0.8, -0.4, 1.2, 0.1, -0.9, 0.6, -0.2, 0.4, -1.3};
  for (std::size_t r = 0; r < 600; ++r) {
    f0.push_back(static_cast<std::uint16_t>(rng.below(16)));
    f1.push_back(static_cast<std::uint16_t>(rng.below(10)));
    const double g = (f0.back() < 8 ? -step : step) + (f0.back() < 12 ? 0.0 : step2) +
                     effect_scale * effects[f1.back()] + 0.2 * (rng.uniform() - 0.5);
    d.g.grad.push_back(g);
    d.g.hess.push_back(1.0);
  }
  d.binned = lookup_matrix({f0, f1}, {16, 11}, {false, true});
  d.rows = all_rows(600);
  d.mask = {1, 1};
  return d;
}

using Grower = std::function<DecisionTree(const TreeGrowParams&)>;

std::vector<std::pair<const char*, Grower>> growers(const GrowData& d, std::uint64_t budget) {
  return {
      {"depthwise", [](const TreeGrowParams& p) { return grow_tree_depthwise(p); }},
      {"audited", [&d](const TreeGrowParams& p) {
         return grow_tree_depthwise_audited(p, strided_rows(d.rows.size(), 3, 0), 3);
       }},
      {"best-first", [budget](const TreeGrowParams& p) {
         return grow_tree_best_first(p, budget, false, nullptr);
       }},
  };
}

TEST(GrowLookupLeaves, LeavesAtTheDepthLimitOrLeafBudgetCarryTables) {
  // The right child has a second step to split on, more than its table is worth.
  const GrowData d = category_data(3.0, 0.5, 3.0);
  std::vector<std::pair<const char*, Grower>> list = growers(d, 2);
  // Stopped by its leaf budget well above the depth limit.
  list.push_back({"best-first at its budget", [](const TreeGrowParams& p) {
                    TreeGrowParams deep = p;
                    deep.max_depth = 4;
                    return grow_tree_best_first(deep, 2, false, nullptr);
                  }});
  for (const auto& [name, grow] : list) {
    TreeGrowParams p = base_params(d, 1);
    // A small L2 term: each cell's lambda would otherwise outweigh the category
    // effects next to the children's common level.
    p.lambda_reg = 1e-3;
    p.cat_lookup_smooth = 2.0;
    const DecisionTree t = grow(p);
    ASSERT_EQ(t.n_nodes(), 3u) << name;
    EXPECT_EQ(t.split_features[0], 0u) << name;
    for (const std::uint32_t leaf : {t.left_children[0], t.right_children[0]}) {
      ASSERT_TRUE(t.cat_lookups[leaf]) << name;
      const CatLookup& L = *t.cat_lookups[leaf];
      EXPECT_EQ(L.feature, 1u) << name;
      EXPECT_EQ(L.default_value, t.values[leaf]) << name;
      EXPECT_EQ(L.bin_values.size(), 11u) << name;
    }
    // Off by default: the same growth without tables.
    p.cat_lookup_smooth = 0.0;
    const DecisionTree plain = grow(p);
    for (const auto& l : plain.cat_lookups) EXPECT_FALSE(l) << name;
    EXPECT_EQ(plain.split_features, t.split_features) << name;
  }
}

TEST(GrowLookupLeaves, ANodeWhoseTableBeatsItsSplitStaysALeaf) {
  // Ten category effects, no step: a two-way split explains less than the table.
  const GrowData d = category_data(0.0, 1.0);
  for (const auto& [name, grow] : growers(d, 8)) {
    TreeGrowParams p = base_params(d, 3);
    p.cat_lookup_smooth = 1.0;
    const DecisionTree t = grow(p);
    ASSERT_EQ(t.n_nodes(), 1u) << name;
    ASSERT_TRUE(t.cat_lookups[0]) << name;
    // Every row reads its own category's cell, ordered as the effects are.
    const CatLookup& L = *t.cat_lookups[0];
    EXPECT_LT(L.bin_values[3], L.bin_values[9]) << name;  // effect 1.2 vs -1.3
    for (const std::uint32_t r : d.rows)
      EXPECT_EQ(leaf_value_binned(t, d.binned, r), L.bin_values[d.binned.lookup_bucket(1, r)]);
  }
}

TEST(GrowLookupLeaves, LookaheadScoresChildrenByTheirBestLeafModel) {
  const GrowData d = category_data(3.0, 0.5);
  TreeGrowParams p = base_params(d, 4);
  p.cat_lookup_smooth = 2.0;
  p.leaf_models = true;
  RootLookahead look(d, p, 42);
  SplitCandidate c;
  c.gain = 10.0;
  c.feature = 0;
  c.split_bin = 7;
  // Children of the step split: codes 0..7 left.
  std::vector<std::uint32_t> left, right;
  for (const std::uint32_t r : d.rows) (d.binned.bin_indices[r] <= 7 ? left : right).push_back(r);
  auto child_gain = [&](const std::vector<std::uint32_t>& rows) {
    const double cg = sum_of(d.g.grad, rows), ch = sum_of(d.g.hess, rows);
    const double n = static_cast<double>(rows.size());
    const double v = -cg / (ch + 1.0 + 1.0 / std::sqrt(n));
    const LeafModelSearchParams prm{.binned = &d.binned,
                                    .grad = d.g.grad,
                                    .hess = d.g.hess,
                                    .lambda = 1.0,
                                    .min_child_weight = 1.0,
                                    .strength = 2.0};
    const LeafModelChoice m = cat_lookup_search(prm, {rows, cg, ch}, v, nullptr, nullptr);
    return std::max(leaf_model_gain(m).value_or(0.0), 0.0);
  };
  const double expected = child_gain(left) + child_gain(right);
  EXPECT_GT(expected, 0.0);
  // The children's rows are summed in another order than the grower's partition
  // leaves them, so the sums agree to rounding.
  EXPECT_NEAR(lookahead_split_score(look.ctx, c), expected, 1e-12 * expected);
}

}  // namespace
