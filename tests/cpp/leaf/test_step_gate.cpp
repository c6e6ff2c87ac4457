// The step gate as the one door to the training scores: a GatedTree is made only by the
// gate (with the proof that its route's rule was applied) or on a listed unruled route,
// the training scores of both trainers take a tree only as one, at its own rate and
// outputs, and a tree let through is judged as its route says.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "leaf/step_gate.hpp"
#include "multiclass/multiclass_state.hpp"
#include "platform/errors.hpp"
#include "train/training_state.hpp"
#include "tree/margins.hpp"
#include "training_test_util.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;

// What a route that skipped the gate would need: a token made by hand, a score to
// write, or a training container that takes a bare tree or bare outputs.
template <class S>
concept WritableScores = requires(S& s) { s[0] = 1.0; } || requires(S& s) { *s.data() = 1.0; } ||
                         requires(S& s) { *s.begin() = 1.0; } || requires(S& s) { s.assign(1, 1.0); };
template <class S>
concept TakesBareTrees =
    requires(S& s, const DecisionTree& t, const BinnedData& b) { s.add(t, b); } ||
    requires(S& s, const DecisionTree& t, const BinnedData& b) { s.take_out(t, b); } ||
    requires(S& s, const DecisionTree& t, const BinnedData& b) { s.add_to_class(t, b, 1, 0); } ||
    requires(S& s, std::span<const double> out) { s.add_outputs(out, 1.0); } ||
    requires(S& s, const DecisionTree& t, std::span<const double> out) { s.add_outputs(t, out, 1.0); };
// What a mover would need to apply another rate or other outputs than the step's.
template <class S>
concept TakesForeignRates =
    requires(S& s, const GatedTree& g, std::span<const double> out) { s.add_outputs(g, out, 1.0); } ||
    requires(S& s, const GatedTree& g, std::span<const double> out) { s.subtract_outputs(g, out, 1.0); } ||
    requires(S& s, const GatedTree& g, std::span<const double> out) { s.add_class_outputs(g, out, 1.0, 1, 0); } ||
    requires(S& s, const GatedTree& g, std::span<const double> out) {
      s.subtract_class_outputs(g, out, 1.0, 1, 0);
    } ||
    requires(S& s, const GatedTree& g, const BinnedData& b) { s.add(g, b, 1.0); } ||
    requires(S& s, const GatedTree& g, const BinnedData& b) { s.add_to_class(g, b, 1, 0, 0.5); };
// A judge that drops the rule hands back no proof; the proof has no public maker.
const auto NO_OP_JUDGE = [](const LeafStepRule&) {};
template <class J>
concept GateTakesJudge = requires(DecisionTree& t, J j) { pass_step_gate(StepGateQuery{}, t, 1.0, j); };

static_assert(!std::is_default_constructible_v<GatedTree>);
static_assert(!std::is_constructible_v<GatedTree, const DecisionTree&, double, bool>);
static_assert(!std::is_constructible_v<GatedTree, const DecisionTree&, double>);
static_assert(!std::is_constructible_v<GatedTree, const DecisionTree&>);
static_assert(!std::is_constructible_v<GatedTree, const DecisionTree&, double, std::span<const double>, bool>);
static_assert(!TakesForeignRates<TrainingScores>);
static_assert(!GateTakesJudge<decltype(NO_OP_JUDGE)>);
static_assert(!std::is_default_constructible_v<RuleApplied>);
static_assert(!std::is_constructible_v<RuleApplied, const DecisionTree&, bool>);
static_assert(!WritableScores<TrainingScores>);
static_assert(!TakesBareTrees<TrainingScores>);
static_assert(!std::is_convertible_v<TrainingScores&, std::span<double>>);
static_assert(!std::is_invocable_v<decltype(&add_tree_to_margin), const DecisionTree&, const BinnedData&,
                                   TrainingScores&, double>);
static_assert(!std::is_invocable_v<decltype(&add_scaled_outputs_to_margin), TrainingScores&,
                                   std::span<const double>, double>);
