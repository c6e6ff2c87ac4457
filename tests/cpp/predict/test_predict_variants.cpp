// Prediction variants: truncated and checkpointed scores against per-tree oracles and
// predict, pruned and masked scores on raw rows, leaf ids, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "predict/predict.hpp"
#include "predict/predict_variants.hpp"
#include "predict_test_util.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using tree_test::leaf_tree;
using tree_test::score_split_tree;
using tree_test::NaN;

// A tree count above what any model here holds. Scoring stops at the last tree, so passing it
// means "use every tree".
constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();

using predict_test::Trained;

// A model whose bins come from x and whose trees are random plain trees over them
// (numeric and categorical splits), with node hessian sums so pruning has an effect.
Trained make_trained(const std::string& task, std::size_t n_trees, std::uint64_t seed = 7) {
  Trained t = predict_test::random_trained(task, n_trees, 200, true, seed);
  // The sums cycle through 3, 5, 7, 9, 11, 13 and 15 by node index. They are small next to the tau
  // values used below, so pruning visibly moves a score: a node with sum 3 under tau 4 keeps only
  // 3/7 of the value from below it.
  for (DecisionTree& tree : t.m.trees)
    for (std::size_t i = 0; i < tree.node_h_sum.size(); ++i)
      tree.node_h_sum[i] = 3.0 + 2.0 * double(i % 7);
  return t;
}

// The weight list may be shorter than the tree list, and trees past its end weigh 1.0. With {0.5,
// 2.0, 0.0, 1.5} and nine trees, trees 4 to 8 count in full.
double weight_of(const TarvoltModel& m, std::size_t t) {
  return t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
}

// Single-output margin of training row r over the first `count` trees, accumulated as
// prediction does, from the training codes (binned and raw evaluators agree on these
// trees and rows).
double margin_oracle(const TarvoltModel& m, std::size_t r, double start, std::size_t count) {
  // The grouping matters because callers compare with exact equality. Weight times rate is formed
  // first, then multiplied by the leaf value, then added in tree order; another grouping could
  // differ in the last bit.
  double s = start;
  for (std::size_t t = 0; t < count && t < m.trees.size(); ++t)
    s = s + (weight_of(m, t) * m.learning_rate) * leaf_value_binned(m.trees[t], *m.binned, r);
  return s;
}

// Leaving out init means the scores start from the model's own base score. A given init takes the
// place of that base score and is not added to it.
std::vector<double> truncated(const Trained& t, std::uint64_t n_trees,
                              std::optional<std::span<const double>> init = std::nullopt) {
  return predict_truncated(t.m, t.x, t.n, t.d, n_trees, init);
}

std::vector<double> checkpoints(const Trained& t, const std::vector<std::uint64_t>& cps,
                                std::optional<std::span<const double>> init = std::nullopt) {
  return predict_checkpoints(t.m, t.x, t.n, t.d, cps, init);
}

// Each case is scored at several tree counts and compared with margin_oracle row by row, then the
// full count is compared with predict_core. The two checks catch different errors: the first a
// wrong prefix, the second a drift from ordinary prediction.
TEST(PredictTruncated, PrefixOfTheTrees) {
  struct Case {
    const char* name;
    const char* task;
    bool weights;
    bool init;
  };
  const Case cases[] = {
      {"regression", "regression", false, false},
      {"poisson link after the trees", "poisson", false, false},
      {"tree weights", "regression", true, false},
      {"init score", "regression", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trained t = make_trained(c.task, 9);
    // Four weights for nine trees exercise both the listed weights, including a zero that silences
    // tree 2, and the 1.0 used past the end of the list.
    if (c.weights) t.m.dart_tree_weights = {0.5, 2.0, 0.0, 1.5};
    std::vector<double> init(t.n);
    // A different start for each row makes a mix-up of rows show in the scores.
    for (std::size_t r = 0; r < t.n; ++r) init[r] = -0.01 * double(r);
    std::optional<std::span<const double>> init_arg;
    if (c.init) init_arg = std::span<const double>(init);
    const bool poisson = std::string(c.task) == "poisson";
    // The counts cover no trees, one, a middle prefix, exactly all nine, one too many, and the
    // largest value the type holds. The last three must give the same result.
    for (std::uint64_t n_trees : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4},
                                  std::uint64_t{9}, std::uint64_t{10}, ALL}) {
      SCOPED_TRACE(n_trees);
      const std::vector<double> got = truncated(t, n_trees, init_arg);
      ASSERT_EQ(got.size(), t.n);
      for (std::size_t r = 0; r < t.n; ++r) {
        const double start = c.init ? init[r] : t.m.base_score;
        // The count is clamped to the nine trees while still 64 bits wide, so the cast to size_t
        // cannot cut off ALL on a platform with a narrower size_t.
        const double s = margin_oracle(t.m, r, start, static_cast<std::size_t>(std::min<std::uint64_t>(n_trees, 9)));
        // The exponential is taken once, after the whole sum. With zero trees a poisson row
        // therefore still gives exp of its start score, not the start score itself.
        ASSERT_EQ(got[r], poisson ? std::exp(s) : s) << r;
      }
    }
    // With every tree it is predict, bit for bit.
    EXPECT_TRUE(fit_test::same_bits(truncated(t, 9, init_arg), predict_core(t.m, t.x, t.n, t.d, init_arg)));
  }
}

