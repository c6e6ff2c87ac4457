// Walks on raw float64 rows: node tests from stored edges, unseen categories (through
// the other-categories code or the missing side), unplaceable pairs, score splits,
// lookups, leaf terms and virtual features.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/errors.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;
using VF = VirtualFeatureDef;

// f0 numeric [1, 2, 3]; f1 categorical [1, 2, 5] whose other-categories bin held
// training rows; f2 categorical [0, 1, 2] without such rows; f3 numeric with 10 edges;
// f4 virtual: f0 * f3, edges [0, 5, 50].
BinnedData raw_fixture() {
  BinnedData b;
  b.n_features = 5;
  b.bin_edges = {{1, 2, 3}, {1, 2, 5}, {0, 1, 2}, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90},
                 {0, 5, 50}};
  b.is_categorical = {false, true, true, false, false};
  b.other_category_rows = {false, true, false};
  b.cll_is_categorical = {false, true, true, false};
  b.cll_n_bins = {0, 4, 4, 0};
  b.n_raw_features = 4;
  b.virtual_first_id = 4;
  b.virtual_defs = {VF{VF::Product{0, 3}}};
  return b;
}

DecisionTree split_on(std::uint32_t f, std::uint16_t bin, bool missing_left) {
  return stump(numeric_split(f, bin, missing_left));
}

DecisionTree cat_split_on(std::uint32_t f, std::uint64_t mask, bool missing_left) {
  SplitCandidate c = numeric_split(f, 0, missing_left);
  c.is_cat_split = true;
  c.cat_left_mask = {mask};
  return stump(std::move(c));
}

// Pair node on (f1, f2): k = 4 with identity maps; cells of (1, 0) and (3, 2) go left.
DecisionTree pair_tree(bool missing_left) {
  SplitCandidate c = numeric_split(1, 0, missing_left);
  c.is_cat_pair_split = true;
  c.cat_pair_feat2 = 2;
  c.cat_pair_bucket_map_a = {0, 1, 2, 3};
  c.cat_pair_bucket_map_b = {0, 1, 2, 3};
  c.cat_pair_k_buckets = 4;
  c.cat_pair_cell_mask = (std::uint64_t{1} << 4) | (std::uint64_t{1} << 14);
  return stump(std::move(c));
}

struct RawCase {
  std::string name;
  DecisionTree tree;
  std::vector<double> row;
  double expected;  // mixing output (leaf values 1 and 2)
};

TEST(TreeRawWalks, NodeTestsFromStoredEdges) {
  const BinnedData b = raw_fixture();
  const std::vector<RawCase> cases = {
      {"numeric_on_edge", split_on(0, 2, false), {3.0}, 1.0},
      {"numeric_above_edge", split_on(0, 2, true), {3.5}, 2.0},
      {"numeric_missing", split_on(0, 2, true), {NaN}, 1.0},
      {"numeric_beyond_row", split_on(0, 2, false), {}, 2.0},
      {"split_bin_beyond_edges", split_on(0, 5, false), {1e9}, 1.0},
      {"category_within_half", cat_split_on(1, 0b0001, false), {0, 0.9}, 1.0},
      {"category_exact", cat_split_on(1, 0b0100, false), {0, 5.0}, 1.0},
      // 1.3 is no kept category (the lower-bound edge is 0.7 away) and 6 lies above
      // every edge: both take the other-categories code 3, as training coded them.
      {"unkept_category_other_bit_set", cat_split_on(1, 0b1000, false), {0, 1.3}, 1.0},
      {"unkept_category_other_bit_clear", cat_split_on(1, 0b0001, true), {0, 6.0}, 2.0},
      {"category_missing", cat_split_on(1, 0b1111, false), {0, NaN}, 2.0},
      {"virtual_feature", split_on(4, 1, false), {2.0, 0, 0, 2.0}, 1.0},   // 4 <= 5
      {"virtual_feature_right", split_on(4, 1, true), {2.0, 0, 0, 3.0}, 2.0},
      {"virtual_input_missing", split_on(4, 1, false), {NaN, 0, 0, 3.0}, 2.0},
      // An infinite virtual value was coded missing in training: it takes the missing
      // side, not the side its size would give.
      {"virtual_infinite_is_missing", split_on(4, 1, true), {2.0, 0, 0, INF}, 1.0},
      {"virtual_minus_infinite_is_missing", split_on(4, 1, false), {2.0, 0, 0, -INF}, 2.0},
      {"virtual_id_beyond_defs", split_on(7, 0, true), {1, 1, 1, 1}, 1.0},
      {"score_split_without_score", split_on(SCORE_FEATURE, 0, true), {1, 1, 1, 1}, 1.0},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(predict_raw_mixing(c.tree, 0, b, c.row), c.expected);
    const std::vector<DecisionTree> one = {c.tree};
    const auto ids = collect_leaf_ids_raw(one, b, c.row, c.row.size());
    if (!c.row.empty()) {
      EXPECT_EQ(c.tree.values[ids.at(0)], c.expected);
    }
    if (!c.tree.is_cat_split[0]) {
      EXPECT_EQ(leaf_value_raw_simple(c.tree, b, c.row), c.expected);
    }
  }
  BinnedData no_virtual = raw_fixture();
  no_virtual.virtual_first_id = ~std::uint64_t{0};
  EXPECT_THROW(
      predict_raw_mixing(split_on(5, 0, true), 0, no_virtual, std::vector<double>(6, 1.0)),
      InternalError);  // a plain feature without an edge list
}

