// Depthwise grower: the step function on every grower, identical trees on 1 and 8
// threads across the optional steps, node statistics, creation order, the root
// anchor, root-only interval splits, the lookahead and honest arbitration limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "grow/grow_audited.hpp"
#include "grow/grow_best_first.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_lookahead.hpp"
#include "grow/grow_oblivious.hpp"
#include "grow_test_util.hpp"
#include "search/split_drivers.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace grow_test;

// 100 rows, one feature with codes r % 10; gradient -1 below code 4, +1 from it.
GrowData step_data() {
  GrowData d;
  std::vector<std::uint16_t> codes(100);
  d.g.grad.resize(100);
  d.g.hess.assign(100, 1.0);
  for (std::size_t r = 0; r < 100; ++r) {
    codes[r] = static_cast<std::uint16_t>(r % 10);
    d.g.grad[r] = codes[r] < 4 ? -1.0 : 1.0;
  }
  d.binned = matrix_from_codes({codes}, {10});
  d.rows = all_rows(100);
  d.mask = {1};
  return d;
}

TEST(GrowDepthwise, StepFunctionSplitsAtTheStepOnEveryGrower) {
  const GrowData d = step_data();
  using Grower = std::function<DecisionTree(const TreeGrowParams&)>;
  const std::pair<const char*, Grower> growers[] = {
      {"depthwise", [](const TreeGrowParams& p) { return grow_tree_depthwise(p); }},
      {"audited", [&](const TreeGrowParams& p) {
         return grow_tree_depthwise_audited(p, d.rows, 3);
       }},
      {"best-first", [](const TreeGrowParams& p) {
         return grow_tree_best_first(p, 2, false, nullptr);
       }},
      {"oblivious", [](const TreeGrowParams& p) { return grow_tree_oblivious(p); }},
  };
  for (const auto& [name, grow] : growers) {
    const DecisionTree t = grow(base_params(d, 1));
    ASSERT_EQ(t.n_nodes(), 3u) << name;
    EXPECT_EQ(t.split_features[0], 0u) << name;
    EXPECT_EQ(t.split_bins[0], 3) << name;
    EXPECT_FALSE(t.is_cat_split[0]) << name;
    const std::uint32_t l = t.left_children[0], r = t.right_children[0];
    EXPECT_EQ(t.split_features[l], NO_FEATURE);
    EXPECT_EQ(t.split_features[r], NO_FEATURE);
    EXPECT_DOUBLE_EQ(t.values[l], node_value(-40.0, 40.0, 40, 1.0, 0.0, 1.0)) << name;
    EXPECT_DOUBLE_EQ(t.values[r], node_value(60.0, 60.0, 60, 1.0, 0.0, 1.0)) << name;
    EXPECT_DOUBLE_EQ(t.values[0], node_value(20.0, 100.0, 100, 1.0, 0.0, 1.0)) << name;
    EXPECT_EQ(t.node_count[l], 40u);
    EXPECT_EQ(t.node_count[r], 60u);
    EXPECT_DOUBLE_EQ(t.node_h_sum[0], 100.0);
  }
}

// Settings variants run on 1 and on 8 threads, all with column sampling and jitter.
struct Variant {
  const char* name;
  std::function<void(TreeGrowParams&, GrowData&)> setup;
};

const std::vector<std::uint32_t>& odd_rows() {
  static const std::vector<std::uint32_t> rows = strided_rows(20000, 2, 1);
  return rows;
}
const std::vector<std::uint32_t>& even_rows() {
  static const std::vector<std::uint32_t> rows = strided_rows(20000, 2, 0);
  return rows;
}

std::vector<Variant> depthwise_variants() {
  return {
      {"plain", [](TreeGrowParams&, GrowData&) {}},
      {"row-major cache", [](TreeGrowParams&, GrowData& d) { d.binned.build_row_major_cache(); }},
      {"extra trees", [](TreeGrowParams& p, GrowData&) { p.extra_trees = true; }},
      {"oblique, interval, lookahead", [](TreeGrowParams& p, GrowData&) {
         p.sparse_oblique = true;
         p.interval_splits = true;
         p.lookahead_alpha = 0.7;
       }},
      {"adaptive with every test", [](TreeGrowParams& p, GrowData& d) {
         p.adaptive = true;
         p.leaf_var_shrink = 0.5;
         d.binned.split_pessimism = 0.1;
         d.binned.signal_gate = 0.5;
       }},
      {"pessimism, L1, gamma, monotone", [](TreeGrowParams& p, GrowData& d) {
         static const std::vector<std::int8_t> mono{1, 0, -1};
         d.binned.split_pessimism = 0.2;
         p.l1_reg = 0.5;
         p.gamma = 0.1;
         p.gain_penalty = 0.3;
         p.monotone_constraints = mono;
       }},
      {"honest rows, thermal, prior, anchor", [](TreeGrowParams& p, GrowData&) {
         static const std::vector<double> prior{1.0, 0.5, 2.0, 1.0, 1.5};
         p.rows = even_rows();
         p.honest_rows = odd_rows();
         p.thermal = 0.4;
         p.thermal_depth_gamma = 0.8;
         p.feature_gain_prior = prior;
         p.root_anchor = 2;
       }},
  };
}

