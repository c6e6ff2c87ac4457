// Tests of the overflow guard: a round's scores and gradient sums, and the scores a
// finished ensemble gives its training rows.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "refine/ensemble_margins.hpp"
#include "train/finite_scores.hpp"
#include "tree_test_util.hpp"

namespace tarvolt {
namespace {

using namespace tree_test;

// The message of the ValueError `f` throws; empty when it throws none.
std::string value_error_of(const std::function<void()>& f) {
  try { f(); } catch (const ValueError& e) { return e.what(); }
  return {};
}

TEST(FiniteScores, RoundCheckNamesTheRoundAndWhatOverflowed) {
  const std::vector<double> ok = {1.0, -2.0, 3.0};
  const double inf = INF;
  EXPECT_NO_THROW(check_round_finite(ok, ok, ok, 0, inf));
  const std::vector<double> nan_score = {1.0, NaN};
  EXPECT_NE(value_error_of([&] { check_round_finite(nan_score, ok, ok, 4, inf); })
                .find("training overflowed in round 4: the training scores"),
            std::string::npos);
  // Every gradient finite, their sum not.
  const std::vector<double> huge = {1e308, 1e308};
  EXPECT_NE(value_error_of([&] { check_round_finite(ok, huge, ok, 2, inf); })
                .find("round 2: the gradient sums"),
            std::string::npos);
  EXPECT_NO_THROW(check_round_finite(ok, {}, {}, 0, inf));
  // Under a score limit (task "poisson": exp(score) must stay finite).
  const double limit = max_finite_score(TaskKind::poisson);
  EXPECT_NEAR(limit, 709.78, 0.01);
  EXPECT_EQ(max_finite_score(TaskKind::regression), inf);
  const std::vector<double> high = {700.0, 710.0};
  EXPECT_NO_THROW(check_round_finite(high, ok, ok, 0, inf));
  EXPECT_FALSE(value_error_of([&] { check_round_finite(high, ok, ok, 1, limit); }).empty());
}

// Every position of short and odd-length rounds is looked at: values are scanned
// several at a time with a one-by-one tail, and a bad value is found in either.
TEST(FiniteScores, ABadValueIsFoundAtEveryPosition) {
  const double limit = max_finite_score(TaskKind::poisson);
  for (std::size_t n = 1; n <= 11; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const double bad : {NaN, INF, -INF}) {
        std::vector<double> v(n, 0.5);
        v[at] = bad;
        SCOPED_TRACE(std::to_string(n) + " values, bad one at " + std::to_string(at));
        EXPECT_FALSE(value_error_of([&] { check_round_finite(v, {}, {}, 0, INF); }).empty());
        EXPECT_FALSE(value_error_of([&] { check_round_finite({}, v, {}, 0, INF); }).empty());
        EXPECT_FALSE(value_error_of([&] { check_round_finite({}, {}, v, 0, INF); }).empty());
      }
      std::vector<double> v(n, 0.5);
      v[at] = 710.0;  // finite, above the score limit
      EXPECT_FALSE(value_error_of([&] { check_round_finite(v, {}, {}, 0, limit); }).empty());
      EXPECT_NO_THROW(check_round_finite({}, v, v, 0, limit));
    }
  }
}

TEST(FiniteScores, LongRoundsAreCheckedWholeOnAnyPool) {
  // Long enough to be checked in several pieces across the pool: a bad value in a late
  // piece, and a sum that overflows only across pieces, are found on any thread count.
  const std::size_t n = 300000;
  const std::vector<double> ok(n, 1.0);
  std::vector<double> late_nan = ok;
  late_nan[n - 3] = NaN;
  std::vector<double> split_overflow(n, 0.0);
  split_overflow[10] = 1e308;
  split_overflow[n - 10] = 1e308;
  // Values large enough to overflow some sum of them, whose sum does not overflow.
  std::vector<double> cancelling(n, 0.0);
  cancelling[10] = 1e308;
  cancelling[n - 10] = -1e308;
  cancelling[n - 9] = 1e308;
  for (std::size_t threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    par::Pool pool(threads);
    pool.install([&] {
      EXPECT_NO_THROW(check_round_finite(ok, ok, ok, 0, INF));
      EXPECT_NE(value_error_of([&] { check_round_finite(late_nan, ok, ok, 1, INF); })
                    .find("the training scores"),
                std::string::npos);
      EXPECT_NE(value_error_of([&] { check_round_finite(ok, ok, late_nan, 1, INF); })
                    .find("the gradient sums"),
                std::string::npos);
      EXPECT_NE(value_error_of([&] { check_round_finite(ok, split_overflow, ok, 2, INF); })
                    .find("the gradient sums"),
                std::string::npos);
      EXPECT_NO_THROW(check_round_finite(split_overflow, ok, ok, 3, INF));
      EXPECT_NO_THROW(check_round_finite(ok, cancelling, cancelling, 4, INF));
    });
  }
}

