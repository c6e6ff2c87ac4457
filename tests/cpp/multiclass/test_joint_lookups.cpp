// Lookup layouts shared by the classes of a multi-output tree: the cell rule beside the
// prediction walk, the layout search, the joint fit of the cells and its installation.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lookup_test_util.hpp"
#include "model/model.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "multiclass/joint_lookups.hpp"
#include "platform/errors.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using namespace lookup_test;

constexpr std::uint16_t M = MISSING_BIN;

CatLookup table_of(const LookupLayout& l) {
  CatLookup t;
  t.feature = l.feature;
  t.feature2 = l.feature2;
  t.feature3 = l.feature3;
  t.bin_values.assign(std::max<std::uint64_t>(l.n_buckets, 1), 0.0);
  t.pair_stride = l.pair_stride;
  t.triple_stride = l.triple_stride;
  return t;
}

TEST(JointLookups, CellRuleMatchesThePredictionKeys) {
  // Columns with 20, 15 and 4 buckets.
  const BinnedData b = lookup_matrix({{3, 19, M, 2, 1}, {5, 14, 2, M, 1}, {1, 3, 0, 1, M}}, {20, 15, 4},
                                     {true, true, true});
  struct Case {
    std::string name;
    LookupLayout layout;
    std::size_t row;
    std::optional<std::uint64_t> cell;
  };
  const std::vector<Case> cases = {
      {"single", {20, 0, 0, 0, NO_FEATURE, NO_FEATURE}, 0, 3},
      {"single at the last cell", {20, 0, 0, 0, NO_FEATURE, NO_FEATURE}, 1, 19},
      {"single missing", {20, 0, 0, 0, NO_FEATURE, NO_FEATURE}, 2, std::nullopt},
      {"single beyond the cells", {10, 0, 0, 0, NO_FEATURE, NO_FEATURE}, 1, std::nullopt},
      {"direct pair", {60, 4, 0, 1, 2, NO_FEATURE}, 0, 1 + 4 * 5},
      {"direct pair at the last cell", {60, 4, 0, 1, 2, NO_FEATURE}, 1, 59},
      {"direct pair, first missing", {60, 4, 0, 1, 2, NO_FEATURE}, 3, std::nullopt},
      {"hashed pair", {100, 0, 0, 0, 1, NO_FEATURE}, 0, (3 * 257 + 5) % 100},
      {"hashed pair, small codes", {100, 0, 0, 0, 1, NO_FEATURE}, 4, 258 % 100},
      {"direct triple", {1200, 15, 20, 2, 1, 0}, 0, 3 + 20 * (5 + 15 * 1)},
      {"direct triple, third missing", {1200, 15, 20, 2, 1, 0}, 4, std::nullopt},
      {"hashed triple", {50, 0, 0, 0, 1, 2}, 0, (257 * 3 + 17 * 5 + 1) % 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_cell(c.layout, b, c.row), c.cell) << c.name;
    EXPECT_EQ(lookup_cell_binned(table_of(c.layout), b, c.row), c.cell) << c.name << " (prediction)";
  }
}

TEST(JointLookups, DirectCellBeyondTheLayoutIsAnInternalError) {
  const BinnedData b = lookup_matrix({{3, 19}, {5, 14}, {1, 3}}, {20, 15, 4}, {true, true, true});
  // Row 1's pair cell 3 + 4 x 14 = 59 lies beyond 40 cells.
  EXPECT_THROW(layout_cell({40, 4, 0, 1, 2, NO_FEATURE}, b, 1), InternalError);
  // Code 3 of column 2 exceeds a stride of 2, which would alias another cell.
  EXPECT_THROW(layout_cell({1000, 2, 0, 0, 2, NO_FEATURE}, b, 1), InternalError);
  EXPECT_THROW(layout_cell({1200, 15, 2, 1, 0, 2}, b, 1), InternalError);
}

