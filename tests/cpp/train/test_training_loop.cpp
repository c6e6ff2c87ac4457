// The single-output training loop end to end through fit_core: loss behaviour,
// round counts, early stopping and truncation, the verbose lines, DART weights,
// every grow policy, and bit-identical models across thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "predict/predict.hpp"
#include "train/training_validation.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

TarvoltModel regression_model() {
  TarvoltModel m = make_default_model();
  m.task = "regression";
  m.max_depth = 4;
  m.seed = 7;
  return m;
}

TarvoltModel binary_model() {
  TarvoltModel m = regression_model();
  m.task = "binary";
  return m;
}

// Mean squared error of the model's predictions on raw rows.
double raw_mse(const TarvoltModel& m, const RawEvalRows& e) {
  const std::vector<double> p = predict_core(m, e.x, e.n_rows, e.n_features, std::nullopt);
  return mean_squared_error(p, e.y);
}

TEST(TrainingLoop, SquaredErrorTrainingLossNeverRises) {
  const FitInputs in = make_fit(600, 4, false, 3, 0.3);
  for (const char* policy : {"depthwise", "leafwise", "trunk1_balanced", "oblivious", "adaptive"}) {
    SCOPED_TRACE(policy);
    TarvoltModel s = regression_model();
    s.grow_policy = policy;
    s.learning_rate = 0.5;
    FitInputs run = in;
    run.n_rounds = 15;
    const TarvoltModel m = fit(s, run);
    ASSERT_EQ(m.trees.size(), 15u);
    double previous = mean_squared_error(ensemble_margins(m, 0), in.y);
    for (std::size_t t = 1; t <= m.trees.size(); ++t) {
      const double loss = mean_squared_error(ensemble_margins(m, t), in.y);
      EXPECT_LE(loss, previous + 1e-12) << "after tree " << t;
      previous = loss;
    }
    EXPECT_LT(previous, 0.5 * mean_squared_error(ensemble_margins(m, 0), in.y));
  }
}

TEST(TrainingLoop, ZeroRoundsGiveNoTrees) {
  FitInputs in = make_fit(200, 3, true);
  in.n_rounds = 0;
  in.eval = make_eval(50, 3, true, 9);
  TarvoltModel s = binary_model();
  s.dart_rate = 0.5;
  s.early_stopping_rounds = 2;
  const TarvoltModel m = fit(s, in);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_TRUE(m.dart_tree_weights.empty());
  EXPECT_TRUE(m.val_losses.empty());
  EXPECT_EQ(m.best_round, 0u);
}

// Evaluation targets opposite to the training signal: the first round is the best
// and every later one is worse.
FitInputs diverging_fit(std::size_t rounds) {
  FitInputs in = make_fit(400, 3, false, 5, 0.0);
  RawEvalRows e = make_eval(100, 3, false, 6, 0.0);
  for (double& y : e.y) y = -y;
  in.eval = std::move(e);
  in.n_rounds = rounds;
  return in;
}

