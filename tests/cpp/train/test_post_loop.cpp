// The stages after the last round: the leaf-term trial with its margin, the soft-leaf
// refit and bandwidth search, and the categorical offsets of "binary" (keys, passes,
// weights, the starting scores they are fitted against, and their effect on
// predictions).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "binning/eval_set.hpp"
#include "leaf/soft_leaf_refit.hpp"
#include "model/model.hpp"
#include "predict/predict.hpp"
#include "train/post_loop_trials.hpp"
#include "training_test_util.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_raw.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using training_test::Lcg;

const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(PostLoop, FeatureEdgeSpans) {
  const std::vector<std::vector<double>> edges = {{2.0, 2.0}, {0.0, 10.0, 20.0}, {5.0}, {}, {3.0, 1.0}};
  const std::vector<double> s = feature_edge_spans(edges, 6);
  EXPECT_EQ(s, (std::vector<double>{1.0, 20.0 / 3.0, 1.0, 1.0, 1.0, 1.0}));
}

TEST(PostLoop, LeafTermMargin) {
  EvalSet e;
  e.n_rows = 100;
  for (int i = 0; i < 100; ++i) e.y.push_back(i < 40 ? 1.0 : 0.0);
  struct Case {
    const char* task;
    const char* metric;
    double loss_without;
    double want;
  };
  const std::vector<Case> cases = {
      {"regression", "", 0.3001, 5e-4 * 0.3001},
      {"binary", "logloss", -2.0, 1e-3},
      {"binary", "", 0.0, 5e-4 * 1e-12},
      {"binary", "ROC_AUC", 0.3, 1.0 / 2400.0},
      {"binary", "1-auc", 0.3, 1.0 / 2400.0},
      {"regression", "auc", 0.3, 5e-4 * 0.3},  // AUC counts only for "binary"
  };
  for (const Case& c : cases) {
    TarvoltModel m;
    m.task = c.task;
    m.eval_metric = c.metric;
    EXPECT_DOUBLE_EQ(leaf_term_margin(m, e, c.loss_without), c.want) << c.task << c.metric;
  }
  // 0.3001 without the terms against 0.30 with them: not above 0.30015, dropped.
  EXPECT_FALSE(0.3001 > 0.30 + 5e-4 * 0.3001);
}

// One raw feature of n uniform rows binned into 16 bins, and a one-leaf tree with a
// ramp term on it (value 0, slope 0.1 per bin position).
struct RampFixture {
  std::vector<double> x;
  BinnedData bins;
  TarvoltModel model;
  EvalSet eval;
  std::vector<double> y;  // training labels

  explicit RampFixture(std::size_t n, std::size_t width = 1) : y(n, 0.0) {
    Lcg g{3};
    for (std::size_t i = 0; i < n * width; ++i) x.push_back(g.next());
    bins = BinnedData::build(x, n, width, 16, {}, 0);
    TreeBuilder b = TreeBuilder::with_capacity(1);
    b.push_leaf();
    DecisionTree t = DecisionTree::from_builder(std::move(b));
    t.edit_terms().ramp_k = 1;
    t.edit_terms().ramp_features = {0};
    t.edit_terms().ramp_slopes = {0.1};
    model.task = "regression";
    model.learning_rate = 1.0;
    model.base_score = 0.0;
    model.leaf_linear = true;
    model.trees = {t};
    model.dart_tree_weights = {1.0};
    eval.n_rows = n;
    for (std::size_t r = 0; r < n; ++r) eval.x_raw.push_back(x[r * width]);
  }
  PostLoopInputs inputs() {
    PostLoopInputs in;
    in.binned = &bins;
    in.y = y;
    in.n_rows = eval.n_rows;
    in.x_raw = eval.x_raw;
    in.n_features_raw = 1;
    in.eval = &eval;
    return in;
  }
  // Evaluation targets that the tree with its terms predicts exactly.
  void targets_from_the_terms() {
    eval.y.clear();
    for (std::size_t r = 0; r < eval.n_rows; ++r)
      eval.y.push_back(predict_raw_mixing(model.trees[0], 0, bins, std::span<const double>(&eval.x_raw[r], 1)));
  }
};

