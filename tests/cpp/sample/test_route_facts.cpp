// The step rule's route facts: when the rows' loss weights count as uneven (sample weight
// times class weight, rounding and rows of weight 0 aside), and what a grown tree's facts
// are under each setting that shapes its rows or gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "leaf/leaf_step_rule.hpp"
#include "leaf/row_losses.hpp"
#include "leaf/step_routes.hpp"
#include "model/model.hpp"
#include "sample/route_facts.hpp"

namespace {

using namespace tarvolt;

const double ULP_ABOVE_1 = std::nextafter(1.0, 2.0);
const double NaN = std::numeric_limits<double>::quiet_NaN();

struct WeightCase {
  const char* name;
  const char* task;
  std::vector<double> class_weights;
  std::vector<double> labels;
  std::optional<std::vector<double>> sample_weight;
  bool uneven;
};

TEST(RouteFacts, LossWeightsAreUnevenPastRoundingOnly) {
  const std::vector<WeightCase> cases = {
      {"no weights", "binary", {}, {0, 1, 1, 0}, std::nullopt, false},
      {"one sample weight", "binary", {}, {0, 1, 1, 0}, std::vector<double>{3, 3, 3, 3}, false},
      {"one row an ulp heavier", "binary", {}, {0, 1, 1, 0}, std::vector<double>{ULP_ABOVE_1, 1, 1, 1}, false},
      {"rows a thousand ulps apart", "binary", {}, {0, 1, 1, 0},
       std::vector<double>{1 + 0x1p-42, 1, 1 - 0x1p-42, 1}, false},
      {"one row 2^-20 heavier", "binary", {}, {0, 1, 1, 0}, std::vector<double>{1 + 0x1p-20, 1, 1, 1}, true},
      {"class weights", "binary", {1, 1e4}, {0, 1, 0, 0}, std::nullopt, true},
      {"class weights an ulp apart", "binary", {1, ULP_ABOVE_1}, {0, 1, 0, 0}, std::nullopt, false},
      {"class weights of one class present", "binary", {1, 1e4}, {0, 0, 0}, std::nullopt, false},
      {"sample weights that class weights even out", "binary", {2, 1}, {0, 1, 0}, std::vector<double>{1, 2, 1},
       false},
      {"sample weights times class weights", "binary", {1, 5}, {0, 1, 0}, std::vector<double>{2, 2, 2}, true},
      {"rows of weight 0", "binary", {}, {0, 1, 1, 0}, std::vector<double>{0, 4, 4, 0}, false},
      {"rows of unusable weight", "binary", {}, {0, 1, 1}, std::vector<double>{-3, NaN, 2}, false},
      {"multiclass class weights", "multiclass", {1, 5, 1}, {0, 1, 2}, std::nullopt, true},
      {"multiclass class of weight 0", "multiclass", {0, 2, 2}, {0, 1, 2, 0}, std::nullopt, false},
      {"multiclass class absent", "multiclass", {1, 5, 1}, {0, 2, 2, 0}, std::nullopt, false},
      {"regression ignores class weights", "regression", {1, 1e4}, {0.0, 1.0, 2.5}, std::nullopt, false},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m;
    m.task = c.task;
    m.class_weights = c.class_weights;
    std::optional<std::span<const double>> sw;
    if (c.sample_weight) sw = std::span<const double>(*c.sample_weight);
    EXPECT_EQ(uneven_loss_weights(m, c.labels, sw, c.class_weights.size()), c.uneven);
  }
}

// The same promise over seeded draws: rows at one weight (any scale, binary or
// multiclass, with class weights) and rows of weight 0 among them stay even however many
// of them move by a few ulps, in either direction; one row moved by 2^-20 or more of the
// weight makes them uneven. Binary rows take the sample weight on a class of its own, so
// that the class weights are an ulp apart too.
TEST(RouteFacts, WeightsAnUlpApartNeverTurnAFitUneven) {
  std::mt19937_64 rng(20261218);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto ulps_away = [&](double w) {
    const int steps = static_cast<int>(rng() % 9) - 4;
    for (int s = 0; s < std::abs(steps); ++s) w = std::nextafter(w, steps > 0 ? 2.0 * w : 0.0);
    return w;
  };
  for (int draw = 0; draw < 2000; ++draw) {
    SCOPED_TRACE(draw);
    const bool multiclass = draw % 2 == 1;
    const std::size_t n_classes = multiclass ? 2 + rng() % 4 : 2;
    const std::size_t n = 2 + rng() % 200;
    const double level = std::exp2(-60.0 + 120.0 * unit(rng));
    TarvoltModel m;
    m.task = multiclass ? "multiclass" : "binary";
    std::vector<double> labels(n), weights(n);
    for (std::size_t r = 0; r < n; ++r) {
      labels[r] = static_cast<double>(rng() % n_classes);
      weights[r] = unit(rng) < 0.1 ? 0.0 : ulps_away(level);
    }
    const bool with_class_weights = unit(rng) < 0.5;
    if (with_class_weights) {
      const double class_level = std::exp2(-20.0 + 40.0 * unit(rng));
      for (std::size_t c = 0; c < n_classes; ++c) m.class_weights.push_back(ulps_away(class_level));
    }
    const std::optional<std::span<const double>> sw = std::span<const double>(weights);
    EXPECT_FALSE(uneven_loss_weights(m, labels, sw, n_classes));

    // One row of positive weight (of two or more) moved by at least 2^-20 of it, up or down.
    std::vector<std::size_t> positive;
    for (std::size_t r = 0; r < n; ++r)
      if (weights[r] > 0.0) positive.push_back(r);
    // A single row of positive weight is even whatever its weight.
    if (positive.size() < 2) continue;
    const std::size_t r = positive[rng() % positive.size()];
    const double factor = std::exp2(-20.0 + 10.0 * unit(rng));
    weights[r] *= unit(rng) < 0.5 ? 1.0 + factor : 1.0 - factor;
    EXPECT_TRUE(uneven_loss_weights(m, labels, sw, n_classes));
  }
}

// A grown tree's facts under the settings of its growth, and that the routes read them:
// uneven weights count on a row sample only, gradients shaped past their loss widen the
// descent test on every single-output task the rule reads (the multiclass trainer shapes
// nothing), and a tree revalued after it grew has no growth facts.
TEST(RouteFacts, GrowthFactsFollowTheSettings) {
  TarvoltModel m;
  m.task = "binary";
  const GrowthFacts even{.round = 2}, uneven{.round = 2, .uneven_weights = true};
  const StepRouteFacts binary_loss{.damped = true};

  EXPECT_FALSE(step_route_facts(m, binary_loss, uneven).uneven_sample);
  m.subsample_rate = 0.5;
  EXPECT_TRUE(step_route_facts(m, binary_loss, uneven).uneven_sample);
  EXPECT_FALSE(step_route_facts(m, binary_loss, even).uneven_sample);
  EXPECT_TRUE(step_route_facts(m, binary_loss, even).sampled);
  EXPECT_FALSE(step_route_facts(m, binary_loss, std::nullopt).sampled);
  EXPECT_TRUE(step_route_facts(m, binary_loss, GrowthFacts{.goss = true}).uneven_sample);

  m.honest = true;
  EXPECT_TRUE(step_route_facts(m, binary_loss, std::nullopt).honest);
}

// Clipped gradients are shaped in every round; momentum's from the second on (the first
// round's are the loss's own). Shaped gradients give every output of a grown tree the
// descent test on "binary" and "regression" alike; "multiclass" shapes none.
TEST(RouteFacts, ShapedGradientsWidenTheDescentTest) {
  struct Case {
    const char* name;
    const char* task;
    double grad_clip, grad_momentum;
    std::uint64_t round;
    bool shaped;
  };
  const std::vector<Case> cases = {
      {"binary, no shaping", "binary", 0.0, 0.0, 2, false},
      {"binary, clipped", "binary", 0.1, 0.0, 2, true},
      {"binary, clipped, first round", "binary", 0.1, 0.0, 0, true},
      {"binary, momentum", "binary", 0.0, 0.9, 1, true},
      {"binary, momentum, first round", "binary", 0.0, 0.9, 0, false},
      {"regression, clipped", "regression", 1.0, 0.0, 2, true},
      {"regression, momentum", "regression", 0.0, 0.5, 3, true},
      {"regression, momentum, first round", "regression", 0.0, 0.5, 0, false},
      {"multiclass, clipped and momentum", "multiclass", 0.1, 0.9, 2, false},
  };
  ObjectiveRowLoss loss;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m;
    m.task = c.task;
    m.grad_clip = c.grad_clip;
    m.grad_momentum = c.grad_momentum;
    const StepRouteFacts loss_facts{.damped = std::string(c.task) != "regression"};
    const StepRouteFacts f = step_route_facts(m, loss_facts, GrowthFacts{.round = c.round});
    EXPECT_EQ(f.shaped_gradients, c.shaped);
    const std::optional<LeafStepRule> rule = route_step_rule(StepLoss{loss}, StepRoute::grown, f, 0.0);
    EXPECT_EQ(rule ? rule->cut : StepScope::none, c.shaped ? StepScope::every_output : StepScope::none);
    // A tree revalued after it grew was refitted on the rows: no growth facts.
    EXPECT_FALSE(step_route_facts(m, loss_facts, std::nullopt).shaped_gradients);
  }
}

}  // namespace