TEST(GrowDepthwise, IdenticalTreesOnOneAndEightThreads) {
  for (const Variant& v : depthwise_variants()) {
    GrowData d = make_grow_data(20000, 8, 32, 7);
    TreeGrowParams p = base_params(d, 6);
    p.colsample_bylevel = 0.5;
    p.random_strength = 0.3;
    v.setup(p, d);
    const DecisionTree one = grow_on_threads(1, [&] { return grow_tree_depthwise(p); });
    const DecisionTree eight = grow_on_threads(8, [&] { return grow_tree_depthwise(p); });
    SCOPED_TRACE(v.name);
    EXPECT_GT(one.n_nodes(), 7u);
    expect_same_tree(one, eight);
  }
}

TEST(GrowDepthwise, NodeStatisticsMatchTheRowsReachingEachNode) {
  for (const Variant& v : depthwise_variants()) {
    GrowData d = make_grow_data(20000, 6, 16, 9);
    TreeGrowParams p = base_params(d, 5);
    p.colsample_bylevel = 0.7;
    v.setup(p, d);
    const DecisionTree t = grow_tree_depthwise(p);
    SCOPED_TRACE(v.name);
    const std::vector<std::uint32_t> rows(p.rows.begin(), p.rows.end());
    expect_consistent_statistics(t, d.binned, d.g, rows, p.lambda_reg, p.l1_reg);
  }
}

// The leaf ids the grower hands back are what the tree's walk gives each grown row;
// rows it was not grown on have none. Plain-split variants only: training keeps the
// ids of such trees alone.
TEST(GrowDepthwise, LeafIdsOfGrownRowsAreTheirWalkedLeaves) {
  for (const Variant& v : depthwise_variants()) {
    if (std::string(v.name).find("oblique") != std::string::npos) continue;
    GrowData d = make_grow_data(20000, 6, 16, 21);
    TreeGrowParams p = base_params(d, 5);
    p.rows = odd_rows();
    v.setup(p, d);
    std::vector<std::uint32_t> ids;
    const DecisionTree t = grow_tree_depthwise(p, &ids);
    SCOPED_TRACE(v.name);
    ASSERT_GT(t.n_nodes(), 7u);
    ASSERT_EQ(ids.size(), d.binned.n_rows);
    std::vector<std::uint8_t> grown(d.binned.n_rows, 0);
    for (const std::uint32_t r : p.rows) grown[r] = 1;
    for (std::size_t r = 0; r < ids.size(); ++r) {
      if (grown[r])
        ASSERT_EQ(ids[r], leaf_index_binned(t, d.binned, r)) << "row " << r;
      else
        ASSERT_EQ(ids[r], 0xFFFFFFFFu) << "row " << r;
    }
  }
}

TEST(GrowDepthwise, ChildrenTakeTheNextIdsLeftFirstAndDepthIsBounded) {
  GrowData d = make_grow_data(4000, 5, 16, 11);
  TreeGrowParams p = base_params(d, 4);
  const DecisionTree t = grow_tree_depthwise(p);
  ASSERT_GT(t.n_nodes(), 3u);
  std::vector<std::uint64_t> depth(t.n_nodes(), 0);
  for (std::size_t i = 0; i < t.n_nodes(); ++i) {
    if (t.split_features[i] == NO_FEATURE) continue;
    EXPECT_GT(t.left_children[i], i);
    EXPECT_EQ(t.right_children[i], t.left_children[i] + 1);
    depth[t.left_children[i]] = depth[t.right_children[i]] = depth[i] + 1;
  }
  for (const std::uint64_t dd : depth) EXPECT_LE(dd, 4u);
  // Depth-first, left subtree first: the left child of the root is split before the
  // right one, so its own children get ids 3 and 4.
  ASSERT_NE(t.split_features[1], NO_FEATURE);
  EXPECT_EQ(t.left_children[1], 3u);
}

