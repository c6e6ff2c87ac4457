// The leaf stage of the single-output loop: its loop-side steps (rate decay, step
// cap), which trees take the Newton refit, the leaf correction after a leave-one-out
// update, the sibling-block factors, and whole fits showing the step cap, the audited
// grower's refit on the whole sample, the empirical-Bayes factor, the in-loop
// refinement and the sibling-block rescaling; every leaf-stage setting gives the same
// model with one and eight threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "leaf/leaf_refit.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "predict/predict.hpp"
#include "train/leaf_stage.hpp"
#include "train/sibling_block.hpp"
#include "train/training_gradients.hpp"
#include "train/training_margins.hpp"
#include "train/training_sampling.hpp"
#include "train/training_setup.hpp"
#include "train/training_state.hpp"
#include "training_test_util.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(LeafStage, LearningRateDecayFactors) {
  TarvoltModel m;
  m.lr_decay = 0.5;
  for (std::uint64_t round = 0; round < 11; ++round)
    EXPECT_NEAR(lr_decay_factor(m, round, 11), 1.0 - 0.05 * double(round), 1e-15) << round;
  EXPECT_EQ(lr_decay_factor(m, 0, 1), 1.0);
  m.lr_decay = 1.0;
  EXPECT_EQ(lr_decay_factor(m, 5, 11), 1.0);
}

TEST(LeafStage, StepCapClampsValuesOnly) {
  DecisionTree t;
  t.values = {-0.3, 0.05, 0.4, NaN};
  t.edit_terms().ramp_slopes = {2.0, 2.0, 2.0, 2.0};
  cap_leaf_steps(t, 0.1);
  EXPECT_EQ(t.values[0], -0.1);
  EXPECT_EQ(t.values[1], 0.05);
  EXPECT_EQ(t.values[2], 0.1);
  EXPECT_TRUE(std::isnan(t.values[3]));
  EXPECT_EQ(t.terms().ramp_slopes[0], 2.0);
  cap_leaf_steps(t, 0.0);
  EXPECT_EQ(t.values[0], -0.1);
}

TEST(LeafStage, WhichTreesTakeTheNewtonRefit) {
  struct Case {
    const char* name;
    bool transform, focus, audited, member_job;
    const char* policy;
    bool want;
    bool fold_ordered = false;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, false, false, "depthwise", false},
      {"transformed depthwise loop tree", true, false, false, false, "depthwise", true},
      {"transformed round, leafwise loop tree", true, false, false, false, "leafwise", false},
      {"transformed round, oblivious member job", true, false, false, true, "oblivious", true},
      {"split-only focus", false, true, false, false, "leafwise", true},
      {"audited grower", false, false, true, false, "depthwise", true},
      {"fold-ordered loop tree", false, false, false, false, "leafwise", true, true},
      {"fold-ordered member job", false, false, false, true, "oblivious", true, true},
  };
  for (const Case& c : cases) {
    RoundState r;
    r.criterion_transform = c.transform;
    r.focus_split_active = c.focus;
    TreeSettings t;
    t.policy = parse_grow_policy(c.policy);
    MemberRows rows;
    rows.use_audited_grower = c.audited;
    EXPECT_EQ(needs_newton_refit(r, t, rows, c.member_job, c.fold_ordered), c.want) << c.name;
  }
}

// A loop state over n uniform rows of two features, set up as the loop does.
struct LoopFixture {
  TarvoltModel model;
  BinnedData bins;
  std::vector<double> y;
  std::unique_ptr<LoopState> s;

  LoopFixture(TarvoltModel m, std::size_t n) : model(std::move(m)) {
    Lcg g{11};
    std::vector<double> x(n * 2);
    for (double& v : x) v = g.next();
    bins = BinnedData::build(x, n, 2, 32, {}, 0);
    for (std::size_t r = 0; r < n; ++r)
      y.push_back(model.task == "binary" ? (x[2 * r] + 0.3 * g.next() > 0.6 ? 1.0 : 0.0) : 3.0 * x[2 * r]);
    TrainingInputs in;
    in.y = y;
    in.n_rows = n;
    in.n_rounds = 5;
    s = std::make_unique<LoopState>(model, bins, in);
    s->n_features = bins.n_features;
    set_up_training_loop(*s);
    compute_round_gradients(*s, 0);
  }
};

