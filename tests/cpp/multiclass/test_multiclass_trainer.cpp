// The multiclass trainer end to end on synthetic data: ensemble shape and tree order,
// start scores, validation and early stopping with their lines and truncation, the
// settings of per-class trees, and independence from the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "fit/fit_driver.hpp"
#include "model/model.hpp"
#include "multiclass/multiclass_trainer.hpp"
#include "multiclass/multiclass_validation.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "predict/predict.hpp"
#include "predict/predict_variants.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

double class_of_signal(double y, std::size_t k) {
  return std::min<double>(double(k - 1), std::max(0.0, std::floor((y + 1.5) / 4.0 * double(k))));
}

FitInputs make_multiclass(std::size_t n, std::size_t d, std::size_t k, std::uint64_t seed,
                          std::uint64_t rounds) {
  FitInputs in = make_fit(n, d, false, seed, 0.4);
  for (double& y : in.y) y = class_of_signal(y, k);
  in.n_rounds = rounds;
  return in;
}

RawEvalRows make_multiclass_eval(std::size_t n, std::size_t d, std::size_t k, std::uint64_t seed) {
  RawEvalRows e = make_eval(n, d, false, seed, 0.4);
  for (double& y : e.y) y = class_of_signal(y, k);
  return e;
}

TarvoltModel multiclass_settings() {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.learning_rate = 0.2;
  m.max_depth = 3;
  m.seed = 11;
  return m;
}

std::vector<double> predict_rows(const TarvoltModel& m, const RawEvalRows& e, std::uint64_t trees) {
  return predict_truncated(m, e.x, e.n_rows, e.n_features, trees, std::nullopt);
}

TEST(MulticlassTrainer, ShapeTreeOrderAndLossHistory) {
  const FitInputs base = make_multiclass(600, 4, 3, 1, 20);
  FitInputs in = base;
  in.eval = make_multiclass_eval(200, 4, 3, 2);
  const TarvoltModel m = fit(multiclass_settings(), in);
  EXPECT_EQ(m.n_classes, 3u);
  EXPECT_EQ(m.multiclass_trees_per_class, 1u);
  EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
  ASSERT_EQ(m.trees.size(), 60u);
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>(60, 1.0));
  ASSERT_EQ(m.val_losses.size(), 20u);
  EXPECT_EQ(m.best_round % 3, 0u);
  // The validation loss of round r is the log-loss of the first 3r trees' predictions,
  // tree t serving class t mod 3, bit for bit.
  for (std::uint64_t r = 1; r <= 20; ++r) {
    const std::vector<double> p = predict_rows(m, *in.eval, 3 * r);
    EXPECT_EQ(multiclass_log_loss(p, in.eval->y, in.eval->n_rows, 3), m.val_losses[r - 1]) << r;
  }
  EXPECT_LT(m.val_losses.back(), 0.7 * m.val_losses.front());
  // The trees of a fit of r rounds are the first 3r trees of a longer fit.
  FitInputs short_in = in;
  short_in.n_rounds = 7;
  const TarvoltModel s = fit(multiclass_settings(), short_in);
  ASSERT_EQ(s.trees.size(), 21u);
  for (std::size_t t = 0; t < 21; ++t) EXPECT_TRUE(same_tree(s.trees[t], m.trees[t])) << t;
}

TEST(MulticlassTrainer, AbsentClassStillGetsTreesEveryRound) {
  FitInputs in = make_multiclass(300, 3, 3, 4, 5);
  for (double& y : in.y) y = y == 1.0 ? 2.0 : y;  // labels {0, 2}: K = 3, class 1 empty
  const TarvoltModel m = fit(multiclass_settings(), in);
  EXPECT_EQ(m.n_classes, 3u);
  ASSERT_EQ(m.trees.size(), 15u);
  // Class 1 is never the label, so its scores only fall: every leaf of its trees is <= 0.
  for (std::size_t t = 1; t < m.trees.size(); t += 3)
    for (std::size_t v = 0; v < m.trees[t].n_nodes(); ++v)
      if (m.trees[t].split_features[v] == NO_FEATURE) EXPECT_LE(m.trees[t].values[v], 0.0) << t;
}

