// The multiclass trainer's whole-ensemble passes: the periodic backfit and the wrap-up
// (re-splitting, refinement, merging), their order and their thread independence.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "multiclass/multiclass_passes.hpp"
#include "predict/predict_variants.hpp"
#include "refine/refine_multiclass.hpp"
#include "tree_test_util.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

FitInputs three_classes(std::size_t n, std::uint64_t seed, std::uint64_t rounds) {
  FitInputs in = make_fit(n, 4, false, seed, 0.6);
  for (double& y : in.y) y = y < 0.0 ? 0.0 : (y < 0.8 ? 1.0 : 2.0);
  in.n_rounds = rounds;
  return in;
}

// The callback runs after the shared values are set, so a test can override any of them as well as
// switch on the pass it needs.
TarvoltModel settings(const std::function<void(TarvoltModel&)>& set) {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.learning_rate = 0.4;
  m.max_depth = 3;
  m.lambda_reg = 5.0;
  m.seed = 7;
  set(m);
  return m;
}

std::size_t node_total(const TarvoltModel& m) {
  std::size_t n = 0;
  for (const DecisionTree& t : m.trees) n += t.n_nodes();
  return n;
}

// Rounds are counted from 0 and a backfit closes each full group of refine_every rounds: with 3,
// indices 2 and 5 qualify. An interval of 0 turns the backfit off.
TEST(MulticlassPasses, BackfitRounds) {
  TarvoltModel m;
  m.refine_every = 0;
  EXPECT_FALSE(is_backfit_round(m, 0));
  m.refine_every = 3;
  const std::vector<bool> expected = {false, false, true, false, false, true};
  for (std::uint64_t r = 0; r < expected.size(); ++r) EXPECT_EQ(is_backfit_round(m, r), expected[r]) << r;
}

// Re-splitting happens inside the existing trees, so the tree count must stay equal while the node
// total rises strictly. A merge would show up as a smaller tree count.
TEST(MulticlassPasses, LeafSplitsWithoutRefinementAddNodesAndMergeNothing) {
  const FitInputs in = three_classes(800, 1, 4);
  const TarvoltModel plain = fit(settings([](TarvoltModel&) {}), in);
  const TarvoltModel split = fit(settings([](TarvoltModel& m) { m.n_leaf_splits = 2; }), in);
  ASSERT_EQ(plain.trees.size(), split.trees.size());
  EXPECT_GT(node_total(split), node_total(plain));
}

TEST(MulticlassPasses, BackfitChangesTheTreesAndAlphaZeroUndoesIt) {
  const FitInputs in = three_classes(600, 2, 5);
  const TarvoltModel plain = fit(settings([](TarvoltModel&) {}), in);
  const TarvoltModel backfit = fit(settings([](TarvoltModel& m) { m.refine_every = 2; }), in);
  // Here a backfit follows every one of the five rounds, but with a refine_alpha of 0 the leaf
  // values must end where the plain fit left them, up to rounding, hence the 1e-9 tolerance below.
  const TarvoltModel undone = fit(settings([](TarvoltModel& m) {
    m.refine_every = 1;
    m.refine_alpha = 0.0;
  }), in);
  ASSERT_EQ(plain.trees.size(), backfit.trees.size());
  // The first round's trees are refitted at the end of round 2.
  EXPECT_FALSE(same_doubles(plain.trees[0].values, backfit.trees[0].values));
  ASSERT_EQ(plain.trees.size(), undone.trees.size());
  for (std::size_t t = 0; t < plain.trees.size(); ++t)
    for (std::size_t v = 0; v < plain.trees[t].values.size(); ++v)
      EXPECT_NEAR(plain.trees[t].values[v], undone.trees[t].values[v], 1e-9);
}

// The state of a multiclass fit after its rounds: 60 rows of one feature (code r % 4),
// three classes, one stump per class, the scores those of the trees.
struct LoopEnd {
  static constexpr std::size_t N = 60, K = 3;
  // Members are initialised in declaration order, so s must stay last: it is built from the model,
  // bins and labels above it. The passes change this model through s, so the two belong together.
  TarvoltModel model = make_default_model();
  BinnedData bins;
  std::vector<double> labels;
  MulticlassState s;

