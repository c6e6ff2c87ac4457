// Leaf models of refinement: the term plan, the layout of the term columns, the
// closed-form and joint leaf fits, and the evaluation of a fitted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "refine/leaf_term_fit.hpp"
#include "refine_test_util.hpp"
#include "tree/leaf_terms.hpp"

namespace {

using namespace tarvolt;
using refine_test::perfect_tree;

std::vector<double> edges(std::size_t n) {
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = double(i) + 0.5;
  return e;
}

// Fits leaf `leaf` of `t` on every listed row; the model's slopes live in the vectors.
struct Fitted {
  double value = 0.0;
  std::vector<double> slopes, qslopes;
  bool ok = false;
};

Fitted fit(const TermPlan& plan, const BinnedData& b, const DecisionTree& t, std::size_t leaf,
           const std::vector<std::uint32_t>& rows, const std::vector<double>& g,
           const std::vector<double>& h, double lambda, double ramp_lambda, double l1 = 0.0,
           bool joint_only = false) {
  Fitted f;
  f.slopes.assign(plan.terms_on() ? plan.k : 0, 7.0);
  f.qslopes.assign(plan.n_pairs(), 7.0);
  const std::vector<std::uint8_t> selected(b.n_rows, 1);
  LeafFitScratch scratch;
  LeafModel model{0.0, f.slopes, f.qslopes};
  const LeafFitInputs in{plan, b, g, h, lambda, l1, ramp_lambda, joint_only};
  f.ok = fit_leaf_model(in, t, leaf, rows, selected, scratch, model);
  f.value = model.value;
  return f;
}

TermPlan linear_plan(const BinnedData& b, bool quadratic = false) {
  TarvoltModel m;
  m.leaf_linear = true;
  m.leaf_quadratic = quadratic;
  return plan_leaf_terms(m, b, b.n_rows);
}

TEST(LeafTermFit, OneTermClosedFormMatchesTheWorkedExample) {
  const BinnedData b = tree_test::make_binned({{0, 2, 4}}, {edges(4)});
  DecisionTree t = tree_test::leaf_tree(0.0);
  const TermPlan plan = linear_plan(b);
  lay_out_leaf_terms(t, plan);
  const Fitted f = fit(plan, b, t, 0, {0, 1, 2}, {1, 0, -1}, {1, 1, 1}, 1.0, 0.5);
  ASSERT_TRUE(f.ok);
  EXPECT_DOUBLE_EQ(f.slopes[0], 0.25);
  EXPECT_DOUBLE_EQ(f.value, -0.5);
  const double expected[] = {-0.5, 0.0, 0.5};
  for (std::size_t r = 0; r < 3; ++r)
    EXPECT_DOUBLE_EQ(refittable_output(plan, t, b, 0, f.value, f.slopes, f.qslopes, r), expected[r]);
}

// The multiclass rule: slopes only from the joint system, with two rows per term.
TEST(LeafTermFit, JointOnlyNeedsTwoTermsAndTwoRowsPerTerm) {
  {
    const BinnedData b = tree_test::make_binned({{0, 2, 4}}, {edges(4)});
    DecisionTree t = tree_test::leaf_tree(0.0);
    const TermPlan plan = linear_plan(b);
    lay_out_leaf_terms(t, plan);
    // The worked example's leaf: one term, so the value w = 0 alone.
    const Fitted f = fit(plan, b, t, 0, {0, 1, 2}, {1, 0, -1}, {1, 1, 1}, 1.0, 0.5, 0.0, true);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.slopes[0], 0.0);
    EXPECT_EQ(f.value, 0.0);
  }
  const BinnedData b =
      tree_test::make_binned({{0, 1, 2, 3}, {3, 1, 0, 2}}, {edges(4), edges(4)});
  DecisionTree t = tree_test::leaf_tree(0.0);
  const TermPlan plan = linear_plan(b);
  lay_out_leaf_terms(t, plan);
  const std::vector<double> g = {1.0, 0.5, -0.5, -1.0}, h(4, 1.0);
  const Fitted three = fit(plan, b, t, 0, {0, 1, 2}, g, h, 1.0, 0.1, 0.0, true);
  EXPECT_EQ(three.slopes, (std::vector<double>{0.0, 0.0}));
  EXPECT_DOUBLE_EQ(three.value, -1.0 / 4.0);
  const Fitted four = fit(plan, b, t, 0, {0, 1, 2, 3}, g, h, 1.0, 0.1, 0.0, true);
  EXPECT_NE(four.slopes[0], 0.0);
  EXPECT_NE(four.slopes[1], 0.0);
}

