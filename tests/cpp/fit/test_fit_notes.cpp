// The single-leaf note: when it is owed after a fit, and the facts it reads from the rows.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit/fit_notes.hpp"
#include "model/model.hpp"
#include "tree/decision_tree.hpp"

namespace {

using namespace tarvolt;

// Builds models by hand, without running a fit, and compares the exact text or the absence of the
// note that single_leaf_warning returns. The tree helpers give a root-only tree and a tree with
// one split; leaves_model repeats the first, and the cases then edit one tree, setting or fact to
// see whether the note is still owed. The last test goes the other way and derives from labels and
// weights, through fit_row_facts, the facts that the earlier tests write out as literals.
DecisionTree single_leaf() {
  TreeBuilder b = TreeBuilder::with_capacity(1);
  b.push_leaf();
  return DecisionTree::from_builder(std::move(b));
}

DecisionTree one_split() {
  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  // The root leaf has to be pushed first so that there is a node to split; capacity 3 is that root
  // plus its two children.
  b.apply_split(0, 0, 1, true, false, 0.0, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, false, {});
  return DecisionTree::from_builder(std::move(b));
}

// Defaults (min_child_weight 1) with `n` single-leaf trees.
TarvoltModel leaves_model(std::size_t n) {
  TarvoltModel m = make_default_model();
  for (std::size_t i = 0; i < n; ++i) m.trees.push_back(single_leaf());
  return m;
}

// A total of 1.0 is below 2 * 1, twice the default min_child_weight, so with single-leaf trees
// these facts make the note due.
const FitRowFacts WEIGHTS_SUM_TO_ONE{1.0, true, false};

TEST(SingleLeafNote, NamesTheWeightSumAndMinChildWeight) {
  const TarvoltModel m = leaves_model(3);
  EXPECT_EQ(single_leaf_warning(m, WEIGHTS_SUM_TO_ONE),
            std::optional<std::string>(
                "every tree is a single leaf: the rows' total weight (1) is below twice min_child_weight (1), so no "
                "split can leave min_child_weight on both sides; weights normalised to sum 1 need "
                "min_child_weight and lambda_reg scaled alike"));
  // Without weights the row count is the total, and the words on normalising are left out.
  EXPECT_EQ(single_leaf_warning(m, FitRowFacts{1.5, false, false}),
            std::optional<std::string>("every tree is a single leaf: the rows' total weight (1.5) is below twice "
                                       "min_child_weight (1), so no split can leave min_child_weight on both sides"));
}

TEST(SingleLeafNote, NotOwedWhenAnyTreeLearned) {
  TarvoltModel split = leaves_model(2);
  split.trees.push_back(one_split());
  TarvoltModel lookup = leaves_model(2);
  // This tree still has one node, so counting nodes is not enough: the lookup values, like the
  // ramp terms below, also make its output vary by row.
  lookup.trees[1].cat_lookups[0] = CatLookup{.bin_values = {0.5, -0.5}};
  TarvoltModel slopes = leaves_model(2);
  slopes.trees[0].edit_terms().ramp_slopes = {0.25};
  slopes.trees[0].edit_terms().ramp_features = {0};
  for (const TarvoltModel* m : {&split, &lookup, &slopes})
    EXPECT_EQ(single_leaf_warning(*m, WEIGHTS_SUM_TO_ONE), std::nullopt);
}

TEST(SingleLeafNote, NotOwedWhenSingleLeavesHaveAnotherCause) {
  const auto note_with = [](auto edit, FitRowFacts facts) {
    TarvoltModel m = leaves_model(4);
    edit(m);
    return single_leaf_warning(m, facts);
  };
  const auto same = [](TarvoltModel&) {};
  // "Every tree is a single leaf" holds vacuously for an empty model, so this case has to be
  // excluded explicitly.
  EXPECT_EQ(note_with([](TarvoltModel& m) { m.trees.clear(); }, WEIGHTS_SUM_TO_ONE), std::nullopt);
  // Depth 0, like a limit of one leaf, forbids splits whatever the weights are, so blaming the
  // weight sum would mislead.
  EXPECT_EQ(note_with([](TarvoltModel& m) { m.max_depth = 0; }, WEIGHTS_SUM_TO_ONE), std::nullopt);
  EXPECT_EQ(note_with([](TarvoltModel& m) { m.max_leaves = 1; }, WEIGHTS_SUM_TO_ONE), std::nullopt);
  EXPECT_EQ(note_with(same, FitRowFacts{1.0, true, true}), std::nullopt);
  // Exactly twice min_child_weight lets a split leave min_child_weight on each side.
  EXPECT_EQ(note_with(same, FitRowFacts{2.0, true, false}), std::nullopt);
  // Ordered comparisons with NaN are false, so "total below twice NaN" gives no note, while the
  // negated form "not at least twice NaN" would give one.
  EXPECT_EQ(note_with([](TarvoltModel& m) { m.min_child_weight = std::numeric_limits<double>::quiet_NaN(); },
                      WEIGHTS_SUM_TO_ONE),
            std::nullopt);
  // Twice 0.75 is 1.5, so a total of 1.49 falls just short and the note is owed.
  EXPECT_NE(note_with([](TarvoltModel& m) { m.min_child_weight = 0.75; }, FitRowFacts{1.49, true, false}),
            std::nullopt);
}

TEST(SingleLeafNote, RowFactsCountClassWeightsAndStartingScores) {
  TarvoltModel m = make_default_model();
  m.task = "binary";
  m.class_weights = {0.5, 4.0};
  const std::vector<double> y{0.0, 1.0, 1.0};
  const FitRowFacts f = fit_row_facts(m, y, std::vector<double>{0.5, 0.25, 1.0}, false);
  // Each row counts its own weight times the weight of its class: 0.25 + 1.0 + 4.0 = 5.25. These
  // values are exact in binary, which allows EXPECT_EQ.
  EXPECT_EQ(f.weight_sum, 0.5 * 0.5 + 0.25 * 4.0 + 1.0 * 4.0);
  EXPECT_TRUE(f.weighted);
  EXPECT_FALSE(f.labels_explain);
  m.class_weights.clear();
  const FitRowFacts plain = fit_row_facts(m, std::vector<double>{1.0, 1.0}, std::nullopt, false);
  EXPECT_EQ(plain.weight_sum, 2.0);
  EXPECT_FALSE(plain.weighted);
  // Both labels are 1.0, so with equal starting scores the labels themselves account for trees
  // that never split.
  EXPECT_TRUE(plain.labels_explain);
  // Starting scores that differ by row give one label something to learn.
  EXPECT_FALSE(fit_row_facts(m, std::vector<double>{1.0, 1.0}, std::nullopt, true).labels_explain);
}

}  // namespace