DecisionTree stump_on_feature0(double left, double right) {
  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  b.apply_split(0, 0, 15, true, false, 0.0, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, false, {});
  b.values[1] = left;
  b.values[2] = right;
  return DecisionTree::from_builder(std::move(b));
}

FinishedTree finished(const DecisionTree& t, LoopState& s, double lambda) {
  FinishedTree f;
  f.tree = t;
  f.lambda = lambda;
  return f;
}

// "binary": the training margins hold exactly what the stored trees give, and the
// correction refits at the margins that hold the grown tree, then moves the tree
// 1 / (1 + rate) of the way from its grown values to that refit.
TEST(LeafCorrection, BinaryMarginsHoldTheStoredRefittedTree) {
  TarvoltModel m = make_default_model();
  m.task = "binary";
  m.leaf_correction = 1;
  LoopFixture fx(m, 300);
  LoopState& s = *fx.s;
  RoundState r;
  r.lambda = 1.0;
  const double rate = tree_rate(s, r);
  const DecisionTree grown = stump_on_feature0(0.4, -0.3);
  const std::vector<double> before(s.margins.begin(), s.margins.end());
  record_finished_tree(s, r, finished(grown, s, 1.0));
  const DecisionTree& stored = fx.model.trees.back();

  std::vector<double> want = before;
  add_tree_to_margin(stored, fx.bins, want, rate);
  EXPECT_TRUE(same_doubles(s.margins, want));

  std::vector<double> with_grown = before;
  add_tree_to_margin(grown, fx.bins, with_grown, rate);
  std::vector<double> g(with_grown.size()), h(with_grown.size());
  compute_gradients(fx.model, fx.y, with_grown, g, h);
  DecisionTree refit = grown;
  refit_leaves_newton(refit, fx.bins, g, h, 1.0, 0.0, WeightlessLeaf::zero, fx.model.l1_reg,
                      every_row(s));
  const double toward_refit = 1.0 / (1.0 + rate);
  for (std::size_t v = 0; v < refit.n_nodes(); ++v)
    refit.values[v] = grown.values[v] + (refit.values[v] - grown.values[v]) * toward_refit;
  EXPECT_TRUE(same_doubles(stored.values, refit.values));
  EXPECT_NE(stored.values[1], grown.values[1]);
}

TEST(LeafCorrection, PlainUpdatesAreReplacedByTheRefittedTree) {
  TarvoltModel m = make_default_model();
  m.task = "regression";
  m.leaf_correction = 2;
  LoopFixture fx(m, 300);
  LoopState& s = *fx.s;
  RoundState r;
  r.lambda = 1.0;
  const std::vector<double> before(s.margins.begin(), s.margins.end());
  record_finished_tree(s, r, finished(stump_on_feature0(5.0, -5.0), s, 1.0));
  const DecisionTree& stored = fx.model.trees.back();
  std::vector<double> want = before;
  add_tree_to_margin(stored, fx.bins, want, tree_rate(s, r));
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(s.margins[i], want[i], 1e-12) << i;
  // Two passes of Newton steps on squared error land on the leaf means of the
  // residuals: far from the grown values of +-5.
  EXPECT_LT(std::fabs(stored.values[1]), 5.0);
}

