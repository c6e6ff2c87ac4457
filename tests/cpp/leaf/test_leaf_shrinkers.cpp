// Leaf shrinkers and scalers on hand-built trees: the worked examples of count,
// hierarchical and variance shrinkage, sibling smoothing, sign confidence and the
// Newton-decrement cap, including what each one does and does not touch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "leaf/leaf_shrinkers.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using tree_test::numeric_split;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A stump (root 0, leaves 1 and 2) carrying every kind of output on every node: one
// ramp slope and one pair slope per node, two quadratic slopes per node, and a
// lookup table on leaf 1.
DecisionTree stump_with_terms(double root, double left, double right) {
  DecisionTree t = tree_test::stump(numeric_split(0, 0, true));
  t.values = {root, left, right};
  t.edit_terms().ramp_k = 1;
  t.edit_terms().ramp_features = {0, 0, 0};
  t.edit_terms().ramp_slopes = {0.1, 0.2, 0.3};
  t.edit_terms().leaf_pair_features = {0, 0, 0, 0, 0, 0};
  t.edit_terms().leaf_pair_slopes = {1.0, 2.0, 3.0};
  t.edit_terms().quad_n_interactions = 2;
  t.edit_terms().quad_pairs = {{0, 0}, {0, 0}};
  t.edit_terms().quad_slopes = {10, 11, 20, 21, 30, 31};
  CatLookup l;
  l.bin_values = {left, 4.0, -6.0};
  l.default_value = 8.0;
  t.cat_lookups[1] = l;
  return t;
}

// Every output of node i of stump_with_terms, for comparisons.
std::vector<double> outputs_of(const DecisionTree& t, std::size_t i) {
  std::vector<double> o = {t.values[i], t.terms().ramp_slopes[i], t.terms().leaf_pair_slopes[i],
                           t.terms().quad_slopes[2 * i], t.terms().quad_slopes[2 * i + 1]};
  if (t.cat_lookups[i]) {
    o.insert(o.end(), t.cat_lookups[i]->bin_values.begin(), t.cat_lookups[i]->bin_values.end());
    o.push_back(t.cat_lookups[i]->default_value);
  }
  return o;
}

void expect_scaled(const std::vector<double>& after, const std::vector<double>& before, double f,
                   const char* what) {
  ASSERT_EQ(after.size(), before.size()) << what;
  for (std::size_t k = 0; k < before.size(); ++k)
    EXPECT_NEAR(after[k], before[k] * f, 1e-12) << what << " output " << k;
}

TEST(TreeScaling, ScalesEveryOutputOfEveryNode) {
  // Member weights, learning-rate decay and block corrections all scale whole trees:
  // a row must get f times what it got, whichever output it reads, the default of a
  // lookup table (a category never seen in training) included.
  for (const double f : {0.5, -2.0, 0.0, 3.0}) {
    SCOPED_TRACE(f);
    DecisionTree t = stump_with_terms(5.0, 1.5, 2.5);
    CatLookup root_table;
    root_table.bin_values = {7.0};
    root_table.default_value = -3.0;
    t.cat_lookups[0] = root_table;  // internal nodes keep their outputs in step too
    const auto before0 = outputs_of(t, 0), before1 = outputs_of(t, 1), before2 = outputs_of(t, 2);
    scale_tree(t, f);
    expect_scaled(outputs_of(t, 0), before0, f, "root");
    expect_scaled(outputs_of(t, 1), before1, f, "leaf with a lookup table");
    expect_scaled(outputs_of(t, 2), before2, f, "leaf with terms");
    EXPECT_EQ(t.cat_lookups[1]->default_value, 8.0 * f);
  }
  // What rows read: the split sends code 0 and missing codes left, to the table on
  // feature 1 (codes 0 and 2 are cells, code 7 lies beyond the cells and a missing
  // code has no key, both reading the default), and larger codes right, to a value
  // with leaf terms.
  DecisionTree t = stump_with_terms(5.0, 1.5, 2.5);
  t.cat_lookups[1]->feature = 1;
  const std::vector<std::vector<std::uint16_t>> rows = {{0, 0}, {0, 7}, {0, tree_test::MISS}, {tree_test::MISS, 2}, {1, 0}, {3, 1}};
  std::vector<double> before;
  for (const auto& codes : rows) before.push_back(leaf_value_strided(t, codes, 1, 0, {}));
  EXPECT_EQ(before[0], 1.5);
  EXPECT_EQ(before[1], 8.0);
  EXPECT_EQ(before[2], 8.0);
  EXPECT_EQ(before[3], -6.0);
  scale_tree(t, 0.25);
  for (std::size_t r = 0; r < rows.size(); ++r)
    EXPECT_EQ(leaf_value_strided(t, rows[r], 1, 0, {}), 0.25 * before[r]) << "row " << r;
}