TEST(LeafTermTrial, TermsSurviveOnlyWhenTheyHelp) {
  {
    RampFixture f(200);
    f.targets_from_the_terms();
    run_leaf_term_trial(f.model, f.inputs());
    EXPECT_EQ(f.model.trees[0].terms().ramp_slopes, std::vector<double>{0.1});
  }
  {
    RampFixture f(200);
    f.eval.y.assign(200, 0.0);  // the terms only add error
    // Training targets the terms fit: the folded model stays below the loss of the
    // starting score 0 there.
    for (std::size_t r = 0; r < 200; ++r) f.y[r] = 0.1 * f.bins.bin_indices[r];
    run_leaf_term_trial(f.model, f.inputs());
    EXPECT_EQ(f.model.trees[0].terms().ramp_slopes, std::vector<double>{0.0});
    // The leaf keeps its level: its value takes the term's mean over the training rows
    // (squared error: every row weighs 1).
    double mean = 0.0;
    for (std::size_t r = 0; r < 200; ++r) mean += 0.1 * f.bins.bin_indices[r];
    EXPECT_NEAR(f.model.trees[0].values[0], mean / 200.0, 1e-12);
  }
}

// "binary", one leaf at -20 with a ramp of 2 per bin: rows in bins 0-1 (margins -20 and
// -18) are negatives of weight `heavy`, rows in bins 10-11 (margins 0 and 2) positives of
// weight 3, the rest weigh 0. The folded constant follows the positives, whose hessians
// are the large ones, and puts every row near margin 0.6. Evaluation rows all positive
// prefer it. Negatives at weight 1e4 end far above the weighted loss of the starting
// score 0 there (the terms stay); at weight 1 the folded model stays below it.
TEST(LeafTermTrial, NeverTradesPastTheTrainingStart) {
  for (const double heavy : {1e4, 1.0}) {
    RampFixture f(400);
    f.model.task = "binary";
    f.model.trees[0].values[0] = -20.0;
    f.model.trees[0].edit_terms().ramp_slopes = {2.0};
    std::vector<double> w(400, 0.0);
    for (std::size_t r = 0; r < 400; ++r) {
      const std::uint16_t bin = f.bins.bin_indices[r];
      f.y[r] = bin < 2 ? 0.0 : 1.0;
      w[r] = bin < 2 ? heavy : (bin == 10 || bin == 11 ? 3.0 : 0.0);
    }
    f.eval.y.assign(400, 1.0);
    PostLoopInputs in = f.inputs();
    in.sample_weight = w;
    run_leaf_term_trial(f.model, in);
    const bool kept = heavy > 1.0;
    EXPECT_EQ(f.model.trees[0].terms().ramp_slopes, std::vector<double>{kept ? 2.0 : 0.0}) << heavy;
    if (kept) EXPECT_EQ(f.model.trees[0].values[0], -20.0);
    else EXPECT_NEAR(f.model.trees[0].values[0], 0.6, 0.3);
  }
}

TEST(LeafTermTrial, SkippedWithoutItsConditions) {
  struct Case {
    const char* name;
    void (*spoil)(RampFixture&, PostLoopInputs&);
  };
  const std::vector<Case> cases = {
      {"leaf_linear off", [](RampFixture& f, PostLoopInputs&) { f.model.leaf_linear = false; }},
      {"no evaluation rows", [](RampFixture&, PostLoopInputs& in) { in.eval = nullptr; }},
      {"raw values of the wrong size", [](RampFixture& f, PostLoopInputs&) { f.eval.x_raw.pop_back(); }},
      {"a derived column in the bins",
       [](RampFixture& f, PostLoopInputs&) { f.bins = BinnedData::build(f.x, 100, 2, 16, {}, 0); }},
      {"no terms", [](RampFixture& f, PostLoopInputs&) { f.model.trees[0].edit_terms().ramp_slopes.clear(); }},
  };
  for (const Case& c : cases) {
    RampFixture f(200);
    f.eval.y.assign(200, 0.0);
    PostLoopInputs in = f.inputs();
    c.spoil(f, in);
    const std::vector<double> before = f.model.trees[0].terms().ramp_slopes;
    run_leaf_term_trial(f.model, in);
    EXPECT_EQ(f.model.trees[0].terms().ramp_slopes, before) << c.name;
  }
}

// One raw row at ln(7/3) against a stump on edge 0.0 with span 1 and bandwidth 1:
// 0.3 of its weight goes left, 0.7 right.
struct OneRowSoft {
  BinnedData bins = tree_test::make_binned({{0}}, {{0.0, 1.0}});
  TarvoltModel model;
  std::vector<double> x = {std::log(7.0 / 3.0)};
  std::vector<double> y = {1.0};
  std::vector<double> spans = {1.0};
  OneRowSoft() {
    model.task = "regression";
    model.learning_rate = 1.0;
    model.base_score = 0.0;
    model.lambda_reg = 1.0;
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 0, true));
    t.values = {0.0, 0.0, 0.0};
    model.trees = {t};
  }
};

