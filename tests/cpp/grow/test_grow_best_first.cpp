// Best-first grower: leaf budgets, leaf ids against the binned walk, the queue's
// order rules, the trunk balance factor, per-depth feature sampling, saturated
// budgets and identical trees on 1 and 8 threads.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "grow/grow_best_first.hpp"
#include "grow_test_util.hpp"

namespace {

using namespace grow_test;

// Grows trees on generated data and checks properties that must hold for them, such as leaf
// counts, node statistics and the leaf each row reaches, instead of stored trees. The grower takes
// its parameters, a leaf budget, a trunk flag and an optional vector that receives one leaf id per
// row of the data, sampled or not. The queue, the balance factor and the default budget are also
// tested alone, since they decide which leaf is split next and when growth ends. The last test
// repeats growth on different thread counts and requires equal trees and equal leaf ids.
TEST(GrowBestFirst, BudgetGivesThatManyLeavesAndLeafIdsMatchTheWalk) {
  GrowData d = make_grow_data(3000, 6, 16, 41);
  // Every third row is left out of the sample.
  std::vector<std::uint32_t> sample;
  for (std::uint32_t r = 0; r < 3000; ++r)
    if (r % 3 != 0) sample.push_back(r);
  // Depth 10 has room for 1024 leaves, so the budget is what ends growth here; a budget of 1
  // leaves the root unsplit.
  for (const std::uint64_t budget : {1, 2, 5, 12, 30}) {
    TreeGrowParams p = base_params(d, 10);
    p.rows = sample;
    std::vector<std::uint32_t> leaf_ids{7, 7};  // stale content is replaced
    const DecisionTree t = grow_tree_best_first(p, budget, false, &leaf_ids);
    SCOPED_TRACE(budget);
    EXPECT_EQ(count_leaves(t), budget);
    // Each split replaces one leaf by two, adding two nodes and one leaf, so 12 leaves take 11
    // splits and 23 nodes.
    EXPECT_EQ(t.n_nodes(), 2 * budget - 1);
    ASSERT_EQ(leaf_ids.size(), 3000u);
    for (std::uint32_t r = 0; r < 3000; ++r) {
      if (r % 3 == 0) {
        // Rows outside the sample keep a sentinel, so a caller must test for it before using an id
        // as a node index.
        EXPECT_EQ(leaf_ids[r], 0xFFFFFFFFu) << r;
      } else {
        EXPECT_EQ(leaf_ids[r], leaf_index_binned(t, d.binned, r)) << r;
      }
    }
    expect_consistent_statistics(t, d.binned, d.g, sample, p.lambda_reg, p.l1_reg);
  }
}

TEST(GrowBestFirst, SplitsFollowPriorityNotLevels) {
  // Only rows with feature-0 code below 4 carry a strong second-level signal, so the
  // best-first tree deepens that branch before splitting the other root child.
  GrowData d = make_grow_data(4000, 4, 16, 43);
  for (std::size_t r = 0; r < 4000; ++r) {
    const bool low = d.binned.bin_indices[r] < 4;
    // Codes are stored feature by feature: the code of feature f for row r is at f * 4000 + r.
    const bool f1 = d.binned.bin_indices[4000 + r] < 8;
    const bool f2 = d.binned.bin_indices[8000 + r] < 8;
    // On the low side the added terms run from -3 - 2 - 1 = -6 to -3 + 2 + 1 = 0, while the high
    // side gets a constant 0.5. Only the damped original gradient varies there, so splitting it
    // gains little.
    d.g.grad[r] = 0.05 * d.g.grad[r] + (low ? -3.0 + (f1 ? 2.0 : -2.0) + (f2 ? 1.0 : -1.0) : 0.5);
  }
  TreeGrowParams p = base_params(d, 6);
  // Four leaves mean three splits: the root, its low child, and one of that child's children.
  const DecisionTree t = grow_tree_best_first(p, 4, false, nullptr);
  ASSERT_EQ(t.n_nodes(), 7u);
  EXPECT_EQ(t.split_features[0], 0u);
  // The high side (right child of the root) stays a leaf; its sibling is split twice.
  EXPECT_EQ(t.split_features[t.right_children[0]], NO_FEATURE);
  const std::uint32_t low = t.left_children[0];
  ASSERT_NE(t.split_features[low], NO_FEATURE);
  std::size_t depth2_splits = 0;
  for (const std::uint32_t c : {t.left_children[low], t.right_children[low]})
    depth2_splits += t.split_features[c] != NO_FEATURE;
  // After the feature-1 split both halves still differ by feature 2 by the same amount, so the
  // test accepts either one as the third split.
  EXPECT_EQ(depth2_splits, 1u);
}

TEST(GrowBestFirst, QueueOrderRules) {
  PendingSplitHeap heap;
  const double priorities[] = {3.0, 1.0, 3.0, 2.0, 3.0};
  for (std::uint64_t i = 0; i < 5; ++i) {
    PendingSplit e;
    e.priority = priorities[i];
    e.at.node = static_cast<std::uint32_t>(i);
    heap.push(std::move(e));
  }
  // Worked through the push and pop rules by hand.
  std::vector<std::uint64_t> order;
  while (!heap.empty()) order.push_back(heap.pop().at.node);
  // Priorities alone settle only that 3 and then 1 come last. The order 0, 2, 4 among the entries
  // tied at 3.0 pins the tie rule for this push sequence; it does not show that ties leave in push
  // order in general.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 2, 4, 3, 1}));

  // Many entries always pop in non-increasing priority.
  Lcg rng(5);
  for (std::uint64_t i = 0; i < 300; ++i) {
    PendingSplit e;
    // Drawing 300 priorities from so small a range forces many ties, hence the non-strict
    // comparison below.
    e.priority = static_cast<double>(rng.below(20));
    heap.push(std::move(e));
  }
  double last = std::numeric_limits<double>::infinity();
  while (!heap.empty()) {
    const double pr = heap.pop().priority;
    EXPECT_LE(pr, last);
    last = pr;
  }
}

// The ordinary cases fit 0.25 + 4 * p * q, where p and q are the children's shares of the parent.
// Shares 0.9 and 0.1 give 0.25 + 0.36 = 0.61, and an even split gives the largest value, 1.25.
TEST(GrowBestFirst, TrunkBalanceFactorExamples) {
  EXPECT_DOUBLE_EQ(trunk_balance_factor(1.0, 0.25, 0.75), 1.0);
  EXPECT_NEAR(trunk_balance_factor(1.0, 0.9, 0.1), 0.61, 1e-12);
  EXPECT_DOUBLE_EQ(trunk_balance_factor(8.0, 4.0, 4.0), 1.25);
  // The product term is about 4e-12 here, yet the result is 0.2501 and not 0.25, so that term has
  // a floor of 0.0001.
  EXPECT_NEAR(trunk_balance_factor(1.0, 1e-12, 1.0 - 1e-12), 0.2501, 1e-12);
  // A zero or NaN child gives the neutral factor 1.0 instead of the floor value, so the factor
  // jumps between a tiny child and an empty one.
  EXPECT_EQ(trunk_balance_factor(1.0, 0.0, 1.0), 1.0);
  EXPECT_EQ(trunk_balance_factor(1.0, split_test::NaN, 1.0), 1.0);
}

TEST(GrowBestFirst, TrunkFlagChangesPrioritiesNotTheRules) {
  GrowData d = make_grow_data(3000, 6, 16, 47);
  TreeGrowParams p = base_params(d, 8);
  const DecisionTree trunk = grow_tree_best_first(p, 9, true, nullptr);
  EXPECT_EQ(count_leaves(trunk), 9u);
  expect_consistent_statistics(trunk, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
}

TEST(GrowBestFirst, ZeroColumnShareSearchesOneFeaturePerDepth) {
  GrowData d = make_grow_data(3000, 8, 16, 53);
  TreeGrowParams p = base_params(d, 5);
  p.colsample_bylevel = 0.0;
  const DecisionTree t = grow_tree_best_first(p, 32, false, nullptr);
  std::vector<std::uint64_t> depth(t.n_nodes(), 0);
  std::vector<std::set<std::uint32_t>> features_at(6);
  for (std::size_t i = 0; i < t.n_nodes(); ++i) {
    if (t.split_features[i] == NO_FEATURE) continue;
    // One forward pass is enough only because children have higher indices than their parent, so
    // depth[i] is final when node i is reached.
    depth[t.left_children[i]] = depth[t.right_children[i]] = depth[i] + 1;
    features_at[depth[i]].insert(t.split_features[i]);
  }
  // Different nodes at one depth must share the single drawn feature, so a draw made per node
  // would fail here.
  for (const auto& s : features_at) EXPECT_LE(s.size(), 1u);
  // NaN keeps the whole list at every depth: the step feature wins at the root.
  p.colsample_bylevel = split_test::NaN;
  EXPECT_EQ(grow_tree_best_first(p, 4, false, nullptr).split_features[0], 0u);
}

TEST(GrowBestFirst, SaturatedBudgetsAndDeepLimitsAreSafe) {
  EXPECT_EQ(default_leaf_budget(0, 6), 64u);
  EXPECT_EQ(default_leaf_budget(10, 6), 10u);
  EXPECT_EQ(default_leaf_budget(0, 63), std::uint64_t{1} << 63);
  // 2^64 does not fit in 64 bits, and shifting a 64-bit value by 64 is undefined in C++, so depths
  // from 64 up must saturate without shifting.
  EXPECT_EQ(default_leaf_budget(0, 64), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(default_leaf_budget(0, 1000), std::numeric_limits<std::uint64_t>::max());
  GrowData d = make_grow_data(600, 4, 8, 59);
  // With 600 rows growth ends long before budgets of 2^40 and more, so storage must not be sized
  // from the budget, and 2 * budget - 1 would wrap at the largest one.
  for (const std::uint64_t depth : {40, 64, 1000}) {
    TreeGrowParams p = base_params(d, depth);
    p.colsample_bylevel = 0.5;
    const DecisionTree t = grow_tree_best_first(p, default_leaf_budget(0, depth), false, nullptr);
    EXPECT_GT(t.n_nodes(), 1u);
    expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
  }
}

TEST(GrowBestFirst, IdenticalTreesOnOneAndEightThreads) {
  struct Variant {
    const char* name;
    std::size_t n_rows;
    std::function<void(TreeGrowParams&, GrowData&)> setup;
  };
  const Variant variants[] = {
      {"rows path", 3000, [](TreeGrowParams&, GrowData&) {}},
      {"histogram path", 20000, [](TreeGrowParams&, GrowData&) {}},
      {"histogram path, trunk settings", 20000, [](TreeGrowParams& p, GrowData& d) {
         d.binned.split_pessimism = 0.1;
         d.binned.signal_gate = 0.5;
         p.leaf_var_shrink = 0.5;
         p.sparse_oblique = true;
         p.interval_splits = true;
         p.l1_reg = 0.2;
       }},
      {"extra trees", 20000, [](TreeGrowParams& p, GrowData&) { p.extra_trees = true; }},
  };
  for (const Variant& v : variants) {
    // The data is rebuilt for each variant because setup may change d.binned, which would
    // otherwise carry over into the next one.
    GrowData d = make_grow_data(v.n_rows, 8, 32, 61);
    TreeGrowParams p = base_params(d, 8);
    p.colsample_bylevel = 0.5;
    // Random strength and column sampling are on, so the draws must not depend on which thread
    // handles a node or feature.
    p.random_strength = 0.3;
    v.setup(p, d);
    std::vector<std::uint32_t> ids1, ids8;
    const DecisionTree one =
        grow_on_threads(1, [&] { return grow_tree_best_first(p, 24, true, &ids1); });
    const DecisionTree eight =
        grow_on_threads(8, [&] { return grow_tree_best_first(p, 24, true, &ids8); });
    SCOPED_TRACE(v.name);
    // Guards against a trivial pass: two stunted trees would compare equal without exercising much
    // of the parallel work.
    EXPECT_GT(one.n_nodes(), 9u);
    expect_same_tree(one, eight);
    EXPECT_EQ(ids1, ids8);
  }
}

}  // namespace
