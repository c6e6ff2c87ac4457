// Multiclass rounds of multi-output trees through the trainer: the class trees of a
// member share its structure, single averaged rounds store class shares, and the
// member modes and thread counts give the same model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "model/model.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "tree/predict_binned.hpp"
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

TEST(MultiOutputRound, HeteroMembersUseTheirOwnLambda) {
  // One round of three hetero members: member j of class c is tree 3 c + j, and each
  // leaf holds -G / (H + max(10 / n, 1) x lambda_j) / 3 of the class's first-round
  // gradients, with lambda_j = lambda, 2 lambda (the stiffer member of the other
  // family) and lambda / 2 (the deeper member).
  const FitInputs in = three_class_fit(900, 1);
  TarvoltModel settings = multi_output_settings();
  settings.hetero_trees = true;
  settings.n_trees_per_round = 3;
  settings.lambda_reg = 30.0;
  const TarvoltModel m = fit(settings, in);
  ASSERT_EQ(m.trees.size(), 9u);
  ASSERT_EQ(m.class_base_scores.size(), 3u);
  double z = 0.0;
  for (const double s : m.class_base_scores) z += std::exp(s);
  const double lambdas[] = {30.0, 60.0, 15.0};
  for (std::size_t c = 0; c < 3; ++c) {
    const double p = std::exp(m.class_base_scores[c]) / z;
    for (std::size_t j = 0; j < 3; ++j) {
      const DecisionTree& t = m.trees[3 * c + j];
      std::vector<double> g(t.n_nodes(), 0.0), h(t.n_nodes(), 0.0), n(t.n_nodes(), 0.0);
      for (std::size_t r = 0; r < in.n_rows; ++r) {
        const std::uint32_t leaf = leaf_index_binned(t, *m.binned, r);
        g[leaf] += p - (in.y[r] == static_cast<double>(c) ? 1.0 : 0.0);
        h[leaf] += p * (1.0 - p);
        n[leaf] += 1.0;
      }
      for (std::size_t l = 0; l < t.n_nodes(); ++l) {
        if (n[l] == 0.0) continue;
        const double want = -g[l] / (h[l] + std::max(10.0 / n[l], 1.0) * lambdas[j]) / 3.0;
        EXPECT_NEAR(t.values[l], want, 1e-12) << "class " << c << " member " << j << " leaf " << l;
      }
    }
  }
}

TEST(MultiOutputRound, CoupledLeavesMoveEveryRowByTheStoredValue) {
  // Two rounds of one coupled member: after the first, every row stands at base +
  // rate x its leaf's stored value (what the model predicts), and the second round's
  // trees hold the coupled Newton values of the probabilities there.
  const FitInputs in = three_class_fit(600, 2);
  TarvoltModel settings = multi_output_settings();
  settings.multiclass_coupled_leaves = true;
  settings.max_depth = 2;
  const TarvoltModel m = fit(settings, in);
  ASSERT_EQ(m.trees.size(), 6u);
  const std::size_t n = in.n_rows, k = 3;
  std::vector<std::uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
  std::vector<double> probs(n * k);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t leaf = leaf_index_binned(m.trees[0], *m.binned, r);
    double z = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double v = m.trees[j].values[leaf];
      probs[r * k + j] = std::exp(m.class_base_scores[j] + settings.learning_rate * v);
      z += probs[r * k + j];
    }
    for (std::size_t j = 0; j < k; ++j) probs[r * k + j] /= z;
  }
  const CoupledLeafValues want =
      refit_coupled_softmax_leaves(m, m.trees[3], *m.binned, in.y, 0.0, probs, rows, k);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = 0; l < m.trees[3 + j].n_nodes(); ++l)
      if (want.row_counts[l] != 0)
        EXPECT_NEAR(m.trees[3 + j].values[l], want.values[l * k + j], 1e-12) << "class " << j << " node " << l;
}

TEST(MultiOutputRound, MainEffectMembersKeepTheirDepthAndFeature) {
  // Every round's first member is a main-effect tree: depth main_effect_depth (1) on
  // one feature, below the other member's max_depth 4. Member j of class c in round r
  // is tree 6 r + 2 c + j.
  const FitInputs in = three_class_fit(900, 3);
  TarvoltModel settings = multi_output_settings();
  settings.max_depth = 4;
  settings.n_trees_per_round = 2;
  settings.main_effect_interval = 1;
  settings.main_effect_depth = 1;
  const TarvoltModel m = fit(settings, in);
  ASSERT_EQ(m.trees.size(), 18u);
  std::size_t deepest_other = 0;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    if (t % 2 == 1) {
      deepest_other = std::max<std::size_t>(deepest_other, m.trees[t].n_nodes());
      continue;
    }
    EXPECT_LE(m.trees[t].n_nodes(), 3u) << t;
  }
  EXPECT_GT(deepest_other, 3u);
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
