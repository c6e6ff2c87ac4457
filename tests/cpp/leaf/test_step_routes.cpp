// The step rule's routes: the one table of damping and descent scopes per task and route,
// and the single-output loss it judges by (the focal loss's slope, the stand-in for
// soft labels under it).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "leaf/step_routes.hpp"
#include "model/model.hpp"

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
      {"regression grown", StepRoute::grown, {}, false, none, none},
      {"regression honest", StepRoute::grown, {.honest = true}, false, none, none},
      {"regression bagged", StepRoute::grown, {.centred_or_bagged = true}, true, none, every},
      {"focal grown", StepRoute::grown, {.focal = true}, true, none, every},
      {"binary correction", StepRoute::correction, {.damped = true}, true, none, past},
      {"regression correction", StepRoute::correction, {}, false, none, none},
      {"focal correction", StepRoute::correction, {.focal = true}, true, none, every},
      {"binary refit", StepRoute::refit, {.damped = true}, true, past, every},
      {"regression refit", StepRoute::refit, {}, true, none, every},
      {"binary re-split", StepRoute::resplit, {.damped = true}, true, past, past},
      {"regression re-split", StepRoute::resplit, {}, false, none, none},
      {"focal re-split", StepRoute::resplit, {.focal = true}, true, past, every},
      {"binary refined leaves with terms", StepRoute::refine, {.damped = true}, true, past, past},
      {"regression refined leaves with terms", StepRoute::refine, {}, false, none, none},
      {"focal refined leaves with terms", StepRoute::refine, {.focal = true}, true, none, every},
  };
  ObjectiveRowLoss loss;
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LeafStepRule> rule = route_step_rule(StepLoss{loss}, c.route, c.facts, 0.5);
    ASSERT_EQ(rule.has_value(), c.ruled);
    if (!rule) continue;
    EXPECT_EQ(rule->damp, c.damp);
    EXPECT_EQ(rule->cut, c.cut);
    if (c.damp != none) EXPECT_EQ(rule->lambda, 0.5);
  }
  EXPECT_FALSE(route_step_rule(std::nullopt, StepRoute::refit, {.damped = true}, 0.0));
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
  // Plain binary damps; the pairwise mix has no loss the rule reads.
  m.binary_focus_gamma = 0.0;
  EXPECT_TRUE(single_output_step_loss(m, soft)->facts.damped);
  m.rank_mix_alpha = 0.5;
  EXPECT_FALSE(single_output_step_loss(m, soft).has_value());
}

}  // namespace
