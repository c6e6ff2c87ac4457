// The binned-code evaluators in their three layouts, against each other and against
// the raw-row walks, plus lookup tables and leaf terms on codes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/errors.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_raw.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

constexpr std::size_t N_ROWS = 600;
constexpr std::size_t N_NUMERIC = 4;
constexpr std::size_t WIDTH = N_NUMERIC + 1;

// Categorical column keeps only 8 of its 20 categories, so the other-categories code
// occurs in training and at prediction.
struct Fixture {
  std::vector<double> raw = random_raw_rows(N_ROWS, N_NUMERIC, 7);
  BinnedData binned = BinnedData::build(raw, N_ROWS, WIDTH, 16,
                                        {false, false, false, false, true}, 8);
};

TEST(TreeEvaluators, PlainTreesAgreeInEveryLayoutAndOnRawRows) {
  const Fixture fx;
  const BinnedData& b = fx.binned;
  ASSERT_TRUE(b.is_categorical[N_NUMERIC]);
  ASSERT_EQ(b.bin_edges[N_NUMERIC].size(), 8u);
  const std::vector<std::uint16_t> row_major = transpose(b);
  const std::vector<std::uint16_t> recoded =
      bin_rows_row_major(fx.raw, N_ROWS, WIDTH, b.bin_edges, b.is_categorical,
                         b.other_category_rows);
  ASSERT_EQ(recoded, row_major);
  std::vector<DecisionTree> trees;
  for (std::uint64_t seed = 1; seed <= 12; ++seed)
    trees.push_back(random_plain_tree(b, seed, 6, seed % 3 != 0));
  const std::vector<std::uint32_t> ids = collect_leaf_ids_raw(trees, b, fx.raw, WIDTH);
  ASSERT_EQ(ids.size(), N_ROWS * trees.size());
  std::size_t rows_in_other_bin = 0;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const DecisionTree& tree = trees[t];
    ASSERT_TRUE(is_plain_tree(tree));
    const bool has_cat = std::find(tree.is_cat_split.begin(), tree.is_cat_split.end(), true) !=
                         tree.is_cat_split.end();
    for (std::size_t r = 0; r < N_ROWS; ++r) {
      SCOPED_TRACE("tree " + std::to_string(t) + " row " + std::to_string(r));
      const std::span<const double> row(fx.raw.data() + r * WIDTH, WIDTH);
      const double expected = tree.values[leaf_index_binned(tree, b, r)];
      rows_in_other_bin += b.bin_indices[N_NUMERIC * N_ROWS + r] == 8;
      EXPECT_EQ(leaf_value_binned(tree, b, r), expected);
      EXPECT_EQ(leaf_value_strided(tree, b.bin_indices, N_ROWS, r, {}), expected);
      EXPECT_EQ(leaf_value_strided_simple(tree, b.bin_indices, N_ROWS, r), expected);
      EXPECT_EQ(leaf_value_row_major_fast(tree, row_major, WIDTH, r), expected);
      EXPECT_EQ(leaf_value_row_major_linear(tree, row_major, WIDTH, r), expected);
      EXPECT_EQ(predict_raw_mixing(tree, 0, b, row), expected);
      EXPECT_EQ(tree.values[ids[r * trees.size() + t]], expected);
      if (!has_cat) {
        EXPECT_EQ(leaf_value_raw_simple(tree, b, row), expected);
      }
    }
  }
  EXPECT_GT(rows_in_other_bin, 0u);
}