TEST(TreeRawWalks, UnkeptCategoryRoutesLikeTheOtherCategoriesCode) {
  const BinnedData b = raw_fixture();  // f1 had training rows in its other bin
  // Whole values only: a raw value within 0.5 of a kept category counts as that
  // category, while new-row coding asks for equality.
  const std::vector<double> values = {1.0, 2.0, 5.0, 3.0, 7.0, -4.0, 0.0};
  for (std::uint64_t mask = 0; mask < 16; ++mask) {
    const DecisionTree t = cat_split_on(1, mask, false);
    for (double x : values) {
      // The binned walk on the code that new-row coding gives the value.
      const std::vector<double> row = {0.0, x};
      const auto codes =
          bin_rows_row_major(row, 1, 2, b.bin_edges, b.is_categorical, b.other_category_rows);
      const double binned = leaf_value_row_major_fast(t, codes, 2, 0);
      EXPECT_EQ(predict_raw_mixing(t, 0, b, row), binned) << mask << " " << x;
    }
  }
}

// An unseen category routes through the other-categories code (bit 3 of the mask)
// only where training put rows there. Otherwise it has no code and every walk takes
// the missing side, as for NaN: the raw walks (plain, score-aware, soft, pruned, leaf
// ids) send the row exactly where the walks on new-row codes do.
TEST(TreeRawWalks, UnseenCategoryUsesTheOtherBinOnlyWhereTrainingFilledIt) {
  struct Case {
    std::string name;
    bool other_rows;
    std::uint64_t mask;
    bool missing_left;
    double binned;  // every walk (leaf values 1 and 2)
  };
  const std::vector<Case> cases = {
      {"other_rows_bit_set", true, 0b1000, false, 1.0},
      {"other_rows_bit_clear", true, 0b0001, true, 2.0},
      {"no_other_rows_missing_left", false, 0b1000, true, 1.0},
      {"no_other_rows_missing_right", false, 0b1001, false, 2.0},
  };
  for (const Case& c : cases) {
    BinnedData b = raw_fixture();
    b.other_category_rows = {false, c.other_rows};
    DecisionTree t = cat_split_on(1, c.mask, c.missing_left);
    t.node_count = {40, 30, 10};
    t.node_h_sum = {8.0, 6.0, 2.0};
    const std::uint32_t leaf = c.binned == 1.0 ? 1 : 2;
    // 1.3 lies 0.7 above its lower-bound edge, 6 above every edge.
    for (const double x : {1.3, 6.0}) {
      SCOPED_TRACE(c.name + " x=" + std::to_string(x));
      const std::vector<double> row = {0.0, x};
      EXPECT_EQ(predict_raw_mixing(t, 0, b, row), c.binned);
      EXPECT_EQ(predict_raw_mixing_score_splits(t, 0, b, row, 0.0), c.binned);
      EXPECT_EQ(predict_soft(t, b, row, {}, 1.0), c.binned);
      // tau 1 at depth 0: alpha = H / (1 + H) with the root's H = 8.
      const double alpha = 8.0 / 9.0;
      EXPECT_EQ(predict_pruned_node(t, 0, b, row, 0, 1.0), (1.0 - alpha) * 0.5 + alpha * c.binned);
      const std::vector<DecisionTree> one = {t};
      EXPECT_EQ(collect_leaf_ids_raw(one, b, row, 2), (std::vector<std::uint32_t>{leaf}));
      const auto by_row =
          bin_rows_row_major(row, 1, 2, b.bin_edges, b.is_categorical, b.other_category_rows);
      const auto by_col =
          bin_rows_column_major(row, 1, 2, b.bin_edges, b.is_categorical, b.other_category_rows);
      EXPECT_EQ(by_row[1], c.other_rows ? 3 : MISS);
      EXPECT_EQ(leaf_value_row_major_fast(t, by_row, 2, 0), c.binned);
      EXPECT_EQ(leaf_value_strided(t, by_col, 1, 0, {}), c.binned);
    }
    // A NaN takes the missing side in every walk.
    const std::vector<double> nan_row = {0.0, NaN};
    const double missing = c.missing_left ? 1.0 : 2.0;
    EXPECT_EQ(predict_raw_mixing(t, 0, b, nan_row), missing);
    EXPECT_EQ(collect_leaf_ids_raw(std::vector<DecisionTree>{t}, b, nan_row, 2),
              (std::vector<std::uint32_t>{c.missing_left ? 1u : 2u}));
  }
}

