// Multiclass rounds of multi-output trees through the trainer: the class trees of a
// member share its structure, single averaged rounds store class shares, and the
// member modes and thread counts give the same model.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "model/model.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

FitInputs three_class_fit(std::size_t n, std::uint64_t rounds) {
  FitInputs in = make_fit(n, 4, false, 7, 0.4);
  for (double& y : in.y) y = y < -0.5 ? 0.0 : (y < 0.5 ? 1.0 : 2.0);
  in.n_rounds = rounds;
  return in;
}

TarvoltModel multi_output_settings() {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.multi_output_tree = true;
  m.learning_rate = 0.3;
  m.max_depth = 3;
  m.seed = 4;
  return m;
}

TEST(MultiOutputRound, SingleAveragedRoundStoresClassShares) {
  const FitInputs in = three_class_fit(900, 1);
  for (const std::uint64_t members : {3, 1}) {
    for (const double smooth : {0.0, 0.1}) {
      SCOPED_TRACE(testing::Message() << members << " members, smoothing " << smooth);
      TarvoltModel settings = multi_output_settings();
      settings.prob_avg = true;
      settings.n_trees_per_round = members;
      settings.subsample_rate = 0.8;
      settings.label_smooth = smooth;
      const TarvoltModel m = fit(settings, in);
      ASSERT_EQ(m.trees.size(), 3 * members);
      // Member j's class trees share one structure, and at every node the three
      // class shares add up to one: every class tree is rewritten, one member or more.
      for (std::size_t j = 0; j < members; ++j) {
        const DecisionTree& t0 = m.trees[j];
        for (std::size_t c = 1; c < 3; ++c)
          EXPECT_EQ(m.trees[members * c + j].split_features, t0.split_features);
        for (std::size_t l = 0; l < t0.n_nodes(); ++l) {
          double sum = 0.0;
          for (std::size_t c = 0; c < 3; ++c) {
            const double v = m.trees[members * c + j].values[l];
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, 1.0);
            sum += v;
          }
          EXPECT_NEAR(sum, 1.0, 1e-12) << j << " " << l;
        }
      }
    }
  }
}

TEST(MultiOutputRound, SameModelOnOneAndFourThreads) {
  struct Case {
    const char* name;
    std::uint64_t rounds;
    std::function<void(TarvoltModel&)> set;
  };
  const std::vector<Case> cases = {
      {"parallel members of an averaged round, randomised splits", 1,
       [](TarvoltModel& m) {
         m.prob_avg = true;
         m.extra_trees = true;
         m.n_trees_per_round = 3;
         m.subsample_rate = 0.7;
         m.colsample_bylevel = 0.7;
       }},
      {"serial members, negative correlation, coupled leaves, gate", 3,
       [](TarvoltModel& m) {
         m.n_trees_per_round = 2;
         m.ncl_lambda = 0.2;
         m.multiclass_coupled_leaves = true;
         m.signal_gate = 1.0;
       }},
      {"hetero members, oblivious policy, honest", 2,
       [](TarvoltModel& m) {
         m.grow_policy = "oblivious";
         m.hetero_trees = true;
         m.n_trees_per_round = 3;
         m.honest = true;
         m.main_effect_interval = 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel settings = multi_output_settings();
    c.set(settings);
    const FitInputs in = three_class_fit(6000, c.rounds);
    const TarvoltModel a = fit_with_threads(settings, in, 1);
    const TarvoltModel b = fit_with_threads(settings, in, 4);
    std::string why;
    EXPECT_TRUE(same_model(a, b, &why)) << why;
    EXPECT_FALSE(a.trees.empty());
  }
}

}  // namespace