// The variant reads neither the soft bandwidth nor the binary category offsets, which
// predict does.
TEST(PredictTruncated, NoSoftRoutingNoCategoryOffsets) {
  Trained t = make_trained("binary", 6);
  // The reference must be taken before the two settings below are changed, since predict_core
  // would react to them.
  const std::vector<double> hard = predict_core(t.m, t.x, t.n, t.d, std::nullopt);
  t.m.soft_predict_bandwidth = 0.5;
  t.m.cat_offset_maps.resize(4);
  t.m.cat_offset_maps[3][2] = 0.75;
  // This keeps the next check meaningful: if the settings had no effect on predict_core, the
  // truncated scores would equal the reference whether or not they read them.
  EXPECT_NE(predict_core(t.m, t.x, t.n, t.d, std::nullopt), hard);
  EXPECT_TRUE(fit_test::same_bits(truncated(t, ALL), hard));
}

// Only the walked trees decide the layout: a lookup table beyond the truncation leaves
// the rows row-major, and the prefix still scores as on the training codes.
TEST(PredictTruncated, OnlyWalkedTreesAreClassified) {
  // Five trees, with the lookup table placed on the last one (index 4), so a limit of 4 stops just
  // short of it and a limit of 5 includes it.
  Trained t = make_trained("regression", 5);
  t.m.cat_lookup_smooth = 0.5;
  predict_test::put_lookup_on_first_leaf(t.m.trees[4]);

  PredictOptions o;
  // The route is chosen from the trees below tree_limit. If the whole model were inspected, the
  // limit of 4 would also give the feature-major route.
  o.tree_limit = 4;
  EXPECT_EQ(make_predict_context(t.m, t.x, t.n, t.d, std::nullopt, o).route, PredictRoute::row_major_codes);
  o.tree_limit = 5;
  EXPECT_EQ(make_predict_context(t.m, t.x, t.n, t.d, std::nullopt, o).route, PredictRoute::feature_major_codes);
  // The two counts run through the two different layouts, and both must match the same oracle
  // exactly. The layout may change how codes are read but not the scores.
  for (std::uint64_t n_trees : {4, 5}) {
    const std::vector<double> got = truncated(t, n_trees);
    for (std::size_t r = 0; r < t.n; ++r)
      ASSERT_EQ(got[r], margin_oracle(t.m, r, t.m.base_score, n_trees)) << n_trees << " " << r;
  }
}

TEST(PredictTruncated, ScoreSplitsReadTheRunningScore) {
  // Asking for zero trees still gives rows and bins, so the hand-built trees below can be scored
  // on them.
  Trained t = make_trained("regression", 0);
  t.m.trees = {score_split_tree(0.5f), score_split_tree(0.5f)};
  t.m.base_score = 0.45;
  // First tree: 0.45 <= 0.5 adds 0.1; the second sees 0.55 and adds 0.2.
  EXPECT_DOUBLE_EQ(truncated(t, 1)[0], 0.45 + 0.1);
  // A second tree that looked at the start score 0.45 would take the 0.1 side again and give 0.65.
  // The expected 0.75 is reached only if the first tree's output is added before the second one is
  // walked.
  EXPECT_DOUBLE_EQ(truncated(t, 2)[0], 0.45 + 0.1 + 0.2);
}

