// Class-pair rounds: the pair choice on known confusion, the pair gradient, the
// stored copies of the pair tree, and whole pair fits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/model.hpp"
#include "multiclass/pair_rounds.hpp"
#include "objective/softmax.hpp"
#include "tree/cat_lookup.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

struct PairCase {
  const char* name;
  std::vector<double> labels;
  std::vector<double> probs;  // rows x k
  std::size_t k;
  std::size_t a, b;
};

TEST(PairRounds, MostConfusedPair) {
  const PairCase cases[] = {
      // C[0][2] = 0.5 + 0.4 over two class-0 rows, C[2][0] = 0.3: (0, 2) at 0.45 + 0.3
      // beats (1, 2) at 0.2 + 0.1 and (0, 1) at 0.05 + 0.
      {"known confusion", {0, 0, 1, 2},
       {0.45, 0.05, 0.5, 0.5, 0.05, 0.4, 0.0, 0.8, 0.2, 0.3, 0.1, 0.6}, 3, 0, 2},
      {"two classes", {0, 1}, {0.9, 0.1, 0.2, 0.8}, 2, 0, 1},
      {"equal scores: the first pair", {0, 1, 2}, {0.0, 0.5, 0.5, 0.5, 0.0, 0.5, 0.5, 0.5, 0.0}, 3, 0, 1},
      {"all NaN", {0, 1, 2}, std::vector<double>(9, NaN), 3, 0, 1},
      // No row of class 0: its count stays tiny and divides as 1; (1, 2) wins.
      {"class without rows", {1, 2, 7}, {0.3, 0.3, 0.4, 0.3, 0.3, 0.4, 0.9, 0.05, 0.05}, 3, 1, 2},
      // A row whose class is beyond K adds nothing, however confused it looks.
      {"class beyond K", {0, 1, 2, 5}, {0.8, 0.1, 0.1, 0.1, 0.7, 0.2, 0.1, 0.3, 0.6, 0.0, 0.0, 1.0}, 3, 1, 2},
  };
  for (const PairCase& c : cases) {
    const ClassPair p = most_confused_pair(c.probs, c.labels, c.labels.size(), c.k);
    EXPECT_EQ(p.a, c.a) << c.name;
    EXPECT_EQ(p.b, c.b) << c.name;
  }
}

TEST(PairRounds, PairGradient) {
  const std::vector<double> labels = {0, 1, 2, 9};
  const std::vector<double> probs = {0.7, 0.2, 0.1, 0.1, 0.6, 0.3, 0.2, 0.2, 0.6, 0.0, 0.0, 1.0};
  const std::vector<double> weights = {2.0, 1.0, 0.5};
  std::vector<double> g(4), h(4);
  pair_gradients(probs, labels, 3, ClassPair{0, 1}, ClassTargetRule{weights, 0.0}, g, h);
  const double want_g[] = {2 * (0.7 - 1) - 2 * 0.2, 0.1 - (0.6 - 1), 0.5 * 0.2 - 0.5 * 0.2, 0.0};
  const double want_h[] = {2 * (0.9 - 0.25), 0.7 - 0.25, 0.5 * 0.4, 1e-16};
  for (int r = 0; r < 4; ++r) {
    EXPECT_DOUBLE_EQ(g[r], want_g[r]) << r;
    EXPECT_DOUBLE_EQ(h[r], want_h[r]) << r;
  }
  // Smoothed targets: label_smooth / K on the other classes.
  pair_gradients(probs, labels, 3, ClassPair{0, 1}, ClassTargetRule{{}, 0.3}, g, h);
  EXPECT_DOUBLE_EQ(g[0], (0.7 - (0.7 + 0.1)) - (0.2 - 0.1));
}

TEST(PairRounds, StoredCopiesOfThePairTree) {
  DecisionTree tree = stump(numeric_split(0, 1, true));
  tree.values[1] = INF;
  tree.values[2] = NaN;
  tree.edit_terms().ramp_slopes = {0.0, 1.5, -2.0};
  CatLookup lookup;
  lookup.bin_values = {1.0, INF};
  lookup.default_value = NaN;
  tree.cat_lookups.assign(tree.n_nodes(), std::nullopt);
  tree.cat_lookups[1] = lookup;
  const DecisionTree same = scaled_tree_copy(tree, 1.0);
  EXPECT_EQ(same.terms().ramp_slopes, tree.terms().ramp_slopes);
  const DecisionTree neg = scaled_tree_copy(tree, -1.0);
  EXPECT_EQ(neg.values[1], -INF);
  EXPECT_TRUE(std::isnan(neg.values[2]));
  EXPECT_EQ(neg.terms().ramp_slopes, (std::vector<double>{-0.0, -1.5, 2.0}));
  EXPECT_EQ(neg.cat_lookups[1]->bin_values, (std::vector<double>{-1.0, -INF}));
  // The zero copy holds 0.0 everywhere, never the NaN that inf x 0 or NaN x 0 gives.
  const DecisionTree zero = scaled_tree_copy(tree, 0.0);
  for (const double v : zero.values) EXPECT_EQ(v, 0.0);
  for (const double v : zero.terms().ramp_slopes) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(zero.cat_lookups[1]->bin_values, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(zero.cat_lookups[1]->default_value, 0.0);
  EXPECT_EQ(zero.split_features, tree.split_features);
}

TEST(PairRounds, ApplyOnlyToSingleOutputSingleMemberFits) {
  TarvoltModel m = make_default_model();
  m.multiclass_pair_sequence = true;
  EXPECT_TRUE(pair_rounds_apply(m, 3));
  EXPECT_TRUE(pair_rounds_apply(m, 2));
  EXPECT_FALSE(pair_rounds_apply(m, 1));
  TarvoltModel two = m;
  two.n_trees_per_round = 2;
  TarvoltModel honest = m;
  honest.honest = true;
  TarvoltModel multi = m;
  multi.multi_output_tree = true;
  TarvoltModel off = m;
  off.multiclass_pair_sequence = false;
  for (const TarvoltModel* x : {&two, &honest, &multi, &off}) EXPECT_FALSE(pair_rounds_apply(*x, 3));
}

}  // namespace
