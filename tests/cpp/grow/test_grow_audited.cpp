// Audited depthwise grower: the fallback equals the depthwise grower, audit rows
// without signal stop growth under mode 2, other modes split by in-sample gain
// while carrying the audit rows, and identical trees on 1 and 8 threads.
#include <gtest/gtest.h>

#include "grow/grow_audited.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow_test_util.hpp"
#include "tree/margins.hpp"

namespace {

using namespace grow_test;

struct AuditSplit {
  std::vector<std::uint32_t> structure, audit;
};

AuditSplit split_rows(std::size_t n) {
  AuditSplit s;
  for (std::uint32_t r = 0; r < n; ++r) (r % 4 == 3 ? s.audit : s.structure).push_back(r);
  return s;
}

TEST(GrowAudited, FallbackIsTheDepthwiseTreeWithoutExtras) {
  GrowData d = make_grow_data(4000, 6, 16, 71);
  const AuditSplit rs = split_rows(4000);
  TreeGrowParams p = base_params(d, 5);
  p.rows = rs.structure;
  p.colsample_bylevel = 0.6;
  p.random_strength = 0.2;
  // Settings the audited grower does not take; the fallback must drop them.
  p.l1_reg = 3.0;
  p.lookahead_alpha = 1.0;
  p.sparse_oblique = true;
  p.interval_splits = true;
  p.root_anchor = 5;
  p.adaptive = true;
  p.leaf_var_shrink = 1.0;
  p.thermal = 0.5;
  TreeGrowParams plain = p;
  plain.l1_reg = 0.0;
  plain.lookahead_alpha = 0.0;
  plain.sparse_oblique = false;
  plain.interval_splits = false;
  plain.root_anchor.reset();
  plain.adaptive = false;
  plain.leaf_var_shrink = 0.0;
  plain.thermal = 0.0;
  const DecisionTree expected = grow_tree_depthwise(plain);
  EXPECT_GT(expected.n_nodes(), 7u);
  SCOPED_TRACE("mode 0");
  expect_same_tree(grow_tree_depthwise_audited(p, rs.audit, 0), expected);
  SCOPED_TRACE("no audit rows");
  expect_same_tree(grow_tree_depthwise_audited(p, {}, 2), expected);
  // Under extra_trees the fallback keeps the randomised path.
  p.extra_trees = true;
  plain.extra_trees = true;
  SCOPED_TRACE("extra trees");
  expect_same_tree(grow_tree_depthwise_audited(p, rs.audit, 1), grow_tree_depthwise(plain));
}

TEST(GrowAudited, AuditRowsWithoutSignalStopMinimumMode) {
  GrowData d = make_grow_data(4000, 6, 16, 73);
  const AuditSplit rs = split_rows(4000);
  for (const std::uint32_t r : rs.audit) d.g.grad[r] = 0.0;
  TreeGrowParams p = base_params(d, 5);
  p.rows = rs.structure;
  const DecisionTree t = grow_tree_depthwise_audited(p, rs.audit, 2);
  EXPECT_EQ(t.n_nodes(), 1u);
  // The geometric mean also needs audit gain; the mean does not.
  EXPECT_EQ(grow_tree_depthwise_audited(p, rs.audit, 1).n_nodes(), 1u);
  EXPECT_GT(grow_tree_depthwise_audited(p, rs.audit, 3).n_nodes(), 1u);
}

TEST(GrowAudited, OtherModesSplitByInSampleGain) {
  // Without pessimism the in-sample choice equals the plain depthwise grower's.
  GrowData d = make_grow_data(4000, 6, 16, 79);
  const AuditSplit rs = split_rows(4000);
  TreeGrowParams p = base_params(d, 5);
  p.rows = rs.structure;
  p.colsample_bylevel = 0.5;
  const DecisionTree t = grow_tree_depthwise_audited(p, rs.audit, 4);
  expect_same_tree(t, grow_tree_depthwise(p));
  expect_consistent_statistics(t, d.binned, d.g, rs.structure, p.lambda_reg, 0.0);
}

TEST(GrowAudited, CombinedGainsPreferSplitsThatHoldOnAuditRows) {
  // Feature 1's effect is present only on structure rows; feature 0's on all rows.
  // In sample feature 1 is stronger, so mode 4 picks it and mode 2 picks feature 0.
  GrowData d = make_grow_data(4000, 3, 16, 83);
  const AuditSplit rs = split_rows(4000);
  for (std::uint32_t r = 0; r < 4000; ++r) {
    const bool audit = r % 4 == 3;
    const double step0 = d.binned.bin_indices[r] < 8 ? -0.5 : 0.5;
    const double step1 = d.binned.bin_indices[4000 + r] < 8 ? -1.5 : 1.5;
    d.g.grad[r] = 0.2 * d.g.grad[r] + step0 + (audit ? 0.0 : step1);
    d.g.hess[r] = 1.0;
  }
  TreeGrowParams p = base_params(d, 1);
  p.rows = rs.structure;
  EXPECT_EQ(grow_tree_depthwise_audited(p, rs.audit, 4).split_features[0], 1u);
  EXPECT_EQ(grow_tree_depthwise_audited(p, rs.audit, 2).split_features[0], 0u);
}

TEST(GrowAudited, LeafMapSendsTrainingAndAuditRowsToTheirLeaves) {
  // Categorical features 1 and 4 give category-set splits too. Rows 1 mod 8 are in
  // neither list and stay unmapped; in the fallback (mode 0) only the training rows
  // are mapped. The map changes no tree.
  GrowData d = make_grow_data(8000, 6, 40, 97, {false, true, false, false, true, false});
  AuditSplit rs;
  for (std::uint32_t r = 0; r < 8000; ++r) {
    if (r % 8 == 1) continue;
    (r % 4 == 3 ? rs.audit : rs.structure).push_back(r);
  }
  TreeGrowParams p = base_params(d, 6);
  p.rows = rs.structure;
  for (const std::uint8_t mode : {0, 1, 2}) {
    for (const std::size_t threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", " << threads << " threads");
      std::vector<std::uint32_t> map(123, 7);  // a stale map of another size is replaced
      const DecisionTree t = grow_on_threads(
          threads, [&] { return grow_tree_depthwise_audited(p, rs.audit, mode, &map); });
      expect_same_tree(t, grow_tree_depthwise_audited(p, rs.audit, mode));
      EXPECT_GT(count_leaves(t), 8u);
      bool category_set = false;
      for (const bool b : t.is_cat_split) category_set = category_set || b;
      EXPECT_TRUE(category_set);
      ASSERT_EQ(map.size(), 8000u);
      for (std::uint32_t r = 0; r < 8000; ++r) {
        const bool mapped = r % 8 != 1 && (r % 4 != 3 || mode != 0);
        if (mapped)
          ASSERT_EQ(map[r], leaf_index_binned(t, d.binned, r)) << "row " << r;
        else
          ASSERT_EQ(map[r], NO_CACHED_LEAF) << "row " << r;
      }
    }
  }
}

TEST(GrowAudited, IdenticalTreesOnOneAndEightThreads) {
  for (const std::uint8_t mode : {1, 2, 3}) {
    GrowData d = make_grow_data(20000, 8, 32, 89);
    const AuditSplit rs = split_rows(20000);
    d.binned.split_pessimism = 0.1;
    TreeGrowParams p = base_params(d, 6);
    p.rows = rs.structure;
    p.colsample_bylevel = 0.5;
    p.random_strength = 0.3;
    const DecisionTree one =
        grow_on_threads(1, [&] { return grow_tree_depthwise_audited(p, rs.audit, mode); });
    const DecisionTree eight =
        grow_on_threads(8, [&] { return grow_tree_depthwise_audited(p, rs.audit, mode); });
    SCOPED_TRACE(int(mode));
    EXPECT_GT(one.n_nodes(), 7u);
    expect_same_tree(one, eight);
  }
}

}  // namespace