TEST(LeafTermFit, SmallOrDegenerateLeavesFallBackToTheValue) {
  // Two terms and two rows: value only; one term and two rows: closed form; a term
  // constant over the rows without a ridge: slope 0.
  const BinnedData two = tree_test::make_binned({{0, 3}, {1, 2}}, {edges(4), edges(4)});
  DecisionTree t = tree_test::leaf_tree(0.0);
  TermPlan plan = linear_plan(two);
  lay_out_leaf_terms(t, plan);
  Fitted f = fit(plan, two, t, 0, {0, 1}, {1.0, -1.0}, {1, 1}, 1.0, 0.5);
  EXPECT_EQ(f.value, 0.0);
  EXPECT_EQ(f.slopes, (std::vector<double>{0.0, 0.0}));

  const BinnedData one = tree_test::make_binned({{0, 3}}, {edges(4)});
  DecisionTree t1 = tree_test::leaf_tree(0.0);
  plan = linear_plan(one);
  lay_out_leaf_terms(t1, plan);
  f = fit(plan, one, t1, 0, {0, 1}, {1.0, -1.0}, {1, 1}, 1.0, 0.5);
  EXPECT_GT(f.slopes[0], 0.0);

  const BinnedData flat = tree_test::make_binned({{2, 2, 2}}, {edges(4)});
  DecisionTree t2 = tree_test::leaf_tree(0.0);
  plan = linear_plan(flat);
  lay_out_leaf_terms(t2, plan);
  f = fit(plan, flat, t2, 0, {0, 1, 2}, {1, 2, 3}, {1, 1, 1}, 1.0, 0.0);
  EXPECT_EQ(f.slopes[0], 0.0);
  EXPECT_DOUBLE_EQ(f.value, -6.0 / 4.0);

  // L1 soft-thresholds the base value.
  f = fit(plan, flat, t2, 0, {0, 1, 2}, {1, 2, 3}, {1, 1, 1}, 1.0, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(f.value, -6.0 / 4.0 + 1.0 / 4.0);

  // No selected weight: no model.
  f = fit(plan, flat, t2, 0, {0, 1, 2}, {1, 2, 3}, {0, 0, 0}, 1.0, 0.0);
  EXPECT_FALSE(f.ok);
}

TEST(LeafTermFit, JointSystemReproducesAnExactLinearAndQuadraticTarget) {
  // With no ridge and unit hessians the leaf model is the least-squares fit of -g; a
  // target that is exactly linear plus a product term is reproduced row for row.
  std::vector<std::uint16_t> c0, c1;
  std::vector<double> g, h;
  std::vector<std::uint32_t> rows;
  for (std::uint16_t a = 0; a < 5; ++a)
    for (std::uint16_t d = 0; d < 4; ++d) {
      c0.push_back(a);
      c1.push_back(d);
      const double x0 = a / 5.0, x1 = d / 4.0;
      g.push_back(-(1.0 + 2.0 * x0 - 3.0 * x1 + 1.5 * x0 * x1));
      h.push_back(1.0);
      rows.push_back(static_cast<std::uint32_t>(rows.size()));
    }
  const BinnedData b = tree_test::make_binned({c0, c1}, {edges(5), edges(4)});
  DecisionTree t = tree_test::leaf_tree(0.0);
  const TermPlan plan = linear_plan(b, /*quadratic=*/true);
  ASSERT_EQ(plan.n_pairs(), 1u);
  lay_out_leaf_terms(t, plan);
  Fitted f = fit(plan, b, t, 0, rows, g, h, 0.0, 0.0);
  ASSERT_TRUE(f.ok);
  EXPECT_NEAR(f.slopes[0], 2.0 / 5.0, 1e-9);
  EXPECT_NEAR(f.slopes[1], -3.0 / 4.0, 1e-9);
  EXPECT_NEAR(f.qslopes[0], 1.5 / 20.0, 1e-9);
  for (const std::uint32_t r : rows)
    EXPECT_NEAR(refittable_output(plan, t, b, 0, f.value, f.slopes, f.qslopes, r), -g[r], 1e-9);

  // Written into the tree, the model is what the binned evaluator reads.
  const LeafModel model{f.value, f.slopes, f.qslopes};
  write_leaf_model(plan, t, 0, model, 1.0);
  for (const std::uint32_t r : rows)
    EXPECT_NEAR(t.values[0] + leaf_linear_terms_binned(t, 0, b.bin_indices, b.n_rows, r), -g[r], 1e-9);
}

TEST(LeafTermFit, TermsTheRowsHoldConstantOrEqualTakeNoSlopeAtAnyWeightScale) {
  // 240 rows reach the leaf; four more rows (not in the leaf) carry the other codes. At
  // weights of 1e40 the fixed ridge is nothing beside the hessian sums, and a centred
  // variance of rounding alone took a slope of 1e20 that its value cancelled. Now a term
  // the rows hold constant moves a row at another code by at most 1% of the value.
  constexpr std::size_t N = 240;
  std::vector<std::uint16_t> flat, spread;
  std::vector<double> g, h;
  std::vector<std::uint32_t> rows;
  std::uint64_t z = 5;  // a xorshift state whose sums leave rounding above the old floors
  const auto next = [&] {
    z ^= z << 13;
    z ^= z >> 7;
    z ^= z << 17;
    return double(z >> 11) / 9007199254740992.0;
  };
  for (std::size_t r = 0; r < N + 4; ++r) {
    flat.push_back(r < N ? 3 : static_cast<std::uint16_t>(r - N));
    spread.push_back(static_cast<std::uint16_t>(next() * 5.0));
    g.push_back(next() - 0.3);
    h.push_back(0.05 + next());
    if (r < N) rows.push_back(static_cast<std::uint32_t>(r));
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint16_t>> columns;
    bool quadratic;
  };
  const std::vector<Case> cases = {
      {"one term held constant", {flat}, false},
      {"two terms, one held constant", {flat, spread}, false},
      {"two equal terms", {spread, spread}, false},
      {"a constant term and its products", {flat, spread}, true},
  };
  for (const Case& c : cases)
    for (const double scale : {1.0, 1e20, 1e40}) {
      const BinnedData b = tree_test::make_binned(c.columns, std::vector<std::vector<double>>(c.columns.size(), edges(5)));
      DecisionTree t = tree_test::leaf_tree(0.0);
      const TermPlan plan = linear_plan(b, c.quadratic);
      lay_out_leaf_terms(t, plan);
      std::vector<double> gs(g), hs(h);
      for (double& v : gs) v *= scale;
      for (double& v : hs) v *= scale;
      std::vector<double> slopes(plan.k, 0.0), qslopes(plan.n_pairs(), 0.0);
      LeafModel model{0.0, slopes, qslopes};
      LeafFitScratch scratch;
      const std::vector<std::uint8_t> selected(b.n_rows, 1);
      const LeafFitInputs in{plan, b, gs, hs, 1.0, 0.0, 10.0};
      ASSERT_TRUE(fit_leaf_model(in, t, 0, rows, selected, scratch, model)) << c.name;
      // The plain value is the Newton value; the outputs on every row, inside the leaf
      // or at the codes it never saw, stay on the scale of the rows' Newton steps.
      double big_g = 0.0, big_h = 0.0;
      for (const std::uint32_t r : rows) {
        big_g += gs[r];
        big_h += hs[r];
      }
      EXPECT_DOUBLE_EQ(model.plain, -big_g / (big_h + 1.0)) << c.name << " x " << scale;
      double largest_step = 0.0;
      for (const std::uint32_t r : rows) largest_step = std::max(largest_step, std::fabs(gs[r] / hs[r]));
      for (std::size_t r = 0; r < b.n_rows; ++r) {
        const double out = refittable_output(plan, t, b, 0, model.value, slopes, qslopes, r);
        EXPECT_LE(std::fabs(out), 2.0 * largest_step) << c.name << " x " << scale << " row " << r;
      }
      if (c.columns[0] == flat) EXPECT_LE(std::fabs(slopes[0]) * 4.0, 1e-2 * std::fabs(model.plain)) << c.name << " x " << scale;
    }
}

TEST(LeafTermFit, PlanChoosesModeWidthAndPairs) {
  const BinnedData b = tree_test::make_binned({{0}, {0}, {0}, {0}}, {edges(3), edges(2), {}, edges(4)},
                                              {false, false, true, false});
  struct Case {
    const char* name;
    bool linear, quadratic, ramp, auto_interactions, found_pairs;
    std::uint64_t ramp_k, n_rows;
    TermMode mode;
    std::size_t k, pairs;
  };
  const std::vector<Case> cases = {
      {"linear", true, false, false, false, false, 1, 10, TermMode::linear, 3, 0},
      {"quadratic", true, true, false, false, false, 1, 10, TermMode::linear, 3, 3},
      {"quadratic alone", false, true, false, false, false, 1, 10, TermMode::none, 1, 0},
      {"interaction pairs found", true, true, false, true, true, 1, 5000, TermMode::linear, 3, 0},
      {"below 5000 rows", true, true, false, true, true, 1, 4999, TermMode::linear, 3, 3},
      {"ramp", false, false, true, false, false, 2, 10, TermMode::ramp, 2, 0},
      {"ramp without slots", false, false, true, false, false, 0, 10, TermMode::none, 1, 0},
  };
  for (const Case& c : cases) {
    TarvoltModel m;
    m.leaf_linear = c.linear;
    m.leaf_quadratic = c.quadratic;
    m.ramp = c.ramp;
    m.ramp_k = c.ramp_k;
    m.auto_interactions = c.auto_interactions;
    if (c.found_pairs) m.numeric_interaction_pairs = {{0, 1}};
    const TermPlan p = plan_leaf_terms(m, b, c.n_rows);
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.k, c.k) << c.name;
    EXPECT_EQ(p.n_pairs(), c.pairs) << c.name;
  }
  const TermPlan q = linear_plan(b, true);
  EXPECT_EQ(q.numeric, (std::vector<std::uint32_t>{0, 1, 3}));
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(q.pairs, (std::vector<P>{{0, 1}, {0, 3}, {1, 3}}));
  EXPECT_EQ(q.scale, (std::vector<double>{3, 2, 1, 4}));
}

