// The corrective block refit after a fit: it applies from corrective_min_trees trees on.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/model.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;

TEST(CorrectiveRefit, AppliesFromExactlyTheMinimumTreeCount) {
  // Trees at rate 0.1 reach a tenth of the way to the targets: whenever the refit runs,
  // block weights above 1 fit the held-out folds better and are taken.
  FitInputs in = training_test::make_fit(800, 3, false, 4, 0.1);
  TarvoltModel s;
  s.task = "regression";
  s.learning_rate = 0.1;
  s.corrective_block_refit = true;
  s.corrective_min_trees = 4;
  s.corrective_blocks = 2;
  s.corrective_audit_fraction = 0.25;
  for (const std::uint64_t rounds : {3, 4, 5}) {
    in.n_rounds = rounds;
    const TarvoltModel m = training_test::fit(s, in);
    ASSERT_EQ(m.trees.size(), rounds);
    const bool reweighted = std::any_of(m.dart_tree_weights.begin(), m.dart_tree_weights.end(),
                                        [](double w) { return w != 1.0; });
    EXPECT_EQ(reweighted, rounds >= s.corrective_min_trees) << rounds << " trees";
  }
}

}  // namespace
