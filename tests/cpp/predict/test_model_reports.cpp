// Model reports against hand-built trees of every node and lookup kind, the edits
// after training, and their refusals (which leave the model unchanged).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "predict/model_reports.hpp"
#include "predict/predict.hpp"
#include "predict/predict_variants.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using tree_test::leaf_tree;
using tree_test::INF;
using tree_test::NaN;

bool operator==(const SplitOpCounts& a, const SplitOpCounts& b) {
  return a.numeric == b.numeric && a.categorical_subset == b.categorical_subset && a.band == b.band &&
         a.oblique == b.oblique && a.categorical_pair == b.categorical_pair;
}

bool operator==(const LookupOpCounts& a, const LookupOpCounts& b) {
  return a.single == b.single && a.pair == b.pair && a.triple == b.triple && a.numeric == b.numeric &&
         a.total_bin_values == b.total_bin_values;
}

bool operator==(const TreeShape& a, const TreeShape& b) {
  return a.leaves == b.leaves && a.internal_nodes == b.internal_nodes;
}

// A chain of `n_splits` numeric splits on feature 0, each splitting the previous left
// child; internal nodes are 0, 1, 3, 5, ... and the node kinds are set afterwards.
DecisionTree chain_tree(std::size_t n_splits) {
  TreeBuilder b = TreeBuilder::with_capacity(2 * n_splits + 1);
  b.push_leaf();
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < n_splits; ++i) {
    const auto [l, r] = b.apply_split(node, 0, 0, true, false, 0.0, 0.0f, {NO_FEATURE, NO_FEATURE},
                                      {0.0f, 0.0f}, false, {});
    b.values[r] = double(r);
    node = l;
  }
  return DecisionTree::from_builder(std::move(b));
}

// Three binned features: 0 and 1 numeric, 2 categorical.
TarvoltModel model_with_bins() {
  TarvoltModel m = make_default_model();
  m.binned = tree_test::make_binned({{0, 1}, {0, 1}, {0, 1}}, {{0.5}, {0.5}, {1.0, 2.0}}, {false, false, true});
  m.n_features = 3;
  return m;
}

// One tree with an internal node of every kind (see the comments per node) and one
// tree whose kind columns are shorter than its node count, as a hand-made file may hold.
TarvoltModel model_with_every_split_kind() {
  TarvoltModel m = model_with_bins();
  DecisionTree t = chain_tree(8);  // internal nodes 0, 1, 3, 5, 7, 9, 11, 13
  // 0: numeric on feature 0.
  t.split_features[1] = 2;  // 1: categorical subset on a categorical feature
  t.is_cat_split[1] = true;
  t.split_features[3] = 1;  // 3: bitset on a numeric feature (band)
  t.is_cat_split[3] = true;
  t.split_features[5] = 7;  // 5: bitset on a feature the bins do not have: categorical
  t.is_cat_split[5] = true;
  t.is_oblique_split[7] = true;  // 7: oblique over features 0 and 1 (the bitset flag loses)
  t.is_cat_split[7] = true;
  t.oblique_features[14] = 0;
  t.oblique_features[15] = 1;
  t.is_oblique_split[9] = true;  // 9: oblique with one feature
  t.split_features[9] = 1;
  t.oblique_features[18] = 2;
  t.split_features[11] = 1;  // 11: categorical pair of features 1 and 2
  t.cat_pair_feat2[11] = 2;
  t.is_cat_split[11] = true;
  t.split_features[13] = SCORE_FEATURE;  // 13: score split, a threshold split
  m.trees.push_back(std::move(t));

  DecisionTree short_columns = chain_tree(1);
  short_columns.split_features[0] = 1;
  short_columns.is_oblique_split.clear();
  short_columns.is_cat_split.clear();
  short_columns.cat_pair_feat2.clear();
  short_columns.oblique_features.clear();
  m.trees.push_back(std::move(short_columns));
  m.trees.push_back(leaf_tree(1.0));
  return m;
}

