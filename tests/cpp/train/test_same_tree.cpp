// The bit-level tree comparison of the training suites sees every column that shapes
// a tree's output, so tests that compare fits cannot pass on different trees.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "training_test_util.hpp"

namespace {

using training_test::same_tree;
using namespace tarvolt;

// A stump whose right leaf carries a lookup table and whose left leaf carries leaf terms.
DecisionTree stump_with_leaf_models() {
  DecisionTree t;
  // Every per-node column is indexed by node: 0 is the root, 1 its left leaf, 2 its right leaf.
  // NO_FEATURE marks the two leaves, so their bins and child indices of 0 are mere filler.
  t.split_features = {0, NO_FEATURE, NO_FEATURE};
  t.split_bins = {3, 0, 0};
  t.values = {0.0, -1.0, 1.0};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, false, false};
  t.is_oblique_split = {false, false, false};
  t.is_cat_split = {false, false, false};
  t.cat_left_masks = {{}, {}, {}};
  // Two oblique slots per node, hence 6 entries for 3 nodes, but a single threshold each.
  t.oblique_features.assign(6, NO_FEATURE);
  t.oblique_weights.assign(6, 0.0f);
  t.oblique_thresholds.assign(3, 0.0f);
  // Only node 2 holds a table. The edits below dereference slot 2 and write its cell 1, so it must
  // stay filled with at least two cells, while slot 1 must stay empty for the "lookup added" edit.
  t.cat_lookups = {std::nullopt, std::nullopt, CatLookup{.feature = 1, .bin_values = {0.5, 1.5}, .default_value = 1.0}};
  t.edit_terms().ramp_k = 1;
  t.edit_terms().ramp_features = {NO_FEATURE, 0, NO_FEATURE};
  t.edit_terms().ramp_slopes = {0.0, 0.25, 0.0};
  // Two features per node, so node 1 owns entries 2 and 3, the pair (0, 1). Its slope is entry 1
  // of the next column.
  t.edit_terms().leaf_pair_features = {NO_FEATURE, NO_FEATURE, 0, 1, NO_FEATURE, NO_FEATURE};
  t.edit_terms().leaf_pair_slopes = {0.0, 0.125, 0.0};
  t.edit_terms().quad_n_interactions = 1;
  t.edit_terms().quad_pairs = {{0, 1}};
  t.edit_terms().quad_slopes = {0.0, 0.0625, 0.0};
  t.node_h_sum = {10.0, 4.0, 6.0};
  t.node_count = {10, 4, 6};
  // The categorical-pair columns are unused here but sized to the node count, because the last
  // edits write to their entry 0.
  t.cat_pair_feat2.assign(3, NO_FEATURE);
  t.cat_pair_bucket_map_a.assign(3, {});
  t.cat_pair_bucket_map_b.assign(3, {});
  t.cat_pair_cell_mask.assign(3, 0);
  t.cat_pair_k_buckets.assign(3, 0);
  return t;
}

struct Edit {
  std::string name;
  std::function<void(DecisionTree&)> apply;
};

TEST(SameTree, SeesEveryColumnThatShapesTheOutput) {
  const DecisionTree base = stump_with_leaf_models();
  // Equal builds must compare equal first; otherwise a comparison that rejects everything would
  // satisfy all the checks below.
  ASSERT_TRUE(same_tree(base, stump_with_leaf_models()));
  // Each edit must store a value that differs from the stump's, or its check fails. The column
  // length edit appends an empty slot, 3 entries to 4, and leaves the existing ones unchanged.
  const std::vector<Edit> edits = {
      {"leaf value", [](DecisionTree& t) { t.values[1] = -1.5; }},
      {"lookup removed", [](DecisionTree& t) { t.cat_lookups[2].reset(); }},
      {"lookup added", [](DecisionTree& t) { t.cat_lookups[1] = CatLookup{}; }},
      {"lookup cell", [](DecisionTree& t) { t.cat_lookups[2]->bin_values[1] = 2.0; }},
      {"lookup default", [](DecisionTree& t) { t.cat_lookups[2]->default_value = 0.0; }},
      {"lookup feature", [](DecisionTree& t) { t.cat_lookups[2]->feature = 0; }},
      {"lookup second feature", [](DecisionTree& t) { t.cat_lookups[2]->feature2 = 0; }},
      {"lookup numeric", [](DecisionTree& t) { t.cat_lookups[2]->is_numeric = true; }},
      {"lookup coarse bins", [](DecisionTree& t) { t.cat_lookups[2]->n_coarse_bins = 4; }},
      {"lookup pair stride", [](DecisionTree& t) { t.cat_lookups[2]->pair_stride = 2; }},
      {"lookup column length", [](DecisionTree& t) { t.cat_lookups.push_back(std::nullopt); }},
      {"ramp slope", [](DecisionTree& t) { t.edit_terms().ramp_slopes[1] = 0.5; }},
      {"ramp feature", [](DecisionTree& t) { t.edit_terms().ramp_features[1] = 1; }},
      {"ramp count", [](DecisionTree& t) { t.edit_terms().ramp_k = 2; }},
      {"pair slope", [](DecisionTree& t) { t.edit_terms().leaf_pair_slopes[1] = 0.0; }},
      {"pair feature", [](DecisionTree& t) { t.edit_terms().leaf_pair_features[3] = 0; }},
      {"quad slope", [](DecisionTree& t) { t.edit_terms().quad_slopes[1] = -0.0625; }},
      {"quad pair", [](DecisionTree& t) { t.edit_terms().quad_pairs[0] = {1, 0}; }},
      {"quad count", [](DecisionTree& t) { t.edit_terms().quad_n_interactions = 0; }},
      {"categorical-pair node", [](DecisionTree& t) { t.cat_pair_feat2[0] = 1; }},
      {"categorical-pair map", [](DecisionTree& t) { t.cat_pair_bucket_map_a[0] = {1}; }},
      {"categorical-pair cells", [](DecisionTree& t) { t.cat_pair_cell_mask[0] = 1; }},
  };
  for (const Edit& e : edits) {
    // A fresh tree per edit keeps an earlier difference from hiding a column the comparison
    // misses.
    DecisionTree t = stump_with_leaf_models();
    e.apply(t);
    EXPECT_FALSE(same_tree(base, t)) << e.name;
    // Both orders are checked because a comparison walking only its first argument's entries would
    // miss extra ones in the second.
    EXPECT_FALSE(same_tree(t, base)) << e.name;
  }
}

}  // namespace