TEST(SoftLeafRefit, RoutesWeightsAndRefitsLeaves) {
  OneRowSoft s;
  std::vector<std::pair<std::uint32_t, double>> route;
  soft_route_row(s.model.trees[0], s.bins, s.x, s.spans, 1.0, route);
  ASSERT_EQ(route.size(), 2u);
  std::set<std::uint32_t> nodes;
  for (const auto& [node, w] : route) {
    nodes.insert(node);
    EXPECT_NEAR(w, node == 1 ? 0.3 : 0.7, 1e-12);
  }
  EXPECT_EQ(nodes, (std::set<std::uint32_t>{1, 2}));

  // Gradient -1 at margin 0: each leaf gets its share's Newton value with the count
  // term of its weight sum; the counts round 0.3 to 0 and 0.7 to 1.
  refit_soft_leaves(s.model, s.bins, s.y, 1, s.x, 1.0, 1, std::nullopt, std::nullopt, s.spans);
  const DecisionTree& t = s.model.trees[0];
  EXPECT_NEAR(t.values[1], 0.3 / (0.3 + 10.0 / 0.3), 1e-12);
  EXPECT_NEAR(t.values[2], 0.7 / (0.7 + 10.0 / 0.7), 1e-12);
  EXPECT_NEAR(t.node_h_sum[1], 0.3, 1e-12);
  EXPECT_EQ(t.node_count[1], 0u);
  EXPECT_EQ(t.node_count[2], 1u);
  EXPECT_EQ(t.values[0], 0.0);  // internal nodes keep their values
}

TEST(SoftLeafRefit, LeavesThatGetNothingKeepTheirValues) {
  struct Case {
    const char* name;
    double bandwidth, l1;
    std::optional<std::vector<double>> weights;
  };
  const std::vector<Case> cases = {
      {"bandwidth 0", 0.0, 0.0, std::nullopt},
      {"negative bandwidth", -1.0, 0.0, std::nullopt},
      {"L1 above every gradient sum", 1.0, 1.0, std::nullopt},
      {"NaN weight", 1.0, 0.0, std::vector<double>{NaN}},
      {"negative weight", 1.0, 0.0, std::vector<double>{-2.0}},
  };
  for (const Case& c : cases) {
    OneRowSoft s;
    s.model.l1_reg = c.l1;
    std::optional<std::span<const double>> w;
    if (c.weights) w = std::span<const double>(*c.weights);
    refit_soft_leaves(s.model, s.bins, s.y, 1, s.x, c.bandwidth, 1, w, std::nullopt, s.spans);
    EXPECT_EQ(s.model.trees[0].values, (std::vector<double>{0.0, 0.0, 0.0})) << c.name;
  }
}

TEST(SoftLeafRefit, LeafTermsEnterTheGradientsAtTheTreesRate) {
  // One leaf (soft routing sends every row to it) with a fixed pair term, valued 0, at
  // rate 0.5; targets = rate x pair term + 1. The refit values only the intercept, from
  // the gradients with the pair term in the margins as the model holds it, at the rate:
  // every row then misses exactly 1, and the Newton value (no L2) is 1. Taken at its full
  // size the term would leave the rows missing 1 - 0.5 x term instead.
  std::vector<std::uint16_t> a, b2;
  std::vector<double> x;
  for (std::uint16_t i = 0; i < 24; ++i) {
    a.push_back(i % 4);
    b2.push_back(i % 3);
    x.push_back(double(a.back()) + 0.5);
    x.push_back(double(b2.back()) + 0.5);
  }
  const BinnedData bins = tree_test::make_binned({a, b2}, {{1, 2, 3, 4}, {1, 2, 3}});
  DecisionTree t = tree_test::leaf_tree(0.0);
  t.edit_terms().leaf_pair_features = {0, 1};
  t.edit_terms().leaf_pair_slopes = {0.25};
  TarvoltModel m;
  m.task = "regression";
  m.lambda_reg = 0.0;
  m.learning_rate = 0.5;
  m.base_score = 0.0;
  m.trees = {t};
  std::vector<double> y;
  bool term_varies = false;
  for (std::size_t r = 0; r < 24; ++r) {
    const double term = leaf_value_raw(t, 0, bins, std::span<const double>(&x[2 * r], 2));
    term_varies = term_varies || term != 0.0;
    y.push_back(0.5 * term + 1.0);
  }
  ASSERT_TRUE(term_varies);
  const std::vector<double> spans = feature_edge_spans(bins.bin_edges, 2);
  EXPECT_TRUE(refit_soft_leaves(m, bins, y, 24, x, 0.5, 2, std::nullopt, std::nullopt, spans));
  EXPECT_NEAR(m.trees[0].values[0], 1.0, 1e-12);
  EXPECT_EQ(m.trees[0].terms().leaf_pair_slopes, (std::vector<double>{0.25}));
}

