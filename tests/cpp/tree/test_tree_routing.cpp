// Row routing: a split candidate (goes_left) and the stored node it becomes route
// every row alike, for every split kind; and the tree builder's bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/errors.hpp"
#include "tree/cat_pair.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

// Eight rows over five features:
//   f0 numeric, f1 categorical (bitset), f2 / f3 categorical (pair), f4 numeric.
BinnedData routing_rows() {
  return make_binned({
      {0, 3, 4, MISS, 2, 5, 3, 1},
      {1, 64, MISS, 5, 63, 2, 65, 0},
      {7, 7, 0, 1, MISS, 8, 2, 3},
      {7, 1, 0, 2, 0, 0, MISS, 3},
      {2, 0, 1, 1, MISS, 4, 3, 0},
  });
}

SplitCandidate bitset(std::vector<std::uint64_t> mask, bool missing_left) {
  SplitCandidate c = SplitCandidate::empty(1);
  c.gain = 1.0;
  c.is_cat_split = true;
  c.cat_left_mask = std::move(mask);
  c.missing_goes_left = missing_left;
  return c;
}

SplitCandidate oblique(std::uint32_t f0, std::uint32_t f1, float w0, float w1, float thr,
                       bool missing_left) {
  SplitCandidate c = SplitCandidate::empty(f0 == NO_FEATURE ? 0 : f0);
  c.gain = 1.0;
  c.is_oblique_split = true;
  c.oblique_features = {f0, f1};
  c.oblique_weights = {w0, w1};
  c.oblique_threshold = thr;
  c.missing_goes_left = missing_left;
  return c;
}

SplitCandidate pair(std::uint8_t k, std::uint64_t cells, bool missing_left) {
  SplitCandidate c = SplitCandidate::empty(2);
  c.gain = 1.0;
  c.is_cat_pair_split = true;
  c.cat_pair_feat2 = 3;
  c.cat_pair_bucket_map_a = {0, 1, 2, 3, 4, 5, 6, 7};  // code 8 lies beyond the map
  c.cat_pair_bucket_map_b = {0, 1, 2, 3, 4, 5, 6, 7};
  c.cat_pair_k_buckets = k;
  c.cat_pair_cell_mask = cells;
  c.missing_goes_left = missing_left;
  return c;
}

constexpr std::uint64_t bit(unsigned b) { return std::uint64_t{1} << b; }

struct RoutingCase {
  std::string name;
  SplitCandidate candidate;
  std::string expected;  // per row: L or R
};

std::vector<RoutingCase> routing_cases() {
  std::vector<std::uint64_t> all_ones(1024, ~std::uint64_t{0});
  return {
      // Bins 0..3 left, 4 right, missing by the flag.
      {"numeric_missing_left", numeric_split(0, 3, true), "LLRLLRLL"},
      {"numeric_missing_right", numeric_split(0, 3, false), "LLRRLRLL"},
      // Codes 64 and 65 lie beyond a one-word mask and go right.
      {"bitset_one_word", bitset({bit(1) | bit(5) | bit(63)}, false), "LRRLLRRR"},
      // A mask covering every code: only the missing row goes right (never looked up).
      {"bitset_missing_never_in_mask", bitset(all_ones, false), "LLRLLLLL"},
      // 1*a + 0.5*b <= 3; row 1 sits exactly on the threshold; a missing term takes
      // the missing side.
      {"oblique_two_terms", oblique(0, 4, 1.0f, 0.5f, 3.0f, false), "LLRRRRRL"},
      // Only the first term counts; row 4's missing second feature is not read.
      {"oblique_first_term_only", oblique(0, NO_FEATURE, 1.0f, 0.0f, 3.0f, true), "LLRLLRLL"},
      {"oblique_without_first_feature", oblique(NO_FEATURE, 4, 1.0f, 1.0f, 100.0f, false),
       "RRRRRRRR"},
      // k = 8: row 0 has buckets (7, 7) = cell 63, looked up; rows 4-6 cannot be placed.
      {"pair_cell_63", pair(8, bit(63) | bit(0) | bit(27), true), "LRLRLLLL"},
      // k = 9: row 1 has buckets (7, 1) = cell 64 and follows the missing side.
      {"pair_cell_64", pair(9, bit(11), true), "LLRLLLLR"},
      {"pair_k_zero", pair(0, ~std::uint64_t{0}, false), "RRRRRRRR"},
      // The empty candidate is a numeric split on bin 0 of its feature.
      {"empty_candidate", SplitCandidate::empty(0), "LRRLRRRR"},
  };
}

