// Sparse per-node columns: what they store, what they read back, and that a stored
// tree keeps no storage for the split kinds it does not use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tree/decision_tree.hpp"
#include "tree/node_column.hpp"

namespace tarvolt {
namespace {

// Checks a per-node column that reports its full length and reads back every entry whether or not
// it holds storage. The first three tests work on a lone column: conversion from a vector, then
// growth, writes and compaction, then copying and iteration. The last one grows a small tree in a
// builder and moves it into its final form to see which columns still hold storage. No state is
// shared between the tests.
TEST(NodeColumn, KeepsStorageOnlyForEntriesOtherThanTheFill) {
  struct Case {
    const char* name;
    std::vector<float> entries;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"all fill", {0.0f, 0.0f, 0.0f}, false},
      {"empty", {}, false},
      {"one value", {0.0f, 2.5f, 0.0f}, true},
      // -0.0 == 0.0, but it must read back as written (and save as "-0.0").
      {"negative zero", {0.0f, -0.0f}, true},
      {"NaN", {std::nanf("")}, true},
  };
  for (const Case& c : cases) {
    // Read through a const view: a non-const [] would store the column.
    const NodeColumn<float> col = c.entries;
    EXPECT_EQ(col.stored(), c.stored) << c.name;
    ASSERT_EQ(col.size(), c.entries.size()) << c.name;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      // Sign and NaN are compared separately because == takes -0.0 for 0.0 and finds NaN unequal
      // to itself.
      EXPECT_EQ(std::signbit(col[i]), std::signbit(c.entries[i])) << c.name << " " << i;
      EXPECT_EQ(std::isnan(col[i]), std::isnan(c.entries[i])) << c.name << " " << i;
    }
    // An empty column has no last entry for back() to read.
    if (!c.entries.empty()) {
      EXPECT_TRUE(same_entry(col.back(), c.entries.back())) << c.name;
    }
  }
}

TEST(NodeColumn, ReadsTheFillUntilAWriteAndCompactsBack) {
  NodeColumn<std::uint32_t, NoFeatureFill> col;
  col.push_back(NO_FEATURE);
  col.resize(4);
  EXPECT_FALSE(col.stored());
  EXPECT_EQ(col, (std::vector<std::uint32_t>(4, NO_FEATURE)));
  col.push_back(7);  // not the fill: the column is stored from here on
  EXPECT_TRUE(col.stored());
  EXPECT_EQ(col, (std::vector<std::uint32_t>{NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE, 7}));
  // This overwrites the only entry that differs from the fill, so compact() can drop the storage
  // while the length stays 5.
  col[4] = NO_FEATURE;
  col.compact();
  EXPECT_FALSE(col.stored());
  EXPECT_EQ(col.size(), 5u);
  col.pop_back();
  EXPECT_EQ(col.size(), 4u);
  col.assign(3, 9);
  EXPECT_EQ(col, (std::vector<std::uint32_t>{9, 9, 9}));
  col.clear();
  EXPECT_TRUE(col.empty());
  EXPECT_FALSE(col.stored());
}

TEST(NodeColumn, CopiesAreDeepAndIterationSeesEveryEntry) {
  NodeColumn<std::vector<std::uint64_t>> masks;
  masks.resize(3);
  masks[1] = {5, 6};
  NodeColumn<std::vector<std::uint64_t>> copy = masks;
  // Changing the source after the copy exposes shared storage: the copy would then read {5, 6, 7}.
  masks[1].push_back(7);
  EXPECT_EQ(copy[1], (std::vector<std::uint64_t>{5, 6}));
  std::size_t n = 0, words = 0;
  // The cast selects const iteration. Entries 0 and 2 are empty masks, so the word count is 0 + 2
  // + 0 = 2.
  for (const auto& m : static_cast<const NodeColumn<std::vector<std::uint64_t>>&>(copy)) {
    ++n;
    words += m.size();
  }
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(words, 2u);
}

TEST(NodeColumn, StoredTreeHoldsOnlyTheColumnsItsSplitsUse) {
  TreeBuilder b = TreeBuilder::with_capacity(64);
  b.push_leaf();
  b.apply_split(0, 2, 5, false, false, 0.5, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, false,
                {});
  // Node 1 exists only once the root has been split, so the order of these calls matters.
  b.apply_split(1, 3, 0, true, false, 0.25, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, true,
                {0b1011});
  const DecisionTree t = DecisionTree::from_builder(std::move(b));
  // One root plus two children for each of two splits makes 5 nodes; the indexing below relies on
  // it.
  ASSERT_EQ(t.n_nodes(), 5u);
  EXPECT_LE(t.values.capacity(), 5u);  // the builder's room for 64 nodes is given back
  EXPECT_TRUE(t.cat_left_masks.stored());
  EXPECT_EQ(t.cat_left_masks[1], (std::vector<std::uint64_t>{0b1011}));
  EXPECT_TRUE(t.cat_left_masks[0].empty());
  for (const bool stored :
       {t.oblique_features.stored(), t.oblique_weights.stored(), t.oblique_thresholds.stored(),
        t.cat_lookups.stored(), t.cat_pair_feat2.stored(), t.cat_pair_bucket_map_a.stored(),
        t.cat_pair_bucket_map_b.stored(), t.cat_pair_cell_mask.stored(),
        t.cat_pair_k_buckets.stored()})
    EXPECT_FALSE(stored);
  // Two entries per node, 5 * 2 = 10: an unstored column still reports its full length.
  EXPECT_EQ(t.oblique_features.size(), 10u);
  EXPECT_EQ(t.oblique_features[3], NO_FEATURE);
  EXPECT_EQ(t.cat_pair_feat2[4], NO_FEATURE);
  EXPECT_FALSE(t.cat_lookups[2].has_value());
}

}  // namespace
}  // namespace tarvolt
