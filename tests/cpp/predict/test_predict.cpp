// Prediction: the route choice and its per-tree evaluators against the training
// codes, start scores, links and offsets, tree weights, score splits, multiclass
// kernels, derived columns and the refusals of a call.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "predict/predict.hpp"
#include "predict_test_util.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_soft.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using tree_test::leaf_tree;
using tree_test::score_split_tree;
using tree_test::NaN;

constexpr std::size_t N_NUMERIC = 3;

using predict_test::Trained;

// A model whose bins come from x and whose trees are random plain trees over them.
Trained make_trained(const std::string& task, std::size_t n_trees, bool cat_splits,
                     std::uint64_t seed = 7) {
  // Every model here is built with the same 300, so two calls with the same task, tree count,
  // split flag and seed ask for the same model.
  return predict_test::random_trained(task, n_trees, 300, cat_splits, seed);
}

// Score of training row r from the training codes, accumulated as prediction does.
double binned_oracle(const TarvoltModel& m, std::size_t r, double start) {
  double s = start;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    // A weight list shorter than the tree list leaves the remaining trees at 1.0; with three
    // weights and six trees, trees 3 to 5 use 1.0.
    const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    // Weight and learning rate are multiplied before the leaf value comes in. Callers compare with
    // EXPECT_EQ, so another grouping could round differently in the last bit and fail.
    s = s + (w * m.learning_rate) * leaf_value_binned(m.trees[t], *m.binned, r);
  }
  return s;
}

// Starts from base_score and adds trees, with no link and no categorical offsets, so it can stand
// for a whole prediction where the task applies neither.
std::vector<double> oracle_all(const Trained& t) {
  std::vector<double> out(t.n);
  for (std::size_t r = 0; r < t.n; ++r) out[r] = binned_oracle(t.m, r, t.m.base_score);
  return out;
}

// Without init the scores start from what the model stores; with it, the given scores take that
// place.
std::vector<double> predict(const Trained& t, std::optional<std::span<const double>> init = {}) {
  return predict_core(t.m, t.x, t.n, t.d, init);
}

// Builds the context as a call without start scores would and keeps just the chosen route, so a
// test can pin the route separately from the numbers.
PredictRoute route_of(const Trained& t) {
  return make_predict_context(t.m, t.x, t.n, t.d, std::nullopt).route;
}

TEST(Predict, BinnedRoutesMatchTrainingCodes) {
  // Both settings must give the same route: categorical splits by themselves do not rule out
  // row-major codes.
  for (bool cat_splits : {false, true}) {
    SCOPED_TRACE(cat_splits);
    const Trained t = make_trained("regression", 12, cat_splits);
    EXPECT_EQ(route_of(t), PredictRoute::row_major_codes);
    EXPECT_EQ(predict(t), oracle_all(t));
  }
  // A lookup table makes the tree unfit for row-major codes: feature-major codes with
  // the lookup buckets of the categorical column.
  Trained t = make_trained("regression", 6, true);
  t.m.cat_lookup_smooth = 0.5;
  // One tree of the six gets a table, and the route changes for the whole call, since a context
  // holds a single route.
  predict_test::put_lookup_on_first_leaf(t.m.trees[2]);
  EXPECT_EQ(route_of(t), PredictRoute::feature_major_codes);
  EXPECT_EQ(predict(t), oracle_all(t));
}

// When the input width differs from the binned width (a column appended after the
// model's own columns, as the self-score column is), trees walk raw rows.
TEST(Predict, RawRouteMatchesTrainingCodes) {
  Trained t = make_trained("regression", 12, true);
  // Taken before the bins are widened. The trees were built on the original columns, so these
  // scores remain the reference afterwards.
  const std::vector<double> oracle = oracle_all(t);
  // The bins become one column wider than t.x while n_features stays as it was, so the call still
  // accepts the input but its columns no longer line up with the bins.
  t.m.binned->append_quantile_columns({std::vector<double>(t.n, 1.0)}, 32);
  EXPECT_EQ(route_of(t), PredictRoute::raw_rows);
  EXPECT_EQ(predict(t), oracle);
}