TEST(TreeRouting, CandidateAndStoredNodeRouteEveryRowAlike) {
  const BinnedData b = routing_rows();
  for (RoutingCase& rc : routing_cases()) {
    SCOPED_TRACE(rc.name);
    const DecisionTree tree = stump(rc.candidate.clone());
    for (std::size_t r = 0; r < b.n_rows; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      const bool left = goes_left(rc.candidate, b, r);
      EXPECT_EQ(left, rc.expected[r] == 'L');
      EXPECT_EQ(leaf_index_binned(tree, b, r), left ? 1u : 2u);
      EXPECT_EQ(leaf_value_binned(tree, b, r), left ? 1.0 : 2.0);
      EXPECT_EQ(leaf_value_strided(tree, b.bin_indices, b.n_rows, r, {}), left ? 1.0 : 2.0);
      EXPECT_EQ(leaf_value_strided_score_splits(tree, b.bin_indices, b.n_rows, r, {}, 0.0),
                left ? 1.0 : 2.0);
    }
  }
}

TEST(TreeRouting, PairDecisionIsThreeWay) {
  const BinnedData b = routing_rows();
  const DecisionTree tree = stump(pair(9, bit(11), true));
  const std::vector<CatPairDecision> expected = {
      CatPairDecision::Unknown, CatPairDecision::Unknown, CatPairDecision::Right,
      CatPairDecision::Left,    CatPairDecision::Unknown, CatPairDecision::Unknown,
      CatPairDecision::Unknown, CatPairDecision::Right};
  for (std::size_t r = 0; r < b.n_rows; ++r) {
    EXPECT_EQ(cat_pair_goes_left_binned(tree, 0, b, r), expected[r]) << r;
    EXPECT_EQ(cat_pair_goes_left_strided(tree, 0, b.bin_indices, b.n_rows, r), expected[r]) << r;
  }
  EXPECT_EQ(static_cast<int>(CatPairDecision::Right), 0);
  EXPECT_EQ(static_cast<int>(CatPairDecision::Left), 1);
  EXPECT_EQ(static_cast<int>(CatPairDecision::Unknown), 2);
  EXPECT_THROW(cat_pair_goes_left_binned(tree, 1, b, 0), InternalError);  // a leaf
}

// A numeric split on the self-score column, pinned into a score split, routes like the
// candidate on the column's codes; a NaN score and a missing code both take the
// missing side, and an infinite score does too (only finite scores are compared).
TEST(TreeRouting, ScoreSplitRoutesLikeTheSplitOnTheScoreColumn) {
  const std::vector<double> edges = {-1.0, 0.0, 1.0, 2.0};
  const std::vector<double> scores = {-2.0, 0.0, 0.5, NaN, 5.0, INF, -INF};
  std::vector<std::uint16_t> codes;
  for (double s : scores) codes.push_back(numeric_bin_code(edges, s));
  const BinnedData b = make_binned({codes}, {edges});
  for (const bool missing_left : {true, false}) {
    SplitCandidate c = numeric_split(0, 1, missing_left);
    DecisionTree tree = stump(c.clone());
    ASSERT_TRUE(pin_feature_thresholds(tree, 0, edges));
    ASSERT_EQ(tree.split_features[0], SCORE_FEATURE);
    for (std::size_t r = 0; r < scores.size(); ++r) {
      SCOPED_TRACE(r);
      const double out =
          leaf_value_strided_score_splits(tree, b.bin_indices, b.n_rows, r, {}, scores[r]);
      const bool walked_left = out == 1.0;
      if (std::isfinite(scores[r]) || std::isnan(scores[r]))
        EXPECT_EQ(walked_left, goes_left(c, b, r));
      else
        EXPECT_EQ(walked_left, missing_left);
    }
    // The f32-rounded threshold itself goes left.
    EXPECT_EQ(leaf_value_strided_score_splits(tree, b.bin_indices, b.n_rows, 0, {}, 0.0), 1.0);
    // Without score support the node reads a feature far outside the matrix.
    EXPECT_THROW(leaf_value_binned(tree, b, 0), InternalError);
  }
}

TEST(TreeRouting, OutOfRangeFeatureOrRowIsAnInternalFailure) {
  const BinnedData b = routing_rows();
  EXPECT_THROW(goes_left(numeric_split(5, 0, true), b, 0), InternalError);
  EXPECT_THROW(goes_left(numeric_split(0, 0, true), b, 8), InternalError);
  SplitCandidate c = pair(8, 0, true);
  c.cat_pair_feat2 = 9;
  EXPECT_THROW(goes_left(c, b, 0), InternalError);
}

