// James-Stein leaf and level shrinkage, empirical-Bayes scaling and the lookup-table
// audit, on hand-built trees.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "binning/eval_set.hpp"
#include "leaf/leaf_shrinkage.hpp"
#include "leaf/lookup_audit.hpp"
#include "model/model.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using tree_test::numeric_split;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Depth-2 tree on feature 0: codes 0, 1, 2, 3 reach leaves 3, 4, 5, 6; internal
// nodes 0 (root), 1 and 2.
DecisionTree depth_two_tree() {
  TreeBuilder b = TreeBuilder::with_capacity(7);
  b.push_leaf();
  const auto [l, r] = b.apply_split_candidate(0, numeric_split(0, 1, true), 0.0);
  b.apply_split_candidate(l, numeric_split(0, 0, true), 0.0);
  b.apply_split_candidate(r, numeric_split(0, 2, true), 0.0);
  DecisionTree t = DecisionTree::from_builder(std::move(b));
  t.values = {-5, -6, -7, 10, 20, 30, 40};
  return t;
}

// Two rows per leaf code (0..3) with gradients c - s and c + s (h = 1), so each leaf
// has G = 2c, H = 2 and a residual variance of s^2.
struct SteinRows {
  BinnedData binned;
  std::vector<double> g, h;
  std::vector<std::uint32_t> rows;
  SteinRows(const std::vector<double>& c, double s) {
    std::vector<std::uint16_t> codes;
    for (std::uint16_t leaf = 0; leaf < c.size(); ++leaf)
      for (int k = 0; k < 2; ++k) {
        codes.push_back(leaf);
        g.push_back(c[leaf] + (k == 0 ? -s : s));
        h.push_back(1.0);
        rows.push_back(static_cast<std::uint32_t>(rows.size()));
      }
    binned = tree_test::make_binned({codes});
  }
};

TEST(SteinLeafMode, WorkedExamples) {
  // c = (-1, -0.5, 0.5, 2), lambda 1: k = 4, sum G = 2, T = 12, Q = 22/3, t = 7.
  struct Case {
    std::string name;
    double s;
    bool clamp;
    double b;  // expected factor
  };
  const std::vector<Case> cases = {
      {"noise 1", 1.0, false, 1.0 - 1.0 / 7.0},
      {"noise 1 clamped", 1.0, true, 1.0 - 1.0 / 7.0},
      {"noise 4 unclamped", 2.0, false, 1.0 - 4.0 / 7.0},
      {"noise 4 clamped to 2", 2.0, true, 1.0 - 2.0 / 7.0},
      {"no noise clamped to 0.02", 0.0, true, 1.0 - 0.02 / 7.0},
  };
  for (const Case& c : cases) {
    SteinRows d({-1, -0.5, 0.5, 2}, c.s);
    DecisionTree t = depth_two_tree();
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, d.rows, c.clamp, false);
    const double pooled = -2.0 / 12.0;
    for (int leaf = 3; leaf < 7; ++leaf) {
      const double before = depth_two_tree().values[leaf];
      EXPECT_NEAR(t.values[leaf], before * c.b + pooled * (1.0 - c.b), 1e-12)
          << c.name << " leaf " << leaf;
    }
    for (int v = 0; v < 3; ++v) EXPECT_EQ(t.values[v], depth_two_tree().values[v]) << c.name;
  }
}

TEST(SteinLeafMode, NoChangeCases) {
  {
    // Rows reach only three leaves: k = 3.
    SteinRows d({-1, -0.5, 0.5, 2}, 1.0);
    const std::vector<std::uint32_t> rows(d.rows.begin(), d.rows.begin() + 6);
    DecisionTree t = depth_two_tree();
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, rows, true, false);
    EXPECT_EQ(t.values, depth_two_tree().values);
  }
  {
    // A signal so strong that 1 - sigma^2 / t rounds to exactly 1.
    SteinRows d({-1000, -500, 500, 2000}, 0.0);
    DecisionTree t = depth_two_tree();
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, d.rows, false, false);
    EXPECT_EQ(t.values, depth_two_tree().values);
  }
  {
    // A strong but finite signal changes the values only slightly.
    SteinRows d({-100, -50, 50, 200}, 1.0);
    DecisionTree t = depth_two_tree();
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, d.rows, false, false);
    EXPECT_NE(t.values[3], 10.0);
    EXPECT_NEAR(t.values[3], 10.0, 1e-3);
  }
  {
    // No rows.
    SteinRows d({-1, -0.5, 0.5, 2}, 1.0);
    DecisionTree t = depth_two_tree();
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, {}, true, false);
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, {}, true, true);
    EXPECT_EQ(t.values, depth_two_tree().values);
  }
}