TEST(ModelReports, UntrainedModel) {
  const TarvoltModel m = make_default_model();
  EXPECT_EQ(n_trees(m), 0u);
  EXPECT_EQ(n_classes(m), 0u);
  EXPECT_EQ(task_name(m), "regression");
  EXPECT_TRUE(tree_info(m).empty());
  EXPECT_TRUE(tree_weights(m).empty());
  EXPECT_EQ(best_tree_count(m), 0u);
  EXPECT_TRUE(val_loss_history(m).empty());
  EXPECT_TRUE(split_op_counts(m) == SplitOpCounts{});
  EXPECT_TRUE(lookup_op_counts(m) == LookupOpCounts{});
  EXPECT_EQ(feature_split_counts(m), std::vector<double>{0.0});
}

TEST(ModelReports, ShapeAndSplitKinds) {
  TarvoltModel m = model_with_every_split_kind();
  EXPECT_EQ(n_trees(m), 3u);
  const std::vector<TreeShape> info = tree_info(m);
  ASSERT_EQ(info.size(), n_trees(m));
  EXPECT_TRUE(info[0] == (TreeShape{9, 8}));
  EXPECT_TRUE(info[1] == (TreeShape{2, 1}));
  EXPECT_TRUE(info[2] == (TreeShape{1, 0}));

  // numeric: nodes 0 and 13 of tree 0 and the short-column root; subset: 1 and 5;
  // band: 3; oblique: 7 and 9; pair: 11.
  EXPECT_TRUE(split_op_counts(m) == (SplitOpCounts{3, 2, 1, 2, 1}));
  // Oblique nodes count their oblique features, the pair its first feature; feature 7
  // and the score split are beyond the counters.
  EXPECT_EQ(feature_split_counts(m), (std::vector<double>{2.0, 4.0, 2.0}));
  // More counters than the trees use; fewer drop the ids beyond them.
  m.n_features = 5;
  EXPECT_EQ(feature_split_counts(m), (std::vector<double>{2.0, 4.0, 2.0, 0.0, 0.0}));
  m.n_features = 0;
  EXPECT_EQ(feature_split_counts(m), std::vector<double>{2.0});

  // Without bins the split kinds are not reported; the shape still is.
  m.binned.reset();
  EXPECT_TRUE(split_op_counts(m) == SplitOpCounts{});
  EXPECT_EQ(tree_info(m).size(), 3u);
}

TEST(ModelReports, LookupKinds) {
  TarvoltModel m = make_default_model();  // counted whether or not trained
  const auto table = [](std::uint32_t f2, std::uint32_t f3, bool numeric, std::size_t cells) {
    CatLookup l;
    l.feature = 0;
    l.feature2 = f2;
    l.feature3 = f3;
    l.is_numeric = numeric;
    l.bin_values.assign(cells, 0.5);
    return l;
  };
  DecisionTree a = chain_tree(2);  // leaves 2, 3, 4
  a.cat_lookups[2] = table(NO_FEATURE, NO_FEATURE, false, 4);  // single
  a.cat_lookups[3] = table(1, NO_FEATURE, false, 9);           // pair
  a.cat_lookups[4] = table(1, 2, false, 27);                   // triple
  DecisionTree b = chain_tree(2);
  b.cat_lookups[2] = table(1, 2, true, 16);                    // numeric before triple
  b.cat_lookups[3] = table(NO_FEATURE, 2, false, 5);           // a third feature makes a triple
  b.cat_lookups[4] = table(NO_FEATURE, NO_FEATURE, true, 0);   // numeric
  m.trees = {a, leaf_tree(0.0), b};
  EXPECT_TRUE(lookup_op_counts(m) == (LookupOpCounts{1, 1, 2, 2, 4 + 9 + 27 + 16 + 5}));
}

TEST(ModelReports, CopiesOfTheTrainedState) {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.n_classes = 4;
  m.val_losses = {0.9, 0.7, 0.8};
  m.best_round = 2;
  m.dart_tree_weights = {1.0, 0.5};
  EXPECT_EQ(task_name(m), "multiclass");
  EXPECT_EQ(n_classes(m), 4u);
  EXPECT_EQ(val_loss_history(m), m.val_losses);
  EXPECT_EQ(best_tree_count(m), 2u);
  EXPECT_EQ(tree_weights(m), m.dart_tree_weights);
}