TEST(Predict, SoftRoutingWalksRawRows) {
  Trained t = make_trained("regression", 5, false);
  t.m.soft_predict_bandwidth = 0.7;
  const PredictContext c = make_predict_context(t.m, t.x, t.n, t.d, std::nullopt);
  EXPECT_EQ(c.route, PredictRoute::raw_rows);
  ASSERT_EQ(c.soft_scales.size(), t.d);
  std::vector<double> scales;
  // One scale per feature: the distance from first to last edge divided by the number of edges.
  // Edges {0, 2, 6, 8} give 8 / 4 = 2.0. Fewer than two edges, or edges without extent, fall back
  // to 1.0, which keeps the scale from being zero.
  for (const auto& e : t.m.binned->bin_edges)
    scales.push_back(e.size() >= 2 && e.back() > e.front() ? (e.back() - e.front()) / e.size() : 1.0);
  EXPECT_EQ(c.soft_scales, scales);
  const std::vector<double> got = predict(t);
  // Every 17th row is enough here, as each one is recomputed through all trees with the same
  // scales and bandwidth.
  for (std::size_t r = 0; r < t.n; r += 17) {
    const std::span<const double> row(t.x.data() + r * t.d, t.d);
    double s = t.m.base_score;
    for (const DecisionTree& tree : t.m.trees)
      s = s + t.m.learning_rate * predict_soft(tree, *t.m.binned, row, scales, 0.7);
    EXPECT_EQ(got[r], s) << r;
  }
  // NaN bandwidth is hard routing.
  t.m.soft_predict_bandwidth = NaN;
  EXPECT_EQ(predict(t), oracle_all(t));
}

TEST(Predict, StartScoresLinksAndOffsets) {
  // Each case edits a model without trees, so the result is the start score plus offsets, passed
  // through the link. The expected value is computed from the raw row and its index.
  struct Case {
    const char* name;
    std::function<void(TarvoltModel&)> setup;
    std::optional<std::vector<double>> init;
    std::function<double(std::span<const double> row, std::size_t r)> expected;
  };
  const std::vector<Case> cases = {
      {"regression base score", [](TarvoltModel&) {}, std::nullopt,
       [](std::span<const double>, std::size_t) { return 0.25; }},
      {"poisson link", [](TarvoltModel& m) { m.task = "poisson"; }, std::nullopt,
       [](std::span<const double>, std::size_t) { return std::exp(0.25); }},
      {"init score", [](TarvoltModel&) {}, std::vector<double>{1.0, 2.0, 3.0},
       [](std::span<const double>, std::size_t r) { return 1.0 + r; }},
      {"vertical prior",
       [](TarvoltModel& m) {
         // The prior replaces the base score of 0.25 instead of adding to it. With one edge at 0.0
         // the effects are: at or below, above, and NaN last. Column 0 holds -1.0, 2.0 and NaN,
         // giving -0.5, 1.5 and 7.5.
         m.vertical_prior.mean = 0.5;
         m.vertical_prior.edges = {{0.0}};
         m.vertical_prior.effects = {{-1.0, 1.0, 7.0}};
       },
       std::nullopt,
       [](std::span<const double> row, std::size_t) {
         return 0.5 + (std::isnan(row[0]) ? 7.0 : row[0] <= 0.0 ? -1.0 : 1.0);
       }},
      {"init score beats the prior",
       [](TarvoltModel& m) {
         // Row 0 would get the effect -1.0 and row 2 the effect 7.0 if the prior were still
         // applied on top of init; all rows must stay at 4.0.
         m.vertical_prior.edges = {{0.0}};
         m.vertical_prior.effects = {{-1.0, 1.0, 7.0}};
       },
       std::vector<double>{4.0, 4.0, 4.0}, [](std::span<const double>, std::size_t) { return 4.0; }},
      {"binary offsets",
       [](TarvoltModel& m) {
         m.task = "binary";
         m.cat_offset_maps.resize(6);
         // Map index is the column, key is the value truncated toward zero: 3.7 becomes 3 and -2.5
         // becomes -2, where rounding down would give -3. The NaN in row 2 matches nothing. The
         // results 0.75, 0.5 and 0.25 are plain margins; no sigmoid is applied.
         m.cat_offset_maps[1][3] = 0.5;   // row 0 column 1 is 3.7
         m.cat_offset_maps[1][-2] = 0.25; // row 1 column 1 is -2.5
         m.cat_offset_maps[5][0] = 9.0;   // beyond the input width: never read
       },
       std::nullopt,
       [](std::span<const double>, std::size_t r) { return 0.25 + (r == 0 ? 0.5 : r == 1 ? 0.25 : 0.0); }},
      {"binary offsets with init score",
       [](TarvoltModel& m) {
         m.task = "binary";
         m.cat_offset_maps.resize(2);
         // Unlike the prior, offsets are added on top of given start scores: row 0 becomes 1.0 +
         // 0.5. Row 1 has key -2, which this map lacks, so it stays at 1.0.
         m.cat_offset_maps[1][3] = 0.5;
       },
       std::vector<double>{1.0, 1.0, 1.0},
       [](std::span<const double>, std::size_t r) { return 1.0 + (r == 0 ? 0.5 : 0.0); }},
      {"offsets only for binary",
       [](TarvoltModel& m) {
         m.cat_offset_maps.resize(2);
         // The same key matches row 0 as in the binary cases, yet the score stays 0.25 because the
         // task is regression.
         m.cat_offset_maps[1][3] = 0.5;
       },
       std::nullopt, [](std::span<const double>, std::size_t) { return 0.25; }},
  };
  // Three rows of width 4; column 1 holds 3.7, -2.5 and NaN.
  const std::vector<double> x = {-1.0, 3.7, 0.0, 1.0, 2.0, -2.5, 0.0, 1.0, NaN, NaN, 0.0, 1.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trained t = make_trained("regression", 0, false);
    c.setup(t.m);
    std::optional<std::span<const double>> init;
    // The span views the vector inside the case table, which outlives the call.
    if (c.init) init = std::span<const double>(*c.init);
    const std::vector<double> got = predict_core(t.m, x, 3, 4, init);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r)
      EXPECT_DOUBLE_EQ(got[r], c.expected(std::span<const double>(x).subspan(r * 4, 4), r)) << r;
  }
}