TEST(SteinLevelMode, LevelsOneAndTwoFormOneGroup) {
  // Level 1 holds 2 qualifying nodes and level 2 holds 4: one group, K = 6.
  SteinRows d({-1, -0.5, 0.5, 2}, 1.0);
  DecisionTree t = depth_two_tree();
  stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, d.rows, false, true);
  // Raw values -G / (H + 1): root 2 / 9 negated, nodes 1, 2: 0.6, -1; leaves 2/3, 1/3,
  // -1/3, -4/3. S = sum of squared steps times (H + 1); sigma^2 = 1.
  const double root = -2.0 / 9.0, n1 = 0.6, n2 = -1.0;
  const double leaf[4] = {2.0 / 3.0, 1.0 / 3.0, -1.0 / 3.0, -4.0 / 3.0};
  const double parent[4] = {n1, n1, n2, n2};
  double s = (n1 - root) * (n1 - root) * 5 + (n2 - root) * (n2 - root) * 5;
  for (int k = 0; k < 4; ++k) s += (leaf[k] - parent[k]) * (leaf[k] - parent[k]) * 3;
  const double f = 1.0 - 4.0 / s;
  for (int k = 0; k < 4; ++k) {
    const double want = (leaf[k] - parent[k]) * f + ((parent[k] - root) * f + root);
    EXPECT_NEAR(t.values[3 + k], want, 1e-14) << k;
  }
  EXPECT_NEAR(t.values[3], 0.23819725462191538, 1e-14);
  for (int v = 0; v < 3; ++v) EXPECT_EQ(t.values[v], depth_two_tree().values[v]);
}

TEST(SteinLevelMode, NodeSumsAddEachRowInSampleOrder) {
  // Rows in a mixed leaf order: an inner node's sums are the rows' values added one by
  // one in sample order, which rounds differently from adding up the leaf totals. The
  // whole level-mode computation on depth_two_tree is replayed here bit for bit.
  const std::vector<std::uint16_t> code = {0, 3, 1, 2, 0, 3, 1, 2};
  const std::vector<double> g = {-2.1, 2.7, -0.8, 1.3, -2.4, 3.15, -1.1, 0.6};
  const std::vector<double> h = {1.0, 0.3, 0.7, 1.0, 0.9, 1.0, 0.2, 0.6};
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4, 5, 6, 7};
  const BinnedData binned = tree_test::make_binned({code});
  const double lambda = 1.0;
  const int parent[7] = {-1, 0, 0, 1, 1, 2, 2};
  double G[7] = {}, H[7] = {};
  for (std::uint32_t r : rows)
    for (int v = 3 + code[r]; v >= 0; v = parent[v]) {
      G[v] += g[r];
      H[v] += h[r];
    }
  // The fixture must tell the two summation orders apart.
  ASSERT_NE(G[0], ((G[3] + G[4]) + G[5]) + G[6]);
  double rr = 0.0, hh = 0.0;
  for (std::uint32_t r : rows) {
    const int leaf = 3 + code[r];
    const double res = g[r] - (G[leaf] / H[leaf]) * h[r];
    rr += res * res;
    hh += h[r];
  }
  const double noise = std::fmax(rr / hh, 1e-12);
  double rho[7];
  for (int v = 0; v < 7; ++v) rho[v] = -G[v] / (H[v] + lambda);
  double sum = 0.0;
  for (int v = 1; v < 7; ++v) {
    const double step = rho[v] - rho[parent[v]];
    sum += step * step * (H[v] + lambda);
  }
  const double f = std::fmax(0.0, 1.0 - 4.0 * noise / sum);  // K = 6 in one group
  ASSERT_GT(f, 0.0);
  ASSERT_LT(f, 1.0);
  double shrunk[7];
  shrunk[0] = rho[0];
  for (int v = 1; v < 7; ++v) shrunk[v] = (rho[v] - rho[parent[v]]) * f + shrunk[parent[v]];

  DecisionTree t = depth_two_tree();
  stein_shrink_leaves(t, binned, g, h, lambda, rows, false, true);
  for (int v = 3; v < 7; ++v) EXPECT_EQ(t.values[v], shrunk[v]) << v;
}

TEST(SteinLevelMode, SmallGroupsKeepRawValuesAndStumpsAreLeftAlone) {
  {
    // Rows only in leaf 3: level 1 has one qualifying node, level 2 one more: K = 2 < 3,
    // factor 1, so leaf 3 gets its raw value; leaves without rows keep theirs.
    SteinRows d({-1, -0.5, 0.5, 2}, 1.0);
    DecisionTree t = depth_two_tree();
    const std::vector<std::uint32_t> rows = {0, 1};
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, rows, false, true);
    EXPECT_DOUBLE_EQ(t.values[3], 2.0 / 3.0);
    EXPECT_EQ(t.values[4], 20.0);
    EXPECT_EQ(t.values[6], 40.0);
  }
  {
    SteinRows d({-1, 2}, 1.0);
    DecisionTree stump = tree_test::stump(numeric_split(0, 0, true));
    const DecisionTree before = stump;
    stein_shrink_leaves(stump, d.binned, d.g, d.h, 1.0, d.rows, false, true);
    EXPECT_EQ(stump.values, before.values);
  }
}

