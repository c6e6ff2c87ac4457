// Node rules shared by the growers: node values, the leaf rule and its edge cases on
// every grower, capacities, candidate feature lists and the in-place partition.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "grow/grow_audited.hpp"
#include "grow/grow_best_first.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "grow_test_util.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "tree/margins.hpp"

namespace {

using namespace grow_test;

TEST(GrowParams, NodeValueFormulaAndSoftThreshold) {
  struct Case {
    double g, h;
    std::uint64_t n;
    double lambda, l1, unit, expected;
  };
  const Case cases[] = {
      {-4.0, 3.0, 4, 2.0, 0.0, 1.0, 4.0 / (3.0 + 2.0 + 1.0)},
      {-4.0, 3.0, 4, 2.0, 1.0, 1.0, 3.0 / (3.0 + 2.0 + 1.0)},   // shrunk by l1
      {4.0, 3.0, 4, 2.0, 1.0, 1.0, -3.0 / (3.0 + 2.0 + 1.0)},
      {0.5, 3.0, 4, 2.0, 0.5, 1.0, 0.0},                         // l1 == |G|
      {-0.3, 3.0, 4, 2.0, 0.7, 1.0, 0.0},                        // l1 > |G|
      {-4.0, 3.0, 1, 0.0, 0.0, 1.0, 4.0 / 3.0},
      {0.0, 0.0, 0, 0.0, 0.0, 1.0, 0.0},   // empty node without L2: 0, never 0/0
      {0.0, 0.0, 0, 1.5, 0.0, 1.0, 0.0},
      // The denominator floor is 0.1 of the fit's mean row weight: a leaf of weights
      // 1e-40 meets it where the same leaf of weights 1 does, and only there.
      {-4e-40, 3e-40, 1, 0.0, 0.0, 1e-40, 4.0 / 3.0},
      {-4e-40, 0.02e-40, 1, 0.0, 0.0, 1e-40, 4.0 / 0.1},
      {-4.0, 0.02, 1, 0.0, 0.0, 1.0, 4.0 / 0.1},
      {-4e-40, 3e-40, 1, 0.0, 0.0, 1.0, 4e-40 / 0.1},
  };
  for (const Case& c : cases) {
    const double v = node_value(c.g, c.h, c.n, c.lambda, c.l1, c.unit);
    EXPECT_FALSE(std::isnan(v));
    EXPECT_DOUBLE_EQ(v, c.expected) << c.g << " " << c.h << " " << c.n;
  }
}

TEST(GrowParams, LeafRuleThresholds) {
  const double m = floored_min_child_weight(2.0, 1.0);
  EXPECT_FALSE(stops_at_leaf(10, 0, 3, 2.0, m));  // H exactly min_child_weight
  EXPECT_TRUE(stops_at_leaf(10, 0, 3, 1.999, m));
  EXPECT_TRUE(stops_at_leaf(1, 0, 3, 5.0, m));
  EXPECT_TRUE(stops_at_leaf(10, 3, 3, 5.0, m));
  // The floor: H = 0 with min_child_weight 0 (or NaN) still stops.
  EXPECT_TRUE(stops_at_leaf(10, 0, 3, 0.0, floored_min_child_weight(0.0, 1.0)));
  EXPECT_EQ(floored_min_child_weight(std::numeric_limits<double>::quiet_NaN(), 1.0), 1e-10);
  EXPECT_EQ(floored_min_child_weight(-3.0, 1.0), 1e-10);
  // The floor counts in the fit's mean row weight: 1e-10 of a row.
  EXPECT_EQ(floored_min_child_weight(0.0, 0x1p-133), 1e-10 * 0x1p-133);
  EXPECT_EQ(floored_min_child_weight(1e-41, 0x1p-133), 1e-41);
  EXPECT_EQ(floored_min_child_weight(1e-41, 1.0), 1e-10);
}

// One row of the leaf-rule table: a modification of a small signal set, grown by
// every grower, with the expected single root leaf.
struct LeafCase {
  const char* name;
  std::function<void(GrowData&, TreeGrowParams&)> setup;
};

TEST(GrowParams, LeafRuleEdgeCasesOnEveryGrower) {
  const LeafCase cases[] = {
      {"empty rows, no L2", [](GrowData&, TreeGrowParams& p) {
         p.rows = {};
         p.lambda_reg = 0.0;
       }},
      {"max_depth 0", [](GrowData&, TreeGrowParams& p) { p.max_depth = 0; }},
      {"all-zero feature mask", [](GrowData& d, TreeGrowParams& p) {
         d.mask.assign(d.mask.size(), 0);
         p.feature_mask = d.mask;
       }},
      {"mask entries other than 1", [](GrowData& d, TreeGrowParams& p) {
         d.mask.assign(d.mask.size(), 2);
         p.feature_mask = d.mask;
       }},
      {"root lighter than min_child_weight", [](GrowData& d, TreeGrowParams& p) {
         p.min_child_weight = 1e9 + d.g.hess.size();
       }},
  };
  using Grower = std::function<DecisionTree(const TreeGrowParams&)>;
  const std::pair<const char*, Grower> growers[] = {
      {"depthwise", [](const TreeGrowParams& p) { return grow_tree_depthwise(p); }},
      {"best-first", [](const TreeGrowParams& p) {
         return grow_tree_best_first(p, 16, false, nullptr);
       }},
      {"oblivious", [](const TreeGrowParams& p) { return grow_tree_oblivious(p); }},
  };
  for (const LeafCase& c : cases) {
    for (const auto& [gname, grow] : growers) {
      GrowData d = make_grow_data(300, 4, 8, 3);
      TreeGrowParams p = base_params(d, 3);
      c.setup(d, p);
      const DecisionTree t = grow(p);
      ASSERT_EQ(t.n_nodes(), 1u) << c.name << " / " << gname;
      EXPECT_EQ(t.split_features[0], NO_FEATURE);
      EXPECT_FALSE(std::isnan(t.values[0])) << c.name << " / " << gname;
      const std::vector<std::uint32_t> rows(p.rows.begin(), p.rows.end());
      if (std::string(gname) == "oblivious" && p.max_depth == 0) {
        // Nothing is computed for a tree without levels.
        EXPECT_EQ(t.values[0], 0.0);
        EXPECT_EQ(t.node_count[0], 0u);
      } else {
        EXPECT_EQ(t.node_count[0], rows.size()) << c.name << " / " << gname;
        const double g = sum_of(d.g.grad, rows), h = sum_of(d.g.hess, rows);
        EXPECT_NEAR(t.values[0], node_value(g, h, rows.size(), p.lambda_reg, p.l1_reg, p.weight_unit), 1e-12);
      }
    }
  }
}

TEST(GrowParams, L1AtLeastTheGradientSumGivesZeroValues) {
  GrowData d = make_grow_data(400, 4, 8, 5);
  TreeGrowParams p = base_params(d, 3);
  double largest = 0.0;
  for (const double g : d.g.grad) largest += std::fabs(g);
  p.l1_reg = largest;  // no node's |G| can exceed it
  for (const DecisionTree& t : {grow_tree_depthwise(p), grow_tree_best_first(p, 8, false, nullptr),
                                grow_tree_oblivious(p)}) {
    for (const double v : t.values) EXPECT_EQ(v, 0.0);
  }
}

TEST(GrowParams, DepthwiseCapacityIsCapped) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2}, {5, 64}, {14, 32768}, {15, 65536}, {16, 65536}, {63, 65536}, {64, 65536},
      {std::numeric_limits<std::uint64_t>::max(), 65536}};
  for (const auto& [depth, cap] : cases) EXPECT_EQ(depthwise_node_capacity(depth), cap) << depth;
}

