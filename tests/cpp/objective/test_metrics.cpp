// Validation losses, 1 - AUC with tie groups, the evaluation-set loss and the row softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "binning/eval_set.hpp"
#include "model/model.hpp"
#include "objective/metrics.hpp"
#include "tree/predict_soft.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Plain logistic function, so the expected log losses below are worked out from probabilities
// apart from the code under test.
double sig(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// One row of the table: labels `y`, raw margins `m` (not probabilities) and the mean loss `want`.
// `task` and `metric` together pick the loss.
struct LossCase {
  std::string name;
  std::string task, metric;
  std::vector<double> y, m;
  double want;
};

TEST(EvalLoss, Table) {
  // Mean over two rows: label 1 at margin 0.5 costs about 0.474, label 0 at margin -1 costs about
  // 0.313, giving about 0.394.
  const double ll_two = -(std::log(sig(0.5)) + std::log(1 - sig(-1.0))) / 2;
  // Poisson margins are logs of the mean. A row with label 0 has deviance 2 * mu, which is why the
  // second row adds only `mu1` to the expected sum.
  const double mu0 = std::exp(0.3), mu1 = std::exp(-0.2);
  // The AUC rows can be checked by counting pairs: with positives at 0.9 and 0.4 and negatives at
  // 0.1 and 0.6, three of four pairs are in order, so the loss is 0.25. With a positive inside the
  // tie group the ranks are 1.5, 1.5, 3, so AUC is (1.5 - 1) / 2 = 0.25 and the loss 0.75. Poisson
  // and regression keep their own loss even when the metric says "auc".
  const std::vector<LossCase> cases = {
      {"log loss", "binary", "auto", {1, 0}, {0.5, -1.0}, ll_two},
      {"log loss for rank", "rank", "", {1, 0}, {0.5, -1.0}, ll_two},
      {"log loss uses the label value", "binary", "auto", {0.25}, {0.0}, std::log(2.0)},
      {"log loss clamps p: sigma(60) on a negative row", "binary", "auto", {0}, {60},
       -std::log(1.0 - 0.999999999999999)},
      {"upper-case AUC", "binary", "AUC", {1, 0, 1, 0}, {0.9, 0.1, 0.4, 0.6}, 0.25},
      {"roc_auc in any case", "rank", "Roc_Auc", {1, 0, 1, 0}, {0.9, 0.1, 0.4, 0.6}, 0.25},
      {"1-auc", "binary", "1-auc", {1, 0, 1, 0}, {0.9, 0.1, 0.4, 0.6}, 0.25},
      {"separated margins: 1 - AUC = 0", "binary", "auc", {0, 0, 1, 1}, {-2, -1, 1, 2}, 0.0},
      {"reversed margins: 1 - AUC = 1", "binary", "auc", {1, 1, 0, 0}, {-2, -1, 1, 2}, 1.0},
      {"margins 0 and 5e-13 tie: AUC 0.5", "binary", "auc", {1, 0}, {0.0, 5e-13}, 0.5},
      // Groups compare with their first entry: {0, 0.8e-12} then {1.6e-12}. Ranks 1.5,
      // 1.5, 3; positive at 1.6e-12 -> AUC = (3 - 1) / 2 = 1.
      {"tie group measured from its first entry", "binary", "auc", {0, 0, 1},
       {0.0, 0.8e-12, 1.6e-12}, 0.0},
      // If the third joined the group the AUC would be 0.5.
      {"tie group with positive inside", "binary", "auc", {0, 1, 0}, {0.0, 0.8e-12, 1.6e-12},
       0.75},
      {"auc with one class: log loss", "binary", "auc", {0, 0}, {0.0, 0.0}, std::log(2.0)},
      {"unknown metric: log loss", "binary", "f1", {1, 0}, {0.5, -1.0}, ll_two},
      {"poisson deviance", "poisson", "auc", {2, 0}, {0.3, -0.2},
       2.0 / 2 * ((2 * std::log(2 / mu0) - (2 - mu0)) + mu1)},
      {"poisson floors mu", "poisson", "", {0}, {-1000}, 2.0 * 1e-15},
      {"squared error", "regression", "auc", {1, 2}, {0, 4}, 2.5},
      {"other task: squared error", "multiclass", "", {1}, {3}, 4.0},
  };
  for (const LossCase& c : cases) {
    TarvoltModel model;
    model.task = c.task;
    model.eval_metric = c.metric;
    EXPECT_NEAR(eval_loss(model, c.y, c.m, c.y.size()), c.want, 1e-12) << c.name;
  }
}

TEST(EvalLoss, FirstNRowsAndEmpty) {
  TarvoltModel model;
  model.task = "regression";
  // Only the first row counts: (1 - 2)^2 = 1. Reading the second row too would give 5000.5.
  EXPECT_DOUBLE_EQ(eval_loss(model, std::vector<double>{1, 100}, std::vector<double>{2, 0}, 1),
                   1.0);
  for (const char* task : {"regression", "binary", "poisson", "rank"}) {
    model.task = task;
    model.eval_metric = "auc";
    // No rows gives NaN for these tasks, unlike `eval_set_loss`, which returns infinity.
    EXPECT_TRUE(std::isnan(eval_loss(model, {}, {}, 0))) << task;
  }
}

TEST(EvalLoss, AucAveragesRanksOfTies) {
  // Margins 1,1,2,2,3 (positives at one 1, one 2 and the 3): ranks 1.5,1.5,3.5,3.5,5.
  const std::vector<double> y = {1, 0, 0, 1, 1};
  const std::vector<double> m = {1, 1, 2, 2, 3};
  const double r = 1.5 + 3.5 + 5.0;
  // Three positives and two negatives: 6 is both the lowest possible rank sum, 1 + 2 + 3, and the
  // pair count, 3 * 2. AUC is (10 - 6) / 6, so the loss is 1/3.
  EXPECT_DOUBLE_EQ(one_minus_auc(y, m, 5), 1.0 - (r - 6.0) / 6.0);
  // NaN margins rank lowest.
  EXPECT_DOUBLE_EQ(one_minus_auc(std::vector<double>{0, 1}, std::vector<double>{NaN, -5.0}, 2),
                   0.0);
}

// Ten stumps on feature 0 with edges {1, 2, 3}: x <= 1 gives 1, larger x gives 2.
struct EnsembleFixture {
  TarvoltModel model;
  BinnedData binned = tree_test::make_binned({{0, 1}}, {{1.0, 2.0, 3.0}});
  EvalSet eval;
  EnsembleFixture() {
    model.task = "regression";
    model.learning_rate = 0.5;
    model.base_score = 0.1;
    for (int t = 0; t < 10; ++t)
      model.trees.push_back(tree_test::stump(tree_test::numeric_split(0, 0, true)));
    model.dart_tree_weights.assign(8, 2.0);  // the last two trees weigh 1.0
    eval.n_rows = 2;
    // The two values lie on either side of the split at 1, so row 0 lands in the leaf worth 1 and
    // row 1 in the leaf worth 2.
    eval.x_raw = {0.5, 2.5};
    // Each label is 0.1 below its row's rebuilt margin, which makes the hard-routed loss 0.01.
    eval.y = {9.0, 18.0};
  }
};

TEST(EvalSetLoss, RebuildsMarginsThroughEveryTree) {
  EnsembleFixture f;
  // Row 0: 0.1 + 8 * (0.5 * 2 * 1) + 2 * (0.5 * 1) = 9.1; row 1: 0.1 + 16 + 2 = 18.1.
  EXPECT_NEAR(eval_set_loss(f.model, f.binned, &f.eval, {}, 1, 0.0, {}), 0.01, 1e-12);
  // Starting margins replace `base_score`: the trees add 9 and 18, giving 10 and 20, so the loss
  // is (1 + 4) / 2 = 2.5.
  const std::vector<double> start = {1.0, 2.0};
  EXPECT_NEAR(eval_set_loss(f.model, f.binned, &f.eval, start, 1, 0.0, {}), 2.5, 1e-12);
  // One start value for two rows is ignored rather than rejected, and the margins begin at
  // `base_score` again.
  const std::vector<double> wrong_length = {1.0};
  EXPECT_NEAR(eval_set_loss(f.model, f.binned, &f.eval, wrong_length, 1, 0.0, {}), 0.01, 1e-12);
}

TEST(EvalSetLoss, SoftRoutingWithBandwidth) {
  EnsembleFixture f;
  const std::vector<double> scales = {2.0};
  double m[2] = {0.1, 0.1};
  for (std::size_t t = 0; t < 10; ++t) {
    // Learning rate times tree weight: 1.0 for the first eight trees, 0.5 for the two without a
    // stored weight.
    const double w = 0.5 * (t < 8 ? 2.0 : 1.0);
    for (int r = 0; r < 2; ++r)
      m[r] += w * predict_soft(f.model.trees[t], f.binned,
                               std::span<const double>(f.eval.x_raw).subspan(r, 1), scales, 0.7);
  }
  const double want = ((m[0] - 9.0) * (m[0] - 9.0) + (m[1] - 18.0) * (m[1] - 18.0)) / 2;
  const double got = eval_set_loss(f.model, f.binned, &f.eval, {}, 1, 0.7, scales);
  EXPECT_DOUBLE_EQ(got, want);
  // Guards against a bandwidth that is silently ignored, since 0.01 is the hard-routed loss.
  EXPECT_GT(std::fabs(got - 0.01), 1e-3);  // soft and hard routing differ here
}

TEST(EvalSetLoss, InfiniteWithoutUsableRows) {
  EnsembleFixture f;
  EXPECT_EQ(eval_set_loss(f.model, f.binned, nullptr, {}, 1, 0.0, {}), INF);
  EXPECT_EQ(eval_set_loss(f.model, f.binned, &f.eval, {}, 2, 0.0, {}), INF);  // 2 != 2 x 2
  // The raw values and labels stay filled, so the row count alone decides here. This edit comes
  // last because the checks above need two rows.
  f.eval.n_rows = 0;
  EXPECT_EQ(eval_set_loss(f.model, f.binned, &f.eval, {}, 1, 0.0, {}), INF);
}

TEST(SoftmaxRows, StableForLargeMarginsAndNaNRows) {
  // exp(1000) overflows a double and exp(-1000) underflows to 0, so exponentiating these margins
  // directly would give NaN in both rows. Only differences within a row matter.
  const std::vector<double> margins = {1000, 1001, 1002, -1000, -1001, -1002, NaN, 0, 0};
  std::vector<double> out(9, -1.0);
  softmax_rows(margins, out, 3, 3);
  // Sum for offsets 0, 1 and 2 from the row's smallest margin. The second row runs downward, so
  // its first entry takes the largest share.
  const double z = 1 + std::exp(1.0) + std::exp(2.0);
  EXPECT_NEAR(out[0], 1 / z, 1e-15);
  EXPECT_NEAR(out[1], std::exp(1.0) / z, 1e-15);
  EXPECT_NEAR(out[2], std::exp(2.0) / z, 1e-15);
  EXPECT_NEAR(out[3], std::exp(2.0) / z, 1e-15);
  EXPECT_NEAR(out[5], 1 / z, 1e-15);
  // A NaN entry poisons its row's sum, so the whole row is NaN.
  for (int k = 6; k < 9; ++k) EXPECT_TRUE(std::isnan(out[k])) << k;

  // With zero rows or zero classes nothing is written. The -1 fill shows this, as no softmax
  // output is negative.
  std::vector<double> untouched(3, -1.0);
  softmax_rows(margins, untouched, 0, 3);
  softmax_rows(margins, untouched, 3, 0);
  EXPECT_EQ(untouched, std::vector<double>(3, -1.0));
}

}  // namespace