// Trains directly on bins of the inputs with the given start scores.
TarvoltModel train_direct(TarvoltModel m, const FitInputs& in,
                          std::optional<std::vector<double>> init_score) {
  BinnedData bins = BinnedData::build(in.x, in.n_rows, in.n_features, 64, {}, 0);
  std::optional<std::span<const double>> init;
  if (init_score) init = std::span<const double>(*init_score);
  train_multiclass(m, bins, in.y, in.n_rows, bins.n_features, in.n_rounds, nullptr, init, std::nullopt);
  return m;
}

TEST(MulticlassTrainer, StartScores) {
  const FitInputs in = make_multiclass(200, 3, 3, 6, 4);
  const std::size_t cells = 200 * 3;
  const TarvoltModel zeros = train_direct(multiclass_settings(), in, std::vector<double>(cells, 0.0));
  std::string why;
  // init_score of any other length than n x K starts from zeros, not from the priors.
  TarvoltModel priors = multiclass_settings();
  priors.class_base_scores = {0.5, -0.2, -0.3};
  EXPECT_TRUE(same_model(train_direct(priors, in, std::vector<double>(cells - 1, 1.0)), zeros, &why)) << why;
  // class_base_scores of K + 1 entries: zeros again.
  TarvoltModel wrong = multiclass_settings();
  wrong.class_base_scores = {0.5, -0.2, -0.3, 1.0};
  EXPECT_TRUE(same_model(train_direct(wrong, in, std::nullopt), zeros, &why)) << why;
  // K entries: every row starts from them, as an init_score repeating them would.
  std::vector<double> repeated;
  for (std::size_t r = 0; r < 200; ++r) repeated.insert(repeated.end(), {0.5, -0.2, -0.3});
  const TarvoltModel from_priors = train_direct(priors, in, std::nullopt);
  EXPECT_TRUE(same_model(from_priors, train_direct(multiclass_settings(), in, repeated), &why)) << why;
  EXPECT_FALSE(same_model(from_priors, zeros));
}

TEST(MulticlassTrainer, ZeroRoundsAndMemberTrees) {
  FitInputs in = make_multiclass(300, 3, 4, 7, 0);
  const TarvoltModel none = fit(multiclass_settings(), in);
  EXPECT_EQ(none.n_classes, 4u);
  EXPECT_TRUE(none.trees.empty() && none.dart_tree_weights.empty());
  EXPECT_EQ(none.best_round, 0u);

  in.n_rounds = 3;
  TarvoltModel two = multiclass_settings();
  two.n_trees_per_round = 2;
  two.subsample_rate = 0.8;
  const TarvoltModel m = fit(two, in);
  EXPECT_EQ(m.multiclass_trees_per_class, 2u);
  EXPECT_EQ(m.trees.size(), 24u);  // 2 members x 4 classes x 3 rounds
  EXPECT_EQ(m.dart_tree_weights.size(), 24u);
}

// Evaluation rows whose labels are shuffled against the features: the loss improves
// at first and then rises, so early stopping triggers.
RawEvalRows noisy_eval(std::size_t k) {
  RawEvalRows e = make_multiclass_eval(150, 4, k, 9);
  for (std::size_t r = 0; r < e.y.size(); ++r)
    if (r % 3 != 0) e.y[r] = double((static_cast<std::size_t>(e.y[r]) + r) % k);
  return e;
}