TEST(JointLookups, StagesRunForTheirSettingsOnly) {
  struct Case {
    bool experts;
    double smooth;
    std::size_t k, trees;
    bool layouts;
  };
  for (const Case& c : std::vector<Case>{{true, 1.0, 3, 1, true},
                                         {true, 1.0, 2, 4, false},
                                         {true, 0.0, 3, 1, false},
                                         {false, 1.0, 5, 1, false},
                                         {true, 1.0, 3, 0, false}}) {
    TarvoltModel m;
    m.adaptive_leaf_experts = c.experts;
    m.cat_lookup_smooth = c.smooth;
    EXPECT_EQ(round_searches_layouts(m, c.k, c.trees), c.layouts) << c.experts << c.smooth << c.k << c.trees;
  }
  struct JointCase {
    bool joint, coupled, prob_avg, every_tree, fits;
  };
  for (const JointCase& c : std::vector<JointCase>{{true, true, false, true, true},
                                                   {false, true, false, true, false},
                                                   {true, false, false, true, false},
                                                   {true, true, true, true, false},
                                                   {true, true, false, false, false}}) {
    TarvoltModel m;
    m.multiclass_joint_cll = c.joint;
    m.multiclass_coupled_leaves = c.coupled;
    m.prob_avg = c.prob_avg;
    EXPECT_EQ(round_fits_joint_lookups(m, c.every_tree), c.fits) << c.joint << c.coupled << c.prob_avg;
  }
}

// Output-major gradients of k classes for n rows from a per-row, per-class rule; every
// hessian 0.25.
struct ClassGrads {
  std::vector<double> grad, hess;
};

ClassGrads class_grads(std::size_t n, std::size_t k, const std::function<double(std::size_t, std::size_t)>& g) {
  ClassGrads out{std::vector<double>(n * k), std::vector<double>(n * k, 0.25)};
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < n; ++r) out.grad[c * n + r] = g(r, c);
  return out;
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
  return rows;
}

std::optional<LookupLayout> search_one_leaf(const BinnedData& b, const ClassGrads& g, std::size_t k,
                                            double gamma = 0.0, double min_child_weight = 1e-3) {
  const NodeLayouts layouts = search_lookup_layouts(b, g.grad, g.hess, one_leaf(0.0), all_rows(b.n_rows),
                                                    {0.0, gamma, min_child_weight, k});
  EXPECT_EQ(layouts.size(), 1u);
  return layouts.empty() ? std::nullopt : layouts[0];
}

bool uses(const LookupLayout& l, std::uint32_t f) { return l.feature == f || l.feature2 == f || l.feature3 == f; }

TEST(JointLookups, LeavesNeedTwiceTheClassesAndEightRows) {
  // Two columns, both informative for class 0.
  struct Case {
    std::size_t k, rows;
    bool layout;
  };
  for (const Case& c : std::vector<Case>{{3, 7, false}, {3, 8, true}, {5, 9, false}, {5, 10, true}}) {
    std::vector<std::uint16_t> a(c.rows), b(c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      a[r] = static_cast<std::uint16_t>(r % 3);
      b[r] = static_cast<std::uint16_t>((r / 3) % 4);
    }
    const BinnedData bins = lookup_matrix({a, b}, {3, 4}, {true, true});
    const ClassGrads g = class_grads(c.rows, c.k, [&](std::size_t r, std::size_t cls) {
      const double v = (a[r] - 1.0) + 0.5 * (b[r] - 1.5);
      return cls == 0 ? v : -v / static_cast<double>(c.k - 1);
    });
    EXPECT_EQ(search_one_leaf(bins, g, c.k).has_value(), c.layout) << c.k << " classes, " << c.rows << " rows";
  }
}