TEST(LeafTermFit, LayoutGivesEachNodeItsTermFeatures) {
  // Root splits on 5, its left child on 2, that one's left child on 7.
  TreeBuilder tb = TreeBuilder::with_capacity(8);
  tb.push_leaf();
  const auto [a, a_r] = tb.apply_split_candidate(0, tree_test::numeric_split(5, 0, true), 0.0);
  const auto [c, c_r] = tb.apply_split_candidate(a, tree_test::numeric_split(2, 0, true), 0.0);
  const auto [d, d_r] = tb.apply_split_candidate(c, tree_test::numeric_split(7, 0, true), 0.0);
  const DecisionTree base = DecisionTree::from_builder(std::move(tb));
  (void)a_r;
  (void)c_r;
  (void)d_r;

  TermPlan ramp1;
  ramp1.mode = TermMode::ramp;
  ramp1.k = 1;
  DecisionTree t = base;
  lay_out_leaf_terms(t, ramp1);
  EXPECT_EQ(t.terms().ramp_k, 1u);
  EXPECT_EQ(t.terms().ramp_features[0], NO_FEATURE);
  EXPECT_EQ(t.terms().ramp_features[d], 7u);
  EXPECT_EQ(t.terms().ramp_slopes.size(), t.n_nodes());

  TermPlan ramp2 = ramp1;
  ramp2.k = 2;
  t = base;
  lay_out_leaf_terms(t, ramp2);
  EXPECT_EQ(t.terms().ramp_features[2 * d], 7u);
  EXPECT_EQ(t.terms().ramp_features[2 * d + 1], 2u);
  EXPECT_EQ(t.terms().ramp_features[2 * c + 1], 5u);

  // Slopes stay where a node's term features are unchanged; elsewhere each moves to the
  // slot of its own feature, and a leaf holding a slope of a feature it has no slot for is
  // reported (inner nodes are not: no row reads their terms).
  t = base;
  lay_out_leaf_terms(t, ramp2);
  std::fill(t.edit_terms().ramp_slopes.begin(), t.edit_terms().ramp_slopes.end(), 1.0);
  t.edit_terms().ramp_features[2 * d + 1] = 4;  // a slot laid out for another feature
  std::vector<std::uint8_t> changed = lay_out_leaf_terms(t, ramp2);
  std::vector<std::uint8_t> expected(t.n_nodes(), 0);
  expected[d] = 1;
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(t.terms().ramp_slopes[2 * d], 1.0);
  EXPECT_EQ(t.terms().ramp_slopes[2 * d + 1], 0.0);
  EXPECT_EQ(t.terms().ramp_slopes[2 * c], 1.0);
  // To one slot per node: the parent's split feature keeps its slope, the grandparent's
  // has no slot left (a path slot of no feature holds nothing).
  std::fill(t.edit_terms().ramp_slopes.begin(), t.edit_terms().ramp_slopes.end(), 1.0);
  changed = lay_out_leaf_terms(t, ramp1);
  expected.assign(t.n_nodes(), 0);
  expected[d] = expected[d_r] = expected[c_r] = 1;
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(t.terms().ramp_slopes[d], 1.0);
  EXPECT_EQ(t.terms().ramp_slopes[a_r], 1.0);
  EXPECT_TRUE(lay_out_leaf_terms(t, ramp1).empty());
}