TEST(Predict, StartScoresWithTrees) {
  Trained t = make_trained("poisson", 8, true);
  const std::vector<double> init(t.n, -0.5);
  const std::vector<double> got = predict(t, std::span<const double>(init));
  // The start score is on the log scale: -0.5 replaces base_score, the trees are added, and exp is
  // applied once at the end.
  for (std::size_t r = 0; r < t.n; ++r) EXPECT_EQ(got[r], std::exp(binned_oracle(t.m, r, -0.5)));
}

TEST(Predict, DartWeightsShorterThanTrees) {
  Trained t = make_trained("regression", 6, false);
  // Covers a shrinking, a growing and a zero weight; the zero removes tree 2 from the sum
  // altogether.
  t.m.dart_tree_weights = {0.5, 2.0, 0.0};
  EXPECT_EQ(predict(t), oracle_all(t));
  // The weights change the result: trees 3.. have weight 1.0, the first three do not.
  Trained plain = make_trained("regression", 6, false);
  EXPECT_NE(predict(t), predict(plain));
}

TEST(Predict, ScoreSplitsReadTheRunningScore) {
  // The expected sums are the same for both bandwidths, so a score split is decided hard even
  // under soft routing; a blend of the two leaves would land between 0.1 and 0.2.
  for (double bandwidth : {0.0, 0.5}) {
    SCOPED_TRACE(bandwidth);
    Trained t = make_trained("regression", 0, false);
    t.m.soft_predict_bandwidth = bandwidth;
    t.m.trees = {score_split_tree(0.5f), score_split_tree(0.5f)};
    // A running score has no precomputed row-major code, so even with hard routing these trees use
    // the feature-major route.
    EXPECT_EQ(route_of(t), bandwidth > 0 ? PredictRoute::raw_rows : PredictRoute::feature_major_codes);
    // Start 0.25: both trees see scores <= 0.5 (0.25, then 0.35) and add 0.1 each.
    t.m.base_score = 0.25;
    EXPECT_DOUBLE_EQ(predict(t)[0], 0.25 + 0.1 + 0.1);
    // Start 0.45: the first tree adds 0.1 (0.45 <= 0.5), the second sees 0.55 and adds 0.2.
    t.m.base_score = 0.45;
    EXPECT_DOUBLE_EQ(predict(t)[0], 0.45 + 0.1 + 0.2);
  }
}