TEST(SiblingBlock, FactorWorkedExamples) {
  // Two trees on disjoint rows: H = diag(1/2, 1/2), tau = 1/2, rho = 0.075.
  const std::vector<std::vector<double>> o = {{1.0, 0.0}, {0.0, 1.0}};
  const std::vector<double> start = {0.0, 0.0};
  const double rho = 0.075 + 1e-12;
  struct Case {
    const char* name;
    std::vector<double> y;
    double strength;
    bool binary;
    std::vector<double> want;  // empty: no change
  };
  const double c1 = (1.0 + rho) / (0.5 + rho), c2 = (0.25 + rho) / (0.5 + rho);
  const std::vector<Case> cases = {
      {"regression", {2.0, 0.5}, 1.0, false, {c1, c2}},
      {"half strength", {2.0, 0.5}, 0.5, false, {1.0 + 0.5 * (c1 - 1.0), 1.0 + 0.5 * (c2 - 1.0)}},
      // Strength above 1 counts as 1; a negative solution gives a factor of 0.
      {"clamped", {-2.0, 0.5}, 3.0, false, {0.0, c2}},
      // Residuals that the trees already fit exactly: every factor is 1, no change.
      {"nothing to correct", {1.0, 1.0}, 1.0, false, {}},
      // Binary at margin 0: p = 1/2, h = 1/4, y = (1, 0): g = (1/4, -1/4), H = diag(1/8, 1/8).
      {"binary", {1.0, 0.0}, 1.0, true,
       {(0.25 + 0.01875 + 1e-12) / (0.125 + 0.01875 + 1e-12), 0.0}},
  };
  for (const Case& c : cases) {
    SiblingBlockSystem sys;
    sys.binary = c.binary;
    sys.strength = c.strength;
    const auto f = sibling_block_factors(sys, c.y, start, o);
    if (c.want.empty()) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    for (std::size_t t = 0; t < 2; ++t) EXPECT_NEAR((*f)[t], c.want[t], 1e-12) << c.name << t;
  }
  // Class weights scale a row's residual and curvature: (2 x 0.5) / 2 and (2 x 0.25) / 2.
  SiblingBlockSystem w;
  w.binary = true;
  w.strength = 1.0;
  w.pos_weight = 2.0;
  const auto fw = sibling_block_factors(w, std::vector<double>{1.0, 0.0}, start, o);
  ASSERT_TRUE(fw);
  const double rw = 0.15 * (0.25 + 0.125) / 2.0 + 1e-12;
  EXPECT_NEAR((*fw)[0], (0.5 + rw) / (0.25 + rw), 1e-12);

  // One tree, or trees with no output: no change.
  SiblingBlockSystem sys;
  sys.strength = 1.0;
  EXPECT_FALSE(sibling_block_factors(sys, std::vector<double>{1.0, 1.0}, start, {o[0]}));
  EXPECT_FALSE(sibling_block_factors(sys, std::vector<double>{1.0, 1.0}, start,
                                     {{0.0, 0.0}, {0.0, 0.0}}));
}

TEST(SiblingBlock, EliminationPivotsAndRefusesSingularSystems) {
  const auto x = solve_by_elimination({0.0, 1.0, 1.0, 0.0}, {2.0, 3.0}, 2);
  ASSERT_TRUE(x);
  EXPECT_DOUBLE_EQ((*x)[0], 3.0);
  EXPECT_DOUBLE_EQ((*x)[1], 2.0);
  EXPECT_FALSE(solve_by_elimination({1.0, 2.0, 2.0, 4.0}, {1.0, 1.0}, 2));
  EXPECT_FALSE(solve_by_elimination({NaN, 0.0, 0.0, 1.0}, {1.0, 1.0}, 2));
}

TarvoltModel regression_model() {
  TarvoltModel m = make_default_model();
  m.task = "regression";
  m.max_depth = 4;
  m.seed = 7;
  return m;
}

TEST(LeafStageFit, StepCapBoundsEveryLeaf) {
  FitInputs in = make_fit(500, 4, false, 3);
  for (double& v : in.y) v *= 10.0;
  for (const char* task : {"regression", "binary"}) {
    FitInputs data = in;
    if (std::string(task) == "binary")
      for (double& v : data.y) v = v > 0.0 ? 1.0 : 0.0;
    TarvoltModel s = regression_model();
    s.task = task;
    const TarvoltModel free_fit = fit(s, data);
    double largest = 0.0;
    for (const DecisionTree& t : free_fit.trees)
      for (double v : t.values) largest = std::max(largest, std::fabs(v));
    EXPECT_GT(largest, 0.1) << task;
    s.max_delta_step = 0.1;
    const TarvoltModel capped = fit(s, data);
    for (const DecisionTree& t : capped.trees)
      for (double v : t.values) EXPECT_LE(std::fabs(v), 0.1) << task;
  }
}

