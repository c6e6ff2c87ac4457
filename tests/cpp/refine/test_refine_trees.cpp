// Refinement passes: the full leaf rule on both sides of a refit, starting scores and
// tree weights in the margins, leaves that keep their output, 32-bit leaf ids, the
// losses the passes are judged by, sample weights, the task's own derivatives, refits
// under monotone signs, and the poisson check of a pass against the starting scores.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "refine/ensemble_margins.hpp"
#include "refine/refine_trees.hpp"
#include "refine_test_util.hpp"
#include "training_test_util.hpp"
#include "tree/monotone_bounds.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using refine_test::perfect_tree;

EnsembleRows rows_of(const BinnedData& b, const std::vector<double>& y,
                     const std::vector<double>* start = nullptr) {
  EnsembleRows rows;
  rows.binned = &b;
  rows.y = y;
  rows.n_rows = b.n_rows;
  if (start != nullptr) rows.start_scores = std::span<const double>(*start);
  return rows;
}

// A regression model record around hand-made trees: no ridge, so a leaf's refit is
// the exact mean of what its rows miss.
TarvoltModel bare_model(std::vector<DecisionTree> trees, double learning_rate) {
  TarvoltModel m;
  m.task = "regression";
  m.lambda_reg = 0.0;
  m.learning_rate = learning_rate;
  m.base_score = 0.0;
  m.trees = std::move(trees);
  return m;
}

TEST(RefineTrees, PairTermsStartScoresAndTreeWeightsAreScoredAsPredictionScoresThem) {
  // One leaf with a fixed pair term; targets = start + rate x (5 + pair term). The
  // refit must find the value 5 exactly, which it can only when the margins hold the
  // starting scores and the weight, and both outputs include the pair term.
  std::vector<std::uint16_t> a, b2;
  for (std::uint16_t i = 0; i < 24; ++i) {
    a.push_back(i % 4);
    b2.push_back(i % 3);
  }
  const BinnedData b = tree_test::make_binned({a, b2}, {{1, 2, 3, 4}, {1, 2, 3}});
  DecisionTree t = tree_test::leaf_tree(0.0);
  t.edit_terms().leaf_pair_features = {0, 1};
  t.edit_terms().leaf_pair_slopes = {0.25};
  TarvoltModel m = bare_model({t}, 0.5);
  m.dart_tree_weights = {3.0};
  const double rate = 1.5;
  std::vector<double> start, y;
  for (std::size_t r = 0; r < 24; ++r) {
    start.push_back(0.1 * double(r) - 1.0);
    y.push_back(start[r] + rate * (5.0 + double(b2[r]) * (double(a[r]) * 0.25)));
  }
  refine_trees(m, rows_of(b, y, &start), 1);
  EXPECT_NEAR(m.trees[0].values[0], 5.0, 1e-12);
  EXPECT_EQ(m.trees[0].terms().leaf_pair_slopes, (std::vector<double>{0.25}));
  const std::vector<double> margins = ensemble_margins(m, rows_of(b, y, &start));
  for (std::size_t r = 0; r < 24; ++r) EXPECT_NEAR(margins[r], y[r], 1e-12);
}

TEST(RefineTrees, SquaredLossRefitsWeighEveryRowByItsSampleWeight) {
  // One leaf valued 0 at rate 1; rows of weight 0.75 miss by 2, rows of weight 0.25 by
  // 0. Both the leaf's value and the step that scales it weigh the rows: the weighted
  // mean 1.5, which no weight-blind step (the weights average 0.5) would reach.
  std::vector<std::uint16_t> codes;
  std::vector<double> y, w;
  for (std::uint16_t i = 0; i < 24; ++i) {
    codes.push_back(i % 4);
    y.push_back(i % 2 == 0 ? 2.0 : 0.0);
    w.push_back(i % 2 == 0 ? 0.75 : 0.25);
  }
  const BinnedData b = tree_test::make_binned({codes}, {{1, 2, 3, 4}});
  TarvoltModel m = bare_model({tree_test::leaf_tree(0.0)}, 1.0);
  EnsembleRows rows = rows_of(b, y);
  rows.sample_weight = std::span<const double>(w);
  refine_trees(m, rows, 1);
  EXPECT_NEAR(m.trees[0].values[0], 1.5, 1e-12);
}