TEST(PredictTruncated, Multiclass) {
  Trained t = make_trained("multiclass", 12);
  // Three classes with two trees each make a round of six trees, so the twelve trees form two full
  // rounds.
  t.m.n_classes = 3;
  t.m.multiclass_trees_per_class = 2;
  t.m.multiclass_tree_lr_scale = 0.5;
  t.m.dart_tree_weights = {1.5};
  t.m.class_base_scores = {0.1, 0.2, 0.3};
  // The step for a multiclass tree is the learning rate 0.1 times the multiclass scale, 0.05 in
  // all. Only tree 0 has a listed weight, so its step is 0.075.
  const double rate = 0.1 * 0.5;
  // A count of 5 stops inside the first round: classes 0 and 1 have both their trees and class 2
  // only tree 4. A count of 40 must behave like 12.
  for (std::uint64_t n_trees : {0, 5, 12, 40}) {
    SCOPED_TRACE(n_trees);
    const std::vector<double> got = truncated(t, n_trees);
    ASSERT_EQ(got.size(), t.n * 3);
    for (std::size_t r = 0; r < t.n; r += 5) {
      std::vector<double> want = {0.1, 0.2, 0.3};
      for (std::size_t k = 0; k < std::min<std::uint64_t>(n_trees, 12); ++k) {
        // Trees are stored class by class within a round: 0 and 1 go to class 0, 2 and 3 to class
        // 1, 4 and 5 to class 2, and 6 starts again at class 0.
        const std::size_t cls = (k / 2) % 3;
        want[cls] = leaf_value_binned(t.m.trees[k], *t.m.binned, r) * (weight_of(t.m, k) * rate) + want[cls];
      }
      // Scores are laid out row by row with the classes side by side, so row r, class c sits at r
      // * 3 + c.
      for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(got[r * 3 + c], want[c]) << r << " " << c;
    }
  }
  EXPECT_TRUE(fit_test::same_bits(truncated(t, 12), predict_core(t.m, t.x, t.n, t.d, std::nullopt)));

  // Averaging mode (one averaged round: K x T trees) truncated to its first trees.
  t.m.prob_avg = true;
  // The weight 1.5 and the class base scores from above are still set, but the expected values
  // ignore them. Weighting tree 0 would make class 0's mean 0.35 instead of 0.3.
  t.m.multi_output_tree = true;
  t.m.trees = {leaf_tree(0.2), leaf_tree(0.4), leaf_tree(0.6), leaf_tree(0.8), leaf_tree(0.0), leaf_tree(0.0)};
  std::vector<double> got = truncated(t, 4);
  // Means 0.3, 0.7, 0 (class 2 not reached) over the sum 1.0.
  EXPECT_DOUBLE_EQ(got[0], std::log(0.3));
  EXPECT_DOUBLE_EQ(got[1], std::log(0.7));
  // A class without any share gets the log of a 1e-15 floor, which keeps the result finite where
  // log(0) would be minus infinity.
  EXPECT_DOUBLE_EQ(got[2], std::log(1e-15));
  got = truncated(t, 0);
  // With no tree walked there is no sum to divide by, and the expected share is an equal 1/3 for
  // each class.
  EXPECT_DOUBLE_EQ(got[0], -std::log(3.0));
}