TEST(SetTreeWeights, StoresOrRefusesWholly) {
  struct Case {
    const char* name;
    std::size_t n_trees;
    std::vector<double> weights;
    const char* error;  // nullptr: stored
    std::vector<double> stored;
  };
  const std::vector<double> old = {1.0, 2.0, 3.0};
  const std::vector<Case> cases = {
      {"replaced", 3, {0.5, 0.0, 4.0}, nullptr, {0.5, 0.0, 4.0}},
      {"negative zero accepted", 3, {-0.0, 1.0, 1.0}, nullptr, {-0.0, 1.0, 1.0}},
      {"empty resets to 1.0", 3, {}, nullptr, {}},
      {"empty on a model without trees", 0, {}, nullptr, {}},
      {"one too many: the length fails first", 3, {1.0, NaN, 1.0, 1.0},
       "tree weight length (4) must equal number of trees (3)", old},
      {"one too few", 3, {1.0, 1.0}, "tree weight length (2) must equal number of trees (3)", old},
      {"weights on a model without trees", 0, {1.0}, "tree weight length (1) must equal number of trees (0)", old},
      {"NaN", 3, {1.0, NaN, 1.0}, "tree weights must be finite and non-negative", old},
      {"infinite", 3, {INF, 1.0, 1.0}, "tree weights must be finite and non-negative", old},
      {"negative", 3, {1.0, 1.0, -1e-300}, "tree weights must be finite and non-negative", old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    for (std::size_t k = 0; k < c.n_trees; ++k) m.trees.push_back(leaf_tree(1.0));
    m.dart_tree_weights = old;
    if (c.error == nullptr) {
      set_tree_weights(m, c.weights);
    } else {
      try {
        set_tree_weights(m, c.weights);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    EXPECT_TRUE(fit_test::same_bits(m.dart_tree_weights, c.stored));
  }
}

TEST(SetSoftPredictBandwidth, ClampsToZeroTen) {
  const std::vector<std::pair<double, double>> cases = {
      {25.0, 10.0}, {-1.0, 0.0}, {0.0, 0.0}, {3.0, 3.0}, {7.5, 7.5}, {10.0, 10.0}, {INF, 10.0}, {-INF, 0.0}};
  for (const auto& [bw, stored] : cases) {
    TarvoltModel m = make_default_model();
    set_soft_predict_bandwidth(m, bw);
    EXPECT_EQ(m.soft_predict_bandwidth, stored) << bw;
  }
  // NaN is no bandwidth: refused, the stored one kept.
  TarvoltModel m = make_default_model();
  m.soft_predict_bandwidth = 0.5;
  EXPECT_THROW(set_soft_predict_bandwidth(m, NaN), ValueError);
  EXPECT_EQ(m.soft_predict_bandwidth, 0.5);
}

// Values of every node of every tree, for comparing whole models.
std::vector<double> all_values(const TarvoltModel& m) {
  std::vector<double> out;
  for (const DecisionTree& t : m.trees) out.insert(out.end(), t.values.begin(), t.values.end());
  return out;
}

TEST(AddLeafCorrections, AppliesEveryEntry) {
  TarvoltModel m = make_default_model();
  m.trees = {chain_tree(2), leaf_tree(1.0)};  // tree 0: internal 0 and 1, leaves 2, 3, 4
  DecisionTree& t0 = m.trees[0];
  const double v2 = t0.values[2], v4 = t0.values[4];
  // Repeated entries for one leaf add up; the root of a one-node tree is a leaf.
  add_leaf_corrections(m, std::vector<std::uint32_t>{0, 1, 0, 0}, std::vector<std::uint32_t>{2, 0, 4, 2},
                       std::vector<double>{0.5, -1.0, 0.25, 0.125});
  EXPECT_EQ(t0.values[2], v2 + 0.5 + 0.125);
  EXPECT_EQ(t0.values[4], v4 + 0.25);
  EXPECT_EQ(m.trees[1].values[0], 0.0);
  // Nothing but values changes; an empty call is a no-op.
  EXPECT_EQ(t0.split_features[0], 0u);
  const std::vector<double> before = all_values(m);
  add_leaf_corrections(m, {}, {}, {});
  EXPECT_EQ(all_values(m), before);
}

TEST(AddLeafCorrections, RefusesWhollyBeforeApplying) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> tree_idx;
    std::vector<std::uint32_t> node_idx;
    std::vector<double> delta;
    const char* error;
  };
  // Each bad entry follows a good one, which must not stay applied.
  const std::vector<Case> cases = {
      {"unequal lengths", {0, 0}, {2}, {0.5, 1.0}, "tree_idx, node_idx and delta must have equal lengths"},
      {"delta shorter", {0}, {2}, {}, "tree_idx, node_idx and delta must have equal lengths"},
      {"tree out of range", {0, 2}, {2, 0}, {0.5, 1.0}, "tree_idx 2 out of range (2 trees)"},
      {"largest tree id", {0, 4294967295u}, {2, 0}, {0.5, 1.0}, "tree_idx 4294967295 out of range (2 trees)"},
      {"node out of range", {0, 0}, {3, 99}, {0.5, 1.0}, "node_idx 99 out of range for tree 0"},
      {"not a leaf", {0, 0}, {2, 1}, {0.5, 1.0}, "node 1 of tree 0 is not a leaf"},
      {"lookup-table leaf", {0, 0}, {2, 4}, {0.5, 1.0}, "node 4 of tree 0 is a lookup-table leaf"},
      {"first failing entry is reported", {0, 0, 5}, {2, 0, 0}, {0.5, 1.0, 1.0}, "node 0 of tree 0 is not a leaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.trees = {chain_tree(2), leaf_tree(1.0)};
    CatLookup table;
    table.bin_values = {1.0, 2.0};
    m.trees[0].cat_lookups[4] = table;
    const std::vector<double> before = all_values(m);
    try {
      add_leaf_corrections(m, c.tree_idx, c.node_idx, c.delta);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(all_values(m), before);
  }
}

// A node beyond the kind columns but within the values reads as a leaf.
TEST(AddLeafCorrections, ShortSplitColumn) {
  TarvoltModel m = make_default_model();
  DecisionTree t = leaf_tree(1.0);
  t.values.push_back(2.0);
  m.trees = {t};
  add_leaf_corrections(m, std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{1}, std::vector<double>{0.5});
  EXPECT_EQ(m.trees[0].values[1], 2.5);
}

// A correction on the leaf row 0 reaches (as leaf_indices reports it) moves exactly
// the rows in that leaf, by learning rate x delta.
TEST(AddLeafCorrections, MovesTheRowsOfThatLeaf) {
  const std::size_t n = 150, d = 4;
  const std::vector<double> x = tree_test::random_raw_rows(n, d - 1, 5);
  TarvoltModel m = make_default_model();
  m.learning_rate = 0.1;
  m.cat_features = {false, false, false, true};
  BinnedData b = BinnedData::build(x, n, d, 32, m.cat_features, 0);
  for (std::uint64_t k = 0; k < 4; ++k) m.trees.push_back(tree_test::random_plain_tree(b, 40 + k, 4, true));
  m.binned = std::move(b);
  m.n_features = d;

  const std::vector<std::uint32_t> ids = leaf_indices(m, x, n, d);
  const std::size_t tree = 2;
  const std::uint32_t leaf = ids[0 * 4 + tree];
  const std::vector<double> before = predict_core(m, x, n, d, std::nullopt);
  add_leaf_corrections(m, std::vector<std::uint32_t>{tree}, std::vector<std::uint32_t>{leaf},
                       std::vector<double>{0.5});
  const std::vector<double> after = predict_core(m, x, n, d, std::nullopt);
  std::size_t moved = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (ids[r * 4 + tree] == leaf) {
      ++moved;
      EXPECT_NEAR(after[r] - before[r], 0.1 * 0.5, 1e-12) << r;
    } else {
      EXPECT_EQ(after[r], before[r]) << r;
    }
  }
  EXPECT_GE(moved, 1u);
  EXPECT_LT(moved, n);
}

}  // namespace