TEST(SteinShrinkage, TreesWithScoreSplitsAreLeftUnshrunk) {
  SteinRows d({-1, -0.5, 0.5, 2}, 1.0);
  for (const bool levels : {false, true}) {
    DecisionTree t = depth_two_tree();
    t.split_features[2] = SCORE_FEATURE;
    const NodeVector<double> before = t.values;
    stein_shrink_leaves(t, d.binned, d.g, d.h, 1.0, d.rows, true, levels);
    EXPECT_EQ(t.values, before) << levels;
  }
}

// A single-leaf tree of value 0.5 with every kind of output set.
DecisionTree tree_with_outputs() {
  TreeBuilder b = TreeBuilder::with_capacity(1);
  b.push_leaf();
  DecisionTree t = DecisionTree::from_builder(std::move(b));
  t.values = {0.5};
  t.edit_terms().ramp_slopes = {2.0};
  t.edit_terms().ramp_features = {0};
  t.edit_terms().leaf_pair_slopes = {4.0};
  t.edit_terms().leaf_pair_features = {0, 1};
  t.edit_terms().quad_slopes = {8.0};
  t.edit_terms().quad_pairs = {{0, 1}};
  t.edit_terms().quad_n_interactions = 1;
  CatLookup lookup;
  lookup.bin_values = {1.0, -3.0};
  lookup.default_value = 6.0;
  t.cat_lookups = {lookup};
  return t;
}

TarvoltModel model_with_trees(const std::vector<double>& values, std::size_t n_trees) {
  TarvoltModel m;
  m.leaf_eb = true;
  m.leaf_eb_min_trees = n_trees;
  for (std::size_t i = 0; i < n_trees; ++i) {
    DecisionTree t = tree_test::stump(numeric_split(0, 0, true));
    t.values = values;
    m.trees.push_back(std::move(t));
  }
  return m;
}

TEST(EmpiricalBayes, FactorFromTheModelsNodeValues) {
  struct Case {
    std::string name;
    std::vector<double> values;
    double scale;
    double factor;
  };
  const std::vector<Case> cases = {
      {"every value equal: factor 0.1", {0.5, 0.5, 0.5}, 1.0, 0.1},
      {"variance 1: factor 0.5", {1.0, -1.0, 1.0, -1.0}, 1.0, 0.5},
      {"variance 1, scale 3: factor 0.75", {1.0, -1.0}, 3.0, 0.75},
      {"non-finite values ignored", {1.0, NaN, -1.0, INF}, 1.0, 0.5},
  };
  for (const Case& c : cases) {
    TarvoltModel m = model_with_trees(c.values, 10);
    m.leaf_eb_scale = c.scale;
    DecisionTree t = tree_with_outputs();
    const auto [f, mean] = shrink_leaves_empirical_bayes(m, t);
    EXPECT_DOUBLE_EQ(f, c.factor) << c.name;
    EXPECT_DOUBLE_EQ(t.values[0], 0.5 * c.factor) << c.name;
    EXPECT_DOUBLE_EQ(t.terms().ramp_slopes[0], 2.0 * c.factor) << c.name;
    EXPECT_DOUBLE_EQ(t.terms().leaf_pair_slopes[0], 4.0 * c.factor) << c.name;
    EXPECT_DOUBLE_EQ(t.terms().quad_slopes[0], 8.0 * c.factor) << c.name;
    EXPECT_DOUBLE_EQ(t.cat_lookups[0]->bin_values[1], -3.0 * c.factor) << c.name;
    EXPECT_DOUBLE_EQ(t.cat_lookups[0]->default_value, 6.0 * c.factor) << c.name;
    const double want_mean = c.values[0] == 0.5 ? 0.5 : 0.0;
    EXPECT_DOUBLE_EQ(mean, want_mean) << c.name;
  }
}