// The expected output is built from separate predict_truncated calls, so this test rests on the
// truncated scores being right, which the tests above check against the per-tree oracle.
TEST(PredictCheckpoints, StackedTruncatedPredictions) {
  struct Case {
    const char* name;
    const char* task;
    std::vector<std::uint64_t> checkpoints;
    bool weights;
    bool init;
  };
  // Seven trees are trained for each case. The lists hold zero, repeats, descending counts and
  // counts past the end, because callers need neither sort nor deduplicate them.
  const std::vector<Case> cases = {
      {"duplicates and counts beyond the end", "regression", {0, 5, 5, 1000000000}, false, false},
      {"any order", "regression", {7, 2, 0, 3, 2, 6}, false, false},
      {"poisson link at every checkpoint", "poisson", {1, 7, 4}, false, false},
      {"tree weights and init score", "regression", {3, 0, ALL}, true, true},
      {"single checkpoint", "binary", {4}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trained t = make_trained(c.task, 7);
    if (c.weights) t.m.dart_tree_weights = {0.5, 2.0, 0.0, 1.5, 1.0, 1.0, 3.0};
    std::vector<double> init(t.n);
    for (std::size_t r = 0; r < t.n; ++r) init[r] = 0.02 * double(r % 11);
    std::optional<std::span<const double>> init_arg;
    if (c.init) init_arg = std::span<const double>(init);
    const std::vector<double> got = checkpoints(t, c.checkpoints, init_arg);
    std::vector<double> stacked;
    // The stacking follows the order of the list, not of the counts: one block of n scores per
    // entry, with a repeated count giving a repeated block.
    for (std::uint64_t cp : c.checkpoints) {
      const std::vector<double> one = truncated(t, cp, init_arg);
      stacked.insert(stacked.end(), one.begin(), one.end());
    }
    // Equality is down to the bits, so a checkpoint has to be recorded from the same sequence of
    // additions as a separate truncated run.
    EXPECT_TRUE(fit_test::same_bits(got, stacked));
  }
}

// An init_score longer than the rows is accepted; the entries beyond the rows are
// never read, whatever they hold.
TEST(PredictCheckpoints, InitScoreEntriesBeyondTheRowsAreIgnored) {
  const Trained t = make_trained("regression", 7);
  const std::vector<std::uint64_t> cps = {0, 4, ALL};
  std::vector<double> init(t.n);
  for (std::size_t r = 0; r < t.n; ++r) init[r] = 0.03 * double(r % 5);
  const std::vector<double> exact = checkpoints(t, cps, std::span<const double>(init));
  std::vector<double> longer = init;
  // Each extra value would leave a clear trace if it were read: NaN spreads through any sum, and
  // 1e300 swamps the real scores.
  longer.insert(longer.end(), {NaN, 1e300, -7.0});
  EXPECT_TRUE(fit_test::same_bits(checkpoints(t, cps, std::span<const double>(longer)), exact));
  EXPECT_EQ(exact.size(), cps.size() * t.n);
  EXPECT_EQ(exact[0], init[0]);  // checkpoint 0 records the start score
}

TEST(PredictCheckpoints, EmptyListAndEmptyRows) {
  // An empty list answers before anything else is looked at, even on an untrained model.
  TarvoltModel untrained = make_default_model();
  // The empty data does not match the claimed 5 by 3 shape either, so this also shows that the
  // shape is not examined for an empty list.
  EXPECT_TRUE(predict_checkpoints(untrained, {}, 5, 3, {}, std::nullopt).empty());
  const Trained t = make_trained("regression", 3);
  // With no rows, both checkpoint blocks have length zero, so the output is empty although the
  // list is not.
  EXPECT_TRUE(predict_checkpoints(t.m, {}, 0, t.d, std::vector<std::uint64_t>{1, 2}, std::nullopt).empty());
}

TEST(PredictCheckpoints, IndependentOfThreadCount) {
  const Trained t = make_trained("regression", 15, 3);
  const std::vector<std::uint64_t> cps = {15, 1, 8, 0};
  // The same call runs inside a pool of one thread and a pool of four. Floating-point sums depend
  // on their order, so identical bits require that splitting the work never changes the order of
  // additions within a row.
  par::Pool one(1), many(4);
  const std::vector<double> a = one.install([&] { return checkpoints(t, cps); });
  const std::vector<double> b = many.install([&] { return checkpoints(t, cps); });
  EXPECT_TRUE(fit_test::same_bits(a, b));
}

// Sum over the trees of rate x pruned output (weight 1.0, no link) from the start.
double pruned_oracle(const TarvoltModel& m, std::span<const double> row, double tau) {
  // The start is always the base score, as predict_pruned takes no init argument. This oracle does
  // not cover a vertical prior, which the stump test below handles by hand.
  double s = m.base_score;
  for (const DecisionTree& tree : m.trees) {
    // Pruning applies only when tau is positive and the tree carries hessian sums. Otherwise the
    // tree is evaluated as usual, so a tree without sums scores the same under every tau.
    const double o = tau <= 0.0 || tree.node_h_sum.empty()
                         ? predict_raw_mixing(tree, 0, *m.binned, row)
                         : predict_pruned_node(tree, 0, *m.binned, row, 0, tau);
    s = s + o * m.learning_rate;
  }
  return s;
}

TEST(PredictPruned, SingleOutput) {
  // Weights, the Poisson link and init scores do not apply: margins with weight 1.0.
  Trained t = make_trained("poisson", 8);
  // The oracle leaves these weights out, so tripling the first three trees would break the
  // comparison if predict_pruned read them.
  t.m.dart_tree_weights = {3.0, 3.0, 3.0};
  t.m.trees[2].node_h_sum.clear();  // never pruned
  for (const double tau : {NaN, -tree_test::INF}) EXPECT_THROW(predict_pruned(t.m, t.x, t.n, t.d, tau), ValueError);
  // Finite negative values are accepted and act like zero, in contrast to the refused minus
  // infinity. Positive infinity is accepted too.
  for (double tau : {0.0, -1.0, 0.5, 4.0, tree_test::INF}) {
    SCOPED_TRACE(tau);
    const std::vector<double> got = predict_pruned(t.m, t.x, t.n, t.d, tau);
    ASSERT_EQ(got.size(), t.n);
    for (std::size_t r = 0; r < t.n; ++r) ASSERT_EQ(got[r], pruned_oracle(t.m, t.row(r), tau)) << r;
  }
  // tau 0 is the plain sum of the trees: the margin of the training codes with weight 1.
  t.m.dart_tree_weights.clear();
  // The weights had to be cleared first because margin_oracle does apply them. The 0.25 passed to
  // it below stands for the model's base score, and 8 is the number of trees.
  const std::vector<double> plain = predict_pruned(t.m, t.x, t.n, t.d, 0.0);
  for (std::size_t r = 0; r < t.n; ++r) ASSERT_DOUBLE_EQ(plain[r], margin_oracle(t.m, r, 0.25, 8)) << r;
  // Pruning pulls toward the ancestors, so it changes scores.
  EXPECT_NE(predict_pruned(t.m, t.x, t.n, t.d, 4.0), plain);
}

TEST(PredictPruned, HandComputedStump) {
  // Root value 0.5 with H = 30, leaves 1 and 2; tau 1 at depth 0: alpha = 30 / 31.
  Trained t = make_trained("regression", 0);
  // A zero base score and a learning rate of 1 leave the blended stump value as the whole
  // prediction.
  t.m.base_score = 0.0;
  t.m.learning_rate = 1.0;
  const std::uint16_t bin = 3;
  DecisionTree stump = tree_test::stump(tree_test::numeric_split(0, bin, true));
  // Only the root has a nonzero sum, and the expected values take each leaf at its full value, so
  // the blend weight comes from the root alone: 30 / (30 + 1).
  stump.node_h_sum = {30.0, 0.0, 0.0};
  t.m.trees = {stump};
  const double edge = t.m.binned->bin_edges[0][bin];
  // Two rows of four columns, placed one unit below and one above the split edge, so the first
  // reaches leaf value 1 and the second leaf value 2.
  const std::vector<double> x = {edge - 1.0, 0, 0, 1, edge + 1.0, 0, 0, 1};
  const std::vector<double> got = predict_pruned(t.m, x, 2, 4, 1.0);
  // The root keeps 1/31 of its 0.5 and the leaf 30/31 of its value, giving about 0.984 for the
  // first row and 1.952 for the second.
  EXPECT_DOUBLE_EQ(got[0], (1.0 / 31.0) * 0.5 + (30.0 / 31.0) * 1.0);
  EXPECT_DOUBLE_EQ(got[1], (1.0 / 31.0) * 0.5 + (30.0 / 31.0) * 2.0);
  // The vertical prior gives the start; init scores have no entry here.
  t.m.vertical_prior.mean = 0.5;
  t.m.vertical_prior.edges = {{0.0}};
  t.m.vertical_prior.effects = {{-1.0, 1.0, 7.0}};
  const std::vector<double> with_prior = predict_pruned(t.m, x, 2, 4, 0.0);
  // With tau 0 the leaf adds its full 1.0. The edge depends on the training data, so the expected
  // effect is chosen here: 0.5 - 1 + 1 = 0.5 if the value is at or below the prior's edge, else
  // 2.5.
  EXPECT_DOUBLE_EQ(with_prior[0], 0.5 + (edge - 1.0 <= 0.0 ? -1.0 : 1.0) + 1.0);
}

TEST(PredictPruned, ScoreSplitTreesUseTheRunningScore) {
  Trained t = make_trained("regression", 0);
  t.m.trees = {score_split_tree(0.5f), score_split_tree(0.5f)};
  // The sums are filled and tau is positive, yet the expected steps are the same 0.1 and 0.2 as in
  // plain truncated scoring: these trees are not shrunk toward the root.
  for (DecisionTree& tree : t.m.trees) tree.node_h_sum = {100.0, 0.0, 0.0};
  t.m.base_score = 0.45;
  EXPECT_DOUBLE_EQ(predict_pruned(t.m, t.x, 1, t.d, 2.0)[0], 0.45 + 0.1 + 0.2);
}

TEST(PredictPruned, Multiclass) {
  Trained t = make_trained("multiclass", 6);
  t.m.n_classes = 3;
  t.m.multiclass_tree_lr_scale = 0.5;
  t.m.class_base_scores = {1.0, 2.0, 3.0};
  t.m.dart_tree_weights = {9.0};  // not used
  const double tau = 2.0;
  std::vector<double> got = predict_pruned(t.m, t.x, t.n, t.d, tau);
  ASSERT_EQ(got.size(), t.n * 3);
  for (std::size_t r = 0; r < t.n; r += 9) {
    std::vector<double> want = {1.0, 2.0, 3.0};
    // One tree per class makes the classes alternate, so tree k belongs to class k % 3. The 0.05
    // is the learning rate 0.1 times the multiclass scale 0.5.
    for (std::size_t k = 0; k < 6; ++k)
      want[k % 3] += 0.05 * predict_pruned_node(t.m.trees[k], 0, *t.m.binned, t.row(r), 0, tau);
    for (std::size_t c = 0; c < 3; ++c) ASSERT_DOUBLE_EQ(got[r * 3 + c], want[c]);
  }
  // Averaging mode: two trees per class, shares normalised.
  t.m.n_classes = 2;
  t.m.multiclass_trees_per_class = 2;
  t.m.prob_avg = true;
  t.m.multi_output_tree = true;
  t.m.trees = {leaf_tree(0.2), leaf_tree(0.4), leaf_tree(0.6), leaf_tree(0.8)};
  got = predict_pruned(t.m, t.x, 1, t.d, tau);
  // Class means are 0.3 and 0.7 and already sum to 1, so the logs are of the means themselves.
  EXPECT_DOUBLE_EQ(got[0], std::log(0.3));
  EXPECT_DOUBLE_EQ(got[1], std::log(0.7));
}

TEST(PredictWithTreeMask, SingleOutput) {
  Trained t = make_trained("poisson", 5);
  t.m.dart_tree_weights = {2.0, 2.0, 2.0, 2.0, 2.0};  // not used
  struct Case {
    const char* name;
    // The mask is what the call receives; used lists the tree indices it should select, which
    // drives the expected sum independently of how the mask is read.
    std::vector<std::uint8_t> mask;
    std::vector<std::size_t> used;
  };
  const std::vector<Case> cases = {
      {"empty mask uses every tree", {}, {0, 1, 2, 3, 4}},
      {"all one uses every tree", {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
      {"all zero gives the start", {0, 0, 0, 0, 0}, {}},
      {"ones select", {1, 0, 1, 0, 0}, {0, 2}},
      {"entries beyond the trees ignored", {0, 0, 0, 0, 1, 0, 1}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = predict_with_tree_mask(t.m, t.x, t.n, t.d, c.mask);
    ASSERT_EQ(got.size(), t.n);
    for (std::size_t r = 0; r < t.n; ++r) {
      double s = t.m.base_score;
      // Trees that are not selected are skipped altogether, and the remaining ones are not
      // rescaled to make up for them.
      for (std::size_t k : c.used) s = s + leaf_value_binned(t.m.trees[k], *t.m.binned, r) * t.m.learning_rate;
      ASSERT_DOUBLE_EQ(got[r], s) << r;  // a margin: no exp for poisson
    }
  }
  // A mask that leaves trees unchosen, or holds other values than 0 and 1.
  for (const std::vector<std::uint8_t>& bad : std::vector<std::vector<std::uint8_t>>{
           {1}, {0, 1}, {7, 0, 1, 0, 0}, {1, 1, 1, 1, 1, 255}}) {
    // The first two masks are too short for five trees. The last has its invalid 255 past the
    // trees, so extra entries are ignored for scoring but must still be 0 or 1.
    EXPECT_THROW(predict_with_tree_mask(t.m, t.x, t.n, t.d, bad), ValueError);
  }
}

TEST(PredictWithTreeMask, ScoreSplitsSeeOnlyUsedTrees) {
  Trained t = make_trained("regression", 0);
  // The leaf tree outputs 1.0, which the learning rate of 0.1 turns into a step of 0.1, just
  // enough to carry the score past the 0.5 threshold.
  t.m.trees = {leaf_tree(1.0), score_split_tree(0.5f)};
  t.m.base_score = 0.45;
  // With tree 0 the score is 0.55 and the split adds 0.2; masked out, 0.45 adds 0.1.
  const std::vector<std::uint8_t> both = {1, 1};
  EXPECT_DOUBLE_EQ(predict_with_tree_mask(t.m, t.x, 1, t.d, both)[0], 0.45 + 0.1 + 0.2);
  const std::vector<std::uint8_t> skip_first = {0, 1};
  EXPECT_DOUBLE_EQ(predict_with_tree_mask(t.m, t.x, 1, t.d, skip_first)[0], 0.45 + 0.1);
}

TEST(PredictWithTreeMask, Multiclass) {
  Trained t = make_trained("multiclass", 0);
  t.m.n_classes = 2;
  t.m.multiclass_trees_per_class = 2;
  t.m.class_base_scores = {0.5, -0.5};
  // Round 0: class 0 trees 0, 1; class 1 trees 2, 3. Round 1: class 0 trees 4, 5.
  t.m.trees = {leaf_tree(0.2), leaf_tree(0.4), leaf_tree(0.6), leaf_tree(0.8), leaf_tree(0.1), leaf_tree(0.3)};
  // The mask does not shift class membership: a tree's class follows from its position in the full
  // list. Class 0 keeps trees 0, 4 and 5, and class 1 keeps tree 3.
  const std::vector<std::uint8_t> mask = {1, 0, 0, 1, 1, 1};
  std::vector<double> got = predict_with_tree_mask(t.m, t.x, 1, t.d, mask);
  // Class 0 comes to 0.5 + 0.02 + 0.01 + 0.03 = 0.56, and class 1 to -0.5 + 0.08 = -0.42.
  EXPECT_DOUBLE_EQ(got[0], 0.5 + 0.1 * 0.2 + 0.1 * 0.1 + 0.1 * 0.3);
  EXPECT_DOUBLE_EQ(got[1], -0.5 + 0.1 * 0.8);

  // Averaging (one averaged round: K x T trees): each class divided by its own count
  // of used trees.
  t.m.prob_avg = true;
  t.m.multi_output_tree = true;
  // Dropping trees 4 and 5 leaves the single round of two classes by two trees that averaging
  // expects.
  t.m.trees.resize(4);
  const std::vector<std::uint8_t> three = {1, 1, 0, 1};
  got = predict_with_tree_mask(t.m, t.x, 1, t.d, three);
  // Class 1 has one used tree, so 0.8 is divided by 1 and not by the two trees it owns. The shares
  // are 0.3 / 1.1 and 0.8 / 1.1.
  const double c0 = (0.2 + 0.4) / 2.0, c1 = 0.8 / 1.0;
  EXPECT_DOUBLE_EQ(got[0], std::log(c0 / (c0 + c1)));
  EXPECT_DOUBLE_EQ(got[1], std::log(c1 / (c0 + c1)));
  // Every tree of class 1 masked out: its average stays 0 before normalisation.
  const std::vector<std::uint8_t> no_class1 = {1, 1, 0, 0};
  got = predict_with_tree_mask(t.m, t.x, 1, t.d, no_class1);
  // Class 0 holds the entire share, so its log is 0, while the empty class 1 falls to the 1e-15
  // floor.
  EXPECT_DOUBLE_EQ(got[0], 0.0);
  EXPECT_DOUBLE_EQ(got[1], std::log(1e-15));
}

TEST(LeafIndices, LayoutAndLeaves) {
  const Trained t = make_trained("regression", 6);
  const std::vector<std::uint32_t> ids = leaf_indices(t.m, t.x, t.n, t.d);
  // One id per row and tree, with a row's six ids next to each other. The size is asserted first
  // because the loops index into the result.
  ASSERT_EQ(ids.size(), t.n * 6);
  for (std::size_t r = 0; r < t.n; ++r) {
    for (std::size_t k = 0; k < 6; ++k) {
      const std::uint32_t id = ids[r * 6 + k];
      // The range is asserted before the id is used to index the tree's arrays. The two checks
      // after it require that the node is a leaf and the same one the binned walk finds.
      ASSERT_LT(id, t.m.trees[k].n_nodes());
      EXPECT_EQ(t.m.trees[k].split_features[id], NO_FEATURE);
      EXPECT_EQ(id, leaf_index_binned(t.m.trees[k], *t.m.binned, r)) << r << " " << k;
    }
  }
  // The trained model is const, so a copy is emptied instead. Having no trees is not an error and
  // gives no ids.
  TarvoltModel no_trees = t.m;
  no_trees.trees.clear();
  EXPECT_TRUE(leaf_indices(no_trees, t.x, t.n, t.d).empty());
  EXPECT_TRUE(leaf_indices(t.m, {}, 0, t.d).empty());
}

// A model fitted on no columns: every split reads a missing value and follows its
// missing direction.
TEST(LeafIndices, ZeroWidthRowsAreAllMissing) {
  TarvoltModel m = make_default_model();
  // Bins without columns still count as trained, because the "not trained" refusal depends on
  // binned being set at all.
  m.binned = tree_test::make_binned({});
  DecisionTree left = tree_test::stump(tree_test::numeric_split(0, 0, true));
  DecisionTree right = tree_test::stump(tree_test::numeric_split(0, 0, false));
  m.trees = {left, right, leaf_tree(3.0)};
  const std::vector<std::uint32_t> ids = leaf_indices(m, {}, 2, 0);
  // Both rows give the same three ids: node 1 where missing goes left, node 2 where it goes right,
  // and 0 for the tree whose root is itself the leaf.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 0, 1, 2, 0}));
}

// Every refusal of the variants, in the order each method checks.
TEST(PredictVariants, Refusals) {
  using Call = std::function<void(const TarvoltModel&, std::uint64_t width)>;
  // Ten rows of five columns, enough data for the widest call below, so a refused width is
  // reported as such and does not depend on the buffer being short.
  const std::vector<double> x(10 * 5, 0.5);
  const auto truncated_call = [&](std::optional<std::size_t> init_len) -> Call {
    // init_len is captured by value because the returned callable outlives this function's
    // parameter; x is captured by reference and lives as long as the test. An unset length means
    // no init at all, which differs from an init of length 0.
    return [&, init_len](const TarvoltModel& m, std::uint64_t w) {
      std::vector<double> init(init_len.value_or(0), 0.0);
      std::optional<std::span<const double>> arg;
      if (init_len) arg = std::span<const double>(init);
      predict_truncated(m, x, 10, w, 2, arg);
    };
  };
  const auto checkpoints_call = [&](std::optional<std::size_t> init_len,
                                    std::vector<std::uint64_t> cps = {3}) -> Call {
    return [&, init_len, cps](const TarvoltModel& m, std::uint64_t w) {
      std::vector<double> init(init_len.value_or(0), 0.0);
      std::optional<std::span<const double>> arg;
      if (init_len) arg = std::span<const double>(init);
      predict_checkpoints(m, x, 10, w, cps, arg);
    };
  };
  const Call pruned = [&](const TarvoltModel& m, std::uint64_t w) { predict_pruned(m, x, 10, w, 1.0); };
  const Call masked = [&](const TarvoltModel& m, std::uint64_t w) { predict_with_tree_mask(m, x, 10, w, {}); };
  const Call leaves = [&](const TarvoltModel& m, std::uint64_t w) { leaf_indices(m, x, 10, w); };
  // Removing the bins is what makes a model untrained; its trees stay in place.
  const auto untrained = [](TarvoltModel& m) { m.binned.reset(); };
  const auto multiclass = [](std::uint64_t k) {
    return [k](TarvoltModel& m) {
      m.task = "multiclass";
      m.n_classes = k;
    };
  };
  const auto keep = [](TarvoltModel&) {};
  struct Case {
    const char* name;
    Call call;
    std::function<void(TarvoltModel&)> setup;
    std::uint64_t width;
    bool value_error;  // else RuntimeError
    const char* message;
  };
  // Cases with more than one fault pin the order of checks. Truncated tests the init length before
  // training. Checkpoints refuses multiclass first, even for an empty list, then a short init,
  // then an untrained model.
  const std::vector<Case> cases = {
      {"truncated init length", truncated_call(3), keep, 4, true,
       "predict_truncated: init_score length (3) must equal expected length (10)"},
      {"truncated multiclass init length", truncated_call(10), multiclass(3), 4, true,
       "predict_truncated: init_score length (10) must equal expected length (30)"},
      {"truncated init length before training", truncated_call(3), untrained, 4, true,
       "predict_truncated: init_score length (3) must equal expected length (10)"},
      {"truncated not trained", truncated_call(std::nullopt), untrained, 4, false,
       "Model not trained yet. Call fit() first."},
      {"truncated width", truncated_call(std::nullopt), keep, 5, true,
       "predict_truncated: x width (5) must equal the fitted width (4)"},
      {"truncated multiclass without classes", truncated_call(std::nullopt), multiclass(0), 4, false,
       "predict_truncated: multiclass model has trees but n_classes is 0"},
      {"checkpoints multiclass", checkpoints_call(std::nullopt), multiclass(3), 4, true,
       "predict_checkpoints: multiclass not supported (use predict_truncated)"},
      {"checkpoints multiclass, empty list", checkpoints_call(std::nullopt, {}), multiclass(3), 4, true,
       "predict_checkpoints: multiclass not supported (use predict_truncated)"},
      {"checkpoints multiclass before training", checkpoints_call(3), [&](TarvoltModel& m) {
         // Three faults at once: multiclass, no bins, and an init of 3 for 10 rows. Only the
         // multiclass message may appear.
         multiclass(3)(m);
         m.binned.reset();
       },
       4, true, "predict_checkpoints: multiclass not supported (use predict_truncated)"},
      {"checkpoints short init", checkpoints_call(9), keep, 4, true,
       "predict_checkpoints: init_score length (9) is shorter than the number of rows (10)"},
      {"checkpoints short init before training", checkpoints_call(3), untrained, 4, true,
       "predict_checkpoints: init_score length (3) is shorter than the number of rows (10)"},
      {"checkpoints not trained", checkpoints_call(std::nullopt), untrained, 4, false,
       "Model not trained yet. Call fit() first."},
      {"checkpoints width", checkpoints_call(std::nullopt), keep, 3, true,
       "predict_checkpoints: x width (3) must equal the fitted width (4)"},
      {"pruned not trained", pruned, untrained, 4, false, "Model not trained yet. Call fit() first."},
      {"pruned width", pruned, keep, 5, true, "predict_pruned: x width (5) must equal the fitted width (4)"},
      {"pruned multiclass without classes", pruned, multiclass(0), 4, false,
       "predict_pruned: multiclass model has trees but n_classes is 0"},
      {"masked not trained", masked, untrained, 4, false, "Model not trained yet. Call fit() first."},
      {"masked width", masked, keep, 3, true,
       "predict_with_tree_mask: x width (3) must equal the fitted width (4)"},
      {"masked multiclass without classes", masked, multiclass(0), 4, false,
       "predict_with_tree_mask: multiclass model has trees but n_classes is 0"},
      {"leaf_indices not trained", leaves, untrained, 4, false, "Model not trained yet. Call fit() first."},
      {"leaf_indices width", leaves, keep, 5, true, "leaf_indices: x width (5) must equal the fitted width (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh model because its setup changes the model in place.
    Trained t = make_trained("regression", 2);
    c.setup(t.m);
    try {
      c.call(t.m, c.width);
      // Reached only when the call returns normally, so a missing refusal fails the test instead
      // of passing unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_TRUE(c.value_error);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const RuntimeError& e) {
      EXPECT_FALSE(c.value_error);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // leaf_indices needs no classes: a multiclass model without them still answers.
  Trained t = make_trained("regression", 2);
  multiclass(0)(t.m);
  // The result has one id per row and tree, so its size never involves the class count.
  EXPECT_EQ(leaf_indices(t.m, t.x, t.n, t.d).size(), t.n * 2);
}

}  // namespace