TEST(CountShrinkage, ScalesEveryOutputOfALeafByItsCount) {
  DecisionTree t = stump_with_terms(5.0, 1.5, 2.5);
  t.node_count = {9, 2, 0};
  const auto root = outputs_of(t, 0), left = outputs_of(t, 1), right = outputs_of(t, 2);
  shrink_leaves_by_count(t, 2.0);
  expect_scaled(outputs_of(t, 1), left, 0.5, "leaf with 2 rows");
  expect_scaled(outputs_of(t, 2), right, 1.0, "leaf without rows");
  expect_scaled(outputs_of(t, 0), root, 1.0, "internal node");

  for (double x : {0.0, -1.0, NaN}) {
    DecisionTree u = stump_with_terms(5.0, 1.5, 2.5);
    u.node_count = {9, 2, 1};
    shrink_leaves_by_count(u, x);
    expect_scaled(outputs_of(u, 1), left, 1.0, "no strength");
  }
  // Factors of 0.999999 or more are ignored: 2,000,000 rows at x = 2 stay, 1,999,990 do not.
  DecisionTree big = stump_with_terms(5.0, 1.5, 2.5);
  big.node_count = {0, 2000000, 1999990};
  shrink_leaves_by_count(big, 2.0);
  EXPECT_EQ(big.values[1], 1.5);
  EXPECT_NEAR(big.values[2], 2.5 * 1999990.0 / 1999992.0, 1e-15);
}

// Root 0 splits into internal node 1 and leaf 2; node 1 into leaves 3 and 4.
DecisionTree chain_tree() {
  TreeBuilder b = TreeBuilder::with_capacity(5);
  b.push_leaf();
  const auto [l, r] = b.apply_split_candidate(0, numeric_split(0, 1, true), 0.0);
  b.apply_split_candidate(l, numeric_split(0, 0, true), 0.0);
  (void)r;
  return DecisionTree::from_builder(std::move(b));
}

// The hierarchical estimate of a node of value v, n rows and hessian sum h below a
// parent estimate m, at strength c.
double shrunk(double v, double m, double n, double h, double c) {
  if (n <= 0.0) return m;
  const double s = std::sqrt(std::max(h, n / 4.0) * ((v - m) * (v - m)));
  const double f = n / (c / (1.0 + std::min(12.0, s)) + n);
  return m + (v - m) * f;
}

TEST(HierarchicalShrinkage, EachNodeMovesTowardItsParentsShrunkEstimate) {
  DecisionTree t = chain_tree();
  t.values = {1.0, 3.0, -1.0, 6.0, 0.5};
  t.node_count = {20, 12, 8, 4, 0};
  t.node_h_sum = {10.0, 6.0, 4.0, 0.5, 0.0};
  t.edit_terms().ramp_k = 1;
  t.edit_terms().ramp_features = {0, 0, 0, 0, 0};
  t.edit_terms().ramp_slopes = {1, 1, 1, 1, 1};
  CatLookup l;
  l.bin_values = {6.0, 2.0};
  l.default_value = 7.0;
  t.cat_lookups[3] = l;
  const double c = 2.0;
  shrink_hierarchical(t, 0, t.values[0], c);

  const double e1 = shrunk(3.0, 1.0, 12, 6.0, c);
  const double e3 = shrunk(6.0, e1, 4, 0.5, c);  // h below n / 4 counts as n / 4
  EXPECT_EQ(t.values[0], 1.0);                   // the root keeps its value
  EXPECT_NEAR(t.values[1], e1, 1e-15);
  EXPECT_NEAR(t.values[2], shrunk(-1.0, 1.0, 8, 4.0, c), 1e-15);
  EXPECT_NEAR(t.values[3], e3, 1e-15);
  EXPECT_EQ(t.values[4], e1);  // no rows: the parent's estimate exactly
  // The leaf's lookup moves with it: a cell equal to its old value takes the new one.
  const double f3 = (e3 - e1) / (6.0 - e1);
  EXPECT_NEAR(t.cat_lookups[3]->bin_values[0], e3, 1e-12);
  EXPECT_NEAR(t.cat_lookups[3]->bin_values[1], e3 + (2.0 - 6.0) * f3, 1e-12);
  EXPECT_NEAR(t.cat_lookups[3]->default_value, e3 + (7.0 - 6.0) * f3, 1e-12);
  EXPECT_NEAR(t.terms().ramp_slopes[3], f3, 1e-12);
  EXPECT_EQ(t.terms().ramp_slopes[4], 0.0);
  EXPECT_EQ(t.terms().ramp_slopes[1], 1.0);  // internal nodes keep their slopes

  // Strength 0 keeps every node that has rows.
  DecisionTree z = chain_tree();
  z.values = {1.0, 3.0, -1.0, 6.0, 0.5};
  z.node_count = {20, 12, 8, 4, 1};
  z.node_h_sum = {10.0, 6.0, 4.0, 0.5, 1.0};
  shrink_hierarchical(z, 0, z.values[0], 0.0);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(z.values[i], (std::vector<double>{1, 3, -1, 6, 0.5})[i], 1e-15);
}