  explicit LoopEnd(double temperature)
      : bins(tree_test::make_binned({codes()}, {{0.5, 1.5, 2.5}})),
        labels(N),
        s(model, bins, MulticlassInputs{labels, N, 1, 1, nullptr, std::nullopt, std::nullopt}) {
    model.task = "multiclass";
    model.learning_rate = 0.5;
    model.lambda_reg = 1.0;
    model.n_classes = K;
    model.class_base_scores = {0.1, -0.2, 0.1};
    // The r / 7 term (integer division) keeps the label from following the feature code alone:
    // rows 0 and 8 both have code 0, but labels 0 and 1.
    for (std::size_t r = 0; r < N; ++r) labels[r] = static_cast<double>((r % 4 + r / 7) % K);
    for (std::size_t c = 0; c < K; ++c) {
      DecisionTree t = tree_test::stump(tree_test::numeric_split(0, static_cast<std::uint16_t>(c), true));
      // Node 0 is the root, so the leaves are 1 and 2. Class 0 gets -0.4 and 0.5, class 2 gets 0.2
      // and 0.1, which gives each class its own scores.
      t.values[1] = 0.3 * static_cast<double>(c) - 0.4;
      t.values[2] = 0.5 - 0.2 * static_cast<double>(c);
      model.trees.push_back(std::move(t));
    }
    s.n_classes = K;
    s.temperature = temperature;
    if (s.tempered()) {
      // The loop's scale: the stored start scores times T, as the set-up leaves them.
      s.model_base_scores = model.class_base_scores;
      // At T = 0.5 the start scores 0.1, -0.2, 0.1 become 0.05, -0.1, 0.05, while
      // model_base_scores keeps the unscaled ones.
      for (double& v : model.class_base_scores) v *= temperature;
    }
    // This has to come last: the margins are computed from the trees and from the start scores as
    // scaled just above.
    s.scores.start(multiclass_ensemble_margins(model, MulticlassRows{&bins, labels, N, K, std::nullopt}));
  }

  // Static because the constructor's initialiser list calls it to build bins, before the object is
  // complete. Each of the four codes gets 15 rows.
  static std::vector<std::uint16_t> codes() {
    std::vector<std::uint16_t> c(N);
    for (std::size_t r = 0; r < N; ++r) c[r] = static_cast<std::uint16_t>(r % 4);
    return c;
  }
};

TEST(MulticlassPasses, AfterTheLoopTheStateIsOnTheModelsScale) {
  // Once the rounds of a tempered fit end, the state is that of a fit that never was:
  // a backfit then refits the model's own probabilities, not softened ones again.
  LoopEnd tempered(0.5);
  ASSERT_TRUE(tempered.s.tempered());
  end_loop_temperature(tempered.s);
  EXPECT_FALSE(tempered.s.tempered());
  EXPECT_EQ(tempered.s.temperature, 1.0);
  EXPECT_EQ(tempered.model.class_base_scores, (std::vector<double>{0.1, -0.2, 0.1}));

  LoopEnd plain(1.0);
  // The constructor already stored three stumps; without the clear, the clones would be added to
  // them and the ensemble would hold six trees.
  plain.model.trees.clear();
  for (const DecisionTree& t : tempered.model.trees) plain.model.trees.push_back(t.clone());
  // Trees and scores are both taken after the tempered state was converted, so the two backfits
  // start from equal inputs and any difference comes from leftover temperature state.
  plain.s.scores = tempered.s.scores;
  end_loop_temperature(plain.s);  // nothing to do
  EXPECT_EQ(plain.s.scores, tempered.s.scores);

  backfit_multiclass_trees(tempered.s);
  backfit_multiclass_trees(plain.s);
  ASSERT_EQ(tempered.model.trees.size(), plain.model.trees.size());
  for (std::size_t t = 0; t < plain.model.trees.size(); ++t)
    EXPECT_TRUE(same_doubles(tempered.model.trees[t].values, plain.model.trees[t].values)) << t;
  // The backfit must also leave both states with equal scores, not just equal leaf values.
  EXPECT_EQ(tempered.s.scores, plain.s.scores);
}

// With no rounds the wrap-up passes still get their settings, and they must accept an empty
// ensemble without adding trees to it.
TEST(MulticlassPasses, ZeroRoundsRunThePassesOverNoTrees) {
  const FitInputs in = three_classes(200, 3, 0);
  const TarvoltModel m = fit(settings([](TarvoltModel& s) {
    s.n_leaf_splits = 1;
    s.n_refine = 2;
  }), in);
  EXPECT_TRUE(m.trees.empty());
}

TEST(MulticlassPasses, SameModelWithOneAndEightThreads) {
  FitInputs in = three_classes(9000, 4, 4);
  const TarvoltModel s = settings([](TarvoltModel& m) {
    // With four rounds, an interval of 2 puts backfits after the second and the fourth, so the
    // threaded fits cover the periodic pass as well as the wrap-up.
    m.refine_every = 2;
    m.n_leaf_splits = 1;
    m.n_refine = 2;
    m.leaf_linear = true;
    m.subsample_rate = 0.7;
    m.honest = true;
    // A fraction of 0 selects the out-of-bag honest form, which relies on the subsampling above
    // and keeps each tree's sample for the refinement passes.
    m.honest_fraction = 0.0;
  });
  const TarvoltModel one = fit_with_threads(s, in, 1);
  const TarvoltModel eight = fit_with_threads(s, in, 8);
  std::string why;
  EXPECT_TRUE(same_model(one, eight, &why)) << why;
  for (std::size_t t = 0; t < one.trees.size(); ++t)
    EXPECT_TRUE(same_doubles(one.trees[t].terms().ramp_slopes, eight.trees[t].terms().ramp_slopes)) << t;
  // Guards the setup: if no sample sets were stored, the comparison would pass without covering
  // the out-of-bag path.
  EXPECT_FALSE(one.tree_in_sample.empty());
}

}  // namespace
