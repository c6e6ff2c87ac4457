// The step rule's routes: the one table of damping and descent scopes per task and route,
// and the single-output loss it judges by (the monotone signs it carries, the focal
// loss's slope, the stand-in for soft labels under it).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "leaf/leaf_step_rule.hpp"
#include "leaf/step_routes.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;

struct RouteCase {
  const char* name;
  StepRoute route;
  StepRouteFacts facts;
  bool ruled;
  StepScope damp, cut;
};

TEST(StepRoutes, EachRouteAndTaskGetsItsScopes) {
  constexpr StepScope none = StepScope::none, past = StepScope::past_gate, every = StepScope::every_output;
  const std::vector<RouteCase> cases = {
      {"binary grown", StepRoute::grown, {.damped = true}, true, past, none},
      {"binary grown on a sample", StepRoute::grown, {.damped = true, .sampled = true}, true, past, past},
      {"binary honest", StepRoute::grown, {.damped = true, .honest = true}, true, past, every},
      {"binary on an uneven sample", StepRoute::grown, {.damped = true, .sampled = true, .uneven_sample = true},
       true, past, every},
      {"regression on an uneven sample", StepRoute::grown, {.sampled = true, .uneven_sample = true}, false, none,
       none},
      {"regression grown", StepRoute::grown, {}, false, none, none},
      {"regression honest", StepRoute::grown, {.honest = true}, false, none, none},
      {"regression bagged", StepRoute::grown, {.centred_or_bagged = true}, true, none, every},
      {"binary on shaped gradients", StepRoute::grown, {.damped = true, .shaped_gradients = true}, true, past,
       every},
      {"regression on shaped gradients", StepRoute::grown, {.shaped_gradients = true}, true, none, every},
      {"focal grown", StepRoute::grown, {.focal = true}, true, none, every},
      {"binary correction", StepRoute::correction, {.damped = true}, true, none, past},
      {"regression correction", StepRoute::correction, {}, false, none, none},
      {"focal correction", StepRoute::correction, {.focal = true}, true, none, every},
      {"binary refit", StepRoute::refit, {.damped = true}, true, past, every},
      {"regression refit", StepRoute::refit, {}, true, none, every},
      {"binary re-split", StepRoute::resplit, {.damped = true}, true, past, past},
      {"regression re-split", StepRoute::resplit, {}, false, none, none},
      {"focal re-split", StepRoute::resplit, {.focal = true}, true, past, every},
      {"binary refinement", StepRoute::refine, {.damped = true}, true, past, past},
      {"regression refinement", StepRoute::refine, {}, false, none, none},
      {"focal refinement", StepRoute::refine, {.focal = true}, true, none, every},
  };
  ObjectiveRowLoss loss;
  const std::vector<std::int8_t> signs = {1, 0, -1};
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepRouteFacts facts = c.facts;
    facts.monotone = signs;
    const std::optional<LeafStepRule> rule = route_step_rule(StepLoss{loss}, c.route, facts, 0.5);
    ASSERT_EQ(rule.has_value(), c.ruled);
    if (!rule) continue;
    EXPECT_EQ(rule->damp, c.damp);
    EXPECT_EQ(rule->cut, c.cut);
    if (c.damp != none) EXPECT_EQ(rule->lambda, 0.5);
    // Every rule holds its tree to the fit's monotone signs.
    EXPECT_EQ(rule->monotone.data(), signs.data());
    EXPECT_EQ(rule->monotone.size(), signs.size());
  }
  EXPECT_FALSE(route_step_rule(std::nullopt, StepRoute::refit, {.damped = true}, 0.0));
}

// Each single-output loss the rule reads hands on the fit's monotone signs with its
// facts, so the rule of every route clamps a tree into their order before it tests it.
TEST(StepRoutes, EverySingleOutputLossCarriesTheMonotoneSigns) {
  const std::vector<double> y{0.0, 1.0, 0.0, 1.0, 1.0}, soft{0.0, 0.9, 0.0, 1.0, 1.0};
  const std::vector<double> margins{0.5, -0.2, 1.0, 0.3, -1.0};
  struct Case {
    const char* name;
    const char* task;
    double focus_gamma, mix_alpha;
    const std::vector<double>& labels;
  };
  const std::vector<Case> cases = {
      {"regression", "regression", 0.0, 0.0, y},   {"binary", "binary", 0.0, 0.0, y},
      {"focal", "binary", 2.0, 0.0, y},            {"focal on soft labels", "binary", 2.0, 0.0, soft},
      {"pairwise mix", "binary", 0.0, 0.5, y},     {"pairwise mix, focal", "binary", 2.0, 0.5, y},
      {"rank", "rank", 0.0, 0.0, y},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m;
    m.task = c.task;
    m.binary_focus_gamma = c.focus_gamma;
    m.rank_mix_alpha = c.mix_alpha;
    m.monotone_constraints = {1, -1};
    std::optional<SingleOutputStepLoss> loss = single_output_step_loss(m, c.labels);
    if (!loss) loss = rank_mix_step_loss(m, c.labels, margins);
    if (!loss) loss = rank_step_loss(m, c.labels);
    ASSERT_TRUE(loss.has_value());
    EXPECT_EQ(std::vector<std::int8_t>(loss->facts.monotone.begin(), loss->facts.monotone.end()),
              m.monotone_constraints);
  }
}

