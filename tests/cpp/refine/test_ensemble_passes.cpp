// The passes at the end of single-output training through the fit: re-splitting
// lowers the training loss (above rate 1 scaling only its new leaves), merging follows
// refinement, settings at 0 change nothing,
// and every pass gives the same model on 1 and on 8 threads.
#include <gtest/gtest.h>

#include <cmath>

#include "refine/ensemble_margins.hpp"
#include "refine/ensemble_passes.hpp"
#include "refine_test_util.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using training_test::fit;
using training_test::fit_with_threads;
using training_test::make_fit;

EnsembleRows rows_of(const TarvoltModel& m, const FitInputs& in) {
  EnsembleRows rows;
  rows.binned = &*m.binned;
  rows.y = in.y;
  rows.n_rows = in.n_rows;
  return rows;
}

double training_mse(const TarvoltModel& m, const FitInputs& in) {
  return training_test::mean_squared_error(ensemble_margins(m, rows_of(m, in)), in.y);
}

// Stumps on a target of two features at once: they cannot show it, one more split can.
TarvoltModel stumps(const FitInputs& in, double rate) {
  TarvoltModel settings;
  settings.max_depth = 1;
  settings.seed = 2;
  settings.learning_rate = rate;
  return fit(settings, in);
}

TEST(EnsemblePasses, ResplittingStumpsThatHideASecondSplitLowersTheTrainingLoss) {
  FitInputs in = make_fit(1200, 3, false, 9, 0.05);
  in.n_rounds = 8;
  TarvoltModel m = stumps(in, TarvoltModel{}.learning_rate);
  const double before = training_mse(m, in);
  std::size_t nodes_before = 0;
  for (const DecisionTree& t : m.trees) nodes_before += t.n_nodes();
  const std::uint64_t split = run_leaf_split_pass(m, rows_of(m, in));
  EXPECT_GT(split, 0u);
  std::size_t nodes_after = 0;
  for (const DecisionTree& t : m.trees) nodes_after += t.n_nodes();
  EXPECT_EQ(nodes_after, nodes_before + 2 * split);
  EXPECT_LT(training_mse(m, in), before);
}

TEST(EnsemblePasses, AboveRateOneOnlyTheNewLeavesTakeTheBackfitShare) {
  // At rate 1.5 a re-split leaf's children are Newton values against the other trees'
  // residual, taken at 1 / 1.5; the nodes the tree had before keep their values (the
  // refinement that ends the pass writes leaves only, so the old inner nodes and the
  // leaves that split show it).
  FitInputs in = make_fit(1200, 3, false, 9, 0.05);
  in.n_rounds = 6;
  TarvoltModel m = stumps(in, 1.5);
  const TarvoltModel before = m;
  ASSERT_GT(run_leaf_split_pass(m, rows_of(m, in)), 0u);
  std::size_t compared = 0;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const DecisionTree &now = m.trees[t], &was = before.trees[t];
    for (std::size_t v = 0; v < was.n_nodes(); ++v) {
      if (now.split_features[v] == NO_FEATURE || was.values[v] == 0.0) continue;
      EXPECT_EQ(now.values[v], was.values[v]) << "tree " << t << " node " << v;
      ++compared;
    }
  }
  EXPECT_GT(compared, m.trees.size());
}

TEST(EnsemblePasses, SettingsAtZeroChangeNothingAndMergingFollowsRefinement) {
  FitInputs in = make_fit(600, 3, false, 5, 0.2);
  in.n_rounds = 10;
  TarvoltModel settings;
  settings.max_depth = 4;
  TarvoltModel m = fit(settings, in);
  TarvoltModel same = m;
  run_ensemble_passes(same, rows_of(m, in));
  std::string why;
  EXPECT_TRUE(training_test::same_model(m, same, &why)) << why;

  // A threshold of 4 (gamma >= 3.25) merges freely: fewer reachable nodes after.
  TarvoltModel merged = m;
  merged.n_refine = 1;
  merged.gamma = 10.0;
  run_ensemble_passes(merged, rows_of(m, in));
  std::size_t before = 0, after = 0;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    before += refine_test::reachable_nodes(m.trees[t]);
    after += refine_test::reachable_nodes(merged.trees[t]);
  }
  EXPECT_LT(after, before);
}

TEST(EnsemblePasses, EveryPassGivesTheSameModelOnOneAndEightThreads) {
  struct Case {
    const char* task;
    bool linear;
  };
  for (const Case c : {Case{"regression", true}, Case{"binary", false}, Case{"poisson", false},
                       Case{"rank", true}}) {
    FitInputs in = make_fit(9000, 4, std::string(c.task) != "regression", 3, 0.3);
    if (std::string(c.task) == "poisson")
      for (double& v : in.y) v = std::floor(3.0 * v + 1.0);
    in.n_rounds = 6;
    in.eval = training_test::make_eval(500, 4, std::string(c.task) != "regression", 8, 0.3);
    TarvoltModel s;
    s.task = c.task;
    s.max_depth = 3;
    s.n_leaf_splits = 1;
    s.n_refine = 2;
    s.leaf_linear = c.linear;
    s.leaf_quadratic = c.linear;
    s.subsample_rate = 0.8;
    s.corrective_block_refit = true;
    s.corrective_min_trees = 2;
    s.corrective_blocks = 3;
    s.corrective_audit_fraction = 0.2;
    const TarvoltModel one = fit_with_threads(s, in, 1);
    const TarvoltModel eight = fit_with_threads(s, in, 8);
    std::string why;
    EXPECT_TRUE(training_test::same_model(one, eight, &why)) << c.task << ": " << why;
    // The regression case also writes block weights, so the refit's loops are compared.
    if (std::string(c.task) == "regression") EXPECT_NE(one.dart_tree_weights.front(), 1.0);
    for (std::size_t t = 0; t < one.trees.size(); ++t)
      EXPECT_TRUE(refine_test::same_leaf_terms(one.trees[t], eight.trees[t])) << c.task << " " << t;
  }
}

}  // namespace
