// The multiclass per-tree shrink sequence: decay by round, clip, division among the
// round's trees, count and hierarchical shrinkage, in that order.
#include <gtest/gtest.h>

#include <vector>

#include "leaf/leaf_shrinkers.hpp"
#include "leaf/multiclass_postprocess.hpp"
#include "model/model.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

// A stump with leaf values 1 (left) and -2 (right), root value 0.5, counts 3 and 5,
// and a lookup table on the right leaf.
DecisionTree two_leaves() {
  DecisionTree t = stump(numeric_split(0, 0, true));
  t.values[2] = -2.0;
  t.node_count = {8, 3, 5};
  t.node_h_sum = {8.0, 3.0, 5.0};
  CatLookup lookup;
  lookup.bin_values = {-2.0, 4.0};
  lookup.default_value = -2.0;
  t.cat_lookups.resize(3);
  t.cat_lookups[2] = lookup;
  return t;
}

struct Case {
  const char* name;
  double lr_decay, max_delta_step;
  std::uint64_t round, rounds, count;
  double rate, x;
  std::vector<double> values;  // node values after the sequence
  double lookup_cell;          // the right leaf's first lookup cell after it
};

TEST(MulticlassPostprocess, StepsAndOrder) {
  const std::vector<Case> cases = {
      {"nothing configured", 1.0, 0.0, 3, 10, 1, 1.0, 0.0, {0.5, 1.0, -2.0}, -2.0},
      {"decay: last round scaled by lr_decay", 0.5, 0.0, 10, 11, 1, 1.0, 0.0, {0.25, 0.5, -1.0}, -1.0},
      {"decay: middle round by 0.75", 0.5, 0.0, 5, 11, 1, 1.0, 0.0, {0.375, 0.75, -1.5}, -1.5},
      {"decay skipped for one round", 0.5, 0.0, 0, 1, 1, 1.0, 0.0, {0.5, 1.0, -2.0}, -2.0},
      {"clip values, never lookup cells", 1.0, 0.3, 0, 5, 1, 1.0, 0.0, {0.3, 0.3, -0.3}, -2.0},
      {"count 1 skips the division", 1.0, 0.0, 0, 5, 1, 0.25, 0.0, {0.5, 1.0, -2.0}, -2.0},
      {"clipped then divided", 1.0, 0.3, 0, 5, 4, 0.25, 0.0, {0.075, 0.075, -0.075}, -0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.lr_decay = c.lr_decay;
    m.max_delta_step = c.max_delta_step;
    DecisionTree t = two_leaves();
    postprocess_multiclass_tree(m, t, c.round, c.rounds, c.count, c.rate, c.x);
    ASSERT_EQ(t.values.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(t.values[i], c.values[i]) << i;
    EXPECT_DOUBLE_EQ(t.cat_lookups[2]->bin_values[0], c.lookup_cell);
  }
}

TEST(MulticlassPostprocess, CountShrinkComesBeforeHierarchicalShrink) {
  TarvoltModel m = make_default_model();
  m.hierarchical_shrinkage = 2.0;
  DecisionTree got = two_leaves();
  postprocess_multiclass_tree(m, got, 0, 5, 1, 1.0, 4.0);
  DecisionTree want = two_leaves();
  shrink_leaves_by_count(want, 4.0);
  shrink_hierarchical(want, 0, want.values[0], 2.0);
  EXPECT_EQ(got.values, want.values);
  DecisionTree other = two_leaves();
  shrink_hierarchical(other, 0, other.values[0], 2.0);
  shrink_leaves_by_count(other, 4.0);
  EXPECT_NE(got.values, other.values);
}

}  // namespace