// A bitset on a numeric feature is a band of its bins (an interval split): every raw
// walk decides it on the value's bin code, as the walks on codes do, however far the
// value lies from the nearest edge. Child counts are set, so a value taken for an
// unseen category would mix both leaves (1.25) instead.
TEST(TreeRawWalks, NumericBandTakesTheValuesBinCode) {
  BinnedData b = raw_fixture();
  for (const bool missing_left : {false, true}) {
    // f3 edges 0, 10, ..., 90: bins 2 to 4 hold (10, 40].
    DecisionTree t = cat_split_on(3, 0b11100, missing_left);
    t.node_count = {40, 10, 30};
    t.node_h_sum = {8.0, 2.0, 6.0};
    for (const double x : {-7.0, 0.0, 4.0, 10.0, 12.5, 20.0, 27.0, 33.3, 40.0, 40.2, 46.0, 91.0, 1e9, NaN}) {
      SCOPED_TRACE(testing::Message() << "missing_left " << missing_left << " x=" << x);
      const std::vector<double> row = {0.0, 0.0, 0.0, x};
      const auto codes =
          bin_rows_row_major(row, 1, 4, b.bin_edges, b.is_categorical, b.other_category_rows);
      const double binned = leaf_value_row_major_fast(t, codes, 4, 0);
      const bool inside = x > 10.0 && x <= 40.0;
      EXPECT_EQ(binned, std::isnan(x) ? (missing_left ? 1.0 : 2.0) : (inside ? 1.0 : 2.0));
      EXPECT_EQ(predict_raw_mixing(t, 0, b, row), binned);
      EXPECT_EQ(predict_raw_mixing_score_splits(t, 0, b, row, 0.0), binned);
      EXPECT_EQ(predict_soft(t, b, row, {}, 1.0), binned);
      EXPECT_EQ(predict_pruned_node(t, 0, b, row, 0, 0.0), binned);
      const std::vector<DecisionTree> one = {t};
      EXPECT_EQ(t.values[collect_leaf_ids_raw(one, b, row, 4).at(0)], binned);
    }
  }
  // A numeric feature without edges codes every value 0.
  b.bin_edges[0].clear();
  const DecisionTree first_bin = cat_split_on(0, 0b1, false);
  for (const double x : {-3.0, 0.0, 8.0}) {
    const std::vector<double> row = {x};
    EXPECT_EQ(predict_raw_mixing(first_bin, 0, b, row), 1.0) << x;
    EXPECT_EQ(collect_leaf_ids_raw(std::vector<DecisionTree>{first_bin}, b, row, 1).at(0), 1u) << x;
  }
}