TEST(JointLookups, OneCandidateColumnGivesNoLayout) {
  // The second column has a single bucket, so only one column qualifies.
  std::vector<std::uint16_t> a(40), b(40, 0);
  for (std::size_t r = 0; r < 40; ++r) a[r] = static_cast<std::uint16_t>(r % 4);
  const BinnedData bins = lookup_matrix({a, b}, {4, 1}, {true, true});
  const ClassGrads g = class_grads(40, 3, [&](std::size_t r, std::size_t c) { return c == 0 ? a[r] - 1.5 : 0.0; });
  EXPECT_FALSE(search_one_leaf(bins, g, 3).has_value());
}

TEST(JointLookups, ColumnsAfterANumericFeatureReadTheirOwnBuckets) {
  // A numeric column stores no lookup buckets, so the categorical columns after it
  // must be read through their stored column, not at f x n_rows.
  std::vector<std::uint16_t> num(40), a(40), b(40);
  for (std::size_t r = 0; r < 40; ++r) {
    num[r] = static_cast<std::uint16_t>(r % 5);
    a[r] = static_cast<std::uint16_t>(r % 3);
    b[r] = static_cast<std::uint16_t>((r / 3) % 4);
  }
  const BinnedData bins = lookup_matrix({num, a, b}, {5, 3, 4}, {false, true, true});
  const ClassGrads g = class_grads(40, 3, [&](std::size_t r, std::size_t c) {
    const double v = (a[r] - 1.0) + 0.5 * (b[r] - 1.5);
    return c == 0 ? v : -v / 2.0;
  });
  const std::optional<LookupLayout> l = search_one_leaf(bins, g, 3);
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(uses(*l, 0));
  EXPECT_TRUE(uses(*l, 1));
}

TEST(JointLookups, EmptyCellsWithoutRidgeOrHessianFloorAddNothing) {
  // Column 0 has three buckets but its rows use two. With lambda 0 and
  // min_child_weight 0 the empty bucket counts as used; its 0 / 0 must add nothing
  // rather than turn the column's gain into NaN and drop it.
  std::vector<std::uint16_t> a(40), b(40);
  for (std::size_t r = 0; r < 40; ++r) {
    a[r] = r % 2;
    b[r] = (r / 2) % 2;
  }
  const BinnedData bins = lookup_matrix({a, b}, {3, 2}, {true, true});
  const ClassGrads g = class_grads(40, 3, [&](std::size_t r, std::size_t c) {
    const double v = a[r] + 0.5 * b[r] - 0.75;
    return c == 0 ? v : c == 1 ? -v : 0.0;
  });
  const std::optional<LookupLayout> l = search_one_leaf(bins, g, 3, 0.0, 0.0);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(uses(*l, 0));
}

TEST(JointLookups, TriplesNeedSixteenRowsPerClass) {
  // Three binary columns whose parity drives class 0, with small main effects: a
  // triple separates it completely, no pair does.
  for (const std::size_t n : {47, 48}) {
    std::vector<std::uint16_t> a(n), b(n), c(n);
    for (std::size_t r = 0; r < n; ++r) {
      a[r] = r & 1;
      b[r] = (r >> 1) & 1;
      c[r] = (r >> 2) & 1;
    }
    const BinnedData bins = lookup_matrix({a, b, c}, {2, 2, 2}, {true, true, true});
    const ClassGrads g = class_grads(n, 3, [&](std::size_t r, std::size_t cls) {
      const double parity = ((a[r] + b[r] + c[r]) % 2) ? 1.0 : -1.0;
      const double v = parity + 0.1 * a[r] + 0.07 * b[r] + 0.04 * c[r];
      return cls == 0 ? v : cls == 1 ? -v : 0.0;
    });
    const std::optional<LookupLayout> l = search_one_leaf(bins, g, 3);
    ASSERT_TRUE(l.has_value()) << n;
    EXPECT_EQ(l->feature3 != NO_FEATURE, n == 48) << n;
    if (n == 48) {
      EXPECT_EQ(l->n_buckets, 8u);
      EXPECT_EQ(l->pair_stride, 2u);
      EXPECT_EQ(l->triple_stride, 2u);
    }
  }
}