TEST(TrainingLoop, EarlyStoppingStopsAfterPatienceAndKeepsBestRound) {
  TarvoltModel s = regression_model();
  s.early_stopping_rounds = 3;
  const TarvoltModel m = fit(s, diverging_fit(20));
  // Round 1 is the best; rounds 2, 3 and 4 do not improve: the loop stops after 4.
  ASSERT_EQ(m.val_losses.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(m.val_losses[i], m.val_losses[0]);
  EXPECT_EQ(m.best_round, 1u);
  EXPECT_EQ(m.trees.size(), 1u);
  EXPECT_EQ(m.dart_tree_weights.size(), 1u);

  s.keep_all_trees = true;
  const TarvoltModel kept = fit(s, diverging_fit(20));
  EXPECT_EQ(kept.trees.size(), 4u);
  EXPECT_EQ(kept.dart_tree_weights.size(), 4u);
  EXPECT_EQ(kept.best_round, 1u);

  s.keep_all_trees = false;
  s.early_stopping_rounds = 0;
  const TarvoltModel all = fit(s, diverging_fit(6));
  EXPECT_EQ(all.val_losses.size(), 6u);
  EXPECT_EQ(all.trees.size(), 6u);
  EXPECT_EQ(all.best_round, 1u);
}

TEST(TrainingLoop, EarlyStoppingKeepsTheBestRoundOfAnyShape) {
  // Noisy training targets against clean evaluation targets: the loss falls, then
  // rises as the trees fit the noise. Several trees per round count as trees.
  FitInputs in = make_fit(300, 4, false, 11, 1.5);
  in.eval = make_eval(300, 4, false, 12, 0.0);
  in.n_rounds = 200;
  TarvoltModel s = regression_model();
  s.learning_rate = 0.8;
  s.max_depth = 6;
  s.min_child_weight = 0.0;
  s.lambda_reg = 0.0;
  s.n_trees_per_round = 2;
  s.early_stopping_rounds = 5;
  const TarvoltModel m = fit(s, in);
  const std::vector<double>& L = m.val_losses;
  ASSERT_GE(L.size(), 6u);
  std::size_t best = 0;
  for (std::size_t i = 1; i < L.size(); ++i)
    if (L[i] < L[best]) best = i;
  ASSERT_LT(L.size(), 200u) << "the loss never turned";
  EXPECT_EQ(L.size(), best + 1 + 5);
  EXPECT_EQ(m.best_round, 2 * (best + 1));
  EXPECT_EQ(m.trees.size(), 2 * (best + 1));
  // The kept trees are the ensemble that scored the best loss.
  EXPECT_NEAR(raw_mse(m, *in.eval), L[best], 1e-9 * std::max(1.0, L[best]));
}

TEST(TrainingLoop, LossesThatNeverImproveKeepEveryTree) {
  // A huge starting score of one evaluation row makes every validation loss infinite:
  // nothing is ever better than the start, so the ensemble stays whole instead of
  // being cut to zero trees.
  FitInputs in = make_fit(300, 3, false, 2);
  in.eval = make_eval(50, 3, false, 4);
  in.eval_init_score = std::vector<double>(50, 0.0);
  (*in.eval_init_score)[7] = 1e300;
  in.n_rounds = 10;
  TarvoltModel s = regression_model();
  s.early_stopping_rounds = 3;
  const TarvoltModel m = fit(s, in);
  ASSERT_EQ(m.val_losses.size(), 3u);
  for (double l : m.val_losses) EXPECT_TRUE(std::isinf(l));
  EXPECT_EQ(m.best_round, 0u);
  EXPECT_EQ(m.trees.size(), 3u);
  EXPECT_EQ(m.dart_tree_weights.size(), 3u);
}

TEST(TrainingLoop, VerboseLinesMatchToTheCharacter) {
  // Constant targets: every loss is exactly 0, so the first round stays the best.
  FitInputs in = make_fit(200, 3, false, 1);
  for (double& y : in.y) y = 2.0;
  RawEvalRows e = make_eval(40, 3, false, 3);
  for (double& y : e.y) y = 2.0;
  in.eval = std::move(e);
  in.n_rounds = 10;
  TarvoltModel s = regression_model();
  s.verbose = 1;
  s.early_stopping_rounds = 2;
  testing::internal::CaptureStderr();
  const TarvoltModel m = fit(s, in);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "[1]\tvalid-loss=0.000000\tbest=0.000000\tbest_trees=1\n"
            "[2]\tvalid-loss=0.000000\tbest=0.000000\tbest_trees=1\n"
            "[3]\tvalid-loss=0.000000\tbest=0.000000\tbest_trees=1\n"
            "early stopping at round 3, best_trees=1\n");
  EXPECT_EQ(m.trees.size(), 1u);
}