TEST(RefineTrees, LookupLeavesKeepTheirOutputAndPlainLeavesAreRefitted) {
  const BinnedData b = tree_test::make_binned({{0, 0, 0, 3, 3, 3}}, {{1, 2, 3, 4}});
  DecisionTree t = perfect_tree(1);
  CatLookup lookup;
  lookup.feature = 0;
  lookup.bin_values = {0.5, 0.5, 0.5, 0.5};
  lookup.default_value = 0.5;
  lookup.is_numeric = true;
  lookup.n_coarse_bins = 4;
  t.cat_lookups[1] = lookup;
  t.values[1] = -7.0;
  TarvoltModel m = bare_model({t}, 1.0);
  const std::vector<double> y{0.5, 0.5, 0.5, 2.0, 2.0, 2.0};
  const double lookup_out = leaf_value_binned(m.trees[0], b, 0);
  refine_trees(m, rows_of(b, y), 1);
  EXPECT_EQ(m.trees[0].values[1], -7.0);
  ASSERT_TRUE(m.trees[0].cat_lookups[1].has_value());
  EXPECT_EQ(m.trees[0].cat_lookups[1]->bin_values, lookup.bin_values);
  EXPECT_EQ(leaf_value_binned(m.trees[0], b, 0), lookup_out);
  EXPECT_NEAR(m.trees[0].values[2], 2.0, 1e-12);
}

TEST(RefineTrees, LeafIdsBeyondSixteenBitsReachTheirOwnLeaves) {
  // The root's children sit at ids 69999 and 70000; the leaves their low 16 bits name
  // (4463, 4464) are unreachable and must stay as they are.
  TreeBuilder tb = TreeBuilder::with_capacity(70001);
  for (int i = 0; i < 70001; ++i) tb.push_leaf();
  for (double& v : tb.values) v = 9.0;
  tb.split_features[0] = 0;
  tb.split_bins[0] = 0;
  tb.left_children[0] = 69999;
  tb.right_children[0] = 70000;
  const BinnedData b = tree_test::make_binned({{0, 0, 1, 1}}, {{1, 2}});
  TarvoltModel m = bare_model({DecisionTree::from_builder(std::move(tb))}, 1.0);
  const std::vector<double> y{1.0, 1.0, -1.0, -1.0};
  refine_trees(m, rows_of(b, y), 1);
  const DecisionTree& t = m.trees[0];
  EXPECT_NEAR(t.values[69999], 1.0, 1e-12);
  EXPECT_NEAR(t.values[70000], -1.0, 1e-12);
  EXPECT_EQ(t.values[4463], 9.0);
  EXPECT_EQ(t.values[4464], 9.0);
}

TEST(RefineTrees, TreeGrownOnEveryRowKeepsItsOutput) {
  training_test::Lcg g{3};
  std::vector<std::uint16_t> c;
  std::vector<double> y;
  for (int i = 0; i < 40; ++i) {
    c.push_back(static_cast<std::uint16_t>(i % 4));
    y.push_back(g.next());
  }
  const BinnedData b = tree_test::make_binned({c}, {{1, 2, 3, 4}});
  DecisionTree t = perfect_tree(2);
  for (std::size_t v = 3; v < 7; ++v) t.values[v] = double(v);
  TarvoltModel m = bare_model({t, t}, 0.3);
  m.tree_in_sample = {std::vector<std::uint64_t>{~std::uint64_t{0}}};  // tree 0: all 40 rows
  refine_trees(m, rows_of(b, y), 1);
  EXPECT_EQ(m.trees[0].values, t.values);  // no out-of-sample row: nothing to refit on
  EXPECT_NE(m.trees[1].values, t.values);  // no bitset: every row counts
}

