// Fold-ordered, class-pair and ordered multi-output multiclass fits end to end: tree
// layout, accuracy beside the default road, and independence from the thread count.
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

TarvoltModel settings(bool fold_ordered, bool pairs, bool ordered_multi = false) {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.learning_rate = 0.1;
  m.max_depth = 4;
  m.seed = 3;
  m.subsample_rate = 0.8;
  m.fold_ordered = fold_ordered ? 4 : 0;
  m.multiclass_pair_sequence = pairs;
  m.multi_output_tree = ordered_multi;
  m.ordered_boost = ordered_multi;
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
  struct Mode {
    bool folds, pairs, ordered;
  };
  for (const Mode& mode : {Mode{true, false, false}, Mode{false, true, false}, Mode{true, true, false},
                           Mode{false, false, true}}) {
    // A pair round grows one tree where the default road grows one per class.
    FitInputs in = train;
    if (mode.pairs) in.n_rounds *= 3;
    const TarvoltModel m = fit(settings(mode.folds, mode.pairs, mode.ordered), in);
    const double acc = accuracy(m, test);
    EXPECT_NEAR(acc, plain, 0.03) << mode.folds << mode.pairs << mode.ordered;
    EXPECT_GT(acc, 0.7) << mode.folds << mode.pairs << mode.ordered;  // chance is about 1/3
  }
}

TEST(MulticlassModes, FoldOrderedTracksChangeTheTrees) {
  const FitInputs train = three_classes(800, 4, 5);
  const TarvoltModel plain = fit(settings(false, false), train);
  const TarvoltModel folds = fit(settings(true, false), train);
  ASSERT_EQ(folds.trees.size(), plain.trees.size());
  // Round 0 reads the tracks' starting copy of the scores, so its trees split alike
  // (their leaves are refitted to the same gradients); later rounds grow on the
  // out-of-fold scores.
  const auto same_splits = [](const DecisionTree& a, const DecisionTree& b) {
    return a.split_features == b.split_features && a.split_bins == b.split_bins &&
           a.left_children == b.left_children && a.right_children == b.right_children;
  };
  for (std::size_t t = 0; t < 3; ++t) EXPECT_TRUE(same_splits(folds.trees[t], plain.trees[t])) << t;
  bool differs = false;
  for (std::size_t t = 3; t < plain.trees.size(); ++t) differs |= !same_splits(folds.trees[t], plain.trees[t]);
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
      const NodeVector<double>& v = m.trees[round * 3 + c].values;
      (std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; }) ? zero : nonzero).push_back(c);
    }
    ASSERT_EQ(nonzero.size(), 2u) << round;
    const NodeVector<double>& a = m.trees[round * 3 + nonzero[0]].values;
    const NodeVector<double>& b = m.trees[round * 3 + nonzero[1]].values;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], -b[i]) << round;
  }
}

TEST(MulticlassModes, SameModelOnOneOrManyThreads) {
  FitInputs train = three_classes(6000, 6, 6);
  train.eval = make_eval(500, 4, false, 7, 0.4);
  for (double& y : train.eval->y) y = y > 0.5 ? 2.0 : y > -0.5 ? 1.0 : 0.0;
  // One thread grows the classes one after another (each join gathering the next
  // class's scores), eight side by side.
  for (const TarvoltModel& mode : {settings(false, false), settings(true, false), settings(false, true),
                                   settings(false, false, true)}) {
    const TarvoltModel one = fit_with_threads(mode, train, 1);
    const TarvoltModel many = fit_with_threads(mode, train, 8);
    std::string why;
    EXPECT_TRUE(same_model(one, many, &why)) << mode.fold_ordered << mode.multiclass_pair_sequence << " " << why;
  }
}

TEST(MulticlassModes, OrderedMultiStoresEveryBucketsTreesPerClass) {
  const FitInputs train = three_classes(500, 8, 3);
  struct Case {
    std::uint64_t buckets, members;
    bool antithetic;
    std::uint64_t per_class;
    double lr_scale;
  };
  const Case cases[] = {
      {4, 1, false, 4, 0.25},
      {3, 2, false, 6, 1.0 / 3.0},
      {4, 2, true, 8, 0.25},  // windows of one shuffled complement
  };
  for (const Case& c : cases) {
    TarvoltModel s = settings(false, false, true);
    s.ordered_n_buckets = c.buckets;
    s.n_trees_per_round = c.members;
    s.antithetic_subtrees = c.antithetic;
    const TarvoltModel m = fit(s, train);
    EXPECT_EQ(m.multiclass_trees_per_class, c.per_class) << c.buckets << c.members;
    EXPECT_EQ(m.multiclass_tree_lr_scale, c.lr_scale) << c.buckets << c.members;
    ASSERT_EQ(m.trees.size(), 3 * 3 * c.per_class) << c.buckets << c.members;
    EXPECT_EQ(m.dart_tree_weights, std::vector<double>(m.trees.size(), 1.0));
    EXPECT_TRUE(m.tree_in_sample.empty());
    // Within a round the classes' trees at one position share their splits.
    for (std::size_t round = 0; round < 3; ++round)
      for (std::size_t t = 0; t < c.per_class; ++t)
        for (std::size_t cls = 1; cls < 3; ++cls)
          EXPECT_EQ(m.trees[(round * 3 + cls) * c.per_class + t].split_features,
                    m.trees[round * 3 * c.per_class + t].split_features);
  }
}

TEST(MulticlassModes, OrderedMultiNeedsTwoBuckets) {
  // Only a model file can hold a bucket count below 2: the mode stays off, and the
  // fit grows plain multi-output rounds.
  const FitInputs train = three_classes(400, 9, 4);
  std::vector<TarvoltModel> fits;
  for (const std::uint64_t buckets : {0, 1, 2}) {
    TarvoltModel s = settings(false, false, true);
    s.ordered_n_buckets = buckets;
    fits.push_back(fit(s, train));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fits[i].multiclass_trees_per_class, 1u) << i;
    EXPECT_EQ(fits[i].multiclass_tree_lr_scale, 1.0) << i;
    EXPECT_EQ(fits[i].trees.size(), 12u) << i;
  }
  std::string why;
  EXPECT_TRUE(same_model(fits[0], fits[1], &why)) << why;
  EXPECT_EQ(fits[2].trees.size(), 24u);
  EXPECT_EQ(fits[2].multiclass_trees_per_class, 2u);
}

TEST(MulticlassModes, OrderedMultiStaysStableOverManyRounds) {
  // Each bucket's leaves are fitted to its own track's residuals. Fitted to the other
  // tracks' residuals, the tracks would drift apart by a factor of about
  // 1 + learning_rate / (B - 1) a round, and the validation loss would climb far above
  // where it started.
  FitInputs train = three_classes(2000, 10, 120);
  const FitInputs test = three_classes(1000, 11, 0);
  train.eval = RawEvalRows{test.x, test.n_rows, test.n_features, test.y};
  TarvoltModel s = settings(false, false, true);
  s.learning_rate = 0.3;
  const TarvoltModel m = fit(s, train);
  ASSERT_EQ(m.val_losses.size(), 120u);
  const double best = *std::min_element(m.val_losses.begin(), m.val_losses.end());
  EXPECT_LT(best, 0.6);
  EXPECT_LT(m.val_losses.back(), best * 1.15);
  EXPECT_GT(accuracy(m, test), 0.7);
}

}  // namespace