// A stump on a uniform feature whose targets are its own hard output: hard routing
// is exact, every soft candidate blurs the step.
struct StepFixture {
  std::vector<double> x, y;
  BinnedData bins;
  TarvoltModel model;
  EvalSet eval;
  explicit StepFixture(std::size_t n) {
    Lcg g{7};
    for (std::size_t r = 0; r < n; ++r) x.push_back(g.next());
    bins = BinnedData::build(x, n, 1, 16, {}, 0);
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 7, true));
    t.values = {0.5, 0.0, 1.0};
    t.node_count = {std::uint32_t(n), 40, 60};
    t.node_h_sum = {double(n), 40.0, 60.0};
    model.task = "regression";
    model.learning_rate = 1.0;
    model.base_score = 0.0;
    model.trees = {t};
    for (std::size_t r = 0; r < n; ++r)
      y.push_back(predict_raw_mixing(t, 0, bins, std::span<const double>(&x[r], 1)));
    eval.n_rows = n;
    eval.x_raw = x;
    eval.y = y;
  }
  PostLoopInputs inputs(bool with_eval) {
    PostLoopInputs in;
    in.binned = &bins;
    in.y = y;
    in.n_rows = x.size();
    in.x_raw = x;
    in.n_features_raw = 1;
    in.eval = with_eval ? &eval : nullptr;
    return in;
  }
};

TEST(SoftLeafSearch, NoCandidateBeatsExactHardRouting) {
  StepFixture f(300);
  f.model.soft_leaf_bandwidth = -1.0;
  f.model.soft_predict_bandwidth = 0.7;
  const DecisionTree before = f.model.trees[0];
  run_soft_leaf_search(f.model, f.inputs(true));
  EXPECT_EQ(f.model.soft_predict_bandwidth, 0.0);
  EXPECT_TRUE(training_test::same_tree(f.model.trees[0], before));  // statistics included
}

TEST(SoftLeafSearch, WithoutEvaluationRows) {
  {
    // A fixed bandwidth is applied as it is when the refit lowers the training loss:
    // targets on a ramp, which soft routing follows better than the hard step.
    StepFixture f(300);
    f.y = f.x;
    f.model.soft_leaf_bandwidth = 0.5;
    TarvoltModel want = f.model;
    const std::vector<double> spans = feature_edge_spans(f.bins.bin_edges, 1);
    EXPECT_TRUE(refit_soft_leaves(want, f.bins, f.y, 300, f.x, 0.5, 1, std::nullopt, std::nullopt, spans));
    run_soft_leaf_search(f.model, f.inputs(false));
    EXPECT_EQ(f.model.soft_predict_bandwidth, 0.5);
    EXPECT_TRUE(training_test::same_tree(f.model.trees[0], want.trees[0]));
    EXPECT_NE(f.model.trees[0].values[1], 0.0);
  }
  {
    // Targets that the hard step fits exactly: every soft refit ends above that training
    // loss and is put back, the hard leaves exactly as they were.
    StepFixture f(300);
    f.model.soft_leaf_bandwidth = 0.5;
    const DecisionTree before = f.model.trees[0];
    run_soft_leaf_search(f.model, f.inputs(false));
    EXPECT_EQ(f.model.soft_predict_bandwidth, 0.0);
    EXPECT_TRUE(training_test::same_tree(f.model.trees[0], before));
  }
  {
    // The search needs evaluation rows: nothing changes.
    StepFixture f(300);
    f.model.soft_leaf_bandwidth = -1.0;
    f.model.soft_predict_bandwidth = 0.7;
    const DecisionTree before = f.model.trees[0];
    run_soft_leaf_search(f.model, f.inputs(false));
    EXPECT_EQ(f.model.soft_predict_bandwidth, 0.7);
    EXPECT_TRUE(training_test::same_tree(f.model.trees[0], before));
  }
  {
    StepFixture f(300);
    f.model.soft_leaf_bandwidth = 0.5;
    f.model.task = "poisson";
    run_soft_leaf_search(f.model, f.inputs(false));
    EXPECT_EQ(f.model.soft_predict_bandwidth, 0.0);
  }
}