TEST(GrowDepthwise, RootAnchorDecidesTheRootFeatureOnly) {
  GrowData d = make_grow_data(3000, 6, 16, 13);
  TreeGrowParams p = base_params(d, 3);
  const DecisionTree free_tree = grow_tree_depthwise(p);
  ASSERT_EQ(free_tree.split_features[0], 0u);  // the step feature wins unanchored
  p.root_anchor = 4;
  const DecisionTree anchored = grow_tree_depthwise(p);
  EXPECT_EQ(anchored.split_features[0], 4u);
  bool deeper_uses_other = false;
  for (std::size_t i = 1; i < anchored.n_nodes(); ++i)
    deeper_uses_other |= anchored.split_features[i] != NO_FEATURE && anchored.split_features[i] != 4;
  EXPECT_TRUE(deeper_uses_other);
  // A masked or out-of-range anchor is ignored.
  d.mask[4] = 0;
  p.feature_mask = d.mask;
  EXPECT_NE(grow_tree_depthwise(p).split_features[0], 4u);
  p.root_anchor = 99;
  EXPECT_EQ(grow_tree_depthwise(p).split_features[0], 0u);
}

TEST(GrowDepthwise, IntervalSplitsOnlyAtTheRoot) {
  // Feature 0 carries a band: codes 10..20 of 32 pull the other way, on both sides.
  GrowData d = make_grow_data(6000, 4, 32, 17);
  for (std::size_t r = 0; r < 6000; ++r) {
    const std::uint16_t c = d.binned.bin_indices[r];
    d.g.grad[r] = 0.3 * d.g.grad[r] + ((c >= 10 && c <= 20) ? 1.5 : -1.0) * d.g.hess[r];
  }
  TreeGrowParams p = base_params(d, 4);
  p.interval_splits = true;
  const DecisionTree t = grow_tree_depthwise(p);
  ASSERT_TRUE(t.is_cat_split[0]);
  EXPECT_EQ(t.split_features[0], 0u);
  for (std::size_t i = 1; i < t.n_nodes(); ++i)
    if (t.split_features[i] != NO_FEATURE) {
      EXPECT_FALSE(t.is_cat_split[i]) << i;
    }
}

TEST(GrowDepthwise, LookaheadNeedsTwoCandidatesAndHonestRowsNeedEight) {
  GrowData d = make_grow_data(3000, 6, 16, 19);
  TreeGrowParams p = base_params(d, 4);
  p.colsample_bylevel = 0.01;  // one candidate per node
  const DecisionTree plain = grow_tree_depthwise(p);
  p.lookahead_alpha = 1.5;
  expect_same_tree(plain, grow_tree_depthwise(p));

  TreeGrowParams q = base_params(d, 4);
  const DecisionTree without = grow_tree_depthwise(q);
  const std::vector<std::uint32_t> seven{1, 5, 9, 13, 17, 21, 25};
  q.honest_rows = seven;
  expect_same_tree(without, grow_tree_depthwise(q));
}

TEST(GrowDepthwise, HonestArbitrationTurnsUnconfirmedSplitsIntoLeaves) {
  // Honest rows whose gradients are all zero confirm no split: a single leaf.
  GrowData d = make_grow_data(2000, 4, 16, 23);
  std::vector<std::uint32_t> structure, honest;
  for (std::uint32_t r = 0; r < 2000; ++r) (r < 1500 ? structure : honest).push_back(r);
  for (const std::uint32_t r : honest) d.g.grad[r] = 0.0;
  TreeGrowParams p = base_params(d, 4);
  p.rows = structure;
  p.honest_rows = honest;
  EXPECT_EQ(grow_tree_depthwise(p).n_nodes(), 1u);
  // Honest rows with the same signal keep the root split.
  GrowData e = make_grow_data(2000, 4, 16, 23);
  TreeGrowParams q = base_params(e, 4);
  q.rows = structure;
  q.honest_rows = honest;
  EXPECT_GT(grow_tree_depthwise(q).n_nodes(), 1u);
}

TEST(GrowDepthwise, DeepLimitIsSafe) {
  GrowData d = make_grow_data(500, 3, 4, 29);
  TreeGrowParams p = base_params(d, 40);
  const DecisionTree t = grow_tree_depthwise(p);
  EXPECT_GT(t.n_nodes(), 1u);
  expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
}

TEST(GrowDepthwise, PairAndLookupSettingsWithoutTheirColumnsLeaveGrowthUnchanged) {
  // Pair splits need two categorical features and lookup tables need lookup columns;
  // without them these settings must not disturb growth.
  GrowData d = make_grow_data(3000, 6, 16, 31, {false, false, false, false, false, true});
  TreeGrowParams p = base_params(d, 4);
  p.lookahead_alpha = 0.5;
  const DecisionTree plain = grow_tree_depthwise(p);
  p.jit_catpair.enabled = true;
  p.cat_lookup_smooth = 2.0;
  const DecisionTree with = grow_tree_depthwise(p);
  expect_same_tree(plain, with);
  for (const auto& l : with.cat_lookups) EXPECT_FALSE(l.has_value());
  p.leaf_models = true;
  EXPECT_GT(grow_tree_depthwise(p).n_nodes(), 1u);
}