// An Unknown pair takes the missing side in every raw walk, as on codes, whatever the
// children's counts or hessian sums.
TEST(TreeRawWalks, UnknownPairTakesTheMissingSide) {
  const BinnedData b = raw_fixture();
  const std::vector<double> unknown = {0, 2.0, NaN};  // second feature missing
  for (const bool missing_left : {true, false}) {
    DecisionTree t = pair_tree(missing_left);
    t.values[0] = 0.5;
    t.node_count = {0, 30, 10};
    t.node_h_sum = {0, 6.0, 2.0};
    const double side = missing_left ? 1.0 : 2.0;
    EXPECT_EQ(predict_raw_mixing(t, 0, b, unknown), side);
    EXPECT_EQ(predict_raw_mixing_score_splits(t, 0, b, unknown, 0.0), side);
    EXPECT_EQ(predict_soft(t, b, unknown, {}, 1.0), side);
    EXPECT_EQ(predict_pruned_node(t, 0, b, unknown, 0, 0.0), side);
    const std::vector<DecisionTree> one = {t};
    EXPECT_EQ(collect_leaf_ids_raw(one, b, unknown, 3),
              (std::vector<std::uint32_t>{missing_left ? 1u : 2u}));
    const auto codes =
        bin_rows_column_major(unknown, 1, 3, b.bin_edges, b.is_categorical, b.other_category_rows);
    EXPECT_EQ(leaf_value_strided(t, codes, 1, 0, {}), side);
  }
  DecisionTree t = pair_tree(true);

  // Placed rows: (code 1, code 0) is cell 4 (left); (5 -> 2, 2 -> 2) cell 10 (right);
  // an unkept first category takes its other-categories bucket 3: (3, 2) = cell 14.
  EXPECT_EQ(predict_raw_mixing(t, 0, b, std::vector<double>{0, 2.0, 0.0}), 1.0);
  EXPECT_EQ(predict_raw_mixing(t, 0, b, std::vector<double>{0, 5.0, 2.0}), 2.0);
  EXPECT_EQ(predict_raw_mixing(t, 0, b, std::vector<double>{0, 9.0, 2.0}), 1.0);
  EXPECT_EQ(cat_pair_goes_left_raw(t, 0, b, std::vector<double>{0, 9.0, 2.0}),
            CatPairDecision::Left);
  // The second feature's other bin held no training rows: its unseen 7 is Unknown.
  EXPECT_EQ(cat_pair_goes_left_raw(t, 0, b, std::vector<double>{0, 2.0, 7.0}),
            CatPairDecision::Unknown);
  BinnedData no_other = raw_fixture();
  no_other.other_category_rows.clear();
  EXPECT_EQ(cat_pair_goes_left_raw(t, 0, no_other, std::vector<double>{0, 9.0, 2.0}),
            CatPairDecision::Unknown);
  EXPECT_EQ(cat_pair_goes_left_raw(t, 0, b, std::vector<double>{0, 1.0}),
            CatPairDecision::Unknown);  // second feature beyond the row
  // A missing first feature is decided before the pair test: the missing side.
  t.node_count = {0, 30, 10};
  EXPECT_EQ(predict_raw_mixing(t, 0, b, std::vector<double>{0, NaN, 1.0}), 1.0);
}

TEST(TreeRawWalks, ScoreSplitsAndObliqueNodes) {
  const BinnedData b = raw_fixture();
  DecisionTree s = split_on(SCORE_FEATURE, 0, false);
  s.oblique_thresholds[0] = 0.7f;  // rounds below 0.7
  const std::vector<double> row = {1.0};
  EXPECT_EQ(predict_raw_mixing(s, 0, b, row), 2.0);
  EXPECT_EQ(predict_raw_mixing_score_splits(s, 0, b, row, double(0.7f)), 1.0);
  EXPECT_EQ(predict_raw_mixing_score_splits(s, 0, b, row, 0.7), 2.0);  // above the f32 value
  EXPECT_EQ(predict_raw_mixing_score_splits(s, 0, b, row, NaN), 2.0);
  EXPECT_EQ(predict_raw_mixing_score_splits(s, 0, b, row, -INF), 2.0);

  SplitCandidate o = numeric_split(0, 0, true);
  o.is_oblique_split = true;
  o.oblique_features = {0, 3};
  o.oblique_weights = {1.0f, 0.5f};
  o.oblique_threshold = 3.0f;
  const DecisionTree ot = stump(o.clone());
  // Positions: x0 = 2 -> 1; x3 = 15 -> 2: 1 + 1 = 2 <= 3.
  EXPECT_EQ(oblique_projection_raw(ot, 0, b, std::vector<double>{2.0, 0, 0, 15.0}), 2.0);
  EXPECT_EQ(predict_raw_mixing(ot, 0, b, std::vector<double>{2.0, 0, 0, 15.0}), 1.0);
  EXPECT_EQ(predict_raw_mixing(ot, 0, b, std::vector<double>{9.0, 0, 0, 95.0}), 2.0);
  // The second feature beyond the row: missing side whatever the first term.
  EXPECT_FALSE(oblique_projection_raw(ot, 0, b, std::vector<double>{-5.0}).has_value());
  DecisionTree right_missing = ot.clone();
  right_missing.missing_goes_left[0] = false;
  EXPECT_EQ(predict_raw_mixing(right_missing, 0, b, std::vector<double>{-5.0}), 2.0);
}