TEST(TreeEvaluators, LeafTermsAgreeBetweenLayoutsAndRawPositions) {
  const Fixture fx;
  const BinnedData& b = fx.binned;
  DecisionTree tree = random_plain_tree(b, 99, 4, false);
  const std::size_t n = tree.n_nodes();
  tree.edit_terms().ramp_k = 2;
  for (std::size_t v = 0; v < n; ++v) {
    tree.edit_terms().ramp_features.push_back(static_cast<std::uint32_t>(v % N_NUMERIC));
    tree.edit_terms().ramp_features.push_back(v % 3 == 0 ? NO_FEATURE : 2);
    tree.edit_terms().ramp_slopes.push_back(0.25 + double(v));
    tree.edit_terms().ramp_slopes.push_back(-0.5);
    tree.edit_terms().leaf_pair_features.push_back(1);
    tree.edit_terms().leaf_pair_features.push_back(3);
    tree.edit_terms().leaf_pair_slopes.push_back(0.01 * double(v));
    tree.edit_terms().quad_slopes.push_back(0.125);
  }
  tree.edit_terms().quad_pairs = {{0, 2}};
  tree.edit_terms().quad_n_interactions = 1;
  const std::vector<std::uint16_t> row_major = transpose(b);
  for (std::size_t r = 0; r < N_ROWS; ++r) {
    SCOPED_TRACE(r);
    const std::uint32_t leaf = leaf_index_binned(tree, b, r);
    const double terms = leaf_linear_terms_binned(tree, leaf, b.bin_indices, N_ROWS, r);
    const double expected = tree.values[leaf] + terms;
    EXPECT_EQ(leaf_value_binned(tree, b, r), expected);
    EXPECT_EQ(leaf_value_strided(tree, b.bin_indices, N_ROWS, r, {}), expected);
    EXPECT_EQ(leaf_value_row_major_linear(tree, row_major, WIDTH, r), expected);
    // Raw rows use bin positions, which equal the numeric codes; only the order of the
    // additions differs, so compare to rounding.
    const std::span<const double> row(fx.raw.data() + r * WIDTH, WIDTH);
    EXPECT_NEAR(predict_raw_mixing(tree, 0, b, row), expected, 1e-12);
  }
  EXPECT_FALSE(is_plain_tree(tree));
  EXPECT_FALSE(is_plain_value_tree(tree));
}

// Worked examples of the leaf-term sum.
TEST(TreeLeafTerms, WorkedExamples) {
  DecisionTree t = stump(numeric_split(0, 0, true));
  // Codes (feature-major, stride 1): f0 = 0, f1 = 3, f2 = 5, f3 = 4, f4 = missing.
  const std::vector<std::uint16_t> codes = {0, 3, 5, 4, MISS};
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 0.0);  // grown tree: no terms

  // ramp_k 2, node 1: features (3, none) slopes (0.5, 9.0): 4 * 0.5 = 2.0.
  t.edit_terms().ramp_k = 2;
  t.edit_terms().ramp_features = {NO_FEATURE, NO_FEATURE, 3, NO_FEATURE, NO_FEATURE, NO_FEATURE};
  t.edit_terms().ramp_slopes = {0, 0, 0.5, 9.0, 0, 0};
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 2.0);
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 1), 0.0);  // row == stride
  // A slope list that stops inside the node's block drops only the terms it lacks.
  t.edit_terms().ramp_features[3] = 1;
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 2.0 + 3.0 * 9.0);
  t.edit_terms().ramp_slopes.resize(3);
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 2.0);
  t.edit_terms().ramp_slopes = {0, 0, 0.5, 9.0, 0, 0};
  t.edit_terms().ramp_features[3] = 4;  // missing code: that term is skipped, the other counts
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 2.0);

  // Pair term on codes 3 and 5 with slope 0.1 adds 1.5.
  t.edit_terms().leaf_pair_features = {NO_FEATURE, NO_FEATURE, 1, 2, NO_FEATURE, NO_FEATURE};
  t.edit_terms().leaf_pair_slopes = {0, 0.1, 0};
  EXPECT_DOUBLE_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 2.0 + 5.0 * (3.0 * 0.1));
  t.edit_terms().leaf_pair_features[3] = 4;  // missing: no pair term
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 2.0);

  // Quad terms shared by all nodes; a pair feature outside the matrix adds nothing.
  t.edit_terms().quad_n_interactions = 2;
  t.edit_terms().quad_pairs = {{1, 3}, {1, 40}};
  t.edit_terms().quad_slopes = {0, 0, 2.0, 7.0, 0, 0};
  EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), 2.0 + 4.0 * (3.0 * 2.0));

  // A pair feature outside the matrix (either one) contributes nothing; the quad terms
  // after it still count. Same in the strided and row-major forms (leaf 1, value 1).
  const double ramp_and_quad = 2.0 + 4.0 * (3.0 * 2.0);
  t.edit_terms().leaf_pair_features[3] = 2;
  EXPECT_DOUBLE_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), (2.0 + 5.0 * (3.0 * 0.1)) + 4.0 * (3.0 * 2.0));
  for (const auto& [ga, gb] : {std::pair{1u, 40u}, std::pair{40u, 2u}}) {
    t.edit_terms().leaf_pair_features[2] = ga;
    t.edit_terms().leaf_pair_features[3] = gb;
    EXPECT_EQ(leaf_linear_terms_binned(t, 1, codes, 1, 0), ramp_and_quad);
    EXPECT_EQ(leaf_value_strided(t, codes, 1, 0, {}), 1.0 + ramp_and_quad);
    EXPECT_EQ(leaf_value_row_major_linear(t, codes, codes.size(), 0), 1.0 + ramp_and_quad);
  }

  // A node appended after the lists were built has no terms.
  EXPECT_EQ(leaf_linear_terms_binned(t, 3, codes, 1, 0), 0.0);
  t.edit_terms().quad_pairs.resize(1);
  EXPECT_THROW(leaf_linear_terms_binned(t, 1, codes, 1, 0), InternalError);

  // A lookup table replaces value and terms alike.
  t.edit_terms().quad_pairs = {{1, 3}, {1, 40}};
  t.cat_lookups[1] = CatLookup{.feature = 1, .bin_values = {10, 11, 12, 13}, .default_value = -1};
  EXPECT_EQ(leaf_value_strided(t, codes, 1, 0, {}), 13.0);
}