TEST(MulticlassTrainer, EarlyStoppingTruncatesWithWeightsAndPrintsLines) {
  FitInputs in = make_multiclass(400, 4, 3, 8, 200);
  in.eval = noisy_eval(3);
  TarvoltModel settings = multiclass_settings();
  settings.learning_rate = 0.5;
  settings.max_depth = 5;
  settings.early_stopping_rounds = 3;
  settings.verbose = 4;
  testing::internal::CaptureStderr();
  const TarvoltModel m = fit(settings, in);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::size_t rounds = m.val_losses.size();
  ASSERT_LT(rounds, 200u);
  ASSERT_GT(m.best_round, 0u);
  EXPECT_EQ(m.best_round % 3, 0u);
  EXPECT_EQ(m.trees.size(), m.best_round);
  EXPECT_EQ(m.dart_tree_weights.size(), m.trees.size());
  // The best round is the first minimum; the stop comes 3 rounds after it.
  const auto best = std::min_element(m.val_losses.begin(), m.val_losses.end());
  const std::uint64_t best_round = std::uint64_t(best - m.val_losses.begin()) + 1;
  EXPECT_EQ(m.best_round, 3 * best_round);
  EXPECT_EQ(rounds, best_round + 3);

  std::string want;
  double best_loss = m.val_losses[0];
  std::uint64_t best_at = 1;
  for (std::size_t r = 1; r <= rounds; ++r) {
    const double loss = m.val_losses[r - 1];
    if (loss < best_loss || r == 1) {
      best_loss = loss;
      best_at = r;
    }
    if (r == 1 || r % 4 == 0 || r == rounds)
      want += multiclass_validation_line(r, loss, best_loss, 3 * best_at);
  }
  want += "early stopping at round " + std::to_string(rounds) + ", best_trees=" + std::to_string(3 * best_at) + "\n";
  EXPECT_EQ(err, want);
  EXPECT_EQ(multiclass_validation_line(1, 0.5, 0.25, 3), "[1]\tvalid-logloss=0.500000\tbest=0.250000\tbest_trees=3\n");

  // keep_all_trees and early_stopping_rounds = 0 record the same best round but keep
  // every tree of the rounds that ran.
  TarvoltModel keep = settings;
  keep.verbose = 0;
  keep.keep_all_trees = true;
  const TarvoltModel kept = fit(keep, in);
  EXPECT_EQ(kept.best_round, m.best_round);
  EXPECT_EQ(kept.trees.size(), 3 * rounds);
  TarvoltModel no_stop = keep;
  no_stop.keep_all_trees = false;
  no_stop.early_stopping_rounds = 0;
  FitInputs ten = in;
  ten.n_rounds = 10;
  const TarvoltModel all = fit(no_stop, ten);
  EXPECT_EQ(all.trees.size(), 30u);
  EXPECT_EQ(all.val_losses.size(), 10u);
}

TEST(MulticlassTrainer, EmptyEvaluationSetCountsAsAbsent) {
  FitInputs in = make_multiclass(300, 3, 3, 10, 6);
  TarvoltModel settings = multiclass_settings();
  settings.early_stopping_rounds = 2;
  settings.verbose = 1;
  const TarvoltModel plain = fit(settings, in);
  in.eval = RawEvalRows{{}, 0, 3, {}};
  testing::internal::CaptureStderr();
  const TarvoltModel m = fit(settings, in);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // No NaN losses, no best round of 0 trees, no truncation.
  EXPECT_TRUE(m.val_losses.empty());
  EXPECT_EQ(m.best_round, 0u);
  EXPECT_EQ(m.trees.size(), 18u);
  std::string why;
  EXPECT_TRUE(same_model(m, plain, &why)) << why;
}

TEST(MulticlassTrainer, StoredTemperatureTakesTheConstructorBounds) {
  const FitInputs in = make_multiclass(300, 3, 3, 12, 4);
  TarvoltModel zero = multiclass_settings();
  zero.jensen_train_temp = 0.0;  // as a model file may hold it
  TarvoltModel half = multiclass_settings();
  half.jensen_train_temp = 0.5;
  const TarvoltModel a = fit(zero, in);
  std::string why;
  EXPECT_TRUE(same_model(a, fit(half, in), &why)) << why;
  for (const DecisionTree& t : a.trees)
    for (double v : t.values) EXPECT_TRUE(std::isfinite(v));
}

struct SettingCase {
  const char* name;
  std::function<void(TarvoltModel&)> set;
  bool changes;  // whether the trees differ from the default fit
};