// The training scores of both trainers are the closed container.
static_assert(std::is_same_v<decltype(LoopState::margins), TrainingScores>);
static_assert(std::is_same_v<decltype(MulticlassState::scores), TrainingScores>);
static_assert(std::is_same_v<decltype(BucketTracks::tracks), TrainingScores>);

ObjectiveRowLoss logistic() {
  ObjectiveRowLoss l;
  l.kind = ObjectiveRowLoss::Kind::logistic;
  return l;
}

// 100 negatives at margin 7.4 in the left leaf, moved by -94 x 0.5 (a damped Newton
// value keeps 1/8 of it at L2 1); 20 positives at 0 in the right leaf, moved by 1 x 0.5,
// within the gate.
struct GateFixture {
  std::vector<std::uint16_t> codes = std::vector<std::uint16_t>(120, 0);
  BinnedData b;
  std::vector<double> base = std::vector<double>(120, 7.4), y = std::vector<double>(120, 0.0);
  GateFixture() {
    for (std::size_t i = 100; i < codes.size(); ++i) codes[i] = 1, base[i] = 0.0, y[i] = 1.0;
    b = tree_test::make_binned({codes}, {{0.5}});
  }
  static DecisionTree tree() {
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 0, true));
    t.values = {-40.0, -94.0, 1.0};
    return t;
  }
};