TEST(StepRoutes, FocalSlopeIsTheLossDerivative) {
  TarvoltModel m;
  m.task = "binary";
  m.binary_focus_gamma = 2.0;
  m.class_weights = {0.5, 3.0};
  const std::vector<double> labels{0.0, 1.0};
  const std::optional<FocalRowLoss> loss = focal_row_loss(m, labels);
  ASSERT_TRUE(loss.has_value());
  for (const double y : labels)
    for (const double z : {-6.0, -1.5, -0.2, 0.0, 0.7, 2.5, 8.0}) {
      const double h = 1e-5;
      const double numeric = ((*loss)(z + h, y) - (*loss)(z - h, y)) / (2.0 * h);
      EXPECT_NEAR(loss->slope(z, y), numeric, 1e-6 * std::max(1.0, std::fabs(numeric))) << "y " << y << " z " << z;
    }
}

TEST(StepRoutes, SoftLabelsUnderTheFocalLossAreJudgedOnTheLogisticLoss) {
  TarvoltModel m;
  m.task = "binary";
  m.binary_focus_gamma = 2.0;
  m.class_weights = {1.0, 7.0};
  const std::vector<double> hard{0.0, 1.0, 1.0}, soft{0.0, 0.999, 1.0};
  const std::optional<SingleOutputStepLoss> exact = single_output_step_loss(m, hard);
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(std::holds_alternative<FocalRowLoss>(exact->loss));
  const std::optional<SingleOutputStepLoss> stand_in = single_output_step_loss(m, soft);
  ASSERT_TRUE(stand_in.has_value());
  ASSERT_TRUE(std::holds_alternative<ObjectiveRowLoss>(stand_in->loss));
  const ObjectiveRowLoss& l = std::get<ObjectiveRowLoss>(stand_in->loss);
  EXPECT_EQ(l.kind, ObjectiveRowLoss::Kind::logistic);
  EXPECT_EQ(l.pos_weight, 7.0);
  EXPECT_TRUE(stand_in->facts.focal);
  // Its slope vanishes where the row's probability meets its label.
  EXPECT_NEAR(l.slope(std::log(0.999 / 0.001), 0.999), 0.0, 1e-12);
  // Plain binary damps; the pairwise mix is read by rank_mix_step_loss alone.
  m.binary_focus_gamma = 0.0;
  EXPECT_TRUE(single_output_step_loss(m, soft)->facts.damped);
  m.rank_mix_alpha = 0.5;
  EXPECT_FALSE(single_output_step_loss(m, soft).has_value());
}