TEST(MulticlassTrainer, PerClassTreeSettings) {
  FitInputs in = make_multiclass(500, 4, 3, 13, 6);
  in.eval = make_multiclass_eval(150, 4, 3, 14);
  const TarvoltModel base = fit(multiclass_settings(), in);
  const std::vector<SettingCase> cases = {
      {"leafwise", [](TarvoltModel& m) { m.grow_policy = "leafwise"; m.max_leaves = 5; }, true},
      {"trunk1_balanced", [](TarvoltModel& m) { m.grow_policy = "trunk1_balanced"; }, true},
      {"oblivious", [](TarvoltModel& m) { m.grow_policy = "oblivious"; }, true},
      {"adaptive", [](TarvoltModel& m) { m.grow_policy = "adaptive"; }, true},
      {"honest fraction", [](TarvoltModel& m) { m.honest = true; }, true},
      {"honest out of bag", [](TarvoltModel& m) { m.honest = true; m.honest_fraction = 0.0; m.subsample_rate = 0.7; }, true},
      {"main effects", [](TarvoltModel& m) { m.main_effect_interval = 2; }, true},
      {"stein", [](TarvoltModel& m) { m.stein_leaves = true; }, true},
      {"class weights", [](TarvoltModel& m) { m.class_weights = {1.0, 3.0, 1.0}; }, true},
      {"label smoothing", [](TarvoltModel& m) { m.label_smooth = 0.2; }, true},
      {"tempered", [](TarvoltModel& m) { m.jensen_train_temp = 2.0; }, true},
      {"count shrink", [](TarvoltModel& m) { m.ordered_boost = true; }, true},
      {"max_delta_step", [](TarvoltModel& m) { m.max_delta_step = 0.05; }, true},
      {"members with negative correlation", [](TarvoltModel& m) { m.n_trees_per_round = 3; m.ncl_lambda = 0.5; }, true},
      {"sampling", [](TarvoltModel& m) { m.subsample_rate = 0.6; m.colsample_bytree = 0.5; }, true},
      {"negative correlation with one member", [](TarvoltModel& m) { m.ncl_lambda = 0.5; }, false},
      {"hetero trees", [](TarvoltModel& m) { m.hetero_trees = true; }, false},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel settings = multiclass_settings();
    c.set(settings);
    const TarvoltModel m = fit(settings, in);
    const std::size_t members = std::max<std::uint64_t>(settings.n_trees_per_round, 1);
    ASSERT_EQ(m.trees.size(), 3 * 6 * members);
    for (const DecisionTree& t : m.trees)
      for (double v : t.values) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(!same_model(m, base), c.changes);
    EXPECT_LT(m.val_losses.back(), m.val_losses.front());
  }
  // Class weights of another length than the class count fit no class: refused.
  TarvoltModel short_weights = multiclass_settings();
  short_weights.class_weights = {1.0, 3.0};
  EXPECT_THROW(fit(short_weights, in), ValueError);
  // The out-of-bag honest form keeps each tree's sample when refinement passes will run.
  TarvoltModel oob = multiclass_settings();
  oob.honest = true;
  oob.honest_fraction = 0.0;
  oob.subsample_rate = 0.7;
  oob.n_refine = 1;
  const TarvoltModel with_sets = fit(oob, in);
  EXPECT_EQ(with_sets.tree_in_sample.size(), with_sets.trees.size());
}

// Empirical-Bayes shrinkage reads the trees stored before each tree: in a round of two
// members per class the first tree meets an empty model and stays whole, the second
// meets the first and is scaled.
TEST(MulticlassTrainer, EmpiricalBayesSeesTheEarlierMembersOfTheRound) {
  const FitInputs in = make_multiclass(400, 3, 2, 17, 1);
  TarvoltModel plain = multiclass_settings();
  plain.n_trees_per_round = 2;
  TarvoltModel eb = plain;
  eb.leaf_eb = true;
  eb.leaf_eb_min_trees = 1;
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const TarvoltModel a = fit_with_threads(plain, in, threads);
    const TarvoltModel b = fit_with_threads(eb, in, threads);
    ASSERT_EQ(b.trees.size(), 4u);
    EXPECT_TRUE(same_tree(a.trees[0], b.trees[0]));
    const DecisionTree& x = a.trees[1];
    const DecisionTree& y = b.trees[1];
    ASSERT_EQ(x.split_features, y.split_features);
    const double factor = y.values[0] / x.values[0];
    EXPECT_LT(factor, 1.0);
    for (std::size_t v = 0; v < x.n_nodes(); ++v) EXPECT_DOUBLE_EQ(y.values[v], x.values[v] * factor);
  }
}