TEST(TreeBuilder, NeverSplitTreeIsOneDefaultLeaf) {
  TreeBuilder b = TreeBuilder::with_capacity(7);
  EXPECT_EQ(b.push_leaf(), 0u);
  const DecisionTree t = DecisionTree::from_builder(std::move(b));
  ASSERT_EQ(t.n_nodes(), 1u);
  EXPECT_EQ(t.split_features[0], NO_FEATURE);
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_TRUE(t.missing_goes_left[0]);
  EXPECT_FALSE(t.is_cat_split[0]);
  EXPECT_FALSE(t.is_oblique_split[0]);
  EXPECT_EQ(t.oblique_features, (std::vector<std::uint32_t>{NO_FEATURE, NO_FEATURE}));
  EXPECT_EQ(t.cat_pair_feat2[0], NO_FEATURE);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.terms().ramp_k, 1u);
  EXPECT_EQ(t.terms().quad_n_interactions, 0u);
  EXPECT_TRUE(t.terms().ramp_slopes.empty() && t.terms().ramp_features.empty() && t.terms().leaf_pair_slopes.empty() &&
              t.terms().leaf_pair_features.empty() && t.terms().quad_slopes.empty() && t.terms().quad_pairs.empty());
  const BinnedData bd = routing_rows();
  EXPECT_EQ(leaf_value_binned(t, bd, 3), 0.0);
}

TEST(TreeBuilder, SplitsWriteTheirKindsColumns) {
  TreeBuilder b = TreeBuilder::with_capacity(7);
  b.push_leaf();
  const auto [l, r] = b.apply_split_candidate(0, numeric_split(4, 9, false), 1.5);
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(b.split_features[0], 4u);
  EXPECT_EQ(b.split_bins[0], 9u);
  EXPECT_EQ(b.values[0], 1.5);
  EXPECT_FALSE(b.missing_goes_left[0]);

  SplitCandidate p = pair(8, 0x1234, false);
  const auto [pl, pr] = b.apply_split_candidate(1, std::move(p), -0.25);
  EXPECT_EQ(pl, 3u);
  EXPECT_EQ(pr, 4u);
  EXPECT_EQ(b.split_features[1], 2u);
  EXPECT_EQ(b.split_bins[1], 0u);
  EXPECT_FALSE(b.is_cat_split[1]);
  EXPECT_FALSE(b.is_oblique_split[1]);
  EXPECT_EQ(b.oblique_features[2], NO_FEATURE);
  EXPECT_EQ(b.oblique_weights[2], 0.0f);
  EXPECT_EQ(b.cat_pair_feat2[1], 3u);
  EXPECT_EQ(b.cat_pair_cell_mask[1], 0x1234u);
  EXPECT_EQ(b.cat_pair_k_buckets[1], 8u);
  EXPECT_EQ(b.cat_pair_bucket_map_a[1].size(), 8u);

  // A non-pair candidate's bucket maps are dropped.
  SplitCandidate o = oblique(0, 4, 1.0f, 2.0f, 3.5f, true);
  o.cat_pair_bucket_map_a = {1, 2};
  b.apply_split_candidate(2, std::move(o), 0.0);
  EXPECT_TRUE(b.is_oblique_split[2]);
  EXPECT_EQ(b.oblique_features[4], 0u);
  EXPECT_EQ(b.oblique_features[5], 4u);
  EXPECT_EQ(b.oblique_weights[5], 2.0f);
  EXPECT_EQ(b.oblique_thresholds[2], 3.5f);
  EXPECT_TRUE(b.cat_pair_bucket_map_a[2].empty());
  EXPECT_EQ(b.cat_pair_feat2[2], NO_FEATURE);

  // Every column describes the same nodes.
  const std::size_t n = b.n_nodes();
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(b.oblique_features.size(), 2 * n);
  EXPECT_EQ(b.cat_pair_k_buckets.size(), n);
  EXPECT_EQ(b.node_count.size(), n);
  EXPECT_THROW(b.apply_split_candidate(7, numeric_split(0, 0, true), 0.0), InternalError);
}

TEST(TreeBuilder, ClonesShareNoStorage) {
  SplitCandidate c = bitset({bit(3)}, true);
  SplitCandidate copy = c.clone();
  copy.cat_left_mask[0] = 0;
  EXPECT_EQ(c.cat_left_mask[0], bit(3));

  DecisionTree t = stump(pair(8, 1, true));
  t.cat_lookups[1] = CatLookup{.feature = 0, .bin_values = {1.0, 2.0}};
  t.cat_left_masks[2] = {7};
  DecisionTree u = t.clone();
  u.cat_pair_bucket_map_a[0][0] = 5;
  u.cat_lookups[1]->bin_values[0] = 9.0;
  u.cat_left_masks[2][0] = 0;
  EXPECT_EQ(t.cat_pair_bucket_map_a[0][0], 0);
  EXPECT_EQ(t.cat_lookups[1]->bin_values[0], 1.0);
  EXPECT_EQ(t.cat_left_masks[2][0], 7u);
}

}  // namespace