TEST(StepGate, TreesAreJudgedAsTheirRouteSays) {
  constexpr double RATE = 0.5;
  struct Case {
    const char* name;
    std::optional<StepLoss> loss;
    StepRoute route;
    StepRouteFacts facts;
    bool ruled;
    double left;  // the left leaf's value after the gate
  };
  const std::vector<Case> cases = {
      {"binary grown: damped past the gate", logistic(), StepRoute::grown, {.damped = true}, true, -94.0 / 8.0},
      {"binary re-split: damped too", logistic(), StepRoute::resplit, {.damped = true}, true, -94.0 / 8.0},
      // The descent test alone: moving the negatives down lowers their loss.
      {"binary correction: tested, kept", logistic(), StepRoute::correction, {.damped = true}, true, -94.0},
      {"exact Newton values: no rule", logistic(), StepRoute::grown, {}, false, -94.0},
      {"objective without a readable loss: no rule", std::nullopt, StepRoute::grown, {.damped = true}, false,
       -94.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture fx;
    DecisionTree tree = GateFixture::tree();
    int judged = 0;
    const StepGateQuery query{c.loss, c.route, c.facts, 1.0};
    const GatedTree step = pass_step_gate(query, tree, RATE, [&](const LeafStepRule& rule) {
      ++judged;
      return apply_leaf_step_rule(rule, fx.b, tree, RATE, StepRows{fx.base, fx.y, std::nullopt});
    });
    EXPECT_EQ(judged, c.ruled ? 1 : 0);
    EXPECT_EQ(step.ruled(), c.ruled);
    EXPECT_EQ(&step.tree(), &tree);
    EXPECT_EQ(step.rate(), RATE);
    EXPECT_EQ(tree.values[1], c.left);
    EXPECT_EQ(tree.values[2], 1.0);

    // The scores move by the tree as the gate left it, as the plain walk moves a copy.
    TrainingScores scores;
    scores.start(fx.base);
    scores.add(step, fx.b);
    std::vector<double> want = fx.base;
    add_tree_to_margin(tree, fx.b, want, RATE);
    EXPECT_TRUE(training_test::same_doubles(scores.values(), want));
    EXPECT_EQ(scores[0], 7.4 + c.left * RATE);
    scores.take_out(step, fx.b);
    for (std::size_t i = 0; i < fx.base.size(); ++i) EXPECT_NEAR(scores[i], fx.base[i], 1e-12) << i;
  }
}

TEST(StepGate, ClassColumnsMoveOnlyTheirClass) {
  GateFixture fx;
  constexpr std::size_t K = 3, N = 120;
  DecisionTree tree = GateFixture::tree();
  const GatedTree step = pass_step_gate(StepGateQuery{}, tree, 0.25, [&](const LeafStepRule& rule) {
    ADD_FAILURE() << "a route without a rule judged";
    return apply_leaf_step_rule(rule, fx.b, tree, 0.25, StepRows{fx.base, fx.y, std::nullopt});
  });
  std::vector<double> start(N * K);
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.01 * static_cast<double>(i);
  TrainingScores scores;
  scores.start(start);
  // Pair trees move one class up and another down by the same output.
  scores.add_to_class(step, fx.b, K, 1);
  scores.add_to_class(step, fx.b, K, 2, TrainingScores::Side::down);
  for (std::size_t i = 0; i < N; ++i) {
    const double out = (i < 100 ? -94.0 : 1.0) * 0.25;
    EXPECT_EQ(scores[i * K + 0], start[i * K + 0]) << i;
    EXPECT_EQ(scores[i * K + 1], out + start[i * K + 1]) << i;
    EXPECT_EQ(scores[i * K + 2], -out + start[i * K + 2]) << i;
  }
  // A class job's column: taken, moved, put back while the next class is taken.
  TrainingScores column;
  column.take_column(scores, K, 1, {});
  ASSERT_EQ(column.size(), N);
  const TrainingScores::Saved before = scores.save();
  column.add_to_class(step, fx.b, 1, 0);
  scores.put_column_take_next(column, K, 1, 2);
  for (std::size_t i = 0; i < N; ++i) {
    EXPECT_EQ(column[i], scores[i * K + 2]) << i;
    EXPECT_EQ(scores[i * K + 1], (i < 100 ? -94.0 : 1.0) * 0.25 + before.values()[i * K + 1]) << i;
  }
  scores.restore(before);
  EXPECT_TRUE(training_test::same_doubles(scores.values(), before.values()));

  // Blocks of rows (the ordered buckets' tracks, one after another): only the block
  // from `first_row` moves; a window past the scores is refused.
  // The ordered buckets' scores take the step shared by the B tracks: rate / B each.
  const std::vector<DecisionTree> trees = {GateFixture::tree()};
  const std::vector<double> out(N, 2.0);
  const GatedTree walked = pass_unruled(UnruledRoute::put_back, trees, 0, 0.5, out);
  TrainingScores blocks;
  blocks.start(2 * N * K, 1.0);
  blocks.add_class_outputs(walked, K, 2, N);
  for (std::size_t i = 0; i < 2 * N * K; ++i) EXPECT_EQ(blocks[i], i >= N * K && i % K == 2 ? 2.0 : 1.0) << i;
  blocks.add_class_outputs(walked, K, 0, 0, 4);
  for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(blocks[i * K], 2.0 * (0.5 / 4.0) + 1.0) << i;
  EXPECT_THROW(blocks.add_class_outputs(walked, K, 2, N + 1), InternalError);
  EXPECT_THROW(blocks.add_class_outputs(walked, K, K, 0), InternalError);
  EXPECT_THROW(blocks.add_class_outputs(walked, K, 0, 0, 0), InternalError);
}

TEST(StepGate, UnruledRoutesAreListedAndCarryTheirRateAndOutputs) {
  // One entry per route, in the enum's order, each with its reason.
  for (std::size_t i = 0; i < UNRULED_ROUTES.size(); ++i) {
    const UnruledRouteEntry& e = UNRULED_ROUTES[i];
    EXPECT_EQ(static_cast<std::size_t>(e.route), i) << e.name;
    EXPECT_EQ(&unruled_route_entry(e.route), &e) << e.name;
    EXPECT_FALSE(e.name.empty());
    EXPECT_FALSE(e.reason.empty()) << e.name;
  }
  EXPECT_THROW(unruled_route_entry(static_cast<UnruledRoute>(UNRULED_ROUTES.size())), InternalError);

  GateFixture fx;
  const std::vector<DecisionTree> trees = {GateFixture::tree()};
  std::vector<double> out(fx.base.size(), 1.0);
  for (std::size_t i = 0; i < 100; ++i) out[i] = -94.0;
  const GatedTree stored = pass_unruled(UnruledRoute::taken_out, trees, 0, 0.5, out);
  EXPECT_EQ(&stored.tree(), &trees[0]);
  EXPECT_FALSE(stored.ruled());
  EXPECT_EQ(stored.rate(), 0.5);
  EXPECT_EQ(stored.outputs().data(), out.data());
  EXPECT_THROW(pass_unruled(UnruledRoute::put_back, trees, 1, 0.5), InternalError);
  EXPECT_THROW(pass_unruled(static_cast<UnruledRoute>(UNRULED_ROUTES.size()), trees, 0, 0.5), InternalError);
  // DART's drop and re-weighting move the scores by a stored tree's cached outputs, at
  // the rate each step carries.
  TrainingScores scores;
  scores.start(fx.base);
  scores.subtract_outputs(stored);
  EXPECT_EQ(scores[0], 7.4 - 0.5 * -94.0);
  EXPECT_EQ(scores[110], 0.0 - 0.5 * 1.0);
  scores.add_outputs(pass_unruled(UnruledRoute::dart_reweighted, trees, 0, 0.25, out));
  EXPECT_EQ(scores[0], -94.0 * 0.25 + (7.4 - 0.5 * -94.0));
  // Outputs shorter than the scores are refused.
  const GatedTree short_step = pass_unruled(UnruledRoute::put_back, trees, 0, 0.5, std::span(out).first(10));
  EXPECT_THROW(scores.add_outputs(short_step), InternalError);
}

TEST(StepGate, TheGateAsksForTheProofOfItsRoutesRule) {
  GateFixture fx;
  const StepGateQuery ruled{logistic(), StepRoute::grown, {.damped = true}, 1.0};
  const StepGateQuery unruled{logistic(), StepRoute::grown, {}, 1.0};
  ASSERT_TRUE(gate_rule(ruled).has_value());
  ASSERT_FALSE(gate_rule(unruled).has_value());
  DecisionTree tree = GateFixture::tree(), other = GateFixture::tree();
  const RuleApplied proof =
      apply_leaf_step_rule(*gate_rule(ruled), fx.b, tree, 0.5, StepRows{fx.base, fx.y, std::nullopt});
  EXPECT_TRUE(proof.changed());
  EXPECT_EQ(&proof.tree(), &tree);
  const std::vector<double> out(fx.base.size(), 3.0);
  const GatedTree step = pass_step_gate(ruled, tree, 0.5, proof, out);
  EXPECT_TRUE(step.ruled());
  EXPECT_EQ(step.outputs().data(), out.data());
  // No proof where the route has a rule, a proof where it has none, a proof of another tree.
  EXPECT_THROW(pass_step_gate(ruled, tree, 0.5, std::nullopt), InternalError);
  EXPECT_THROW(pass_step_gate(unruled, tree, 0.5, proof), InternalError);
  EXPECT_THROW(pass_step_gate(ruled, other, 0.5, proof), InternalError);
  EXPECT_FALSE(pass_step_gate(unruled, tree, 0.5, std::nullopt).ruled());

  // A tree the rule has nothing to read in: no rows, no nodes, or (a rule reading only
  // outputs past the gate) every output within it; a rule that reads every output reads it.
  const LeafStepRule past_gate{logistic(), StepScope::past_gate, 1.0, StepScope::none};
  const LeafStepRule every{logistic(), StepScope::none, 0.0, StepScope::every_output};
  DecisionTree small = GateFixture::tree();
  small.values = {0.1, -0.2, 0.3};
  EXPECT_FALSE(rule_finds_nothing(past_gate, tree, 0.5, 120).has_value());
  EXPECT_TRUE(rule_finds_nothing(past_gate, tree, 0.5, 0).has_value());
  EXPECT_TRUE(rule_finds_nothing(past_gate, DecisionTree{}, 0.5, 120).has_value());
  const std::optional<RuleApplied> nothing = rule_finds_nothing(past_gate, small, 0.5, 120);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->changed());
  EXPECT_EQ(&nothing->tree(), &small);
  EXPECT_FALSE(rule_finds_nothing(every, small, 0.5, 120).has_value());
}

}  // namespace