// A leaf expert's two ramps (their own slots, any features) under the linear plan: each
// slope goes to its feature's column and every row's output stays the same, bit for bit;
// three slopes that the new columns would sum in another order count as a change.
TEST(LeafTermFit, LinearLayoutCarriesAnExpertsRampsAndItsOutput) {
  const BinnedData b = tree_test::make_binned({{0, 3, 1, 2}, {2, 0, 3, 1}, {1, 1, 0, 3}},
                                              {edges(4), edges(4), edges(4)});
  const TermPlan plan = linear_plan(b);
  struct Case {
    std::vector<std::uint32_t> features;
    std::vector<double> slopes;
    bool changes;
  };
  const Case cases[] = {
      {{2, 0}, {0.3, -1.7}, false},
      {{1, NO_FEATURE}, {1e-3, 5.0}, false},
      {{2, 1, 0}, {0.1, 0.7, 1.3}, true},
      {{0, 2, 2}, {0.1, 0.7, 1.3}, true},
      {{0, 1, 2}, {0.1, 0.7, 1.3}, false},
  };
  for (const Case& k : cases) {
    DecisionTree t = tree_test::leaf_tree(0.25);
    t.edit_terms().ramp_k = k.features.size();
    t.edit_terms().ramp_features = k.features;
    t.edit_terms().ramp_slopes = k.slopes;
    const DecisionTree stored = t;
    std::vector<double> before(b.n_rows);
    for (std::size_t r = 0; r < b.n_rows; ++r) before[r] = own_layout_refittable_output(plan, stored, b, 0, r);
    EXPECT_EQ(lay_out_leaf_terms(t, plan).empty(), !k.changes);
    EXPECT_EQ(t.terms().ramp_k, 3u);
    if (k.changes) continue;
    for (std::size_t r = 0; r < b.n_rows; ++r) {
      double terms = 0.0;
      for (std::size_t j = 0; j < k.features.size(); ++j)
        if (k.features[j] != NO_FEATURE) terms += double(b.bin_indices[k.features[j] * b.n_rows + r]) * k.slopes[j];
      EXPECT_EQ(before[r], 0.25 + terms) << r;
      EXPECT_EQ(stored_refittable_output(plan, t, b, 0, r), before[r]) << r;
    }
  }
}