TEST(FiniteScores, FinishedEnsembleOnItsTrainingRows) {
  const BinnedData bins = make_binned({{0, 1, 1, 0}});
  EnsembleRows rows;
  rows.binned = &bins;
  rows.n_rows = 4;
  struct Case {
    const char* name;
    const char* task;
    std::vector<double> leaves;  // one single-leaf tree each, learning rate 1
    double base;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ordinary", "regression", {0.5, -1.0}, 0.0, false},
      {"huge but finite", "regression", {1e307, -1e307}, 0.0, false},
      // Every row scores 0 here, but values this size add up to an infinity wherever
      // two trees' largest values meet.
      {"largest values overflow", "regression", {1e308, -1e308}, 0.0, true},
      {"sum overflows", "regression", {1e308, 1e308}, 0.0, true},
      {"poisson below the limit", "poisson", {300.0, 400.0}, 0.0, false},
      {"poisson past the limit", "poisson", {300.0, 400.0}, 10.0, true},
      {"poisson far below", "poisson", {-1e300}, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.task = c.task;
    m.learning_rate = 1.0;
    m.base_score = c.base;
    for (double v : c.leaves) m.trees.push_back(leaf_tree(v));
    const std::string error = value_error_of([&] { check_final_scores_finite(m, rows); });
    EXPECT_EQ(error.find("training overflowed after the last round") != std::string::npos, c.refused) << error;
  }
  // Starting scores count in place of base_score.
  TarvoltModel m = make_default_model();
  m.task = "poisson";
  m.learning_rate = 1.0;
  m.trees.push_back(leaf_tree(700.0));
  const std::vector<double> start = {0.0, 0.0, 20.0, 0.0};
  rows.start_scores = std::span<const double>(start);
  EXPECT_FALSE(value_error_of([&] { check_final_scores_finite(m, rows); }).empty());
}

// Leaf terms count at the largest bin code a new row can have: a slope whose product
// with it overflows is refused, though every training row's code is small.
TEST(FiniteScores, FinishedEnsembleCountsLeafTermsAtTheirLargestCode) {
  const BinnedData bins = make_binned({{0, 1, 1, 0}});
  EnsembleRows rows;
  rows.binned = &bins;
  rows.n_rows = 4;
  for (const auto& [slope, refused] : std::vector<std::pair<double, bool>>{{1e-3, false}, {1e300, false},
                                                                            {1e305, true}, {-1e305, true}}) {
    SCOPED_TRACE(slope);
    TarvoltModel m = make_default_model();
    m.learning_rate = 1.0;
    DecisionTree t = leaf_tree(0.5);
    t.edit_terms().ramp_slopes = {slope};
    t.edit_terms().ramp_features = {0};
    m.trees.push_back(t);
    const std::string error = value_error_of([&] { check_final_scores_finite(m, rows); });
    EXPECT_EQ(error.find("training overflowed after the last round") != std::string::npos, refused) << error;
  }
}

// A "multiclass" ensemble is bounded class by class: trees of different classes never
// add up, trees of one class do.
TEST(FiniteScores, MulticlassEnsembleIsBoundedPerClass) {
  struct Case {
    const char* name;
    std::vector<double> leaves;  // tree t belongs to class t mod 2
    std::vector<double> init;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ordinary", {0.5, -1.0, 2.0, 0.0}, {}, false},
      {"large in different classes", {1.7e308, 1.7e308, 0.0, 0.0}, {}, false},
      {"large in one class", {1.7e308, 0.0, 1.7e308, 0.0}, {}, true},
      {"init_score with a large tree", {1.7e308, 0.0}, {1.7e308, 0.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.task = "multiclass";
    m.n_classes = 2;
    m.class_base_scores = {0.0, 0.0};
    m.learning_rate = 1.0;
    m.multiclass_tree_lr_scale = 1.0;
    for (double v : c.leaves) m.trees.push_back(leaf_tree(v));
    const std::string error = value_error_of([&] { check_final_class_scores_finite(m, c.init); });
    EXPECT_EQ(error.find("training overflowed after the last round") != std::string::npos, c.refused) << error;
  }
}

}  // namespace
}  // namespace tarvolt
