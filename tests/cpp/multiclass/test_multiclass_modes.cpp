// Fold-ordered and class-pair multiclass fits end to end: tree layout, accuracy beside
// the default road, and independence from the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fit/fit_driver.hpp"
#include "model/model.hpp"
#include "predict/predict.hpp"
#include "predict/predict_variants.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

// Three classes by which of three noisy signals is largest.
FitInputs three_classes(std::size_t n, std::uint64_t seed, std::uint64_t rounds) {
  FitInputs in = make_fit(n, 4, false, seed, 0.4);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.15);
  for (std::size_t r = 0; r < n; ++r) {
    const double* x = in.x.data() + r * 4;  // uniform on [0, 1)
    const double a = x[0] - 0.5, b = x[1] - 0.5, c = x[2] - 0.5, d = x[3] - 0.5;
    const double s[3] = {a + noise(rng), 4.0 * b * c + noise(rng), -a - d + noise(rng)};
    in.y[r] = static_cast<double>(std::max_element(s, s + 3) - s);
  }
  in.n_rounds = rounds;
  return in;
}

TarvoltModel settings(bool fold_ordered, bool pairs) {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.learning_rate = 0.1;
  m.max_depth = 4;
  m.seed = 3;
  m.subsample_rate = 0.8;
  m.fold_ordered = fold_ordered ? 4 : 0;
  m.multiclass_pair_sequence = pairs;
  return m;
}

double accuracy(const TarvoltModel& m, const FitInputs& test) {
  const std::vector<double> p = predict_truncated(m, test.x, test.n_rows, test.n_features,
                                                  m.trees.size(), std::nullopt);
  std::size_t hit = 0;
  for (std::size_t r = 0; r < test.n_rows; ++r) {
    const double* row = p.data() + r * 3;
    hit += static_cast<double>(std::max_element(row, row + 3) - row) == test.y[r];
  }
  return static_cast<double>(hit) / static_cast<double>(test.n_rows);
}

TEST(MulticlassModes, AccuracyBesideTheDefaultRoad) {
  const FitInputs train = three_classes(3000, 1, 60);
  const FitInputs test = three_classes(2000, 2, 0);
  const double plain = accuracy(fit(settings(false, false), train), test);
  EXPECT_GT(plain, 0.7);
  for (const auto& [folds, pairs] : {std::pair{true, false}, {false, true}, {true, true}}) {
    // A pair round grows one tree where the default road grows one per class.
    FitInputs in = train;
    if (pairs) in.n_rounds *= 3;
    const TarvoltModel m = fit(settings(folds, pairs), in);
    const double acc = accuracy(m, test);
    EXPECT_NEAR(acc, plain, 0.03) << folds << pairs;
    EXPECT_GT(acc, 0.7) << folds << pairs;  // chance is about 1/3
  }
}

TEST(MulticlassModes, FoldOrderedTracksChangeTheTrees) {
  const FitInputs train = three_classes(800, 4, 5);
  const TarvoltModel plain = fit(settings(false, false), train);
  const TarvoltModel folds = fit(settings(true, false), train);
  ASSERT_EQ(folds.trees.size(), plain.trees.size());
  // Round 0 reads the tracks' starting copy of the scores, so its trees agree; later
  // rounds read the out-of-fold scores.
  for (std::size_t t = 0; t < 3; ++t) EXPECT_TRUE(same_tree(folds.trees[t], plain.trees[t])) << t;
  bool differs = false;
  for (std::size_t t = 3; t < plain.trees.size(); ++t) differs |= !same_tree(folds.trees[t], plain.trees[t]);
  EXPECT_TRUE(differs);
}

TEST(MulticlassModes, PairRoundsStoreTheTreeItsNegationAndZeroTrees) {
  const FitInputs train = three_classes(600, 5, 6);
  const TarvoltModel m = fit(settings(false, true), train);
  ASSERT_EQ(m.trees.size(), 18u);
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>(18, 1.0));
  EXPECT_TRUE(m.tree_in_sample.empty());
  for (std::size_t round = 0; round < 6; ++round) {
    std::vector<std::size_t> zero, nonzero;
    for (std::size_t c = 0; c < 3; ++c) {
      const std::vector<double>& v = m.trees[round * 3 + c].values;
      (std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; }) ? zero : nonzero).push_back(c);
    }
    ASSERT_EQ(nonzero.size(), 2u) << round;
    const std::vector<double>& a = m.trees[round * 3 + nonzero[0]].values;
    const std::vector<double>& b = m.trees[round * 3 + nonzero[1]].values;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], -b[i]) << round;
  }
}

TEST(MulticlassModes, SameModelOnOneOrManyThreads) {
  FitInputs train = three_classes(6000, 6, 6);
  train.eval = make_eval(500, 4, false, 7, 0.4);
  for (double& y : train.eval->y) y = y > 0.5 ? 2.0 : y > -0.5 ? 1.0 : 0.0;
  for (const bool pairs : {false, true}) {
    const TarvoltModel one = fit_with_threads(settings(!pairs, pairs), train, 1);
    const TarvoltModel many = fit_with_threads(settings(!pairs, pairs), train, 4);
    std::string why;
    EXPECT_TRUE(same_model(one, many, &why)) << pairs << " " << why;
  }
}

}  // namespace