TEST(TreeRawWalks, LookupTablesOnRawRows) {
  BinnedData b = raw_fixture();
  DecisionTree t = split_on(0, 0xFFF0, true);  // every present row reaches leaf 1
  std::vector<double> cells(64);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = double(i);
  // Numeric, K = 16 over 10 edges: the value is coded as binning codes it (above
  // every edge: code 9), then takes that code's coarse cell (9 x 16) >> 8 = 0, the
  // cell a binned row of the same value reads.
  t.cat_lookups[1] = CatLookup{.feature = 3, .bin_values = cells, .default_value = -1,
                               .is_numeric = true, .n_coarse_bins = 16};
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 0, 0, 1000.0}), 0.0);
  // 256 edges 0..255, K = 4: 200.5 codes to 201 and falls in cell (201 x 4) >> 8 = 3.
  b.bin_edges[3].resize(256);
  for (std::size_t i = 0; i < 256; ++i) b.bin_edges[3][i] = double(i);
  EXPECT_EQ(numeric_bin_code(b.bin_edges[3], 200.5), 201);
  t.cat_lookups[1]->n_coarse_bins = 4;
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 0, 0, 200.5}), 3.0);
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 0, 0, 63.0}), 0.0);
  b.bin_edges[3] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 0, 0, NaN}), -1.0);
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 0, 0}), -1.0);  // beyond the row
  // Triple with exact strides: buckets (f1: 5 -> 2, f2: 1 -> 1, f1 again 2).
  t.cat_lookups[1] = CatLookup{.feature = 1, .feature2 = 2, .feature3 = 1, .bin_values = cells,
                               .default_value = -1, .pair_stride = 4, .triple_stride = 3};
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 5.0, 1.0}), 3.0 * (2 * 4 + 1) + 2);
  // Hashed triple: 2 * 257 + 1 * 17 + 2 = 533, modulo 64 = 21.
  t.cat_lookups[1]->triple_stride = 0;
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 5.0, 1.0}), 21.0);
  // An unkept category takes its other-categories bucket where training's lookup column
  // held rows there (f1), and has no bucket otherwise (f2): the default value.
  EXPECT_EQ(lookup_bucket_raw(1, std::vector<double>{0, 7.0}, b), 3u);
  EXPECT_FALSE(lookup_bucket_raw(2, std::vector<double>{0, 0, 7.0}, b).has_value());
  t.cat_lookups[1] = CatLookup{.feature = 2, .bin_values = cells, .default_value = -1};
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 0, 7.0}), -1.0);
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{0, 0, 2.0}), 2.0);
  EXPECT_FALSE(lookup_bucket_raw(1, std::vector<double>{0, NaN}, b).has_value());
  // A flagged feature that is not categorical hashes its integer part.
  b.cll_is_categorical[3] = true;
  EXPECT_EQ(lookup_bucket_raw(3, std::vector<double>{0, 0, 0, 3.9}, b), hashed_bucket(3.0));
  EXPECT_EQ(bin_position_raw(b.bin_edges[0], 3.5), 2u);
  EXPECT_EQ(bin_position_raw(b.bin_edges[0], -7.0), 0u);
  EXPECT_FALSE(bin_position_raw(b.bin_edges[0], NaN).has_value());
  EXPECT_FALSE(bin_position_raw({}, 1.0).has_value());
}