TEST(EmpiricalBayes, NoChangeCases) {
  const DecisionTree original = tree_with_outputs();
  {
    TarvoltModel m = model_with_trees({1.0, -1.0}, 9);
    m.leaf_eb_min_trees = 10;  // too few trees
    DecisionTree t = original;
    EXPECT_EQ(shrink_leaves_empirical_bayes(m, t), std::make_pair(1.0, 0.0));
    EXPECT_EQ(t.values, original.values);
    m.leaf_eb = false;
    m.leaf_eb_min_trees = 0;
    EXPECT_EQ(shrink_leaves_empirical_bayes(m, t).first, 1.0);
    EXPECT_EQ(t.values, original.values);
  }
  {
    // Fewer than four finite values.
    TarvoltModel m = model_with_trees({NaN, NaN, NaN}, 1);
    m.trees[0].values = {2.0, 4.0, NaN};
    DecisionTree t = original;
    EXPECT_EQ(shrink_leaves_empirical_bayes(m, t), std::make_pair(1.0, 3.0));
    EXPECT_EQ(t.values, original.values);
  }
  {
    // tau^2 = 1e10: f within 1e-9 of 1.
    TarvoltModel m = model_with_trees({1e5, -1e5}, 2);
    DecisionTree t = original;
    EXPECT_NEAR(shrink_leaves_empirical_bayes(m, t).first, 1.0, 1e-9);
    EXPECT_EQ(t.values, original.values);
    EXPECT_EQ(t.cat_lookups[0]->default_value, 6.0);
  }
}

// One evaluation feature with categories 0 / 1 on alternate rows and a single-leaf
// tree of value 0 whose lookup table maps category 0 to +e and 1 to -e.
struct AuditFixture {
  TarvoltModel model;
  EvalSet eval;
  std::vector<double> margins = {0, 0, 0, 0};
  AuditFixture() {
    model.task = "regression";
    model.adaptive_leaf_experts = true;
    model.cat_lookup_smooth = 1.0;
    eval.n_rows = 4;
    eval.codes = {0, 1, 0, 1};
    eval.cat_codes = {0, 1, 0, 1};
    eval.y = {1, -1, 1, -1};
  }
  static DecisionTree tree(double e) {
    TreeBuilder b = TreeBuilder::with_capacity(1);
    b.push_leaf();
    DecisionTree t = DecisionTree::from_builder(std::move(b));
    CatLookup lookup;
    lookup.bin_values = {e, -e};
    t.cat_lookups = {lookup};
    return t;
  }
};

TEST(LookupAudit, KeepsOnlyLookupsThatClearTheMargin) {
  // Loss without lookups 1; with them (1 - e)^2. Margin (ln 3 / 20 + 1) * 1e-4 + 1e-7.
  struct Case {
    std::string name;
    double e;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"perfect lookups kept", 1.0, true},
      {"clear improvement kept", 1e-3, true},
      {"improvement below the margin removed", 1e-5, false},
      {"harmful lookups removed", -0.5, false},
  };
  for (const Case& c : cases) {
    AuditFixture f;
    DecisionTree t = AuditFixture::tree(c.e);
    audit_tree_cat_lookups(f.model, t, &f.eval, f.margins, 1.0);
    EXPECT_EQ(t.cat_lookups[0].has_value(), c.kept) << c.name;
  }
}

TEST(LookupAudit, RateScalesTheTree) {
  // e = 1e-3 clears the margin at rate 1 but not at rate 0.01.
  AuditFixture f;
  DecisionTree t = AuditFixture::tree(1e-3);
  audit_tree_cat_lookups(f.model, t, &f.eval, f.margins, 0.01);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
}

TEST(LookupAudit, ConditionsThatSkipTheAudit) {
  struct Case {
    std::string name;
    std::function<void(AuditFixture&, DecisionTree&, const EvalSet*&)> change;
  };
  const std::vector<Case> cases = {
      {"no evaluation set", [](AuditFixture&, DecisionTree&, const EvalSet*& e) { e = nullptr; }},
      {"cat_lookup_smooth 0",
       [](AuditFixture& f, DecisionTree&, const EvalSet*&) { f.model.cat_lookup_smooth = 0.0; }},
      {"adaptive_leaf_experts off",
       [](AuditFixture& f, DecisionTree&, const EvalSet*&) {
         f.model.adaptive_leaf_experts = false;
       }},
      {"margins shorter than the rows",
       [](AuditFixture& f, DecisionTree&, const EvalSet*&) { f.margins.resize(3); }},
      {"labels shorter than the rows",
       [](AuditFixture& f, DecisionTree&, const EvalSet*&) { f.eval.y.resize(2); }},
      {"loss without lookups not finite",
       [](AuditFixture&, DecisionTree& t, const EvalSet*&) { t.values[0] = NaN; }},
  };
  for (const Case& c : cases) {
    AuditFixture f;
    DecisionTree t = AuditFixture::tree(-0.5);  // would be removed by a real audit
    const EvalSet* eval = &f.eval;
    c.change(f, t, eval);
    audit_tree_cat_lookups(f.model, t, eval, f.margins, 1.0);
    EXPECT_TRUE(t.cat_lookups[0].has_value()) << c.name;
  }
}

}  // namespace
