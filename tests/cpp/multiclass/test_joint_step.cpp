// The per-class trees of a round judged together on the softmax loss: a round that
// raises it keeps the first halving of its trees that does not, and the training and
// evaluation scores are those the scaled trees give; a round that lowers it is left
// as it is, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binning/eval_set.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/joint_step.hpp"
#include "objective/softmax.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

constexpr std::size_t N = 40, K = 3;

struct RoundCase {
  std::string name;
  double rate, smooth, temperature, scale;
  bool rises;  // whether the round as grown raises the loss
};

// Class-weighted softmax loss of row-major scores on the loss's scale (scores / T).
double round_loss(const std::vector<double>& scores, const std::vector<double>& labels,
                  const std::vector<double>& cw, double smooth, double temperature) {
  double total = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t y = static_cast<std::size_t>(labels[i]);
    double top = -INF;
    for (std::size_t c = 0; c < K; ++c) top = std::max(top, scores[i * K + c] / temperature);
    double sum = 0.0, dot = 0.0;
    for (std::size_t c = 0; c < K; ++c) {
      const double z = scores[i * K + c] / temperature - top;
      sum += std::exp(z);
      dot += ((c == y ? 1.0 - smooth : 0.0) + smooth / K) * z;
    }
    total += cw[y] * (std::log(sum) - dot);
  }
  return total;
}

// Even rows take code 0, odd rows code 1 and their labels: code 0 holds classes 0 and 1 (every
// eighth row), code 1 class 2.
std::vector<std::uint16_t> two_leaf_codes() {
  std::vector<std::uint16_t> codes(N);
  for (std::size_t r = 0; r < N; ++r) codes[r] = static_cast<std::uint16_t>(r % 2);
  return codes;
}

std::vector<double> two_leaf_labels() {
  std::vector<double> labels(N);
  for (std::size_t r = 0; r < N; ++r) labels[r] = r % 2 == 1 ? 2.0 : (r % 8 == 0 ? 1.0 : 0.0);
  return labels;
}

TEST(JointStep, ARoundThatRaisesTheSoftmaxLossKeepsTheFirstHalvingThatDoesNot) {
  // Leaf 0 (code 0) holds rows of classes 0 and 1, leaf 1 rows of class 2; the class
  // trees each step their own column hard, and together overshoot leaf 0's rows.
  const std::vector<std::uint16_t> codes = two_leaf_codes();
  const std::vector<double> labels = two_leaf_labels();
  BinnedData b = make_binned({codes}, {{0.5}});
  EvalSet eval;
  eval.codes = codes;
  eval.y = labels;
  eval.n_rows = N;
  const std::vector<double> cw = {1.0, 3.0, 1.0};
  const double values[K][2] = {{4.0, -1.5}, {-4.0, -1.5}, {0.0, 3.0}};
  const std::vector<RoundCase> cases = {
      {"rate 1", 1.0, 0.0, 1.0, 1.0, true},
      {"rate 0.7, smoothed, temperature 2", 0.7, 0.2, 2.0, 1.0, true},
      {"small steps", 0.3, 0.0, 1.0, 0.05, false},
  };
  for (const RoundCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    TarvoltModel m = make_default_model();
    m.task = "multiclass";
    m.class_weights = cw;
    m.label_smooth = rc.smooth;
    MulticlassState s(m, b,
                      MulticlassInputs{labels, N, 1, 1, &eval, std::nullopt, std::nullopt});
    s.n_classes = K;
    s.members = 1;
    s.temperature = rc.temperature;
    s.eval_active = true;
    std::vector<double> start(N * K);
    for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.25 * std::sin(double(i));
    s.scores.start(std::span<const double>(start));
    const TrainingScores::Saved round_start = s.scores.save();
    s.eval_margins = start;
    s.probs.resize(N * K);
    class_probabilities(start, s.probs, N, K, rc.temperature);
    std::vector<DecisionTree> grown;
    for (std::size_t c = 0; c < K; ++c) {
      DecisionTree t = stump(numeric_split(0, 0, true));
      t.values[1] = values[c][0] * rc.scale;
      t.values[2] = values[c][1] * rc.scale;
      add_class_tree_to_scores(t, b, s.eval_margins, K, c, rc.rate);
      grown.push_back(t.clone());
      m.trees.push_back(std::move(t));
      s.scores.add_to_class(pass_unruled(UnruledRoute::put_back, m.trees, c, rc.rate), b, K, c);
    }
    const std::vector<double> moved(s.scores.begin(), s.scores.end());
    const double before = round_loss(start, labels, cw, rc.smooth, rc.temperature);
    ASSERT_EQ(round_loss(moved, labels, cw, rc.smooth, rc.temperature) > before, rc.rises);

    const double share = keep_round_descent(s, round_start, start, rc.rate);

    if (!rc.rises) {
      EXPECT_EQ(share, 1.0);
      // The next round may take the probabilities of the scores the round left.
      std::vector<double> probs(N * K);
      class_probabilities(s.scores, probs, N, K, rc.temperature);
      EXPECT_TRUE(s.next_probs_ready);
      EXPECT_EQ(s.probs, probs);
      EXPECT_EQ(std::memcmp(s.scores.data(), moved.data(), moved.size() * sizeof(double)), 0);
      for (std::size_t c = 0; c < K; ++c) EXPECT_EQ(m.trees[c].values, grown[c].values);
      continue;
    }
    // The first of 1/2, ..., 1/64 at which the round's loss is not above its start.
    double want = 0.0;
    for (double a = 0.5; a >= 1.0 / 64; a *= 0.5) {
      std::vector<double> at(N * K);
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t c = 0; c < K; ++c)
          at[i * K + c] = start[i * K + c] + a * grown[c].values[1 + codes[i]] * rc.rate;
      if (round_loss(at, labels, cw, rc.smooth, rc.temperature) <= before) {
        want = a;
        break;
      }
    }
    ASSERT_GT(want, 0.0);
    ASSERT_LT(want, 1.0);
    EXPECT_EQ(share, want);
    EXPECT_FALSE(s.next_probs_ready);  // the scores were built again
    std::vector<double> scores_want = start;
    for (std::size_t c = 0; c < K; ++c) {
      EXPECT_EQ(m.trees[c].values[1], grown[c].values[1] * want);
      EXPECT_EQ(m.trees[c].values[2], grown[c].values[2] * want);
      for (std::size_t i = 0; i < N; ++i)
        scores_want[i * K + c] = leaf_value_binned(m.trees[c], b, i) * rc.rate + scores_want[i * K + c];
    }
    // The scores are what the stored, scaled trees give, in the training and the
    // evaluation rows alike.
    EXPECT_EQ(std::memcmp(s.scores.data(), scores_want.data(), scores_want.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(s.eval_margins.data(), scores_want.data(), scores_want.size() * sizeof(double)), 0);
    EXPECT_LE(round_loss(std::vector<double>(s.scores.begin(), s.scores.end()), labels, cw, rc.smooth, rc.temperature), before);
  }
}