// A fitted model with every tree's growth sample set to the first half of the rows.
TarvoltModel fitted_with_half_in_sample(bool binary, FitInputs& in) {
  in = training_test::make_fit(600, 4, binary, 11, 0.3);
  in.n_rounds = 12;
  TarvoltModel settings;
  settings.task = binary ? "binary" : "regression";
  settings.max_depth = 3;
  settings.seed = 5;
  TarvoltModel m = training_test::fit(settings, in);
  std::vector<std::uint64_t> bits((in.n_rows + 63) / 64, 0);
  for (std::size_t r = 0; r < in.n_rows / 2; ++r) bits[r / 64] |= std::uint64_t{1} << (r % 64);
  m.tree_in_sample.assign(m.trees.size(), bits);
  return m;
}

double held_out_loss(const TarvoltModel& m, const FitInputs& in, bool binary) {
  const std::vector<double> z = ensemble_margins(m, rows_of(*m.binned, in.y));
  double loss = 0.0;
  for (std::size_t r = in.n_rows / 2; r < in.n_rows; ++r) {
    if (binary) {
      const double p = 1.0 / (1.0 + std::exp(-z[r]));
      loss -= in.y[r] > 0.5 ? std::log(p) : std::log(1.0 - p);
    } else {
      loss += (z[r] - in.y[r]) * (z[r] - in.y[r]);
    }
  }
  return loss;
}

TEST(RefineTrees, OnePassNeverRaisesTheLossOfTheRowsItRefitsOn) {
  // Exact leaf means make each tree's refit a descent step; a heavy L1 term shrinks
  // the refits below what the trees had, so many must be turned down.
  for (const double l1 : {0.0, 4.0})
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(l1);
    FitInputs in;
    TarvoltModel m = fitted_with_half_in_sample(binary, in);
    m.lambda_reg = 0.0;
    m.l1_reg = l1;
    const double before = held_out_loss(m, in, binary);
    TarvoltModel refined = m;
    refine_trees(refined, rows_of(*m.binned, in.y), 1);
    const double after = held_out_loss(refined, in, binary);
    if (l1 == 0.0) EXPECT_LT(after, before) << (binary ? "binary" : "regression");
    // Every tree's step is judged on the same rows, so the loss falls tree by tree.
    for (std::size_t t = 1; t <= m.trees.size(); ++t) {
      TarvoltModel partial = m;
      partial.trees.resize(t);
      partial.tree_in_sample.resize(t);
      TarvoltModel prefix = m;
      prefix.trees.resize(t);
      prefix.tree_in_sample.resize(t);
      refine_trees(partial, rows_of(*m.binned, in.y), 1);
      EXPECT_LE(held_out_loss(partial, in, binary), held_out_loss(prefix, in, binary) * (1 + 1e-12))
          << t;
    }
  }
}

double poisson_deviance(const TarvoltModel& m, const std::vector<double>& y) {
  TarvoltModel scored = m;
  const std::vector<double> z = ensemble_margins(scored, rows_of(*m.binned, y));
  double d = 0.0;
  for (std::size_t r = 0; r < y.size(); ++r) {
    const double mu = std::exp(z[r]);
    d += 2.0 * ((y[r] > 0 ? y[r] * std::log(y[r] / mu) : 0.0) - (y[r] - mu));
  }
  return d;
}