// Classes grow side by side on small matrices (or with enough classes for the workers)
// and one after another otherwise (the large matrix on 8 threads); either way the model
// is the one a single thread builds.
TEST(MulticlassTrainer, SameModelWithOneFourAndEightThreads) {
  struct Case {
    const char* name;
    std::size_t rows, classes;
    std::function<void(TarvoltModel&)> set;
  };
  const std::vector<Case> cases = {
      {"members, negative correlation, sampling, temperature", 9000, 4,
       [](TarvoltModel& m) {
         m.subsample_rate = 0.7;
         m.colsample_bytree = 0.8;
         m.n_trees_per_round = 2;
         m.ncl_lambda = 0.3;
         m.jensen_train_temp = 1.5;
       }},
      {"honest out of bag with refinement sets, main effects", 9000, 3,
       [](TarvoltModel& m) {
         m.honest = true;
         m.honest_fraction = 0.0;
         m.subsample_rate = 0.6;
         m.n_refine = 1;
         m.main_effect_interval = 2;
       }},
      {"leafwise, honest fraction, empirical Bayes", 9000, 3,
       [](TarvoltModel& m) {
         m.grow_policy = "leafwise";
         m.honest = true;
         m.leaf_eb = true;
         m.leaf_eb_min_trees = 2;
       }},
      {"large matrix, fewer classes than workers", 70000, 3, [](TarvoltModel&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitInputs in = make_multiclass(c.rows, 5, c.classes, 15, 4);
    in.eval = make_multiclass_eval(3000, 5, c.classes, 16);
    TarvoltModel settings = multiclass_settings();
    c.set(settings);
    const TarvoltModel one = fit_with_threads(settings, in, 1);
    for (const std::size_t threads : {4, 8}) {
      const TarvoltModel many = fit_with_threads(settings, in, threads);
      std::string why;
      EXPECT_TRUE(same_model(one, many, &why)) << threads << " threads: " << why;
      EXPECT_EQ(one.tree_in_sample, many.tree_in_sample);
    }
    EXPECT_EQ(one.trees.size(), 4 * c.classes * std::max<std::uint64_t>(settings.n_trees_per_round, 1));
  }
}

}  // namespace

namespace {

// Three classes decided by the pair of two 6-category features (their interaction),
// plus a numeric column.
FitInputs category_pair_classes(std::size_t n, std::uint64_t seed) {
  Lcg g{seed};
  FitInputs in;
  in.n_rows = n;
  in.n_features = 3;
  in.n_rounds = 4;
  for (std::size_t r = 0; r < n; ++r) {
    const double a = std::floor(g.next() * 6.0), b = std::floor(g.next() * 6.0);
    in.x.insert(in.x.end(), {a, b, g.next()});
    const int cls = (int(a) + int(b)) % 3;
    in.y.push_back(g.next() < 0.15 ? double((cls + 1) % 3) : double(cls));
  }
  return in;
}

std::size_t tuple_tables(const TarvoltModel& m) {
  std::size_t count = 0;
  for (const DecisionTree& t : m.trees)
    for (const std::optional<CatLookup>& l : t.cat_lookups)
      if (l && l->feature2 != NO_FEATURE) ++count;
  return count;
}

}  // namespace

// The class trees' leaf experts receive the categorical-tuple settings when tuple
// lookups are on and two lookup columns are categorical; off, or with one categorical
// column, the same fit carries no tuple table.
TEST(MulticlassTrainer, LeafExpertsGetTupleSettings) {
  const FitInputs in = category_pair_classes(3000, 21);
  TarvoltModel s = multiclass_settings();
  s.max_depth = 1;
  s.cat_features = {true, true, false};
  s.cat_lookup_smooth = 5.0;
  s.adaptive_leaf_experts = true;
  const TarvoltModel without = fit(s, in);
  s.cat_tuple_lookups = true;
  s.cat_tuple_min_leaf = 16;
  const TarvoltModel with = fit(s, in);
  EXPECT_EQ(tuple_tables(without), 0u);
  EXPECT_GT(tuple_tables(with), 0u);
  s.cat_features = {true, false, false};
  EXPECT_EQ(tuple_tables(fit(s, in)), 0u);
}