// Class-weighted softmax loss of the rows in `rows` at row-major scores (temperature 1,
// one-hot targets).
double rows_loss(const std::vector<double>& scores, const std::vector<double>& labels,
                 const std::vector<double>& cw, const std::vector<std::size_t>& rows) {
  double total = 0.0;
  for (const std::size_t i : rows) {
    const std::size_t y = static_cast<std::size_t>(labels[i]);
    double top = -INF;
    for (std::size_t c = 0; c < K; ++c) top = std::max(top, scores[i * K + c]);
    double sum = 0.0;
    for (std::size_t c = 0; c < K; ++c) sum += std::exp(scores[i * K + c] - top);
    total += cw[y] * (std::log(sum) - (scores[i * K + y] - top));
  }
  return total;
}

struct MergedCase {
  std::string name;
  double value;      // the judged tree's value on the code-0 rows (leaf 1)
  bool flagged;      // whether leaf 1 is flagged as merged
  double want_share; // < 0: computed from the reference loss
};

TEST(JointStep, AMergedLeafKeepsTheFirstHalvingThatDoesNotRaiseItsRowsLossInItsOwnClass) {
  // Five stumps, one a class in turn: tree 4 moves class 1 at its DART weight 0.5. Its
  // leaf 1 (code 0) holds rows of classes 0 and 1, leaf 2 (code 1) rows of class 2;
  // both leaves step class 1 up, and only leaf 1 can be flagged as merged.
  const std::vector<std::uint16_t> codes = two_leaf_codes();
  const std::vector<double> labels = two_leaf_labels();
  BinnedData b = make_binned({codes}, {{0.5}});
  const std::vector<double> cw = {1.0, 3.0, 1.0};
  const double other[4][2] = {{0.5, -0.5}, {-0.5, -0.5}, {-0.5, 1.0}, {0.25, -0.25}};
  const std::vector<MergedCase> cases = {
      {"a merged leaf that overshoots", 8.0, true, -1.0},
      {"a merged leaf that descends", 1.0, true, 1.0},
      {"an overshooting leaf the merge did not make", 8.0, false, 1.0},
  };
  for (const MergedCase& mc : cases) {
    SCOPED_TRACE(mc.name);
    TarvoltModel m = make_default_model();
    m.task = "multiclass";
    m.class_weights = cw;
    m.learning_rate = 0.8;
    m.multiclass_tree_lr_scale = 1.0;
    m.multiclass_trees_per_class = 1;
    m.dart_tree_weights = {1.0, 1.0, 1.0, 1.0, 0.5};
    MulticlassState s(m, b, MulticlassInputs{labels, N, 1, 1, nullptr, std::nullopt, std::nullopt});
    s.n_classes = K;
    s.members = 1;
    std::vector<double> scores(N * K, 0.0);
    for (std::size_t t = 0; t < 5; ++t) {
      DecisionTree tree = stump(numeric_split(0, 0, true));
      tree.values[1] = t < 4 ? other[t][0] : mc.value;
      tree.values[2] = t < 4 ? other[t][1] : 8.0;
      add_class_tree_to_scores(tree, b, scores, K, t % K, m.learning_rate * m.dart_tree_weights[t]);
      m.trees.push_back(std::move(tree));
    }
    std::vector<std::vector<std::uint8_t>> merged(5, std::vector<std::uint8_t>(3, 0));
    merged[4][1] = mc.flagged ? 1 : 0;

    // The reference: class 1 without tree 4, then the first of 1, 1/2, ..., 1/64 of
    // leaf 1's step (rate 0.8 x 0.5) at which its rows' loss is not above that.
    std::vector<std::size_t> leaf_rows;
    for (std::size_t i = 0; i < N; ++i)
      if (codes[i] == 0) leaf_rows.push_back(i);
    std::vector<double> base = scores;
    for (const std::size_t i : leaf_rows) base[i * K + 1] -= 0.4 * mc.value;
    const double before = rows_loss(base, labels, cw, leaf_rows);
    double want = mc.want_share;
    if (want < 0.0) {
      want = 0.0;
      for (double a = 1.0; a >= 1.0 / 64; a *= 0.5) {
        std::vector<double> at = base;
        for (const std::size_t i : leaf_rows) at[i * K + 1] += a * 0.4 * mc.value;
        if (rows_loss(at, labels, cw, leaf_rows) <= before) {
          want = a;
          break;
        }
      }
      ASSERT_GT(want, 0.0);
      ASSERT_LT(want, 1.0);  // the case overshoots at the full step
    }

    keep_merged_class_leaves_descent(s, scores, merged);

    EXPECT_EQ(m.trees[4].values[1], mc.value * want);
    EXPECT_EQ(m.trees[4].values[2], 8.0);  // not merged: kept, though it overshoots
    for (std::size_t t = 0; t < 4; ++t) {
      EXPECT_EQ(m.trees[t].values[1], other[t][0]);
      EXPECT_EQ(m.trees[t].values[2], other[t][1]);
    }
  }
}