// Oblique projections, numeric lookup keys and leaf terms placed on a virtual column
// read its value, so the raw walk agrees with the binned walk over the coded column.
TEST(TreeRawWalks, VirtualColumnsReachEveryRead) {
  const BinnedData raw = raw_fixture();
  const std::vector<std::vector<double>> rows = {
      {0.5, 1, 0, 3.0}, {2.0, 1, 0, 3.0}, {2.5, 1, 0, 30.0}, {NaN, 1, 0, 3.0}, {3.0, 1, 0, -1.0}};
  // Binned twin: the row's own features coded, plus the virtual column coded.
  std::vector<std::vector<std::uint16_t>> cols(5);
  for (const auto& r : rows) {
    for (std::size_t f = 0; f < 4; ++f) {
      const auto p = raw.is_categorical[f] ? std::optional<std::size_t>(1)
                                           : bin_position_raw(raw.bin_edges[f], r[f]);
      cols[f].push_back(p ? static_cast<std::uint16_t>(*p) : MISS);
    }
    std::vector<std::uint16_t> v;
    bin_virtual_features(raw, v, nullptr, r, 1, 4);
    cols[4].push_back(v.at(0));
  }
  const BinnedData binned = make_binned(cols, raw.bin_edges, raw.is_categorical);

  SplitCandidate o = numeric_split(4, 0, false);
  o.is_oblique_split = true;
  o.oblique_features = {4, 0};
  o.oblique_weights = {1.0f, 1.0f};
  o.oblique_threshold = 2.0f;
  DecisionTree t = stump(o.clone());
  t.edit_terms().ramp_features = {NO_FEATURE, 4, 4};
  t.edit_terms().ramp_slopes = {0, 0.5, 0.25};
  t.cat_lookups[2] = CatLookup{.feature = 4, .bin_values = {10, 20, 30, 40},
                               .default_value = -1, .is_numeric = true, .n_coarse_bins = 4};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(leaf_index_binned(t, binned, r) == 1, goes_left(o, binned, r));
    // Lookup keys, numeric coarse cells included, are read from the virtual column in
    // both walks and land in the same cell.
    EXPECT_EQ(predict_raw_mixing(t, 0, raw, rows[r]), leaf_value_binned(t, binned, r));
  }
}

TEST(TreeRawWalks, LeafIdsAreRowMajorOverTrees) {
  const BinnedData b = raw_fixture();
  const std::vector<DecisionTree> trees = {split_on(0, 0, true), split_on(0, 2, false)};
  const std::vector<double> rows = {0.5, 0, 0, 0,  2.5, 0, 0, 0,  9.0, 0, 0, 0};
  EXPECT_EQ(collect_leaf_ids_raw(trees, b, rows, 4),
            (std::vector<std::uint32_t>{1, 1, 2, 1, 2, 2}));
  EXPECT_TRUE(collect_leaf_ids_raw(trees, b, {}, 4).empty());
}

TEST(TreeRawWalks, LeafTermsOnBinPositions) {
  const BinnedData b = raw_fixture();
  DecisionTree t = split_on(0, 0xFFF0, true);
  t.values[1] = 1.0;
  t.edit_terms().ramp_k = 2;
  t.edit_terms().ramp_features = {NO_FEATURE, NO_FEATURE, 0, 3};  // node 1's second term runs short below
  t.edit_terms().ramp_slopes = {0, 0, 0.5, 0.25};
  t.edit_terms().leaf_pair_features = {NO_FEATURE, NO_FEATURE, 0, 3};
  t.edit_terms().leaf_pair_slopes = {0, 2.0};
  t.edit_terms().quad_n_interactions = 1;
  t.edit_terms().quad_pairs = {{0, 3}};
  t.edit_terms().quad_slopes = {0, 0.125, 0};
  // Positions: x0 = 2.5 -> 2, x3 = 25 -> 3.
  const std::vector<double> row = {2.5, 0, 0, 25.0};
  const double ramp = 2 * 0.5 + 3 * 0.25;
  EXPECT_EQ(leaf_value_raw(t, 1, b, row), ((1.0 + ramp) + 3.0 * (2.0 * 2.0)) + 3.0 * (2.0 * 0.125));
  // A missing term feature drops the terms that use it.
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{2.5, 0, 0, NaN}), 1.0 + 2 * 0.5);
  t.edit_terms().ramp_features.pop_back();
  t.edit_terms().ramp_slopes.pop_back();
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{2.5, 0, 0, NaN}), 1.0 + 2 * 0.5);
}

}  // namespace