TEST(GrowParams, TreesOnFewRowsReserveRoomForThoseRowsOnly) {
  // Thousands of member trees on a handful of rows must not each hold room for the
  // nodes a deep tree could have.
  using Grower = std::function<DecisionTree(const TreeGrowParams&)>;
  const std::pair<const char*, Grower> growers[] = {
      {"depthwise", [](const TreeGrowParams& p) { return grow_tree_depthwise(p); }},
      {"audited", [](const TreeGrowParams& p) {
         const std::uint32_t audit[] = {3, 4};
         return grow_tree_depthwise_audited(p, audit, 2);
       }},
      {"best-first", [](const TreeGrowParams& p) {
         return grow_tree_best_first(p, std::uint64_t{1} << 40, false, nullptr);
       }},
      {"oblivious", [](const TreeGrowParams& p) { return grow_tree_oblivious(p); }},
  };
  for (const auto& [name, grow] : growers) {
    for (const std::uint64_t depth : {6, 20, 64}) {
      GrowData d = make_grow_data(5, 2, 4, 17);
      d.rows = {0, 1, 2};  // rows 3 and 4 are the audit rows
      TreeGrowParams p = base_params(d, depth);
      p.min_child_weight = 0.01;
      const DecisionTree t = grow(p);
      SCOPED_TRACE(testing::Message() << name << " depth " << depth);
      EXPECT_LE(t.split_features.capacity(), 2 * 3 + 1);
      EXPECT_LE(t.values.capacity(), 2 * 3 + 1);
      EXPECT_LE(t.cat_lookups.capacity(), 2 * 3 + 1);
    }
  }
  EXPECT_EQ(row_bounded_capacity(65536, 3), 7u);
  EXPECT_EQ(row_bounded_capacity(128, 1000), 128u);
  EXPECT_EQ(row_bounded_capacity(65536, std::numeric_limits<std::uint64_t>::max()), 65536u);
}