TEST(RefineTrees, PoissonTreesAreRefittedOnPoissonDerivatives) {
  FitInputs in = training_test::make_fit(800, 3, false, 4, 0.2);
  for (std::size_t r = 0; r < in.n_rows; ++r)
    in.y[r] = std::floor(std::exp(1.0 + in.y[r]) + 0.5 * double(r % 3));
  in.n_rounds = 15;
  TarvoltModel settings;
  settings.task = "poisson";
  settings.max_depth = 3;
  settings.learning_rate = 0.2;
  TarvoltModel m = training_test::fit(settings, in);
  const double before = poisson_deviance(m, in.y);

  TarvoltModel refined = m;
  refine_trees(refined, rows_of(*m.binned, in.y), 2);
  EXPECT_LT(poisson_deviance(refined, in.y), before);

  // Squared error on the log-scale margin pulls the margins toward the counts
  // themselves: the deviance gets worse, which is why Poisson does not use it.
  TarvoltModel squared = m;
  squared.task = "regression";
  refine_trees(squared, rows_of(*m.binned, in.y), 2);
  EXPECT_GT(poisson_deviance(squared, in.y), before);
}

// A refit that would cross its monotone order is clamped back into it before it is
// judged; one that keeps the order is refitted as if the fit had no signs, bit for bit.
// A stump on feature 0 (rising), rows of bins 0-1 left and 2-3 right; the targets of the
// crossing case pull the left leaf above the right one. With an L2 term the step that
// scales the refit is no power of two.
TEST(RefineTrees, AMonotoneRefitThatWouldCrossItsOrderIsClampedAndOneThatKeepsItIsPlain) {
  struct Case {
    const char* name;
    double left, right;  // the targets' means on each side
    bool crosses;
  };
  for (const Case c : {Case{"crossing", 2.0, 1.0, true}, Case{"keeping", 1.0, 2.0, false}}) {
    SCOPED_TRACE(c.name);
    training_test::Lcg g{9};
    std::vector<std::uint16_t> codes;
    std::vector<double> y;
    for (std::size_t r = 0; r < 48; ++r) {
      codes.push_back(static_cast<std::uint16_t>(r % 4));
      y.push_back((r % 4 < 2 ? c.left : c.right) + 0.5 * g.next());
    }
    const BinnedData b = tree_test::make_binned({codes}, {{1, 2, 3, 4}});
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 1, true));
    t.values[1] = 0.25;
    t.values[2] = 0.5;
    TarvoltModel m = bare_model({t}, 0.7);
    m.lambda_reg = 3.0;
    TarvoltModel plain = m;
    m.monotone_constraints = {1};
    refine_trees(m, rows_of(b, y), 2);
    refine_trees(plain, rows_of(b, y), 2);
    EXPECT_TRUE(holds_monotone_order(m.trees[0], m.monotone_constraints));
    EXPECT_NE(m.trees[0].values, t.values) << "the tree must be refitted";
    if (c.crosses)
      EXPECT_FALSE(holds_monotone_order(plain.trees[0], m.monotone_constraints)) << "the refit must cross";
    else
      EXPECT_EQ(m.trees[0].values, plain.trees[0].values);
  }
}

// The poisson check of a finished pass against the starting scores weighs each row's
// margin by its count (exp(z) - y z): on counts of mean 12 the minimum sits at log 12,
// so a step down from it raises the loss and a step towards it from log 6 lowers it.
// exp(z) - z alone would give both verdicts the other way round.
TEST(RefineTrees, PoissonStartCheckWeighsTheMarginsByTheCounts) {
  struct Case {
    const char* name;
    double start, move;
    bool above;
  };
  const std::vector<Case> cases = {
      {"down from the minimum", std::log(12.0), -0.05, true},
      {"up towards the minimum", std::log(6.0), 0.5, false},
  };
  const BinnedData b = tree_test::make_binned({std::vector<std::uint16_t>(12, 0)}, {{1}});
  std::vector<double> y;
  for (std::size_t r = 0; r < 12; ++r) y.push_back(8.0 + 4.0 * double(r % 3));  // mean 12
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = bare_model({tree_test::leaf_tree(c.move)}, 1.0);
    m.task = "poisson";
    m.base_score = c.start;
    EXPECT_EQ(training_loss_above_start(m, rows_of(b, y)), c.above);
  }
}

}  // namespace