TEST(LeafStageFit, AuditedTreesAreRefittedOnTheirWholeSample) {
  // Four categorical columns of 30 categories among ten: the automatic audit split
  // applies, and the Newton refit puts every sampled row back into the leaves.
  const std::size_t n = 400, d = 10;
  Lcg g{5};
  FitInputs in;
  in.n_rows = n;
  in.n_features = d;
  in.n_rounds = 4;
  for (std::size_t r = 0; r < n; ++r) {
    double signal = 0.0;
    for (std::size_t f = 0; f < d; ++f) {
      const double v = f < 4 ? std::floor(g.next() * 30.0) : g.next();
      in.x.push_back(v);
      signal += f < 4 ? std::sin(v) : v;
    }
    in.y.push_back(signal + 0.1 * g.next());
  }
  TarvoltModel s = regression_model();
  s.cat_features = {true, true, true, true, false, false, false, false, false, false};
  const TarvoltModel m = fit(s, in);
  ASSERT_TRUE(m.binned);
  ASSERT_GT(choose_audit(m, *m.binned, GrowPolicy::depthwise, false, n).fraction, 0.0);
  ASSERT_EQ(m.trees.size(), 4u);
  for (const DecisionTree& t : m.trees) {
    std::uint64_t rows = 0;
    double hess = 0.0;
    for (std::size_t i = 0; i < t.n_nodes(); ++i) {
      if (t.split_features[i] != NO_FEATURE) continue;
      rows += t.node_count[i];
      hess += t.node_h_sum[i];
    }
    EXPECT_EQ(rows, n);
    EXPECT_DOUBLE_EQ(hess, double(n));
  }
}

TEST(LeafStageFit, EmpiricalBayesFactorFromTheEarlierTrees) {
  FitInputs in = make_fit(500, 4, false, 9);
  in.n_rounds = 6;
  TarvoltModel s = regression_model();
  const TarvoltModel plain = fit(s, in);
  s.leaf_eb = true;
  s.leaf_eb_min_trees = 5;
  const TarvoltModel eb = fit(s, in);
  ASSERT_EQ(eb.trees.size(), 6u);
  for (std::size_t t = 0; t < 5; ++t) EXPECT_TRUE(same_tree(eb.trees[t], plain.trees[t])) << t;
  double n = 0.0, s1 = 0.0, s2 = 0.0;
  for (std::size_t t = 0; t < 5; ++t)
    for (double v : eb.trees[t].values) {
      n += 1.0;
      s1 += v;
      s2 += v * v;
    }
  const double var = std::max(s2 / n - (s1 / n) * (s1 / n), 0.0);
  // A regression's values are in its labels' units: the noise they are compared with is
  // the residual variance at the round's margins (unit weights), not a constant.
  const std::vector<double> margin = ensemble_margins(eb, 5);
  double r2 = 0.0;
  for (std::size_t r = 0; r < in.n_rows; ++r) r2 += (margin[r] - in.y[r]) * (margin[r] - in.y[r]);
  const double noise = r2 / static_cast<double>(in.n_rows);
  ASSERT_GT(std::fabs(noise - 1.0), 0.1);
  const double f = var < 1e-12 * noise ? 0.1 : var / (var + noise);
  ASSERT_LT(f, 0.999);
  for (std::size_t i = 0; i < eb.trees[5].n_nodes(); ++i)
    EXPECT_NEAR(eb.trees[5].values[i], f * plain.trees[5].values[i], 1e-12) << i;
}

TEST(LeafStageFit, InLoopRefinementMovesRefineAlphaOfTheWay) {
  FitInputs in = make_fit(500, 4, false, 13);
  in.n_rounds = 5;
  TarvoltModel s = regression_model();
  const TarvoltModel none = fit(s, in);
  s.refine_every = 5;
  const TarvoltModel full = fit(s, in);
  s.refine_alpha = 0.5;
  const TarvoltModel half = fit(s, in);
  // The first tree is refitted first, against the same margins in both fits.
  const DecisionTree& a = full.trees[0];
  const DecisionTree& b = half.trees[0];
  const DecisionTree& c = none.trees[0];
  double moved = 0.0;
  for (std::size_t i = 0; i < c.n_nodes(); ++i) {
    EXPECT_DOUBLE_EQ(b.values[i], c.values[i] + (a.values[i] - c.values[i]) * 0.5) << i;
    moved = std::max(moved, std::fabs(a.values[i] - c.values[i]));
  }
  EXPECT_GT(moved, 1e-6);
  // Refinement after round 4 only: the trees before it were grown identically.
  for (std::size_t t = 0; t < 5; ++t) EXPECT_EQ(full.trees[t].split_features, none.trees[t].split_features);
}

