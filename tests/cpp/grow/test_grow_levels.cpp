// Level-by-level depthwise growth: which calls take it, and that it gives the
// depth-first grower's tree and leaf map to the bit on every data shape and setting
// it accepts.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "grow/grow_depthwise.hpp"
#include "grow/grow_levels.hpp"
#include "grow/grow_skeleton.hpp"
#include "grow_test_util.hpp"
#include "tree/margins.hpp"

namespace {

using namespace grow_test;

struct Case {
  const char* name;
  std::function<void(TreeGrowParams&, GrowData&)> setup;
};

TEST(GrowLevels, TakenOnlyWithoutNodeDependentStepsAndWithWorkers) {
  GrowData d = make_grow_data(2000, 6, 32, 3);
  const std::vector<Case> refused = {
      {"extra trees", [](TreeGrowParams& p, GrowData&) { p.extra_trees = true; }},
      {"interval splits", [](TreeGrowParams& p, GrowData&) { p.interval_splits = true; }},
      {"oblique splits", [](TreeGrowParams& p, GrowData&) { p.sparse_oblique = true; }},
      {"lookahead", [](TreeGrowParams& p, GrowData&) { p.lookahead_alpha = 0.5; }},
      {"pair splits", [](TreeGrowParams& p, GrowData&) { p.jit_catpair.enabled = true; }},
      {"lookup leaves", [](TreeGrowParams& p, GrowData&) { p.cat_lookup_smooth = 2.0; }},
      {"honest rows", [](TreeGrowParams& p, GrowData& g) { p.honest_rows = g.rows; }},
      {"adaptive", [](TreeGrowParams& p, GrowData&) { p.adaptive = true; }},
      {"column sampling by level", [](TreeGrowParams& p, GrowData&) { p.colsample_bylevel = 0.5; }},
      {"leaf-variance shrink", [](TreeGrowParams& p, GrowData&) { p.leaf_var_shrink = 0.5; }},
      {"pessimism", [](TreeGrowParams&, GrowData& g) { g.binned.split_pessimism = 0.2; }},
      {"signal gate", [](TreeGrowParams&, GrowData& g) { g.binned.signal_gate = 0.5; }},
      {"monotone ranges",
       [](TreeGrowParams& p, GrowData&) {
         static const std::vector<std::int8_t> mono{0, 0, -1};
         p.monotone_constraints = mono;
       }},
  };
  tarvolt::par::Pool four(4);
  four.install([&] {
    EXPECT_TRUE(grows_by_levels(base_params(d, 6)));
    for (const Case& c : refused) {
      GrowData copy = d;
      TreeGrowParams p = base_params(copy, 6);
      c.setup(p, copy);
      EXPECT_FALSE(grows_by_levels(p)) << c.name;
    }
    // 1,000 nodes of 60 x 256 slots at the widest level would hold 246 MB at once.
    const GrowData wide = make_grow_data(2000, 60, 256, 5);
    EXPECT_TRUE(grows_by_levels(base_params(wide, 6)));
    EXPECT_FALSE(grows_by_levels(base_params(wide, 40)));
    // Inside a chunk of a parallel loop the level loops would run inline.
    tarvolt::par::run_chunks(2, [&](std::size_t) { EXPECT_FALSE(grows_by_levels(base_params(d, 6))); });
  });
  tarvolt::par::Pool one(1);
  one.install([&] { EXPECT_FALSE(grows_by_levels(base_params(d, 6))); });
}

// The depth-first tree (one thread, where levels are never taken) against the level
// tree on `threads` threads, with their leaf maps.
void expect_levels_match_depth_first(const TreeGrowParams& p, std::size_t threads) {
  std::vector<std::uint32_t> depth_first_map, levels_map;
  const DecisionTree depth_first =
      grow_on_threads(1, [&] { return grow_tree_depthwise(p, &depth_first_map); });
  tarvolt::par::Pool pool(threads);
  const DecisionTree levels = pool.install([&] {
    EXPECT_TRUE(grows_by_levels(p));
    return grow_tree_by_levels(p, &levels_map);
  });
  expect_same_tree(depth_first, levels);
  EXPECT_EQ(depth_first_map, levels_map);
}

TEST(GrowLevels, SameTreeAndLeafMapAsDepthFirstGrowth) {
  static const std::vector<double> prior{1.0, 0.5, 2.0, 1.0, 1.5, 1.0};
  const std::vector<Case> cases = {
      {"plain", [](TreeGrowParams&, GrowData&) {}},
      {"row-major cache", [](TreeGrowParams&, GrowData& d) { d.binned.build_row_major_cache(); }},
      {"depth 1", [](TreeGrowParams& p, GrowData&) { p.max_depth = 1; }},
      {"depth 10", [](TreeGrowParams& p, GrowData&) { p.max_depth = 10; }},
      {"heavy children only",
       [](TreeGrowParams& p, GrowData&) { p.min_child_weight = 400.0; }},
      {"repeated and missing rows", [](TreeGrowParams& p, GrowData& d) {
         std::vector<std::uint32_t> rows;
         const auto n = static_cast<std::uint32_t>(d.rows.size());
         for (std::uint32_t r = 0; r < n; r += 3) {
           rows.insert(rows.end(), {r, r});
           if (r + 1 < n) rows.push_back(r + 1);
         }
         d.rows = rows;
         p.rows = d.rows;
       }},
      {"jitter, thermal, L1, gamma, prior, anchor",
       [](TreeGrowParams& p, GrowData&) {
         p.random_strength = 0.4;
         p.thermal = 0.3;
         p.thermal_depth_gamma = 0.8;
         p.l1_reg = 0.5;
         p.gamma = 0.1;
         p.gain_penalty = 0.2;
         p.feature_gain_prior = prior;
         p.root_anchor = 2;
       }},
      {"no split pays", [](TreeGrowParams& p, GrowData&) { p.gamma = 1e12; }},
  };
  // A list wide enough (200 x 255 slots) that subtracting histograms is itself shared
  // out over the pool, inside and outside the level's loops.
  GrowData wide = make_grow_data(3000, 200, 255, 17);
  wide.binned.build_row_major_cache();
  TreeGrowParams wide_params = base_params(wide, 6);
  SCOPED_TRACE("wide list");
  for (const std::size_t threads : {2, 8}) expect_levels_match_depth_first(wide_params, threads);
  for (const std::size_t n : {std::size_t{3}, std::size_t{700}, std::size_t{60000}}) {
    for (const bool categorical : {false, true}) {
      for (const Case& c : cases) {
        GrowData d = make_grow_data(n, 6, 48, 11 + n,
                                    categorical ? std::vector<bool>{false, true, false, false,
                                                                    true, false}
                                                : std::vector<bool>{});
        TreeGrowParams p = base_params(d, 6);
        c.setup(p, d);
        p.rows = d.rows;
        SCOPED_TRACE(testing::Message() << c.name << ", " << n << " rows"
                                        << (categorical ? ", categorical" : ""));
        for (const std::size_t threads : {2, 8}) expect_levels_match_depth_first(p, threads);
      }
    }
  }
}

// With the plan's floor lowered, levels mix nodes run parallel inside with nodes run
// as one task each: still the depth-first grower's tree and leaf map. Three features
// have no missing values (histograms in row chunks); six have a feature with missing
// values (histograms in row order, cut by feature blocks inside a node).
TEST(GrowLevels, LevelPlanMixingBothKindsOfNodeKeepsTheTree) {
  struct RestoreFloor {
    std::size_t old;
    ~RestoreFloor() { set_level_plan_floor(old); }
  } restore{set_level_plan_floor(1)};
  for (const std::size_t n : {std::size_t{700}, std::size_t{60000}}) {
    for (const int depth : {4, 8}) {
      for (const std::size_t features : {3, 6}) {
        GrowData d = make_grow_data(n, features, 48, 31 + n);
        d.binned.build_row_major_cache();
        TreeGrowParams p = base_params(d, depth);
        p.rows = d.rows;
        SCOPED_TRACE(testing::Message() << n << " rows, depth " << depth << ", " << features
                                        << " features");
        for (const std::size_t threads : {2, 4, 8}) expect_levels_match_depth_first(p, threads);
      }
    }
  }
}

// Uneven splits over a list wide enough to cut: the larger children's builds of a
// level are cut into ranges of list entries (each summed, and subtracted from its
// parent, on its own), with and without a feature with missing values (histograms in
// row order, or in row chunks from 16,384 rows). Still the depth-first tree.
TEST(GrowLevels, BuildsCutIntoEntryRangesKeepTheTree) {
  for (const bool missing : {false, true}) {
    for (const std::size_t n : {std::size_t{9000}, std::size_t{70000}}) {
      const std::size_t features = 24, bins = 64;
      GrowData d;
      std::vector<double> miss(features, 0.0);
      if (missing) miss[5] = 0.1;
      d.binned = random_matrix(n, std::vector<std::size_t>(features, bins), miss, 41 + n);
      d.binned.build_row_major_cache();
      d.g = random_grads(n, 43);
      // A first cut that sends about an eighth of the rows one way, then uneven ones below.
      for (std::size_t r = 0; r < n; ++r) {
        const auto code = [&](std::size_t f) { return d.binned.bin_indices[f * n + r]; };
        double signal = code(0) < bins / 8 ? -2.0 : 0.5;
        if (code(1) < bins / 6) signal += 1.1;
        if (code(2) > bins - bins / 5) signal -= 0.9;
        d.g.grad[r] = 0.3 * d.g.grad[r] + signal * d.g.hess[r];
      }
      d.rows = all_rows(n);
      d.mask.assign(features, 1);
      TreeGrowParams p = base_params(d, 6);
      SCOPED_TRACE(testing::Message() << n << " rows" << (missing ? ", missing values" : ""));
      for (const std::size_t threads : {3, 4, 8}) expect_levels_match_depth_first(p, threads);
    }
  }
}

TEST(GrowLevels, LeafMapSendsEachGrownRowToItsLeaf) {
  GrowData d = make_grow_data(5000, 6, 32, 21);
  d.rows = strided_rows(5000, 2, 0);
  TreeGrowParams p = base_params(d, 5);
  p.rows = d.rows;
  std::vector<std::uint32_t> map;
  tarvolt::par::Pool pool(4);
  const DecisionTree t = pool.install([&] { return grow_tree_by_levels(p, &map); });
  EXPECT_GT(count_leaves(t), 8u);
  ASSERT_EQ(map.size(), 5000u);
  for (std::uint32_t r = 0; r < 5000; ++r) {
    if (r % 2 == 0)
      EXPECT_EQ(map[r], leaf_index_binned(t, d.binned, r)) << "row " << r;
    else
      EXPECT_EQ(map[r], NO_CACHED_LEAF) << "row " << r;
  }
  expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
}

// A thread's growers keep their row copy and partition buffers for the next tree:
// a tree grown after a larger or a smaller one, on the same thread or inside the
// pool's loops, is the tree a fresh thread grows.
TEST(GrowLevels, BuffersKeptBetweenTreesChangeNoTree) {
  GrowData big = make_grow_data(300000, 6, 48, 5);
  big.binned.build_row_major_cache();
  GrowData small = make_grow_data(5000, 6, 48, 6);
  small.rows = strided_rows(5000, 3, 1);
  TreeGrowParams pb = base_params(big, 6), ps = base_params(small, 6);
  pb.rows = big.rows;
  ps.rows = small.rows;
  tarvolt::par::Pool pool(4);
  auto grow = [&](const TreeGrowParams& p, std::vector<std::uint32_t>& map) {
    return pool.install([&] { return grow_tree_depthwise(p, &map); });
  };
  std::vector<std::uint32_t> big_map, small_map, map;
  release_grower_buffers();
  const DecisionTree big_fresh = grow(pb, big_map);
  const DecisionTree small_after_big = grow(ps, map);
  release_grower_buffers();
  const DecisionTree small_fresh = grow(ps, small_map);
  expect_same_tree(small_fresh, small_after_big);
  EXPECT_EQ(small_map, map);
  const DecisionTree big_after_small = grow(pb, map);
  expect_same_tree(big_fresh, big_after_small);
  EXPECT_EQ(big_map, map);
  release_grower_buffers();
}

// Which of a level's nodes run parallel inside: none when the nodes share out evenly
// or there is one thread, the dominant ones when one task each would leave the other
// workers waiting for them, never a node below the floor, and never every node.
TEST(GrowLevels, LevelRunsInsideOnlyTheNodesThatHoldItUp) {
  const std::size_t u = std::size_t{1} << 22;
  struct Row {
    const char* name;
    std::vector<std::size_t> works;  // in units of u, decreasing
    std::size_t threads;
    std::size_t floor;  // in units of u
    std::size_t expected;
    double efficiency = 0.85;
  };
  const std::vector<Row> rows = {
      {"even nodes", {10, 10, 10, 10}, 4, 1, 0},
      {"one dominant node", {40, 10, 10, 10, 10}, 4, 1, 1},
      {"two dominant nodes", {30, 30, 5, 5, 5, 5}, 4, 1, 2},
      {"dominant node below the floor", {40, 10, 10, 10, 10}, 4, 41, 0},
      {"floor stops the scan after the first", {30, 20, 5, 5, 5, 5}, 4, 25, 1},
      {"the same with both above the floor", {30, 20, 5, 5, 5, 5}, 4, 1, 2},
      {"one thread", {40, 10, 10, 10, 10}, 1, 1, 0},
      {"never every node", {100, 1}, 4, 1, 1},
      {"no nodes", {}, 4, 1, 0},
      // Work run inside counted dearer: a node must dominate more to be opened.
      {"one dominant node at a lower efficiency", {40, 10, 10, 10, 10}, 4, 1, 1, 0.7},
      {"a node dominating less at a lower efficiency", {15, 10, 10, 10, 10}, 4, 1, 0, 0.7},
      {"the same at the chunked efficiency", {15, 10, 10, 10, 10}, 4, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::size_t> works;
    for (const std::size_t w : r.works) works.push_back(w * u);
    EXPECT_EQ(level_nodes_run_inside(works, r.threads, r.floor * u, r.efficiency), r.expected);
  }
}

// A child's build is cut only above 1.5 threads' shares of its level, into ranges of
// about that size.
TEST(GrowLevels, OnlyBuildsAboveAShareAndAHalfAreCut) {
  struct Row {
    const char* name;
    std::size_t work, total, threads, expected;
  };
  const std::vector<Row> rows = {
      {"even builds", 100, 400, 4, 1},
      {"exactly a share and a half", 150, 400, 4, 1},
      {"just above", 151, 400, 4, 2},
      {"twice the cut", 300, 400, 4, 2},
      {"just above twice", 301, 400, 4, 3},
      {"a lone build on eight threads", 1000, 1000, 8, 6},
      {"one thread", 1000, 1000, 1, 1},
      {"no work", 0, 0, 4, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(level_build_cuts(r.work, r.total, r.threads), r.expected);
  }
}

}  // namespace