// "%.6f" of a value, written out here independently of the library's formatter.
std::string six_places(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

TEST(TrainingLoop, VerboseEveryTenRoundsAndOnTheStoppingRound) {
  FitInputs in = make_fit(300, 3, false, 8, 0.2);
  in.eval = make_eval(80, 3, false, 9, 0.2);
  in.n_rounds = 25;
  TarvoltModel s = regression_model();
  s.learning_rate = 0.05;
  s.verbose = 10;
  testing::internal::CaptureStderr();
  const TarvoltModel m = fit(s, in);
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(m.val_losses.size(), 25u);
  // The loss falls every round here, so best equals the round's loss.
  std::string expected;
  for (std::size_t round : {1, 10, 20}) {
    const std::string loss = six_places(m.val_losses[round - 1]);
    expected += "[" + std::to_string(round) + "]\tvalid-loss=" + loss + "\tbest=" + loss +
                "\tbest_trees=" + std::to_string(round) + "\n";
  }
  EXPECT_EQ(out, expected);

  // Without an evaluation set nothing is printed.
  FitInputs quiet = in;
  quiet.eval.reset();
  s.verbose = 1;
  testing::internal::CaptureStderr();
  fit(s, quiet);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TrainingLoop, LossFormatting) {
  struct Case { double v; const char* text; };
  const std::vector<Case> cases = {
      {0.0, "0.000000"},       {0.5, "0.500000"},          {1.0 / 3.0, "0.333333"},
      {2.0 / 3.0, "0.666667"}, {1e-7, "0.000000"},         {-0.25, "-0.250000"},
      {1234.5, "1234.500000"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const Case& c : cases) EXPECT_EQ(format_loss(c.v), c.text) << c.v;
  const std::string big = format_loss(std::numeric_limits<double>::max());
  EXPECT_EQ(big.substr(0, 20), "17976931348623157081");
  EXPECT_EQ(big.size(), 309u + 7u);
  EXPECT_EQ(validation_line(3, 0.5, 0.25, 12), "[3]\tvalid-loss=0.500000\tbest=0.250000\tbest_trees=12\n");
  EXPECT_EQ(early_stopping_line(13, 40), "early stopping at round 13, best_trees=40\n");
}

TEST(TrainingLoop, DartWeightsOfNewAndDroppedTrees) {
  // With every tree dropped every round, round t drops t trees of equal weight:
  // the new tree gets S / (t + 1) and the dropped ones end at the same value.
  FitInputs in = make_fit(300, 3, false, 21);
  in.eval = make_eval(60, 3, false, 22);
  in.n_rounds = 4;
  TarvoltModel s = regression_model();
  s.dart_rate = 1.0;
  const TarvoltModel m = fit(s, in);
  ASSERT_EQ(m.dart_tree_weights.size(), 4u);
  for (double w : m.dart_tree_weights) EXPECT_NEAR(w, 0.25, 1e-15);
  // The evaluation scores follow the rescaled weights: the last loss is the loss of
  // the stored ensemble.
  EXPECT_NEAR(raw_mse(m, *in.eval), m.val_losses.back(), 1e-12);

  s.dart_rate = 0.0;
  const TarvoltModel plain = fit(s, in);
  for (double w : plain.dart_tree_weights) EXPECT_EQ(w, 1.0);
}

TEST(TrainingLoop, DartTruncationRestoresTheBestRoundsWeights) {
  TarvoltModel s = regression_model();
  s.dart_rate = 0.6;
  s.early_stopping_rounds = 4;
  FitInputs in = make_fit(300, 4, false, 11, 1.5);
  in.eval = make_eval(300, 4, false, 12, 0.0);
  in.n_rounds = 200;
  s.learning_rate = 0.8;
  s.max_depth = 6;
  s.min_child_weight = 0.0;
  s.lambda_reg = 0.0;
  const TarvoltModel m = fit(s, in);
  const std::vector<double>& L = m.val_losses;
  std::size_t best = 0;
  for (std::size_t i = 1; i < L.size(); ++i)
    if (L[i] < L[best]) best = i;
  ASSERT_LT(best + 1, L.size()) << "no round after the best";
  ASSERT_EQ(m.trees.size(), best + 1);
  ASSERT_EQ(m.dart_tree_weights.size(), m.trees.size());
  EXPECT_NEAR(raw_mse(m, *in.eval), L[best], 1e-9 * std::max(1.0, L[best]));
}

TEST(TrainingLoop, EveryGrowPolicyTrains) {
  const FitInputs in = make_fit(500, 4, true, 13);
  TarvoltModel depthwise;
  for (const char* policy :
       {"depthwise", "leafwise", "trunk1_balanced", "oblivious", "adaptive", "Depthwise", "unknown"}) {
    SCOPED_TRACE(policy);
    TarvoltModel s = binary_model();
    s.grow_policy = policy;
    s.n_trees_per_round = 1;
    FitInputs run = in;
    run.n_rounds = 6;
    const TarvoltModel m = fit(s, run);
    ASSERT_EQ(m.trees.size(), 6u);
    bool split = false;
    for (const DecisionTree& t : m.trees) split = split || t.n_nodes() > 1;
    EXPECT_TRUE(split);
    if (std::string(policy) == "oblivious") {
      // Every level of an oblivious tree shares one feature.
      const DecisionTree& t = m.trees[0];
      ASSERT_GT(t.n_nodes(), 1u);
      EXPECT_EQ(t.split_features[t.left_children[0]], t.split_features[t.right_children[0]]);
    }
    if (std::string(policy) == "depthwise") depthwise = m;
    if (std::string(policy) == "Depthwise" || std::string(policy) == "unknown") {
      std::string why;
      EXPECT_TRUE(same_model(m, depthwise, &why)) << why;
    }
  }
}

TEST(TrainingLoop, SeveralTreesPerRound) {
  FitInputs in = make_fit(400, 4, false, 17);
  in.n_rounds = 5;
  TarvoltModel s = regression_model();
  s.n_trees_per_round = 3;
  const TarvoltModel m = fit(s, in);
  EXPECT_EQ(m.trees.size(), 15u);
  EXPECT_EQ(m.dart_tree_weights.size(), 15u);
  // Each member carries a third of a full tree's step: the first round's three trees
  // together move the margins about as far as one unscaled tree would.
  s.n_trees_per_round = 1;
  in.n_rounds = 1;
  const TarvoltModel one = fit(s, in);
  const double root_sum = m.trees[0].values[0] + m.trees[1].values[0] + m.trees[2].values[0];
  EXPECT_NEAR(root_sum, one.trees[0].values[0], 1e-9);
}

TEST(TrainingLoop, BaggingWeightsAFreshCopyForEachMember) {
  // Every member's root hessian sum is the sum of its own weights (mean temperature
  // per row); weights compounding across members would double it member by member.
  FitInputs in = make_fit(4000, 3, false, 23);
  in.n_rounds = 1;
  TarvoltModel s = regression_model();
  s.bagging_temperature = 2.0;
  s.n_trees_per_round = 4;
  const TarvoltModel m = fit(s, in);
  ASSERT_EQ(m.trees.size(), 4u);
  for (const DecisionTree& t : m.trees) {
    ASSERT_FALSE(t.node_h_sum.empty());
    EXPECT_NEAR(t.node_h_sum[0] / 4000.0, 2.0, 0.25);
  }
}

struct DeterminismCase {
  const char* name;
  bool binary;
  void (*configure)(TarvoltModel&);
};

TEST(TrainingLoop, SameSeedSameModelWithOneAndEightThreads) {
  const std::vector<DeterminismCase> cases = {
      {"regression", false, [](TarvoltModel&) {}},
      {"binary leave-one-out", true, [](TarvoltModel&) {}},
      {"subsample", true, [](TarvoltModel& m) { m.subsample_rate = 0.7; }},
      {"bootstrap", false,
       [](TarvoltModel& m) {
         m.subsample_rate = 0.8;
         m.use_bootstrap = true;
       }},
      {"goss", true,
       [](TarvoltModel& m) {
         m.goss_top_rate = 0.2;
         m.goss_other_rate = 0.1;
       }},
      {"goss classic on a few distinct gradients", false,
       [](TarvoltModel& m) {
         m.goss_top_rate = 0.1;
         m.goss_other_rate = 0.2;
         m.goss_mode = "classic";
         m.grad_clip = 0.05;
       }},
      {"trees per round", true,
       [](TarvoltModel& m) {
         m.n_trees_per_round = 4;
         m.subsample_rate = 0.8;
       }},
      {"trees per round leafwise", false,
       [](TarvoltModel& m) {
         m.n_trees_per_round = 3;
         m.grow_policy = "leafwise";
         m.use_bootstrap = true;
       }},
      {"bagging members", true,
       [](TarvoltModel& m) {
         m.n_trees_per_round = 3;
         m.bagging_temperature = 1.0;
       }},
      {"dart", false, [](TarvoltModel& m) { m.dart_rate = 0.3; }},
      {"honest", false,
       [](TarvoltModel& m) {
         m.honest = true;
         m.subsample_rate = 0.8;
         m.honest_fraction = 0.0;
       }},
      {"fold ordered", false, [](TarvoltModel& m) { m.fold_ordered = 4; }},
      {"audited", false,
       [](TarvoltModel& m) {
         m.split_audit_fraction = 0.3;
         m.complement_debias_mode = 2;
         m.subsample_rate = 0.9;
       }},
      {"honest audited", true,
       [](TarvoltModel& m) {
         m.honest = true;
         m.complement_debias_mode = 1;
       }},
      {"hetero members", false,
       [](TarvoltModel& m) {
         m.hetero_trees = true;
         m.n_trees_per_round = 3;
       }},
      {"out-of-bag blend", true,
       [](TarvoltModel& m) {
         m.ordered_boost = true;
         m.subsample_rate = 0.7;
       }},
  };
  FitInputs reg = make_fit(6000, 5, false, 31);
  FitInputs bin = make_fit(6000, 5, true, 31);
  reg.n_rounds = bin.n_rounds = 8;
  reg.eval = make_eval(1500, 5, false, 32);
  bin.eval = make_eval(1500, 5, true, 32);
  for (const DeterminismCase& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel s = c.binary ? binary_model() : regression_model();
    c.configure(s);
    const FitInputs& in = c.binary ? bin : reg;
    const TarvoltModel one = fit_with_threads(s, in, 1);
    const TarvoltModel eight = fit_with_threads(s, in, 8);
    ASSERT_FALSE(one.trees.empty());
    std::string why;
    EXPECT_TRUE(same_model(one, eight, &why)) << why;
    const TarvoltModel again = fit_with_threads(s, in, 8);
    EXPECT_TRUE(same_model(eight, again, &why)) << why;
  }
}

}  // namespace