TEST(Predict, DerivedColumnsAreRebuilt) {
  Trained t = make_trained("regression", 0, false);
  std::vector<double> prod(t.n);
  // Mirrors the interaction pair {0, 1} set below. The callers' x never contains this column, so
  // prediction has to compute the product itself to match the oracle.
  for (std::size_t r = 0; r < t.n; ++r) prod[r] = t.x[r * t.d] * t.x[r * t.d + 1];
  // Must come before the trees are drawn, because they are generated from these bins and can then
  // split on the product.
  t.m.binned->append_quantile_columns({prod}, 32);
  t.m.numeric_interaction_pairs = {{0, 1}};
  t.m.n_features = t.d + 1;
  for (std::size_t k = 0; k < 10; ++k)
    t.m.trees.push_back(tree_test::random_plain_tree(*t.m.binned, 900 + k, 4, true));
  // n_features counts the derived column, and the fitted width takes it off again: (t.d + 1) - 1 =
  // t.d.
  EXPECT_EQ(fitted_input_width(t.m), std::optional<std::uint64_t>(t.d));
  EXPECT_EQ(route_of(t), PredictRoute::row_major_codes);
  EXPECT_EQ(predict(t), oracle_all(t));
}

TEST(Predict, FittedInputWidth) {
  Trained t = make_trained("regression", 0, false);
  EXPECT_EQ(fitted_input_width(t.m), std::optional<std::uint64_t>(4));
  t.m.numeric_interaction_pairs = {{0, 1}};
  t.m.categorical_interaction_pairs = {{2, 3}};
  t.m.n_features = 7;  // 4 raw, 2 derived, 1 virtual
  // Ids from 6 up are virtual, so of 7 features one is virtual; 7 - 1 virtual - 2 derived leaves 4
  // raw columns.
  t.m.binned->virtual_first_id = 6;
  EXPECT_EQ(fitted_input_width(t.m), std::optional<std::uint64_t>(4));
  // Two derived columns cannot be taken from one feature. The answer is no width, not an unsigned
  // value that has wrapped around.
  t.m.n_features = 1;  // fewer columns than derived ones: the record cannot tell
  EXPECT_EQ(fitted_input_width(t.m), std::nullopt);
  t.m.binned.reset();
  EXPECT_EQ(fitted_input_width(t.m), std::nullopt);
}

TEST(Predict, Multiclass) {
  Trained t = make_trained("multiclass", 12, true);
  t.m.n_classes = 3;
  t.m.multiclass_trees_per_class = 2;
  t.m.multiclass_tree_lr_scale = 0.5;
  t.m.dart_tree_weights = {1.5};
  const double rate = 0.1 * 0.5;
  auto oracle = [&](std::size_t r, std::vector<double> out) {
    for (std::size_t k = 0; k < t.m.trees.size(); ++k) {
      const double w = k == 0 ? 1.5 : 1.0;
      // Trees are stored round by round, and within a round in groups of two per class: trees 0
      // and 1 go to class 0, 2 and 3 to class 1, 4 and 5 to class 2, and tree 6 starts class 0
      // again.
      const std::size_t cls = (k / 2) % 3;
      out[cls] = leaf_value_binned(t.m.trees[k], *t.m.binned, r) * (w * rate) + out[cls];
    }
    return out;
  };
  auto check = [&](const std::vector<double>& got, auto start_of) {
    // Output is row-major with K scores per row, so class c of row r sits at r * 3 + c.
    ASSERT_EQ(got.size(), t.n * 3);
    for (std::size_t r = 0; r < t.n; r += 7) {
      const std::vector<double> want = oracle(r, start_of(r));
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(got[r * 3 + c], want[c]) << r << " " << c;
    }
  };
  t.m.class_base_scores = {0.1, 0.2, 0.3};
  check(predict(t), [](std::size_t) { return std::vector<double>{0.1, 0.2, 0.3}; });
  // A list of the wrong length is dropped whole; its two entries are not used for the first two
  // classes.
  t.m.class_base_scores = {0.1, 0.2};  // not K entries: zeros
  check(predict(t), [](std::size_t) { return std::vector<double>{0, 0, 0}; });
  std::vector<double> init(t.n * 3);
  // Each entry differs, so mixing up rows or classes would show: row 1 starts at 0.03, 0.04, 0.05.
  for (std::size_t i = 0; i < init.size(); ++i) init[i] = 0.01 * i;
  check(predict(t, std::span<const double>(init)),
        [&](std::size_t r) { return std::vector<double>{init[r * 3], init[r * 3 + 1], init[r * 3 + 2]}; });
  // A model without trees returns its start vector; "multiclass" applies no link.
  t.m.trees.clear();
  t.m.class_base_scores = {0.1, 0.2, 0.3};
  // Index 4 is row 1, class 1, hence the second base score.
  EXPECT_EQ(predict(t)[4], 0.2);
}