TEST(JointLookups, WidePairsAreHashedIntoCellsByLeafRows) {
  // 20 x 15 buckets exceed a direct table. Class 0 is driven by the hashed cell of the
  // pair, so the pair's cells are pure and beat either column alone.
  struct Case {
    std::size_t rows;
    std::uint64_t cells;
  };
  for (const Case& c : std::vector<Case>{{150, 15}, {500, 32}, {60, 8}}) {
    std::mt19937 rng(7);
    std::vector<std::uint16_t> a(c.rows), b(c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      a[r] = static_cast<std::uint16_t>(rng() % 20);
      b[r] = static_cast<std::uint16_t>(rng() % 2);  // few codes used: column 0 ranks first
    }
    const BinnedData bins = lookup_matrix({a, b}, {20, 15}, {true, true});
    const ClassGrads g = class_grads(c.rows, 3, [&](std::size_t r, std::size_t cls) {
      const std::uint64_t h = (257 * std::uint64_t{a[r]} + b[r]) % c.cells;
      return cls == h % 3 ? -1.0 : 0.5;
    });
    const std::optional<LookupLayout> l = search_one_leaf(bins, g, 3);
    ASSERT_TRUE(l.has_value()) << c.rows;
    EXPECT_EQ(l->feature, 0u) << c.rows;
    EXPECT_EQ(l->feature2, 1u) << c.rows;
    EXPECT_EQ(l->feature3, NO_FEATURE) << c.rows;
    EXPECT_EQ(l->pair_stride, 0u) << c.rows;
    EXPECT_EQ(l->n_buckets, c.cells) << c.rows;
  }
}

TEST(JointLookups, ManyCandidatesCombineOnlyTheSixBestColumns) {
  // Columns 0-5 carry main effects on class 1; columns 6 and 7 an exclusive-or on
  // class 0 that only a combination reveals, with weak single gains; columns 8-13 are
  // candidates whose rows all share one bucket.
  const std::size_t n = 600;
  std::mt19937 rng(11);
  std::vector<std::vector<std::uint16_t>> codes(14, std::vector<std::uint16_t>(n, 0));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < 6; ++f) codes[f][r] = static_cast<std::uint16_t>(rng() % 3);
    codes[6][r] = static_cast<std::uint16_t>(rng() % 2);
    codes[7][r] = static_cast<std::uint16_t>(rng() % 2);
  }
  std::vector<std::size_t> buckets = {3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2};
  const ClassGrads g = class_grads(n, 3, [&](std::size_t r, std::size_t cls) {
    if (cls == 0) return (codes[6][r] ^ codes[7][r]) ? 2.0 : -2.0;
    if (cls == 1) {
      double v = 0.0;
      for (std::size_t f = 0; f < 6; ++f) v += 0.5 * (codes[f][r] - 1.0);
      return v;
    }
    return 0.05 * codes[6][r] + 0.03 * codes[7][r];
  });
  for (const std::size_t candidates : {14, 12}) {
    std::vector<std::size_t> bins = buckets;
    for (std::size_t f = candidates; f < 14; ++f) bins[f] = 1;  // no longer a candidate
    const BinnedData b = lookup_matrix(codes, bins, std::vector<bool>(14, true));
    const std::optional<LookupLayout> l = search_one_leaf(b, g, 3);
    ASSERT_TRUE(l.has_value()) << candidates;
    EXPECT_EQ(uses(*l, 6) && uses(*l, 7), candidates == 12) << candidates;
  }
}