TEST(LeafStageFit, SiblingBlockRescalesTheRoundsTreesAndItsMargins) {
  FitInputs in = make_fit(600, 4, false, 21);
  in.n_rounds = 3;
  in.eval = make_eval(300, 4, false, 22);
  TarvoltModel s = regression_model();
  s.n_trees_per_round = 3;
  s.subsample_rate = 0.7;
  const TarvoltModel plain = fit(s, in);
  s.sibling_block_correction = 1.0;
  const TarvoltModel corrected = fit(s, in);
  ASSERT_EQ(corrected.trees.size(), 9u);

  // Round 0's trees are grown as without the correction and then scaled by the
  // factors the system gives for their outputs from the starting margins.
  const BinnedData& b = *plain.binned;
  std::vector<std::vector<double>> outputs(3, std::vector<double>(b.n_rows));
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t r = 0; r < b.n_rows; ++r)
      outputs[t][r] = plain.learning_rate * leaf_value_binned(plain.trees[t], b, r);
  SiblingBlockSystem sys;
  sys.strength = 1.0;
  const auto f = sibling_block_factors(sys, in.y, std::vector<double>(b.n_rows, plain.base_score), outputs);
  ASSERT_TRUE(f);
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t i = 0; i < plain.trees[t].n_nodes(); ++i)
      EXPECT_NEAR(corrected.trees[t].values[i], (*f)[t] * plain.trees[t].values[i], 1e-12) << t;

  // The evaluation margins follow the rescaled trees: the last validation loss is the
  // loss of the stored model's predictions.
  const RawEvalRows& e = *in.eval;
  const std::vector<double> p = predict_core(corrected, e.x, e.n_rows, e.n_features, std::nullopt);
  ASSERT_FALSE(corrected.val_losses.empty());
  EXPECT_NEAR(corrected.val_losses.back(), mean_squared_error(p, e.y), 1e-9);

  // Trees that split on the running score are rescaled from the outputs they were
  // added with, and their evaluation rows compare the corrected running score.
  s.self_score_splits = true;
  const TarvoltModel scored = fit(s, in);
  ASSERT_EQ(scored.trees.size(), 9u);
  bool any_score_split = false;
  for (const DecisionTree& t : scored.trees) any_score_split = any_score_split || has_score_splits(t);
  EXPECT_TRUE(any_score_split);
  const std::vector<double> ps = predict_core(scored, e.x, e.n_rows, e.n_features, std::nullopt);
  EXPECT_NEAR(scored.val_losses.back(), mean_squared_error(ps, e.y), 1e-9);
}

TEST(LeafStageFit, HonestBaggingMembersStartFromTheRecomputedGradients) {
  // y = 10 x0 + x1 on two independent binary columns, three members per round. The
  // first member splits on x0, and its honest refit (learning rate 3 x member weight
  // 1/3 = a full step) takes nearly all of x0's effect out of the margins. Each
  // member's honest refit recomputes the gradients at the margins as they stand, and
  // the next member starts from those: the third member's come from the margins after
  // the first, where only x1 is left to explain. Falling back to the round-start
  // gradients would point it at x0 again.
  const std::size_t n = 2000;
  Lcg g{17};
  FitInputs in;
  in.n_rows = n;
  in.n_features = 2;
  in.n_rounds = 1;
  for (std::size_t r = 0; r < n; ++r) {
    const double x0 = g.next() < 0.5 ? 0.0 : 1.0, x1 = g.next() < 0.5 ? 0.0 : 1.0;
    in.x.push_back(x0);
    in.x.push_back(x1);
    in.y.push_back(10.0 * x0 + x1);
  }
  TarvoltModel s = regression_model();
  s.max_depth = 1;
  s.learning_rate = 3.0;
  s.lambda_reg = 0.0;
  s.honest = true;
  s.bagging_temperature = 1.0;
  s.n_trees_per_round = 3;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    s.seed = seed;
    const TarvoltModel m = fit(s, in);
    ASSERT_EQ(m.trees.size(), 3u) << seed;
    EXPECT_EQ(m.trees[0].split_features[0], 0u) << seed;
    EXPECT_EQ(m.trees[2].split_features[0], 1u) << seed;
  }
}