TEST(GrowDepthwise, LookaheadOnlyWhereTheChildrenMaySplit) {
  // Feature 1 splits best on its own (step 1.2 against feature 0's 1.0), but below
  // feature 0's cut the left rows carry a step of 2 on feature 2, so the lookahead takes
  // feature 0 at a root whose children may split. At the last level (max_depth 1, the
  // root) no child can split: the node must take the plain best split, as without the
  // lookahead.
  GrowData d;
  Lcg rng(5);
  std::vector<std::vector<std::uint16_t>> codes(3);
  for (std::size_t r = 0; r < 1200; ++r) {
    for (auto& c : codes) c.push_back(static_cast<std::uint16_t>(rng.below(16)));
    const double f0 = codes[0][r] < 8 ? -1.0 : 1.0, f1 = codes[1][r] < 8 ? -1.0 : 1.0;
    const double f2 = codes[0][r] < 8 ? (codes[2][r] < 8 ? -2.0 : 2.0) : 0.0;
    d.g.grad.push_back(f0 + 1.2 * f1 + f2 + 0.2 * (rng.uniform() - 0.5));
    d.g.hess.push_back(1.0);
  }
  d.binned = matrix_from_codes(codes, {16, 16, 16});
  d.rows = all_rows(1200);
  d.mask = {1, 1, 1};
  struct Case {
    std::uint64_t max_depth;
    std::uint32_t plain_root, lookahead_root;
  };
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 0}, Case{3, 1, 0}}) {
    SCOPED_TRACE(c.max_depth);
    TreeGrowParams p = base_params(d, c.max_depth);
    const DecisionTree plain = grow_tree_depthwise(p);
    EXPECT_EQ(plain.split_features[0], c.plain_root);
    p.lookahead_alpha = 1.0;
    const DecisionTree look = grow_tree_depthwise(p);
    EXPECT_EQ(look.split_features[0], c.lookahead_root);
    if (c.max_depth == 1) expect_same_tree(plain, look);
  }
}

TEST(GrowDepthwise, LookaheadScoresASplitByItsStrongerChild) {
  // Feature 0 splits the rows at code 8; feature 1 carries a second step in one
  // child only, so one child can split well and the other barely: the lookahead score
  // of the feature-0 split is the better child's best gain, whichever side it is on.
  for (const bool signal_left : {true, false}) {
    SCOPED_TRACE(signal_left ? "signal left" : "signal right");
    GrowData d;
    Lcg rng(17);
    std::vector<std::uint16_t> f0, f1;
    for (std::size_t r = 0; r < 800; ++r) {
      f0.push_back(static_cast<std::uint16_t>(rng.below(16)));
      f1.push_back(static_cast<std::uint16_t>(rng.below(16)));
      const bool left = f0.back() < 8;
      const double step = left == signal_left ? (f1.back() < 6 ? -2.0 : 2.0) : 0.0;
      d.g.grad.push_back((left ? -1.0 : 1.0) + step + 0.3 * (rng.uniform() - 0.5));
      d.g.hess.push_back(1.0);
    }
    d.binned = matrix_from_codes({f0, f1}, {16, 16});
    d.rows = all_rows(800);
    d.mask = {1, 1};
    TreeGrowParams p = base_params(d, 4);
    p.lookahead_alpha = 1.0;
    RootLookahead look(d, p, 9);
    SplitCandidate c = SplitCandidate::empty(0);
    c.gain = 1.0;
    c.split_bin = 7;
    std::vector<std::uint32_t> left, right;
    for (const std::uint32_t r : d.rows) (f0[r] <= 7 ? left : right).push_back(r);
    auto best_gain = [&](const std::vector<std::uint32_t>& rows) {
      std::vector<double> gs(16), hs(16);
      const SplitNode child{rows, sum_of(d.g.grad, rows), sum_of(d.g.hess, rows)};
      return find_best_split(look.growth.search.with_draw(0, 0.0, false), child, look.features, gs,
                             hs).gain;
    };
    const double strong = best_gain(signal_left ? left : right);
    const double weak = best_gain(signal_left ? right : left);
    ASSERT_GT(strong, 10.0 * std::max(weak, 1.0));
    EXPECT_NEAR(lookahead_split_score(look.ctx, c), strong, 1e-9 * strong);
  }
}

}  // namespace
