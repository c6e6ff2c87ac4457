// The step gate as the one door to the training scores: a GatedTree is made only by the
// gate, the training scores of both trainers take a tree only as one, and a tree let
// through is judged as its route says (or, on a route without a rule, left as it is).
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

static_assert(!std::is_default_constructible_v<GatedTree>);
static_assert(!std::is_constructible_v<GatedTree, const DecisionTree&, double, bool>);
static_assert(!std::is_constructible_v<GatedTree, const DecisionTree&, double>);
static_assert(!std::is_constructible_v<GatedTree, const DecisionTree&>);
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
      {"class shares: no rule", logistic(), StepRoute::shares, {.damped = true}, false, -94.0},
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
      apply_leaf_step_rule(rule, fx.b, tree, RATE, StepRows{fx.base, fx.y, std::nullopt});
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
  const GatedTree step = pass_step_gate(StepGateQuery{}, tree, 0.25, [](const LeafStepRule&) { FAIL(); });
  std::vector<double> start(N * K);
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.01 * static_cast<double>(i);
  TrainingScores scores;
  scores.start(start);
  // Pair trees move one class up and another down by the same output.
  scores.add_to_class(step, fx.b, K, 1);
  scores.add_to_class(step, fx.b, K, 2, -1.0);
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
  std::vector<double> out(N, 2.0);
  TrainingScores blocks;
  blocks.start(2 * N * K, 1.0);
  blocks.add_class_outputs(step, out, 0.5, K, 2, N);
  for (std::size_t i = 0; i < 2 * N * K; ++i) EXPECT_EQ(blocks[i], i >= N * K && i % K == 2 ? 2.0 : 1.0) << i;
  EXPECT_THROW(blocks.add_class_outputs(step, out, 0.5, K, 2, N + 1), InternalError);
  EXPECT_THROW(blocks.add_class_outputs(step, out, 0.5, K, K, 0), InternalError);
}

TEST(StepGate, StoredTreesAreLetThroughByTheirIndexOnly) {
  GateFixture fx;
  const std::vector<DecisionTree> trees = {GateFixture::tree()};
  const GatedTree stored = pass_stored_tree(trees, 0, 0.5);
  EXPECT_EQ(&stored.tree(), &trees[0]);
  EXPECT_FALSE(stored.ruled());
  EXPECT_THROW(pass_stored_tree(trees, 1, 0.5), InternalError);
  // DART's drop and tail move the scores by a stored tree's cached outputs.
  TrainingScores scores;
  scores.start(fx.base);
  std::vector<double> out(fx.base.size(), 1.0);
  for (std::size_t i = 0; i < 100; ++i) out[i] = -94.0;
  scores.subtract_outputs(stored, out, 0.5);
  EXPECT_EQ(scores[0], 7.4 - 0.5 * -94.0);
  scores.add_outputs(stored, out, 0.5);
  EXPECT_NEAR(scores[0], 7.4, 1e-12);
}

}  // namespace