struct DeterminismCase {
  const char* name;
  bool binary;
  void (*configure)(TarvoltModel&);
};

TEST(LeafStageFit, SameSeedSameModelWithOneAndEightThreads) {
  const std::vector<DeterminismCase> cases = {
      {"robust and shrink chain", false,
       [](TarvoltModel& m) {
         m.leaf_mad_clip = 2.0;
         m.stein_leaves = true;
         m.hierarchical_shrinkage = 1.0;
         m.leaf_sibling_smooth = 0.3;
         m.newton_decrement_cap = 0.5;
         m.leaf_eb = true;
         m.leaf_eb_min_trees = 5;
         m.max_delta_step = 0.5;
         m.lr_decay = 0.7;
       }},
      {"leaf correction leave-one-out", true,
       [](TarvoltModel& m) {
         m.leaf_correction = 2;
         m.leaf_var_shrink = 1.0;
         m.sign_confidence_gamma = 1.0;
       }},
      {"honest median with bagging", false,
       [](TarvoltModel& m) {
         m.honest = true;
         m.leaf_median = true;
         m.bagging_temperature = 1.0;
       }},
      {"member jobs with refits and sibling block", true,
       [](TarvoltModel& m) {
         m.n_trees_per_round = 3;
         m.subsample_rate = 0.8;
         m.leaf_trim_pct = 0.2;
         m.split_criterion = "sign";
         m.sibling_block_correction = 0.7;
       }},
      {"cyclic adaptive with revisits and partners", false,
       [](TarvoltModel& m) {
         m.cyclic_features = true;
         m.adaptive_cyclic_order = true;
         m.cyclic_feature_reuse = true;
         m.cyclic_revisit_trees = 2;
         m.cyclic_partner_features = true;
         m.bagging_temperature = 0.5;
       }},
      {"cyclic adaptive parallel", false,
       [](TarvoltModel& m) {
         m.cyclic_features = true;
         m.adaptive_cyclic_order = true;
         m.cyclic_partner_features = true;
       }},
      {"negative correlation with adaptive masks", false,
       [](TarvoltModel& m) {
         m.n_trees_per_round = 4;
         m.ncl_lambda = 0.5;
         m.adaptive_feature_mask = true;
         m.adaptive_root_anchor = true;
         m.colsample_bytree = 0.5;
       }},
      {"refinement with count shrinkage", false,
       [](TarvoltModel& m) {
         m.refine_every = 3;
         m.refine_alpha = 0.5;
         m.ordered_boost = true;
       }},
      {"main effects", false, [](TarvoltModel& m) { m.main_effect_interval = 2; }},
      {"soft leaves", false, [](TarvoltModel& m) { m.soft_leaf_bandwidth = 0.5; }},
  };
  FitInputs reg = make_fit(5000, 5, false, 31);
  FitInputs bin = make_fit(5000, 5, true, 31);
  reg.n_rounds = bin.n_rounds = 6;
  for (const DeterminismCase& c : cases) {
    TarvoltModel s = regression_model();
    if (c.binary) s.task = "binary";
    c.configure(s);
    const FitInputs& in = c.binary ? bin : reg;
    const TarvoltModel one = fit_with_threads(s, in, 1);
    const TarvoltModel eight = fit_with_threads(s, in, 8);
    std::string why;
    EXPECT_TRUE(same_model(one, eight, &why)) << c.name << ": " << why;
    EXPECT_FALSE(one.trees.empty()) << c.name;
    EXPECT_EQ(one.soft_predict_bandwidth, eight.soft_predict_bandwidth) << c.name;
  }
}

}  // namespace