// Raw rows of width w for the offsets, with their bins.
struct OffsetFixture {
  std::vector<double> x, y, weights;
  std::size_t width;
  BinnedData bins;
  TarvoltModel model;
  OffsetFixture(std::vector<double> raw, std::vector<double> targets, std::size_t w)
      : x(std::move(raw)), y(std::move(targets)), width(w) {
    bins = BinnedData::build(x, y.size(), w, 16, {}, 0);
    model.task = "binary";
    model.base_score = 0.0;
    model.learning_rate = 0.3;
    model.cat_features.assign(w, false);
    model.cat_features[0] = true;
    model.cat_offset_smooth = 1.0;
    model.cat_offset_passes = 1;
  }
  PostLoopInputs inputs() {
    PostLoopInputs in;
    in.binned = &bins;
    in.y = y;
    in.n_rows = y.size();
    in.x_raw = x;
    in.n_features_raw = width;
    if (!weights.empty()) in.sample_weight = std::span<const double>(weights);
    return in;
  }
};

TEST(CategoryOffsets, KeysTruncateTowardZero) {
  // Column 0 categorical, column 1 numeric.
  OffsetFixture f({2.7, 0.1, 2.2, 0.2, -0.5, 0.3, 0.5, 0.4, 7.0, 0.5, NaN, 0.6, 9.0, 0.7},
                  {1, 1, 0, 0, 1, 0, 1}, 2);
  f.weights = {1, 1, 1, 1, 1, 1, 0};  // category 9 has weight 0 only
  fit_category_offsets(f.model, f.inputs());
  ASSERT_EQ(f.model.cat_offset_maps.size(), 2u);
  const CategoryValueMap& m = f.model.cat_offset_maps[0];
  // Margin 0: p = 1/2, g = -1/2 or 1/2, h = 1/4, smoothing 1.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_DOUBLE_EQ(m.at(2), 1.0 / 1.5);
  EXPECT_DOUBLE_EQ(m.at(0), -1.0 / 1.5);
  EXPECT_DOUBLE_EQ(m.at(7), 0.5 / 1.25);
  EXPECT_EQ(m.count(9), 0u);
  EXPECT_TRUE(f.model.cat_offset_maps[1].empty());
}

TEST(CategoryOffsets, PassesCapAtFour) {
  std::vector<double> x, y;
  for (int r = 0; r < 40; ++r) {
    x.push_back(double(r % 3));
    y.push_back(r % 3 == 0 || r % 7 == 0 ? 1.0 : 0.0);
  }
  auto maps_after = [&](std::uint64_t passes) {
    OffsetFixture f(x, y, 1);
    f.model.cat_offset_passes = passes;
    fit_category_offsets(f.model, f.inputs());
    return f.model.cat_offset_maps;
  };
  EXPECT_EQ(maps_after(10), maps_after(4));
  EXPECT_NE(maps_after(4), maps_after(3));
}

TEST(CategoryOffsets, OnlyForBinaryWithSmoothingAndPasses) {
  struct Case {
    const char* name;
    void (*spoil)(TarvoltModel&);
  };
  const std::vector<Case> cases = {
      {"regression", [](TarvoltModel& m) { m.task = "regression"; }},
      {"no smoothing", [](TarvoltModel& m) { m.cat_offset_smooth = 0.0; }},
      {"no passes", [](TarvoltModel& m) { m.cat_offset_passes = 0; }},
      {"no categorical feature", [](TarvoltModel& m) { m.cat_features = {false}; }},
  };
  for (const Case& c : cases) {
    OffsetFixture f({1.0, 2.0, 1.0, 2.0}, {1, 0, 1, 1}, 1);
    f.model.cat_offset_maps.resize(3);
    f.model.cat_offset_maps[0][1] = 5.0;  // an earlier fit's offsets never survive
    c.spoil(f.model);
    fit_category_offsets(f.model, f.inputs());
    EXPECT_TRUE(f.model.cat_offset_maps.empty()) << c.name;
  }
}