TEST(Predict, MulticlassAveragingMode) {
  Trained t = make_trained("multiclass", 0, false);
  t.m.n_classes = 2;
  t.m.multiclass_trees_per_class = 2;
  t.m.prob_avg = true;
  t.m.multi_output_tree = true;
  // Round 0: class 0 trees 0.2, 0.4; class 1 trees 0.6, 0.8 -> means 0.3 and 0.7.
  t.m.trees = {leaf_tree(0.2), leaf_tree(0.4), leaf_tree(0.6), leaf_tree(0.8)};
  t.m.dart_tree_weights = {5.0, 5.0, 5.0, 5.0};  // not used in this mode
  const std::vector<double> init(t.n * 2, 100.0);  // nor is the start
  std::vector<double> got = predict(t, std::span<const double>(init));
  EXPECT_DOUBLE_EQ(got[0], std::log(0.3));
  EXPECT_DOUBLE_EQ(got[1], std::log(0.7));
  // All-zero outputs: every class gets -ln K.
  t.m.trees = {leaf_tree(0.0), leaf_tree(0.0), leaf_tree(0.0), leaf_tree(0.0)};
  got = predict(t);
  EXPECT_DOUBLE_EQ(got[0], -std::log(2.0));
  EXPECT_DOUBLE_EQ(got[1], -std::log(2.0));
  // A zero share is floored before the log.
  t.m.trees = {leaf_tree(0.0), leaf_tree(0.0), leaf_tree(1.0), leaf_tree(1.0)};
  got = predict(t);
  EXPECT_DOUBLE_EQ(got[0], std::log(1e-15));
  EXPECT_DOUBLE_EQ(got[1], 0.0);
}