// The mix as the rule reads it must slope, where the tree starts, as the gradients the
// tree was grown on do (class weights on the logistic part, the pair temperature), and
// its pairwise part must curve as their hessian does.
TEST(StepRoutes, ThePairwiseMixIsReadWithTheSlopeItsTreesWereGrownOn) {
  TarvoltModel m;
  m.task = "binary";
  m.rank_mix_alpha = 0.4;
  m.rank_pair_temperature = 0.3;
  m.class_weights = {1.0, 50.0};
  const std::vector<double> y{0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 1.0};
  const std::vector<double> margins{2.5, -1.0, 0.3, 4.0, -3.0, 7.5, 0.2};
  const std::size_t n = y.size();
  const std::optional<SingleOutputStepLoss> loss = rank_mix_step_loss(m, y, margins);
  ASSERT_TRUE(loss.has_value());
  EXPECT_TRUE(loss->facts.damped);
  ASSERT_TRUE(std::holds_alternative<MixRowLoss>(loss->loss));
  MixRowLoss mix = std::get<MixRowLoss>(loss->loss);
  take_pair_terms(mix, margins, y);
  std::vector<double> g(n), h(n);
  compute_gradients(m, y, margins, g, h);
  for (std::size_t r = 0; r < n; ++r) {
    SCOPED_TRACE(r);
    EXPECT_NEAR(mix.slope(margins[r], y[r], r, 0.0), g[r], 1e-12 * std::max(1.0, std::fabs(g[r])));
    const double p = 1.0 / (1.0 + std::exp(-margins[r]));
    const double logistic_curvature = (1.0 - m.rank_mix_alpha) * m.class_weights[y[r] > 0.5 ? 1 : 0] * p * (1.0 - p);
    EXPECT_NEAR(m.rank_mix_alpha * mix.pair_hess[r] + logistic_curvature, h[r], 1e-9 * h[r]);
    // The slope is the derivative of the loss along a move.
    for (const double u : {-4.0, -0.5, 0.7, 3.0}) {
      const double e = 1e-5;
      const double numeric =
          (mix.loss(margins[r], y[r], r, u + e) - mix.loss(margins[r], y[r], r, u - e)) / (2 * e);
      EXPECT_NEAR(mix.slope(margins[r], y[r], r, u), numeric, 1e-6 * std::max(1.0, std::fabs(numeric))) << u;
    }
  }
  // Under the focal loss the same mix stands in, every output tested as the focal loss's are.
  m.binary_focus_gamma = 2.0;
  const std::optional<SingleOutputStepLoss> focal = rank_mix_step_loss(m, y, margins);
  ASSERT_TRUE(focal.has_value());
  EXPECT_TRUE(focal->facts.focal);
  EXPECT_FALSE(focal->facts.damped);
  EXPECT_TRUE(std::holds_alternative<MixRowLoss>(focal->loss));
  const std::optional<LeafStepRule> rule = route_step_rule(focal->loss, StepRoute::grown, focal->facts, 0.0);
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->cut, StepScope::every_output);
  m.binary_focus_gamma = 0.0;
  // A tree of the mix with a monotone split is read even when every output steps within
  // the gate: clamped into its order first (here the out-of-order stump's two leaves go to
  // their mean, 0.2), then tested.
  {
    std::vector<std::uint16_t> codes(n, 0);
    for (std::size_t r = 3; r < n; ++r) codes[r] = 1;
    const BinnedData b = tree_test::make_binned({codes}, {{0.5}});
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 0, true));
    t.values[1] = 0.3;
    t.values[2] = 0.1;
    for (std::size_t v = 0; v < 3; ++v) t.node_h_sum[v] = 1.0;
    std::optional<LeafStepRule> mixed = route_step_rule(loss->loss, StepRoute::grown, loss->facts, 0.0);
    ASSERT_TRUE(mixed.has_value());
    const std::vector<std::int8_t> rising = {1};
    mixed->monotone = rising;
    EXPECT_TRUE(apply_leaf_step_rule(*mixed, b, t, 0.3, StepRows{margins, y, std::nullopt}).changed());
    EXPECT_LE(t.values[1], t.values[2]);
    EXPECT_LE(t.values[2], 0.2);
  }
  // Off, or with one class, there is no mix to read.
  const std::vector<double> one_class(n, 1.0);
  EXPECT_FALSE(rank_mix_step_loss(m, one_class, margins).has_value());
  m.rank_mix_alpha = 0.0;
  EXPECT_FALSE(rank_mix_step_loss(m, y, margins).has_value());
}

// The "rank" loss as the rule reads it must slope and curve, where the tree starts, as the
// pairwise gradients and hessians the loop fits do (every pair reaches both its rows), and
// its slope must be its derivative along a move.
TEST(StepRoutes, TheRankLossIsReadWithTheSlopeAndCurvatureTheLoopFits) {
  TarvoltModel m;
  m.task = "rank";
  const std::vector<double> y{0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0};
  const std::vector<double> margins{2.5, -1.0, 0.3, 4.0, -3.0, 7.5, 0.2, -0.4};
  const std::size_t n = y.size();
  const std::optional<SingleOutputStepLoss> loss = rank_step_loss(m, y);
  ASSERT_TRUE(loss.has_value());
  EXPECT_TRUE(loss->facts.damped);
  ASSERT_TRUE(std::holds_alternative<RankRowLoss>(loss->loss));
  const RankRowLoss& rank = std::get<RankRowLoss>(loss->loss);
  ASSERT_EQ(rank.first.size(), n + 1);
  EXPECT_EQ(rank.first[n], 2 * n);  // each row's own pair, seen from both its rows
  std::vector<double> g(n), h(n);
  compute_gradients(m, y, margins, g, h);
  for (std::size_t r = 0; r < n; ++r) {
    SCOPED_TRACE(r);
    EXPECT_NEAR(rank.slope(margins, y[r], r, 0.0), g[r], 1e-12 * std::max(1.0, std::fabs(g[r])));
    const double e = 1e-4;
    const double curvature = (rank.slope(margins, y[r], r, e) - rank.slope(margins, y[r], r, -e)) / (2 * e);
    EXPECT_NEAR(curvature, h[r], 1e-6 * std::max(1.0, h[r]));
    for (const double u : {-4.0, -0.5, 0.7, 3.0}) {
      const double numeric = (rank.loss(margins, y[r], r, u + 1e-5) - rank.loss(margins, y[r], r, u - 1e-5)) / 2e-5;
      EXPECT_NEAR(rank.slope(margins, y[r], r, u), numeric, 1e-6 * std::max(1.0, std::fabs(numeric))) << u;
    }
  }
  // One class, or another task: no pairs to read.
  const std::vector<double> one_class(n, 1.0);
  EXPECT_FALSE(rank_step_loss(m, one_class).has_value());
  m.task = "binary";
  EXPECT_FALSE(rank_step_loss(m, y).has_value());
}

}  // namespace