TEST(GrowParams, SaturatingCount) {
  EXPECT_EQ(saturating_count(-1.0), 0u);
  EXPECT_EQ(saturating_count(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(saturating_count(2.99), 2u);
  EXPECT_EQ(saturating_count(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(GrowParams, NodeFeatureSampling) {
  const std::vector<std::uint64_t> base{1, 3, 4, 6, 9};
  std::vector<std::uint64_t> out, again;
  // 0.01 of 5 features keeps exactly one, the same for the same node, depth and seed.
  node_feature_list(base, 0.01, std::nullopt, 2, 7, 99, out);
  ASSERT_EQ(out.size(), 1u);
  node_feature_list(base, 0.01, std::nullopt, 2, 7, 99, again);
  EXPECT_EQ(out, again);
  // Different nodes of one depth draw their own subsets.
  std::set<std::uint64_t> seen;
  for (std::uint64_t node = 0; node < 40; ++node) {
    node_feature_list(base, 0.01, std::nullopt, 2, node, 99, out);
    seen.insert(out[0]);
  }
  EXPECT_GT(seen.size(), 1u);
  // Half of 5 keeps 2 distinct base features.
  node_feature_list(base, 0.5, std::nullopt, 1, 3, 5, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0], out[1]);
  for (const std::uint64_t f : out) EXPECT_TRUE(std::count(base.begin(), base.end(), f));
  // 1 or more, and NaN, keep the base list; negative keeps one.
  for (const double c : {1.0, 3.0, std::numeric_limits<double>::quiet_NaN()}) {
    node_feature_list(base, c, std::nullopt, 1, 3, 5, out);
    EXPECT_EQ(out, base);
  }
  node_feature_list(base, -2.0, std::nullopt, 1, 3, 5, out);
  EXPECT_EQ(out.size(), 1u);
  // The anchor replaces the list at depth 0 only.
  node_feature_list(base, 0.5, 6, 0, 0, 5, out);
  EXPECT_EQ(out, std::vector<std::uint64_t>{6});
  node_feature_list(base, 1.0, 6, 1, 1, 5, out);
  EXPECT_EQ(out, base);
}

// With one feature kept per node, every split node's feature is the one its sampling
// generator puts first: seeded per node from depth, node id and seed in the depthwise
// and audited growers, one generator for all depths in the best-first grower.
TEST(GrowParams, SampledFeaturesFollowTheirSeeds) {
  GrowData d = make_grow_data(4000, 8, 16, 37);
  d.mask[3] = 0;  // its missing values cost more than its noise gains: never splits
  TreeGrowParams p = base_params(d, 4);
  p.colsample_bylevel = 0.01;
  p.seed = 0xFEDCBA9876543210ull;  // wraps in the seed arithmetic
  const std::vector<std::uint64_t> base{0, 1, 2, 4, 5, 6, 7};
  const auto first_of = [&](ChaCha12Rng& rng) {
    std::vector<std::uint64_t> v = base;
    rng.shuffle(std::span<std::uint64_t>(v));
    return v[0];
  };
  const auto depths = [](const DecisionTree& t) {
    std::vector<std::uint64_t> depth(t.n_nodes(), 0);
    for (std::size_t i = 0; i < t.n_nodes(); ++i)
      if (t.split_features[i] != NO_FEATURE)
        depth[t.left_children[i]] = depth[t.right_children[i]] = depth[i] + 1;
    return depth;
  };
  const auto expect_per_node = [&](const DecisionTree& t, const char* name) {
    const std::vector<std::uint64_t> depth = depths(t);
    std::size_t splits = 0;
    for (std::size_t i = 0; i < t.n_nodes(); ++i) {
      if (t.split_features[i] == NO_FEATURE) continue;
      ++splits;
      ChaCha12Rng rng(depth[i] * 1000003 + i + p.seed * 0x9E3779B1ull);
      EXPECT_EQ(t.split_features[i], first_of(rng)) << name << " node " << i;
    }
    EXPECT_GT(splits, 3u) << name;
  };
  expect_per_node(grow_tree_depthwise(p), "depthwise");
  expect_per_node(grow_tree_depthwise_audited(p, d.rows, 4), "audited");

  const DecisionTree bf = grow_tree_best_first(p, 12, false, nullptr);
  ChaCha12Rng level_rng(p.seed * 0x9E3779B1ull);
  std::vector<std::uint64_t> level_feature;
  for (std::uint64_t depth = 0; depth <= p.max_depth; ++depth)
    level_feature.push_back(first_of(level_rng));
  const std::vector<std::uint64_t> depth = depths(bf);
  std::size_t splits = 0;
  for (std::size_t i = 0; i < bf.n_nodes(); ++i) {
    if (bf.split_features[i] == NO_FEATURE) continue;
    ++splits;
    EXPECT_EQ(bf.split_features[i], level_feature[depth[i]]) << "best-first node " << i;
  }
  EXPECT_GT(splits, 3u);
}

TEST(GrowParams, RootAnchorMustBeUsable) {
  GrowData d = make_grow_data(10, 4, 4, 1);
  d.mask[2] = 0;
  EXPECT_EQ(usable_root_anchor(d.binned, d.mask, 1), std::optional<std::uint64_t>(1));
  EXPECT_EQ(usable_root_anchor(d.binned, d.mask, 2), std::nullopt);  // masked out
  EXPECT_EQ(usable_root_anchor(d.binned, d.mask, 4), std::nullopt);  // beyond the features
  EXPECT_EQ(usable_root_anchor(d.binned, d.mask, std::nullopt), std::nullopt);
}

TEST(GrowParams, LevelFeatureLists) {
  const std::vector<std::uint64_t> base{0, 1, 2, 3, 4, 5};
  EXPECT_TRUE(level_feature_lists(base, 1.0, 4, 7).empty());
  EXPECT_TRUE(level_feature_lists(base, std::numeric_limits<double>::quiet_NaN(), 4, 7).empty());
  const auto zero = level_feature_lists(base, 0.0, 4, 7);
  ASSERT_EQ(zero.size(), 4u);
  for (const auto& l : zero) EXPECT_EQ(l.size(), 1u);
  // Drawing fewer levels gives the same leading lists.
  const auto half = level_feature_lists(base, 0.5, 5, 7);
  const auto fewer = level_feature_lists(base, 0.5, 2, 7);
  ASSERT_EQ(half.size(), 5u);
  for (const auto& l : half) EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(fewer[0], half[0]);
  EXPECT_EQ(fewer[1], half[1]);
}

TEST(GrowParams, PartitionKeepsLeftOrder) {
  const BinnedData b = matrix_from_codes({{3, 0, 5, 1, 7, 2, 6}}, {8});
  SplitCandidate c;
  c.gain = 1.0;
  c.feature = 0;
  c.split_bin = 2;
  std::vector<std::uint32_t> rows{0, 1, 2, 3, 4, 5, 6};
  const std::size_t mid = partition_rows(c, b, rows);
  ASSERT_EQ(mid, 3u);
  EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.begin() + 3),
            (std::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_EQ(std::set<std::uint32_t>(rows.begin() + 3, rows.end()),
            (std::set<std::uint32_t>{0, 2, 4, 6}));
}

TEST(GrowParams, BrokenLimitsAreInternalErrors) {
  GrowData d = make_grow_data(20, 4, 4, 1);
  TreeGrowParams p = base_params(d, 2);
  const std::vector<std::uint32_t> bad_rows{0, 20};
  p.rows = bad_rows;
  EXPECT_THROW(grow_tree_depthwise(p), InternalError);
  EXPECT_THROW(grow_tree_best_first(p, 4, false, nullptr), InternalError);
  EXPECT_THROW(grow_tree_oblivious(p), InternalError);
  TreeGrowParams q = base_params(d, 2);
  const std::vector<std::uint8_t> short_mask{1, 1};
  q.feature_mask = short_mask;
  EXPECT_THROW(grow_tree_depthwise(q), InternalError);
  EXPECT_THROW(grow_tree_depthwise_audited(q, d.rows, 1), InternalError);
  // A list long enough that its ids are checked across the pool: a bad id in any block,
  // the first, a middle one or the last, is caught.
  std::vector<std::uint32_t> long_rows(300000);
  for (std::size_t k = 0; k < long_rows.size(); ++k) long_rows[k] = static_cast<std::uint32_t>(k % 20);
  tarvolt::par::Pool four(4);
  for (const std::size_t at : {std::size_t{3}, std::size_t{140000}, long_rows.size() - 1}) {
    std::vector<std::uint32_t> rows = long_rows;
    rows[at] = 20;
    TreeGrowParams r = base_params(d, 2);
    r.rows = rows;
    EXPECT_THROW(four.install([&] { return grow_tree_depthwise(r); }), InternalError) << at;
  }
}

}  // namespace

namespace {

// Leaf maps of both single-output growers against the binned walk, on samples large
// enough that the map is written in parallel: as many rows as the matrix drawn with
// repeats, a third of the rows never drawn (they keep the no-leaf mark), and every row
// once in order.
TEST(GrowParams, LeafMapMatchesTheWalkOnAnyThreadCount) {
  constexpr std::size_t N = 60000;
  GrowData d = make_grow_data(N, 6, 32, 77);
  std::vector<std::uint32_t> drawn_rows, every_row(N);
  tarvolt::ChaCha12Rng rng(5);
  for (std::size_t k = 0; k < N; ++k) {
    // As many draws as rows, so that only the order tells this sample from every row.
    const std::uint32_t r = static_cast<std::uint32_t>(rng.next_u64() % N);
    drawn_rows.push_back(r % 3 != 0 ? r : r + 1);
    every_row[k] = static_cast<std::uint32_t>(k);
  }
  struct Case {
    const char* name;
    std::function<DecisionTree(const TreeGrowParams&, std::vector<std::uint32_t>*)> grow;
  };
  const std::vector<Case> cases = {
      {"depthwise", [](const TreeGrowParams& p,
                       std::vector<std::uint32_t>* ids) { return grow_tree_depthwise(p, ids); }},
      {"best-first", [](const TreeGrowParams& p, std::vector<std::uint32_t>* ids) {
         return grow_tree_best_first(p, 40, false, ids);
       }},
  };
  // Stale content is replaced: a map of another size, and one of the matrix's size
  // (a sample of every row once leaves such a map unreset and writes every entry).
  const std::vector<std::uint32_t> stale_small{3, 3}, stale_full(N, 3);
  for (const auto* sample : {&drawn_rows, &every_row}) {
    std::vector<std::uint8_t> drawn(N, 0);
    for (const std::uint32_t r : *sample) drawn[r] = 1;
    for (const Case& c : cases) {
      TreeGrowParams p = base_params(d, 8);
      p.rows = *sample;
      for (const std::size_t threads : {1, 4}) {
        for (const auto* stale : {&stale_small, &stale_full}) {
          SCOPED_TRACE(std::string(c.name) + (sample == &every_row ? ", every row" : ", drawn") +
                       ", threads " + std::to_string(threads) + ", stale map of " +
                       std::to_string(stale->size()));
          std::vector<std::uint32_t> ids = *stale;
          const DecisionTree t = grow_on_threads(threads, [&] { return c.grow(p, &ids); });
          ASSERT_GT(count_leaves(t), 20u);
          ASSERT_EQ(ids.size(), N);
          std::size_t wrong = 0;
          for (std::uint32_t r = 0; r < N; ++r) {
            const std::uint32_t want = drawn[r] ? leaf_index_binned(t, d.binned, r) : 0xFFFFFFFFu;
            wrong += ids[r] != want;
          }
          EXPECT_EQ(wrong, 0u);
        }
      }
    }
  }
}

TEST(GrowParams, LeafMapChecksItsRanges) {
  const std::vector<std::uint32_t> rows{4, 0, 2, 1, 3};
  std::vector<std::uint32_t> map(5, 9);
  std::vector<LeafRows> leaves{{{3, 5}, 2}, {{0, 3}, 1}};  // any order
  write_leaf_map(rows, leaves, map);
  EXPECT_EQ(map, (std::vector<std::uint32_t>{1, 2, 1, 2, 1}));
  const std::vector<std::vector<LeafRows>> broken = {
      {{{0, 3}, 1}, {{2, 5}, 2}},  // overlapping
      {{{3, 6}, 1}},               // past the rows
      {{{3, 2}, 1}},               // reversed
  };
  for (std::vector<LeafRows> b : broken) EXPECT_THROW(write_leaf_map(rows, b, map), InternalError);
  // Leaves without rows (an audited tree's leaves its audit rows never reach), listed
  // after the leaf that starts where they do, at the front and at the end.
  for (std::vector<LeafRows> with_empty : std::vector<std::vector<LeafRows>>{
           {{{3, 5}, 2}, {{0, 3}, 1}, {{3, 3}, 7}},
           {{{0, 3}, 1}, {{0, 0}, 7}, {{3, 5}, 2}, {{5, 5}, 8}}}) {
    std::vector<std::uint32_t> m(5, 9);
    write_leaf_map(rows, with_empty, m);
    EXPECT_EQ(m, (std::vector<std::uint32_t>{1, 2, 1, 2, 1}));
  }
  const std::vector<std::uint32_t> beyond{0, 7};
  std::vector<LeafRows> all{{{0, 2}, 1}};
  EXPECT_THROW(write_leaf_map(beyond, all, map), InternalError);
}

// A map that was not reset: the positions between and after the leaves are unmapped,
// the leaves' positions written, on one thread and across the pool (gaps straddling
// the pool's chunks).
TEST(GrowParams, LeafMapUnmapsThePositionsNoLeafHolds) {
  const std::vector<std::uint32_t> rows{4, 0, 2, 1, 3, 5};
  std::vector<std::uint32_t> map(6, 9);
  std::vector<LeafRows> leaves{{{3, 4}, 2}, {{1, 2}, 1}};
  write_leaf_map(rows, leaves, map, /*unmap_the_rest=*/true);
  const std::uint32_t U = NO_CACHED_LEAF;
  EXPECT_EQ(map, (std::vector<std::uint32_t>{1, 2, U, U, U, U}));

  constexpr std::size_t N = 3 * (std::size_t{1} << 19) + 11;
  std::vector<std::uint32_t> big_rows(N);
  for (std::size_t q = 0; q < N; ++q) big_rows[q] = static_cast<std::uint32_t>((q * 7919) % N);
  std::vector<LeafRows> big_leaves;
  std::vector<std::uint32_t> want(N, U);
  for (std::size_t start = 5, leaf = 0; start < N - 100; start += 30011, ++leaf) {
    const std::size_t end = std::min(N - 100, start + 20000 + leaf * 37);
    big_leaves.push_back({{start, end}, static_cast<std::uint32_t>(leaf)});
    for (std::size_t q = start; q < end; ++q) want[big_rows[q]] = static_cast<std::uint32_t>(leaf);
  }
  for (const std::size_t threads : {1, 4}) {
    par::Pool pool(threads);
    std::vector<std::uint32_t> got(N, 9);
    std::vector<LeafRows> l = big_leaves;
    pool.install([&] { write_leaf_map(big_rows, l, got, true); });
    std::size_t wrong = 0;
    for (std::size_t r = 0; r < N; ++r) wrong += got[r] != want[r];
    EXPECT_EQ(wrong, 0u) << threads << " threads";
  }
}

// The grower's row copy and its row check in one pass: the copy, whether the rows were
// 0, 1, ..., n - 1, and the check's error, on short lists and on lists long enough to
// be copied across the pool (a row out of order or out of range in the last chunk).
TEST(GrowParams, CopiedRowsAreCheckedAndKnownInOrder) {
  GrowData d = make_grow_data(400, 3, 8, 5);
  constexpr std::size_t BIG = 400000;
  std::vector<double> g(BIG, 0.5), h(BIG, 1.0);
  BinnedData wide = d.binned;
  wide.n_rows = BIG;  // only the row limit is read
  std::vector<std::uint32_t> in_order(BIG);
  for (std::size_t i = 0; i < BIG; ++i) in_order[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> last_swapped = in_order;
  std::swap(last_swapped[BIG - 2], last_swapped[BIG - 1]);
  std::vector<std::uint32_t> repeated = in_order;
  repeated[BIG - 1] = 3;
  const std::vector<std::uint32_t> prefix(in_order.begin(), in_order.begin() + 1000);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    bool in_order;
  };
  const std::vector<Case> cases = {{"empty", {}, true},
                                   {"every row", in_order, true},
                                   {"the first rows", prefix, true},
                                   {"two rows swapped at the end", last_swapped, false},
                                   {"a row repeated at the end", repeated, false},
                                   {"short, not in order", {1, 0, 2}, false}};
  const std::vector<std::uint8_t> mask(3, 1);
  for (const std::size_t threads : {1, 4}) {
    par::Pool pool(threads);
    for (const Case& c : cases) {
      std::vector<std::uint32_t> out{9, 9, 9};
      const bool got =
          pool.install([&] { return copy_checked_grow_rows(&wide, g, h, c.rows, mask, out); });
      EXPECT_EQ(got, c.in_order) << c.name << ", " << threads << " threads";
      EXPECT_TRUE(out == c.rows) << c.name << ", " << threads << " threads";
    }
    std::vector<std::uint32_t> beyond = in_order, out;
    beyond[BIG - 1] = static_cast<std::uint32_t>(BIG);
    EXPECT_THROW(pool.install([&] { copy_checked_grow_rows(&wide, g, h, beyond, mask, out); }),
                 InternalError);
    // The gradients shorter than the rows bound them too.
    EXPECT_THROW(pool.install([&] {
      copy_checked_grow_rows(&wide, std::span<const double>(g).first(BIG - 1), h, in_order, mask,
                             out);
    }),
                 InternalError);
  }
}

}  // namespace