TEST(VarianceShrinkage, ShrinksLeavesWhoseMeanIsSmallAgainstTheirNoise) {
  struct Case {
    const char* name;
    std::vector<double> per_row;  // rows of the left leaf
    double power;
    double factor;
  };
  const std::vector<Case> cases = {
      {"equal values keep the leaf", {0.5, 0.5, 0.5}, 1.0, 1.0},
      {"mean zero empties it", {1.0, -1.0}, 1.0, 0.0},
      {"all zero: nothing to judge", {0.0, 0.0}, 1.0, 1.0},
      // Mean 2, variance 1 over 2 rows: 4 / (0.5 + 4), squared.
      {"power 2", {1.0, 3.0}, 2.0, (4.0 / 4.5) * (4.0 / 4.5)},
      {"one row is left alone", {5.0}, 1.0, 1.0},
      {"no power", {1.0, -1.0}, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> codes(c.per_row.size(), 0);
    codes.push_back(1);
    std::vector<double> per_row = c.per_row;
    per_row.push_back(1.0);
    const BinnedData b = tree_test::make_binned({codes});
    DecisionTree t = stump_with_terms(0.0, 1.5, 2.5);
    std::vector<std::uint32_t> rows(per_row.size());
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<std::uint32_t>(r);
    shrink_leaves_by_variance(t, b, per_row, rows, c.power);
    EXPECT_NEAR(t.values[1], 1.5 * c.factor, 1e-15) << c.name;
    EXPECT_EQ(t.values[2], 2.5) << c.name;              // one row
    EXPECT_EQ(t.terms().ramp_slopes[1], 0.2) << c.name;         // slopes untouched
    EXPECT_EQ(t.cat_lookups[1]->default_value, 8.0) << c.name;
  }
}

TEST(SiblingSmoothing, MovesSiblingLeavesAndTheirSlopesTogether) {
  struct Case {
    double x;
    double left, right;
  };
  for (const Case& c : std::vector<Case>{{1.0, 2.0, 2.0}, {2.0, 3.0, 1.0}, {0.5, 1.5, 2.5}}) {
    DecisionTree t = chain_tree();
    t.values = {0.0, 9.0, 7.0, 1.0, 3.0};
    t.edit_terms().ramp_k = 2;
    t.edit_terms().ramp_features.assign(10, 0);
    t.edit_terms().ramp_slopes = {0, 0, 0, 0, 0, 0, 1.0, 5.0, 3.0, -1.0};
    t.edit_terms().leaf_pair_features.assign(10, 0);
    t.edit_terms().leaf_pair_slopes = {0, 0, 0, 10.0, 20.0};
    smooth_sibling_leaves(t, c.x);
    EXPECT_DOUBLE_EQ(t.values[3], c.left) << c.x;
    EXPECT_DOUBLE_EQ(t.values[4], c.right) << c.x;
    const double s = c.x / 2.0;
    EXPECT_DOUBLE_EQ(t.terms().ramp_slopes[6], 1.0 + 2.0 * s) << c.x;
    EXPECT_DOUBLE_EQ(t.terms().ramp_slopes[9], -1.0 + 6.0 * s) << c.x;
    EXPECT_DOUBLE_EQ(t.terms().leaf_pair_slopes[4], 20.0 - 10.0 * s) << c.x;
    // Leaf 2's sibling is internal: it stays.
    EXPECT_EQ(t.values[2], 7.0) << c.x;
    EXPECT_EQ(t.values[1], 9.0) << c.x;
  }
  DecisionTree t = chain_tree();
  t.values = {0.0, 9.0, 7.0, 1.0, 3.0};
  smooth_sibling_leaves(t, 0.0);
  EXPECT_EQ(t.values[3], 1.0);
  // A quadratic block that does not fit in the column is left alone.
  t.edit_terms().quad_n_interactions = 3;
  t.edit_terms().quad_slopes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  smooth_sibling_leaves(t, 1.0);
  EXPECT_EQ(t.terms().quad_slopes[9], 1.0);
  EXPECT_EQ(t.values[3], 2.0);
}

TEST(SignConfidence, ScalesLeavesByTheAgreementOfTheirGradientSigns) {
  // Left leaf: 3 positive and 1 negative gradient (c = 0.5); right leaf: two negative
  // and a zero (c = 2 / 3).
  const BinnedData b = tree_test::make_binned({{0, 0, 0, 0, 1, 1, 1}});
  const std::vector<double> grad = {0.3, 2.0, 1.0, -5.0, -1.0, -0.1, 0.0};
  struct Case {
    const char* task;
    double gamma;
    double left, right;
  };
  const std::vector<Case> cases = {
      {"binary", 1.0, 0.5, 2.0 / 3.0},
      {"binary", 2.0, 0.25, 4.0 / 9.0},
      {"binary", 0.0, 1.0, 1.0},
      {"regression", 1.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    TarvoltModel m;
    m.task = c.task;
    m.sign_confidence_gamma = c.gamma;
    DecisionTree t = stump_with_terms(5.0, 1.5, 2.5);
    scale_leaves_by_sign_confidence(m, t, b, grad, 7);
    EXPECT_NEAR(t.values[1], 1.5 * c.left, 1e-15) << c.task << c.gamma;
    EXPECT_NEAR(t.values[2], 2.5 * c.right, 1e-15) << c.task << c.gamma;
    EXPECT_NEAR(t.terms().ramp_slopes[1], 0.2 * c.left, 1e-15) << c.task << c.gamma;
    EXPECT_NEAR(t.terms().quad_slopes[3], 21.0 * c.left, 1e-13) << c.task << c.gamma;
    EXPECT_EQ(t.cat_lookups[1]->default_value, 8.0) << c.task << c.gamma;  // lookups untouched
    EXPECT_EQ(t.values[0], 5.0);
  }
}

TEST(NewtonDecrementCap, CapsEveryNodesDecrement) {
  // cap 1, lambda 1, hessian 3: |value| at most 1 / sqrt(4) = 0.5.
  DecisionTree t = stump_with_terms(0.8, 0.8, 0.2);
  t.node_h_sum = {3.0, 3.0, 3.0};
  const auto root = outputs_of(t, 0), left = outputs_of(t, 1), right = outputs_of(t, 2);
  cap_newton_decrement(t, 1.0, 1.0);
  expect_scaled(outputs_of(t, 0), root, 0.625, "internal node");
  expect_scaled(outputs_of(t, 1), left, 0.625, "leaf with lookup");
  expect_scaled(outputs_of(t, 2), right, 1.0, "value within the cap");

  // Negative values are capped by size; NaN values and missing statistics.
  DecisionTree u = stump_with_terms(NaN, -0.8, 0.8);
  u.node_h_sum = {3.0, 3.0};  // node 2 counts as h = 0: limit 1
  cap_newton_decrement(u, 1.0, 1.0);
  EXPECT_TRUE(std::isnan(u.values[0]));
  EXPECT_EQ(u.terms().ramp_slopes[0], 0.1);
  EXPECT_DOUBLE_EQ(u.values[1], -0.5);
  EXPECT_EQ(u.values[2], 0.8);

  for (double cap : {0.0, -1.0}) {
    DecisionTree v = stump_with_terms(0.8, 0.8, 0.2);
    v.node_h_sum = {3.0, 3.0, 3.0};
    cap_newton_decrement(v, 1.0, cap);
    EXPECT_EQ(v.values[0], 0.8);
  }
  DecisionTree w = stump_with_terms(0.8, 0.8, 0.2);
  w.node_h_sum.clear();
  cap_newton_decrement(w, 1.0, 1.0);
  EXPECT_EQ(w.values[1], 0.8);
}

}  // namespace