TEST(JointLookups, CombinationsWithoutPositiveGainLoseToTheBestColumn) {
  // Two balanced, independent columns with equal effects: each alone gains exactly 400,
  // their pair 800. A penalty of 270 leaves each column 400 - sqrt(2) 270 > 0 and the
  // pair 800 - 3 x 270 < 0, so the first of the two equal columns wins.
  const std::size_t n = 400;
  std::vector<std::vector<std::uint16_t>> codes(2, std::vector<std::uint16_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    codes[0][r] = r & 1;
    codes[1][r] = (r >> 1) & 1;
  }
  const ClassGrads g = class_grads(n, 3, [&](std::size_t r, std::size_t cls) {
    const double v = codes[0][r] + codes[1][r] - 1.0;
    return cls == 0 ? v : cls == 1 ? -v : 0.0;
  });
  const BinnedData b = lookup_matrix(codes, {2, 2}, {true, true});
  const std::optional<LookupLayout> free = search_one_leaf(b, g, 3, 0.0);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->feature2, 1u);  // without a penalty the direct pair wins
  EXPECT_EQ(free->n_buckets, 4u);
  EXPECT_EQ(free->pair_stride, 2u);
  const std::optional<LookupLayout> penalised = search_one_leaf(b, g, 3, 270.0);
  ASSERT_TRUE(penalised.has_value());
  EXPECT_EQ(penalised->feature, 0u);
  EXPECT_EQ(penalised->feature2, NO_FEATURE);
  EXPECT_EQ(penalised->n_buckets, 2u);
}

// A three-class leaf of 12 rows on one lookup column with three buckets: rows 0-5 in
// bucket 0, rows 6-10 in bucket 1, row 11 alone in bucket 2 with almost no hessian.
struct JointFixture {
  BinnedData bins;
  std::vector<double> labels{0, 1, 2, 1, 0, 2, 2, 2, 0, 1, 1, 0};
  std::vector<double> probs;
  TarvoltModel model;
  CoupledLeafValues coupled{{0.2, -0.05, 0.15}, {12}};
  NodeLayouts layouts{LookupLayout{3, 0, 0, 0, NO_FEATURE, NO_FEATURE}};

  JointFixture()
      : bins(lookup_matrix({{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2}}, {3}, {true})) {
    const double p0[] = {0.5, 0.2, 0.3, 0.6, 0.1, 0.4, 0.3, 0.25, 0.5, 0.2, 0.35};
    for (std::size_t r = 0; r < 11; ++r) {
      const double rest = 1.0 - p0[r];
      probs.insert(probs.end(), {p0[r], rest * 0.7, rest * 0.3});
    }
    probs.insert(probs.end(), {1.0 - 2e-6, 1e-6, 1e-6});
    model.lambda_reg = 0.5;
    model.min_child_weight = 0.01;
    model.cat_lookup_smooth = 2.0;
    model.newton_decrement_cap = 1e6;
  }

  JointLookupColumns fit(std::size_t n_rows = 12) const {
    return fit_joint_lookups(model, one_leaf(0.0), bins, labels, probs, 3, all_rows(n_rows), layouts, coupled);
  }

  double trace(std::size_t first, std::size_t end) const {
    double h = 0.0;
    for (std::size_t r = first; r < end; ++r)
      for (std::size_t c = 0; c < 3; ++c) h += probs[r * 3 + c] * (1.0 - probs[r * 3 + c]);
    return h;
  }
};