TEST(CategoryOffsets, FittedAgainstTheTrainingStartingScores) {
  // Category 1: 4 of 5 positive; category 2: 1 of 5. Starting scores at the logits of
  // those rates leave nothing for the offsets to explain; base_score alone does not.
  std::vector<double> x, y, start;
  for (int r = 0; r < 10; ++r) {
    const bool first = r < 5;
    x.push_back(first ? 1.0 : 2.0);
    y.push_back(first ? (r < 4 ? 1.0 : 0.0) : (r == 5 ? 1.0 : 0.0));
    start.push_back(first ? std::log(4.0) : -std::log(4.0));
  }
  OffsetFixture with(x, y, 1);
  PostLoopInputs in = with.inputs();
  in.init_score = std::span<const double>(start);
  fit_category_offsets(with.model, in);
  ASSERT_EQ(with.model.cat_offset_maps.size(), 1u);
  for (const auto& [key, o] : with.model.cat_offset_maps[0]) EXPECT_LT(std::fabs(o), 1e-9) << key;

  OffsetFixture without(x, y, 1);
  fit_category_offsets(without.model, without.inputs());
  EXPECT_NEAR(without.model.cat_offset_maps[0].at(1), 1.5 / 2.25, 1e-12);
  EXPECT_NEAR(without.model.cat_offset_maps[0].at(2), -1.5 / 2.25, 1e-12);
}

TEST(CategoryOffsets, StartMarginsAddEveryTreeWithItsWeightAndScoreSplits) {
  OffsetFixture f({0.1, 0.9, 0.2, 0.8}, {1, 0, 1, 0}, 1);
  // Tree 0: feature 0 at its first edge; tree 1 splits on the running score at 0.
  DecisionTree plain = tree_test::stump(tree_test::numeric_split(0, 0, true));
  plain.values = {0.0, 1.0, -1.0};
  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  b.apply_split(0, SCORE_FEATURE, 0, true, false, 0.0, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f},
                false, {});
  b.values[1] = 10.0;
  b.values[2] = 20.0;
  f.model.trees = {plain, DecisionTree::from_builder(std::move(b))};
  f.model.dart_tree_weights = {0.5};  // the second tree has no entry: weight 1
  const std::vector<double> start = {1.0, 1.0, -1.0, -1.0};
  PostLoopInputs in = f.inputs();
  in.init_score = std::span<const double>(start);
  const std::vector<double> m = offset_start_margins(f.model, in);
  for (std::size_t r = 0; r < 4; ++r) {
    const double after_first = start[r] + 0.3 * 0.5 * leaf_value_binned(plain, f.bins, r);
    const double second = after_first <= 0.0 ? 10.0 : 20.0;
    EXPECT_DOUBLE_EQ(m[r], after_first + 0.3 * second) << r;
  }
}

TEST(CategoryOffsets, ShiftBinaryPredictionsByCategory) {
  FitInputs in = training_test::make_fit(800, 3, true, 41);
  // A fourth, categorical column whose categories move the label.
  Lcg g{42};
  std::vector<double> x;
  for (std::size_t r = 0; r < in.n_rows; ++r) {
    const double c = std::floor(g.next() * 6.0);
    x.insert(x.end(), in.x.begin() + r * 3, in.x.begin() + r * 3 + 3);
    x.push_back(c);
    if (c == 1.0) in.y[r] = 1.0;
    if (c == 4.0 && g.next() < 0.5) in.y[r] = 0.0;
  }
  in.x = x;
  in.n_features = 4;
  in.n_rounds = 5;
  TarvoltModel s = make_default_model();
  s.task = "binary";
  s.max_depth = 3;
  s.cat_features = {false, false, false, true};
  s.cat_offset_smooth = 2.0;
  s.cat_offset_passes = 2;
  const TarvoltModel m = training_test::fit(s, in);
  ASSERT_EQ(m.cat_offset_maps.size(), 4u);
  for (std::size_t f = 0; f < 3; ++f) EXPECT_TRUE(m.cat_offset_maps[f].empty());
  ASSERT_FALSE(m.cat_offset_maps[3].empty());

  PredictOptions off;
  off.category_offsets = false;
  const std::vector<double> with = predict_rows(make_predict_context(m, in.x, in.n_rows, 4, std::nullopt));
  const std::vector<double> without =
      predict_rows(make_predict_context(m, in.x, in.n_rows, 4, std::nullopt, off));
  std::size_t shifted = 0;
  for (std::size_t r = 0; r < in.n_rows; ++r) {
    const auto it = m.cat_offset_maps[3].find(category_key(in.x[r * 4 + 3]));
    const double o = it == m.cat_offset_maps[3].end() ? 0.0 : it->second;
    EXPECT_EQ(with[r], without[r] + o) << r;
    shifted += o != 0.0;
  }
  EXPECT_GT(shifted, in.n_rows / 2);
}

}  // namespace
