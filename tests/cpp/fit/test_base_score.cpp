// Base score and class priors of a fit, per task.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit/base_score.hpp"
#include "model/model.hpp"

namespace {

using namespace tarvolt;

// NaN stands in for an unusable sample weight below; it fails ordinary comparisons, so a check
// such as w < 0 alone would let it through.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// One row of the single-output table. An empty sample_weight means no weights were given, which is
// a different input from a vector of zeros.
struct BaseCase {
  const char* name;
  std::string task;
  std::vector<double> y;
  std::optional<std::vector<double>> sample_weight;
  std::vector<double> class_weights;
  // On the raw score scale of the task: the mean itself for regression, its log for poisson, the
  // log-odds for binary.
  double expected;
};

TEST(BaseScore, SingleOutputTasks) {
  // One positive in four rows gives odds of 1 to 3, hence log(1/3) rather than log(1/4).
  const double logit_third = std::log(1.0 / 3.0);
  // Log-odds of a rate held at 1e-6; without that bound, labels of a single class would give an
  // infinite start.
  const double logit_min = std::log(1e-6 / (1.0 - 1e-6));
  // Weights {1, 1, 1, 0} leave (1 + 2 + 3) / 3 = 2, and a weight of -5 counts as 0 with the same
  // result. When no usable weight remains, the plain mean 16 / 4 = 4 is taken. For binary, class
  // weights {1, 3} on one positive and three negatives give masses 3 and 3, so log(1) = 0; a class
  // weight of -1 is replaced by 1, while a vector of the wrong length is dropped whole. Two
  // positives in ten give 2 * 3 = 6 against 8, hence log(0.75).
  const std::vector<BaseCase> cases = {
      {"regression mean", "regression", {1, 2, 3, 10}, std::nullopt, {}, 4.0},
      {"regression weighted", "regression", {1, 2, 3, 10}, std::vector<double>{1, 1, 1, 0}, {}, 2.0},
      {"regression weights all zero", "regression", {1, 2, 3, 10}, std::vector<double>{0, 0, 0, 0}, {}, 4.0},
      {"regression weights all NaN", "regression", {1, 2, 3, 10}, std::vector<double>{NaN, NaN, NaN, NaN}, {}, 4.0},
      {"regression negative weight ignored", "regression", {1, 2, 3, 10}, std::vector<double>{1, 1, 1, -5}, {}, 2.0},
      {"poisson all zero", "poisson", {0, 0, 0}, std::nullopt, {}, std::log(1e-6)},
      {"poisson mean", "poisson", {1, 3}, std::nullopt, {}, std::log(2.0)},
      {"binary rate", "binary", {0, 0, 0, 1}, std::nullopt, {}, logit_third},
      {"binary class weights", "binary", {0, 0, 0, 1}, std::nullopt, {1, 3}, 0.0},
      {"binary bad class weight is 1", "binary", {0, 0, 0, 1}, std::nullopt, {-1, 3}, 0.0},
      {"binary one class weight ignored", "binary", {0, 0, 0, 1}, std::nullopt, {3}, logit_third},
      {"binary all negative clamps", "binary", {0, 0, 0, 0}, std::nullopt, {}, logit_min},
      {"binary all positive clamps", "binary", {1, 1}, std::nullopt, {}, std::log(0.999999 / (1.0 - 0.999999))},
      {"binary 2 of 10 weighted", "binary", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, {1, 3}, std::log(0.75)},
      // Weighted masses: pos = 3, neg = 1 + 1 = 2 (the zero-weight row counts nothing).
      {"binary sample and class weights", "binary", {1, 0, 0, 0}, std::vector<double>{3, 1, 1, 0}, {1, 1}, std::log(3.0 / 2.0)},
  };
  for (const BaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.task = c.task;
    m.class_weights = c.class_weights;
    // A leftover from a multiclass fit: single-output tasks must clear it, which the check for an
    // empty vector below could not show if it started empty.
    m.class_base_scores = {9.0};
    std::optional<std::span<const double>> sw;
    // The span views the vector held in the case table, which outlives the call.
    if (c.sample_weight) sw = std::span<const double>(*c.sample_weight);
    set_base_score(m, c.y, c.y.size(), sw);
    EXPECT_NEAR(m.base_score, c.expected, 1e-12);
    EXPECT_TRUE(m.class_base_scores.empty());
  }
}

// Counts 2, 1, 1 plus one are 3, 2, 2. Their logs 1.0986, 0.6931, 0.6931 have mean 0.8283, which
// leaves 0.2703 and twice -0.1352, summing to zero.
TEST(BaseScore, MulticlassPriorsLeaveBaseScore) {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  // A marker value: the multiclass path writes class_base_scores and must leave this one as it
  // was.
  m.base_score = 0.25;
  const std::vector<double> y = {0, 0, 1, 2};
  set_base_score(m, y, y.size(), std::nullopt);
  ASSERT_EQ(m.class_base_scores.size(), 3u);
  EXPECT_NEAR(m.class_base_scores[0], 0.2703101, 1e-7);
  EXPECT_NEAR(m.class_base_scores[1], -0.1351550, 1e-7);
  EXPECT_NEAR(m.class_base_scores[2], -0.1351550, 1e-7);
  EXPECT_NEAR(m.class_base_scores[0] + m.class_base_scores[1] + m.class_base_scores[2], 0.0, 1e-15);
  EXPECT_EQ(m.base_score, 0.25);
}

TEST(BaseScore, MulticlassStartWeighsEachClassByItsClassWeight) {
  // Labels 0, 0, 1, 2: counts plus one are 3, 2, 2. Weighted by the class weights they
  // are the masses the gradients see; the start is their log share, centred.
  struct Case {
    const char* name;
    // Expected mass per class, (count + 1) * weight, so weights 1, 2, 4 give 3, 4, 8. If the
    // weights are refused, the fallback covers the whole vector: with {1, 0, 4} class 2 gets 2,
    // not 8.
    std::vector<double> class_weights, masses;
  };
  const std::vector<Case> cases = {
      {"weights 1, 2, 4", {1.0, 2.0, 4.0}, {3.0, 4.0, 8.0}},
      {"weights that even out the counts", {1.0, 1.5, 1.5}, {3.0, 3.0, 3.0}},
      // A weight of 0 leaves a class without a weighted optimum: the plain counts.
      {"a zero weight", {1.0, 0.0, 4.0}, {3.0, 2.0, 2.0}},
      {"one weight too few", {1.0, 2.0}, {3.0, 2.0, 2.0}},
  };
  const std::vector<double> y = {0, 0, 1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.task = "multiclass";
    m.class_weights = c.class_weights;
    set_base_score(m, y, y.size(), std::nullopt);
    ASSERT_EQ(m.class_base_scores.size(), 3u);
    // The masses need no division by their total, because subtracting the mean log cancels any
    // common factor.
    const double mean_log = (std::log(c.masses[0]) + std::log(c.masses[1]) + std::log(c.masses[2])) / 3.0;
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_NEAR(m.class_base_scores[j], std::log(c.masses[j]) - mean_log, 1e-12) << j;
  }
}

TEST(BaseScore, MulticlassPriorsIgnoreSampleWeightsAndTruncate) {
  // Labels are cut to their integer part, not rounded: 1.9 joins class 1. The counts 1, 2, 1 plus
  // one become 2, 3, 2, out of 7.
  const std::vector<double> y = {0.0, 1.9, 1.0, 2.5};  // classes 0, 1, 1, 2
  const std::vector<double> pri = multiclass_class_priors(y, y.size());
  ASSERT_EQ(pri.size(), 3u);
  const double q0 = std::log(2.0 / 7.0), q1 = std::log(3.0 / 7.0), q2 = std::log(2.0 / 7.0);
  const double mean = (q0 + q1 + q2) / 3.0;
  EXPECT_NEAR(pri[0], q0 - mean, 1e-12);
  EXPECT_NEAR(pri[1], q1 - mean, 1e-12);
  EXPECT_NEAR(pri[2], q2 - mean, 1e-12);

  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  // Had sample weights counted, 100 on the first row would lift class 0 far above the others; the
  // result must equal the unweighted priors exactly.
  const std::vector<double> w = {100, 0, 0, 0};
  set_base_score(m, y, y.size(), std::span<const double>(w));
  EXPECT_EQ(m.class_base_scores, pri);
}

// For a task such as rank both fields stay as the caller set them, including class_base_scores,
// which the single-output tasks clear.
TEST(BaseScore, OtherTasksKeepEverything) {
  TarvoltModel m = make_default_model();
  m.task = "rank";
  m.base_score = 0.7;
  m.class_base_scores = {1.0, 2.0};
  const std::vector<double> y = {5, 6};
  set_base_score(m, y, y.size(), std::nullopt);
  EXPECT_EQ(m.base_score, 0.7);
  EXPECT_EQ(m.class_base_scores, (std::vector<double>{1.0, 2.0}));
}

// A positive finite weight passes unchanged and anything else becomes 0, so a bad weight removes
// its row from a mean instead of spoiling the sum.
TEST(BaseScore, MeanWeightRule) {
  EXPECT_EQ(mean_weight(2.5), 2.5);
  EXPECT_EQ(mean_weight(0.0), 0.0);
  EXPECT_EQ(mean_weight(-1.0), 0.0);
  EXPECT_EQ(mean_weight(NaN), 0.0);
  EXPECT_EQ(mean_weight(std::numeric_limits<double>::infinity()), 0.0);
}

}  // namespace