// The K class trees of a multi-output member, clones of one shape, move every class of
// a leaf's rows at once: each leaf keeps the first of 1, 1/2, ..., 1/64 of its K
// outputs x the loop's rate at which its rows' class-weighted softmax loss does not
// rise. At rate 0.5 leaf 1 (rows of classes 0 and 1, class 0 pushed up past their
// minimum) keeps a share that rate 1 would halve; leaf 2 (class 2, pushed up) keeps its
// whole step.
TEST(JointStep, AMembersLeavesKeepTheShareOfTheirStepAtTheLoopsRate) {
  const std::vector<std::uint16_t> codes = two_leaf_codes();
  const std::vector<double> labels = two_leaf_labels();
  BinnedData b = make_binned({codes}, {{0.5}});
  const std::vector<double> cw = {1.0, 3.0, 1.0};
  const double values[K][2] = {{4.0, -1.5}, {0.0, -1.5}, {-2.0, 3.0}};
  const double rate = 0.5;
  std::vector<double> base(N * K);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = 0.25 * std::sin(double(i));
  // The reference: per leaf, the first share at which its rows' loss is not above it.
  const auto share_at = [&](std::size_t leaf, double r) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < N; ++i)
      if (codes[i] == leaf) rows.push_back(i);
    const double before = rows_loss(base, labels, cw, rows);
    for (double a = 1.0; a >= 1.0 / 64; a *= 0.5) {
      std::vector<double> at = base;
      for (const std::size_t i : rows)
        for (std::size_t c = 0; c < K; ++c) at[i * K + c] += a * (values[c][leaf] * r);
      if (rows_loss(at, labels, cw, rows) <= before) return a;
    }
    return 0.0;
  };
  const double want[2] = {share_at(0, rate), share_at(1, rate)};
  ASSERT_GT(want[0], 0.0);
  ASSERT_LT(want[0], 1.0);
  ASSERT_NE(share_at(0, 1.0), want[0]) << "rate 1 must judge leaf 1 otherwise";
  ASSERT_EQ(want[1], 1.0);
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.class_weights = cw;
  MulticlassState s(m, b, MulticlassInputs{labels, N, 1, 1, nullptr, std::nullopt, std::nullopt});
  s.n_classes = K;
  const DecisionTree shape = stump(numeric_split(0, 0, true));
  std::vector<DecisionTree> trees;
  for (std::size_t c = 0; c < K; ++c) {
    trees.push_back(shape.clone());
    trees[c].values[1] = values[c][0];
    trees[c].values[2] = values[c][1];
  }
  std::vector<DecisionTree*> per_class;
  for (DecisionTree& t : trees) per_class.push_back(&t);
  EXPECT_TRUE(keep_joint_descent(s, per_class, shape, base, rate));
  for (std::size_t c = 0; c < K; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(trees[c].values[1], values[c][0] * want[0]);
    EXPECT_EQ(trees[c].values[2], values[c][1]);
  }
}

}  // namespace