// Lookup tables on codes: one table per case, the leaf-1 output for row 0.
struct LookupCase {
  std::string name;
  CatLookup lookup;
  std::vector<std::uint16_t> codes;         // per feature, stride 1
  std::vector<std::uint16_t> lookup_codes;  // empty: keys from codes
  double expected;
};

TEST(TreeEvaluators, LookupCellRules) {
  const std::vector<double> cells = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto cat = [&](std::uint32_t f2, std::uint32_t f3, std::uint64_t ps, std::uint64_t ts) {
    return CatLookup{.feature = 0, .feature2 = f2, .feature3 = f3, .bin_values = cells,
                     .default_value = -1.0, .pair_stride = ps, .triple_stride = ts};
  };
  auto num = [&](std::uint64_t K, std::uint32_t f2, std::uint64_t ps) {
    return CatLookup{.feature = 0, .feature2 = f2, .bin_values = cells, .default_value = -1.0,
                     .is_numeric = true, .n_coarse_bins = K, .pair_stride = ps};
  };
  const std::vector<LookupCase> cases = {
      {"single", cat(NO_FEATURE, NO_FEATURE, 0, 0), {5}, {}, 5.0},
      {"single_beyond_table", cat(NO_FEATURE, NO_FEATURE, 0, 0), {16}, {}, -1.0},
      {"single_missing", cat(NO_FEATURE, NO_FEATURE, 0, 0), {MISS}, {}, -1.0},
      {"pair_exact", cat(1, NO_FEATURE, 4, 0), {2, 3}, {}, 11.0},
      {"pair_exact_beyond", cat(1, NO_FEATURE, 40, 0), {2, 3}, {}, -1.0},
      // 1 * 257 + 2 = 259 wraps modulo 16 to 3.
      {"pair_hashed_wraps", cat(1, NO_FEATURE, 0, 0), {1, 2}, {}, 3.0},
      {"pair_hashed_below", cat(1, NO_FEATURE, 0, 0), {0, 9}, {}, 9.0},
      {"pair_missing_second", cat(1, NO_FEATURE, 4, 0), {2, MISS}, {}, -1.0},
      {"pair_second_outside", cat(7, NO_FEATURE, 4, 0), {2, 3}, {}, -1.0},
      {"triple_exact", cat(1, 2, 2, 2), {1, 1, 1}, {}, 7.0},
      // 0 * 257 + 1 * 17 + 1 = 18 wraps to 2.
      {"triple_hashed", cat(1, 2, 2, 0), {0, 1, 1}, {}, 2.0},
      {"keys_from_lookup_codes", cat(NO_FEATURE, NO_FEATURE, 0, 0), {5}, {9}, 9.0},
      {"numeric_code_255_is_cell_15", num(16, NO_FEATURE, 0), {255}, {}, 15.0},
      {"numeric_code_15_is_cell_0", num(16, NO_FEATURE, 0), {15}, {}, 0.0},
      {"numeric_few_bins_share_cell_0", num(4, NO_FEATURE, 0), {63}, {}, 0.0},
      {"numeric_pair_default_stride", num(4, 1, 0), {64, 200}, {}, 7.0},
      {"numeric_pair_stride", num(4, 1, 5), {64, 200}, {}, 8.0},
      {"numeric_missing", num(4, 1, 0), {64, MISS}, {}, -1.0},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionTree t = stump(numeric_split(0, 0xFFFE, true));
    t.cat_lookups[1] = c.lookup;
    t.edit_terms().ramp_slopes = {5.0, 5.0, 5.0};  // ignored under a lookup table
    t.edit_terms().ramp_features = {0, 0, 0};
    EXPECT_EQ(leaf_value_strided(t, c.codes, 1, 0, c.lookup_codes), c.expected);
    if (c.lookup_codes.empty() && c.codes[0] != MISS) {
      const BinnedData b = [&] {
        std::vector<std::vector<std::uint16_t>> cols;
        for (auto code : c.codes) cols.push_back({code});
        BinnedData bd = make_binned(cols);
        store_lookup_buckets(bd, bd.bin_indices);
        return bd;
      }();
      EXPECT_EQ(leaf_value_binned(t, b, 0), c.expected);
    }
  }
  // An empty table always gives the default.
  DecisionTree t = stump(numeric_split(0, 0xFFFE, true));
  t.cat_lookups[1] = CatLookup{.feature = 0, .feature2 = 1, .bin_values = {}, .default_value = 4.5};
  const std::vector<std::uint16_t> codes = {3, 4};
  EXPECT_EQ(leaf_value_strided(t, codes, 1, 0, {}), 4.5);
  // A numeric key outside the code vector is a broken invariant.
  t.cat_lookups[1] = CatLookup{.feature = 9, .bin_values = {}, .default_value = 0.0, .is_numeric = true,
                               .n_coarse_bins = 4};
  EXPECT_THROW(leaf_value_strided(t, codes, 1, 0, {}), InternalError);
}