// Only the one averaged round of multi-output class trees holds class shares; every
// other model with the flag holds margins, which are summed at the rate.
TEST(Predict, MulticlassAveragingOnlyForOneAveragedRound) {
  // A round holds per_class trees for each of the two classes, so the number of rounds is n_trees
  // / (2 * per_class): 4 trees with two members are one round, 12 are three. Averaging needs both
  // flags and exactly one round.
  struct Case {
    const char* name;
    bool multi_output;
    std::uint64_t per_class;
    std::size_t n_trees;
    bool averaged;
  };
  const std::vector<Case> cases = {
      {"one round, two members", true, 2, 4, true},
      {"one round, one member", true, 1, 2, true},
      {"three rounds of two members", true, 2, 12, false},
      {"two rounds of one member", true, 1, 4, false},
      {"per-class trees of one round", false, 2, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trained t = make_trained("multiclass", 0, false);
    t.m.n_classes = 2;
    t.m.prob_avg = true;
    t.m.multi_output_tree = c.multi_output;
    t.m.multiclass_trees_per_class = c.per_class;
    // Unequal starts tell the two modes apart: they enter the margins but not the class shares.
    t.m.class_base_scores = {0.5, -0.5};
    t.m.trees.clear();
    for (std::size_t i = 0; i < c.n_trees; ++i) t.m.trees.push_back(leaf_tree(0.1 * double(i + 1)));
    t.m.dart_tree_weights.assign(c.n_trees, 1.0);
    // Both possible answers are accumulated side by side, and the case's flag picks one below.
    std::vector<double> sums(2, 0.0), margins = {0.5, -0.5};
    for (std::size_t i = 0; i < c.n_trees; ++i) {
      const std::size_t cls = (i / c.per_class) % 2;
      sums[cls] += 0.1 * double(i + 1);
      margins[cls] = 0.1 * double(i + 1) * t.m.learning_rate + margins[cls];
    }
    const std::vector<double> got = predict(t);
    for (std::size_t k = 0; k < 2; ++k) {
      // For the first case the sums are 0.3 and 0.7, so class 0 expects log(0.3). Dividing sums
      // instead of means gives the same share, since both classes have the same number of trees.
      const double want = c.averaged ? std::log(sums[k] / (sums[0] + sums[1])) : margins[k];
      EXPECT_NEAR(got[k], want, 1e-12) << k;
    }
  }
}

TEST(Predict, Refusals) {
  struct Case {
    const char* name;
    std::function<void(TarvoltModel&)> setup;
    std::uint64_t width;
    std::optional<std::size_t> init_len;
    bool value_error;  // else RuntimeError
    const char* message;
  };
  // Cases with two things wrong also fix the order of the checks: on an untrained model a bad
  // init_score length is reported before the missing training.
  const std::vector<Case> cases = {
      {"init_score length", [](TarvoltModel&) {}, 4, 3, true,
       "predict: init_score length (3) must equal expected length (10)"},
      {"multiclass init_score length",
       [](TarvoltModel& m) {
         m.task = "multiclass";
         // The expected length is rows times classes, 10 * 3 = 30, so one score per row is
         // refused.
         m.n_classes = 3;
       },
       4, 10, true, "predict: init_score length (10) must equal expected length (30)"},
      {"init_score before training",
       [](TarvoltModel& m) { m.binned.reset(); }, 4, 3, true,
       "predict: init_score length (3) must equal expected length (10)"},
      {"not trained", [](TarvoltModel& m) { m.binned.reset(); }, 4, std::nullopt, false,
       "Model not trained yet. Call fit() first."},
      {"narrower input", [](TarvoltModel&) {}, 3, std::nullopt, true,
       "predict: x width (3) must equal the fitted width (4)"},
      {"wider input", [](TarvoltModel&) {}, 5, std::nullopt, true,
       "predict: x width (5) must equal the fitted width (4)"},
      {"multiclass without classes",
       [](TarvoltModel& m) {
         m.task = "multiclass";
         m.n_classes = 0;
       },
       4, std::nullopt, false, "predict: multiclass model has trees but n_classes is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two trees are needed for the last case, whose message is about a model that has trees but no
    // classes.
    Trained t = make_trained("regression", 2, false);
    c.setup(t.m);
    const std::vector<double> x(10 * c.width, 0.5);
    std::vector<double> init(c.init_len.value_or(0), 0.0);
    std::optional<std::span<const double>> init_arg;
    if (c.init_len) init_arg = std::span<const double>(init);
    try {
      predict_core(t.m, x, 10, c.width, init_arg);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // Landing in the wrong handler fails the case even if the message text matches.
      EXPECT_TRUE(c.value_error);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const RuntimeError& e) {
      EXPECT_FALSE(c.value_error);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Predict, EmptyInput) {
  const Trained t = make_trained("regression", 3, true);
  const std::vector<double> none;
  EXPECT_TRUE(predict_core(t.m, none, 0, t.d, std::nullopt).empty());
  // An empty init is valid for zero rows, as the expected length is then 0 too.
  EXPECT_TRUE(predict_core(t.m, none, 0, t.d, std::span<const double>(none)).empty());
}

TEST(Predict, IndependentOfThreadCount) {
  Trained t = make_trained("binary", 20, true, 11);
  t.m.cat_lookup_smooth = 0.5;
  t.m.cat_offset_maps.resize(4);
  t.m.cat_offset_maps[3][2] = 0.75;
  par::Pool one(1), many(4);
  const std::vector<double> a = one.install([&] { return predict(t); });
  const std::vector<double> b = many.install([&] { return predict(t); });
  EXPECT_TRUE(fit_test::same_bits(a, b));
  // A positive bandwidth moves prediction to raw rows, so the second pair of runs checks another
  // route for dependence on the thread count.
  t.m.soft_predict_bandwidth = 0.3;
  const std::vector<double> c = one.install([&] { return predict(t); });
  const std::vector<double> d = many.install([&] { return predict(t); });
  EXPECT_TRUE(fit_test::same_bits(c, d));
}

}  // namespace