TEST(LeafTermFit, RampSlotsKeepTheirOwnCoefficientsAndSkipNonFeatures) {
  // A leaf whose two slots both name feature 0 gets a coefficient per slot; an id
  // outside the matrix (a score split's) and a categorical feature get none.
  const BinnedData b = tree_test::make_binned({{0, 1, 2, 3, 0, 3}, {0, 1, 0, 1, 1, 0}},
                                              {edges(4), {1.0, 2.0}}, {false, true});
  DecisionTree t = tree_test::leaf_tree(0.0);
  TermPlan plan;
  plan.mode = TermMode::ramp;
  plan.k = 4;
  plan.scale = {4.0, 2.0};
  t.edit_terms().ramp_k = 4;
  t.edit_terms().ramp_features = {0, 0, SCORE_FEATURE, 1};
  t.edit_terms().ramp_slopes.assign(4, 0.0);
  const std::vector<double> g{3, 1, -1, -3, 2, -2}, h(6, 1.0);
  const Fitted f = fit(plan, b, t, 0, {0, 1, 2, 3, 4, 5}, g, h, 0.0, 1.0);
  ASSERT_TRUE(f.ok);
  EXPECT_NE(f.slopes[0], 0.0);
  EXPECT_NEAR(f.slopes[0], f.slopes[1], 1e-12);  // the same feature, the same ridge: equal halves
  EXPECT_EQ(f.slopes[2], 0.0);
  EXPECT_EQ(f.slopes[3], 0.0);
}

}  // namespace