TEST(TreeEvaluators, DamagedTreesFailInsteadOfReadingOutside) {
  const BinnedData b = make_binned({{0, 1}});
  DecisionTree empty;
  EXPECT_THROW(leaf_index_binned(empty, b, 0), InternalError);
  DecisionTree t = stump(numeric_split(0, 0, true));
  t.left_children[0] = 7;
  EXPECT_THROW(leaf_index_binned(t, b, 0), InternalError);
  t.left_children[0] = 0;  // a cycle back to the root
  EXPECT_THROW(leaf_index_binned(t, b, 0), InternalError);
  DecisionTree s = stump(numeric_split(0, 0, true));
  s.values.pop_back();
  EXPECT_THROW(leaf_value_binned(s, b, 1), InternalError);
  DecisionTree o = stump(numeric_split(0, 0, false));
  o.is_oblique_split[0] = true;
  o.oblique_features.resize(1);  // too short for node 0's pair: missing side
  EXPECT_EQ(leaf_value_binned(o, b, 0), 2.0);
}

TEST(TreeLeafTerms, PathFeatureTable) {
  // root (5) -> left (2) -> left (7) -> leaf 5; the root's right child splits on the score.
  TreeBuilder tb = TreeBuilder::with_capacity(9);
  tb.push_leaf();
  tb.apply_split_candidate(0, numeric_split(5, 0, true), 0.0);  // 1, 2
  tb.apply_split_candidate(1, numeric_split(2, 0, true), 0.0);  // 3, 4
  tb.apply_split_candidate(3, numeric_split(7, 0, true), 0.0);  // 5, 6
  tb.apply_split_candidate(2, numeric_split(1, 0, true), 0.0);  // 7, 8
  DecisionTree t = DecisionTree::from_builder(std::move(tb));
  t.split_features[2] = SCORE_FEATURE;
  const auto k2 = path_feature_table(t, 2);
  ASSERT_EQ(k2.size(), 18u);
  EXPECT_EQ(std::vector<std::int32_t>(k2.begin() + 10, k2.begin() + 12),
            (std::vector<std::int32_t>{7, 2}));
  const auto k4 = path_feature_table(t, 4);
  EXPECT_EQ(std::vector<std::int32_t>(k4.begin() + 20, k4.begin() + 24),
            (std::vector<std::int32_t>{7, 2, 5, -1}));
  EXPECT_EQ(std::vector<std::int32_t>(k4.begin(), k4.begin() + 4),
            (std::vector<std::int32_t>{-1, -1, -1, -1}));
  EXPECT_EQ(k2[7 * 2], -2);  // parent splits on the running score
  const auto k1 = path_feature_table(t, 1);
  EXPECT_EQ(k1, (std::vector<std::int32_t>{-1, 5, 5, 2, 2, 7, 7, -2, -2}));
  TreeBuilder single = TreeBuilder::with_capacity(1);
  single.push_leaf();
  EXPECT_EQ(path_feature_table(DecisionTree::from_builder(std::move(single)), 3),
            (std::vector<std::int32_t>{-1, -1, -1}));
}

}  // namespace