TEST(JointLookups, CellsTakeTheCoupledStepOfTheirRowsShrunkTowardTheLeaf) {
  const JointFixture fx;
  const JointLookupColumns cols = fx.fit();
  ASSERT_EQ(cols.size(), 3u);
  const double s = fx.model.cat_lookup_smooth;
  const double* u = fx.coupled.values.data();
  // Each bucket's system is the coupled system of a node holding just its rows.
  const std::vector<std::uint32_t> bucket_rows[2] = {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  const double h_hat[2] = {fx.trace(0, 6), fx.trace(6, 11)};
  for (std::size_t cell = 0; cell < 2; ++cell) {
    const CoupledLeafValues alone =
        refit_coupled_softmax_leaves(fx.model, one_leaf(0.0), fx.bins, fx.labels, 0.0, fx.probs, bucket_rows[cell], 3);
    double sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(cols[k].size(), 1u);
      ASSERT_TRUE(cols[k][0].has_value());
      const double want = (alone.values[k] * h_hat[cell] + s * u[k]) / (s + h_hat[cell]);
      EXPECT_NEAR(cols[k][0]->bin_values[cell], want, 1e-12) << cell << " " << k;
      sum += cols[k][0]->bin_values[cell];
    }
    // The centred step sums to zero, so only the shrink toward u is left in the sum.
    EXPECT_NEAR(sum, s * (u[0] + u[1] + u[2]) / (s + h_hat[cell]), 1e-12) << cell;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const CatLookup& t = *cols[k][0];
    EXPECT_EQ(t.bin_values.size(), 3u);
    EXPECT_EQ(t.bin_values[2], u[k]);  // too little hessian: the leaf's value
    EXPECT_EQ(t.default_value, u[k]);
    EXPECT_EQ(t.feature, 0u);
    EXPECT_EQ(t.feature2, NO_FEATURE);
    EXPECT_FALSE(t.is_numeric);
  }
}

TEST(JointLookups, LeavesWithoutEnoughRowsOrCellsGetNoTables) {
  struct Case {
    std::string name;
    std::function<void(JointFixture&)> change;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"seven leaf rows", [](JointFixture&) {}, 7},
      {"one cell with enough hessian",
       [](JointFixture& f) { f.model.min_child_weight = std::max(f.trace(0, 6), f.trace(6, 11)) - 1e-9; }, 12},
      {"coupled values of another tree", [](JointFixture& f) { f.coupled.values.push_back(0.0); }, 12},
      {"no layout", [](JointFixture& f) { f.layouts[0].reset(); }, 12},
      {"layout column beyond the matrix",
       [](JointFixture& f) { f.layouts[0]->feature2 = 4; f.layouts[0]->pair_stride = 0; }, 12},
  };
  for (const Case& c : cases) {
    JointFixture fx;
    c.change(fx);
    const JointLookupColumns cols = fx.fit(c.rows);
    ASSERT_EQ(cols.size(), 3u) << c.name;
    for (const auto& col : cols)
      for (const auto& t : col) EXPECT_FALSE(t.has_value()) << c.name;
  }
}

TEST(JointLookups, InstallingATableClearsTheLeafTerms) {
  DecisionTree tree = stump(0, 0.1, 0.2);
  tree.edit_terms().ramp_k = 2;
  tree.edit_terms().ramp_features = {NO_FEATURE, NO_FEATURE, 3, 4, 5, 6};
  tree.edit_terms().ramp_slopes = {0.0, 0.0, 0.3, 0.4, 0.5, 0.6};
  tree.edit_terms().leaf_pair_features = {NO_FEATURE, NO_FEATURE, 3, 4, 5, 6};
  tree.edit_terms().leaf_pair_slopes = {0.0, 0.7, 0.8};
  tree.edit_terms().quad_n_interactions = 1;
  tree.edit_terms().quad_slopes = {0.0, 0.9};  // shorter than the nodes: node 2 has none
  CatLookup t;
  t.bin_values = {1.0, 2.0};
  for (const std::size_t node : {1, 2}) install_joint_lookup(tree, node, t);
  ASSERT_TRUE(tree.cat_lookups[1].has_value());
  EXPECT_EQ(tree.cat_lookups[2]->bin_values, t.bin_values);
  EXPECT_EQ(tree.terms().ramp_features, (std::vector<std::uint32_t>(6, NO_FEATURE)));
  EXPECT_EQ(tree.terms().ramp_slopes, (std::vector<double>(6, 0.0)));
  EXPECT_EQ(tree.terms().leaf_pair_features, (std::vector<std::uint32_t>(6, NO_FEATURE)));
  EXPECT_EQ(tree.terms().leaf_pair_slopes, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(tree.terms().quad_slopes, (std::vector<double>{0.0, 0.0}));
  EXPECT_THROW(install_joint_lookup(tree, 3, t), InternalError);
}

}  // namespace
