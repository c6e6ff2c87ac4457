// Pieces of a multiclass round's per-class trees: the score update, the honest split
// of a member's sample, the honest rows that value a member's leaves, and the gate of
// class and class-pair trees (which rule follows from how a tree was grown, the column
// a later member is judged on, the pair loss of three classes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

// Every row of the class moves by the stored tree's output (lookup tables and leaf
// terms included), whether or not it was in the tree's sample; the other classes stay.
// The same bits on any thread count.
TEST(ClassTrees, ScoreUpdateMovesEveryRowByTheStoredOutput) {
  constexpr std::size_t n = 9000, k = 3, cls = 2;
  const std::vector<double> raw = random_raw_rows(n, 3, 17);
  const BinnedData b = BinnedData::build(raw, n, 4, 32, {false, false, false, true}, 0);
  DecisionTree tree = random_plain_tree(b, 4, 7, true);
  // A ramp on the first leaf: the update must read the leaf's full output.
  std::size_t first_leaf = 0;
  while (tree.split_features[first_leaf] != NO_FEATURE) ++first_leaf;
  tree.edit_terms().ramp_k = 1;
  tree.edit_terms().ramp_features.assign(tree.n_nodes(), NO_FEATURE);
  tree.edit_terms().ramp_slopes.assign(tree.n_nodes(), 0.0);
  tree.edit_terms().ramp_features[first_leaf] = 0;
  tree.edit_terms().ramp_slopes[first_leaf] = 0.75;
  const double rate = 0.3;
  auto start = [&] {
    std::vector<double> s(n * k);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(double(i)) * 3.0;
    return s;
  };
  std::vector<double> want = start();
  for (std::size_t i = 0; i < n; ++i)
    want[i * k + cls] = leaf_value_binned(tree, b, i) * rate + want[i * k + cls];
  for (const std::size_t threads : {1, 2, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<double> got = start();
    par::Pool pool(threads);
    pool.install([&] { add_class_tree_to_scores(tree, b, got, k, cls, rate); });
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
  }
  std::vector<double> scores = start();
  EXPECT_THROW(add_class_tree_to_scores(tree, b, scores, k, k, rate), InternalError);
}

TEST(ClassTrees, HonestSplitForms) {
  const std::vector<std::uint32_t> sample = {9, 2, 4, 7, 0, 5, 3};
  auto split = [&](bool honest, double fraction, double subsample, std::uint64_t n_refine,
                   TarvoltModel& m) {
    m.honest = honest;
    m.honest_fraction = fraction;
    m.subsample_rate = subsample;
    m.n_refine = n_refine;
    ChaCha12Rng rng(5);
    return split_honest_rows(m, rng, RowSample(sample), 12);
  };
  auto sorted = [](std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  TarvoltModel m = make_default_model();

  ClassMemberRows plain = split(false, 0.5, 1.0, 0, m);
  EXPECT_EQ(plain.grow_rows, sample);
  EXPECT_TRUE(plain.honest_rows.empty());

  // Fraction 0.5 of 7 rows: 3.5 rounds away from zero to 4 honest rows.
  ClassMemberRows half = split(true, 0.5, 1.0, 0, m);
  EXPECT_EQ(half.grow_rows.size(), 3u);
  EXPECT_EQ(half.honest_rows.size(), 4u);
  std::vector<std::uint32_t> all = half.grow_rows;
  all.insert(all.end(), half.honest_rows.begin(), half.honest_rows.end());
  EXPECT_EQ(sorted(all), sorted(sample));

  // A fraction <= 0 with every row sampled is the fraction form at its floor 0.1.
  ClassMemberRows floor = split(true, 0.0, 1.0, 0, m);
  EXPECT_EQ(floor.honest_rows.size(), 1u);

  // Out of bag: grown on the sample, refitted on every other row in ascending order;
  // the sample's bitset is kept only when refinement passes will use it.
  ClassMemberRows oob = split(true, 0.0, 0.5, 0, m);
  EXPECT_EQ(oob.grow_rows, sample);
  EXPECT_EQ(oob.honest_rows, (std::vector<std::uint32_t>{1, 6, 8, 10, 11}));
  EXPECT_TRUE(m.tree_in_sample.empty());
  split(true, 0.0, 0.5, 2, m);
  ASSERT_EQ(m.tree_in_sample.size(), 1u);
  EXPECT_EQ(m.tree_in_sample[0], (std::vector<std::uint64_t>{(1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) |
                                                             (1u << 5) | (1u << 7) | (1u << 9)}));
}

// An honest member's leaves are valued on its honest rows alone: a stump whose growth
// rows (0-9) pull each leaf one way and whose honest rows (10-19) pull it the other.
// Newton values without a prior weight, -G / (H + 2 lambda) for five rows of a leaf:
// left (even rows) G = -10 on the honest rows, +5 on the growth rows; right (odd rows)
// G = +5 and -15.
TEST(ClassTrees, HonestMembersAreValuedOnTheirHonestRows) {
  constexpr std::size_t n = 20;
  std::vector<std::uint16_t> codes(n);
  std::vector<double> labels(n, 0.0), grad(n), hess(n, 1.0);
  ClassMemberRows rows;
  for (std::size_t r = 0; r < n; ++r) {
    codes[r] = static_cast<std::uint16_t>(r % 2);
    const bool honest = r >= n / 2;
    (honest ? rows.honest_rows : rows.grow_rows).push_back(static_cast<std::uint32_t>(r));
    grad[r] = r % 2 == 0 ? (honest ? -2.0 : 1.0) : (honest ? 1.0 : -3.0);
  }
  BinnedData b = make_binned({codes}, {{0.5}});
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.honest = true;
  m.lambda_reg = 1.0;
  MulticlassState s(m, b, MulticlassInputs{labels, n, 1, 1, nullptr, std::nullopt, std::nullopt});
  s.n_classes = 3;
  DecisionTree tree = stump(numeric_split(0, 0, true));
  run_member_leaf_stage(s, grad, hess, tree, 0, rows, GrowPolicy::depthwise);
  EXPECT_DOUBLE_EQ(tree.values[1], 10.0 / 7.0);
  EXPECT_DOUBLE_EQ(tree.values[2], -5.0 / 7.0);
}

// Rows of the gate fixtures: even rows (code 0, leaf 1) 80% of class 0, the rest of
// class 1; odd rows (code 1, leaf 2) of class 2.
constexpr std::size_t GATE_ROWS = 40, GATE_K = 3;

std::vector<std::uint16_t> gate_codes() {
  std::vector<std::uint16_t> codes(GATE_ROWS);
  for (std::size_t r = 0; r < GATE_ROWS; ++r) codes[r] = static_cast<std::uint16_t>(r % 2);
  return codes;
}

std::vector<double> gate_labels() {
  std::vector<double> labels(GATE_ROWS);
  for (std::size_t r = 0; r < GATE_ROWS; ++r) labels[r] = r % 2 == 1 ? 2.0 : ((r / 2) % 5 < 4 ? 0.0 : 1.0);
  return labels;
}

TarvoltModel gate_model() {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.lambda_reg = 0.0;
  return m;
}

DecisionTree gate_stump(double left, double right) {
  DecisionTree t = stump(numeric_split(0, 0, true));
  t.values[1] = left;
  t.values[2] = right;
  return t;
}

double column_loss(double z, double t) { return std::max(z, 0.0) + std::log1p(std::exp(-std::fabs(z))) - t * z; }

// A class tree's rule follows how it was grown: its column's outputs past the gate are
// damped; a row sample (subsample_rate or use_bootstrap) adds the descent test past the
// gate, an honest tree on every output. GOSS draws no sample for class trees. Class 0's
// tree at rate 2 from uniform probabilities: leaf 1's value 3 passes as a damped value,
// but its step (6) overshoots the leaf's loss, which half of it does not; leaf 2 steps
// 0.8, within the gate, the wrong way.
TEST(ClassTrees, AClassTreesRuleFollowsHowItWasGrown) {
  const std::vector<double> labels = gate_labels();
  BinnedData b = make_binned({gate_codes()}, {{0.5}});
  const double rate = 2.0, base = std::log(1.0 / 3.0) - std::log(2.0 / 3.0);
  const auto leaf1_loss = [&](double step) {
    double total = 0.0;
    for (std::size_t r = 0; r < GATE_ROWS; r += 2) total += column_loss(base + step, labels[r] == 0.0 ? 1.0 : 0.0);
    return total;
  };
  double share = 0.0;
  for (double a = 1.0; a >= 1.0 / 64; a *= 0.5)
    if (leaf1_loss(a * rate * 3.0) <= leaf1_loss(0.0)) {
      share = a;
      break;
    }
  ASSERT_GT(share, 0.0);
  ASSERT_LT(share, 1.0);
  struct Case {
    const char* name;
    double subsample_rate;
    bool bootstrap, goss, honest;
    StepScope cut;
  };
  const std::vector<Case> cases = {
      {"every row", 1.0, false, false, false, StepScope::none},
      {"row sample", 0.6, false, false, false, StepScope::past_gate},
      {"bootstrap", 1.0, true, false, false, StepScope::past_gate},
      {"GOSS settings", 1.0, false, true, false, StepScope::none},
      {"honest", 1.0, false, false, true, StepScope::every_output},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = gate_model();
    m.subsample_rate = c.subsample_rate;
    m.use_bootstrap = c.bootstrap;
    if (c.goss) {
      m.goss_top_rate = 0.2;
      m.goss_other_rate = 0.2;
    }
    m.honest = c.honest;
    MulticlassState s(m, b, MulticlassInputs{labels, GATE_ROWS, 1, 1, nullptr, std::nullopt, std::nullopt});
    s.n_classes = GATE_K;
    s.probs.assign(GATE_ROWS * GATE_K, 1.0 / 3.0);
    DecisionTree t = gate_stump(3.0, 0.4);
    EXPECT_TRUE(gate_class_tree(s, 0, t, rate, StepRoute::grown, ClassStepBase{}).ruled());
    EXPECT_EQ(t.values[1], c.cut == StepScope::none ? 3.0 : 3.0 * share);
    EXPECT_EQ(t.values[2], c.cut == StepScope::every_output ? 0.0 : 0.4);
  }
}

// A later member of a class is judged where the earlier ones left its column: the
// round's probabilities plus the column's move since, on the loss's scale (here a
// training temperature of 0.5 doubles it). That is the column at the moved scores, and
// not the column at the round's start, where the same tree keeps more of its step.
TEST(ClassTrees, ALaterMemberIsJudgedWhereTheEarlierOnesLeftItsColumn) {
  const std::vector<double> labels = gate_labels();
  BinnedData b = make_binned({gate_codes()}, {{0.5}});
  const double temperature = 0.5;
  std::vector<double> start(GATE_ROWS * GATE_K, 0.0), now = start;
  for (std::size_t r = 0; r < GATE_ROWS; ++r) now[r * GATE_K] += 0.6;
  std::vector<double> p_start(start.size()), p_now(now.size());
  class_probabilities(start, p_start, GATE_ROWS, GATE_K, temperature);
  class_probabilities(now, p_now, GATE_ROWS, GATE_K, temperature);
  TarvoltModel m = gate_model();
  m.honest = true;
  MulticlassState s(m, b, MulticlassInputs{labels, GATE_ROWS, 1, 1, nullptr, std::nullopt, std::nullopt});
  s.n_classes = GATE_K;
  s.temperature = temperature;
  const auto judged = [&](const ClassStepBase& at) {
    DecisionTree t = gate_stump(1.5, -0.3);
    gate_class_tree(s, 0, t, 1.0, StepRoute::grown, at);
    return std::vector<double>(t.values.begin(), t.values.end());
  };
  const std::vector<double> at_now = judged(ClassStepBase{p_now, std::nullopt, std::nullopt});
  const std::vector<double> moved =
      judged(ClassStepBase{p_start, ScoreColumn{now, GATE_K, 0}, ScoreColumn{start, GATE_K, 0}});
  const std::vector<double> stale = judged(ClassStepBase{p_start, std::nullopt, std::nullopt});
  EXPECT_LT(at_now[1], 1.5) << "the moved column must cut the step";
  EXPECT_EQ(moved, at_now);
  EXPECT_NE(stale, at_now);
}

// A class-pair tree moves class a up and class b down: of three classes, the loss along
// that move keeps the third class's share, which flattens it. With p = (0.1, 0.1, 0.8),
// leaf 1's rows (70% a, 30% b) lose by a step of 0.95, which two classes alone would
// overshoot; leaf 2's rows (half a, half b) sit at their minimum, and any step raises
// it. Honest: every output takes the descent test.
TEST(ClassTrees, APairTreeOfThreeClassesIsJudgedOnTheSoftmaxLossAlongItsMove) {
  std::vector<double> labels(GATE_ROWS);
  for (std::size_t r = 0; r < GATE_ROWS; ++r) labels[r] = (r / 2) % 10 < (r % 2 == 0 ? 7u : 5u) ? 0.0 : 1.0;
  BinnedData b = make_binned({gate_codes()}, {{0.5}});
  const std::vector<double> p = {0.1, 0.1, 0.8};
  const double value[2] = {0.95, 0.4};
  // The first share of 1, 1/2, ..., 1/64 at which the leaf's rows' softmax loss (the
  // third class's share left out when `rest` is 0) does not rise.
  const auto share_of = [&](std::size_t leaf, double rest) {
    const auto loss = [&](double d) {
      double total = 0.0;
      for (std::size_t r = leaf; r < GATE_ROWS; r += 2) {
        const double za = std::log(p[0]) + d, zb = std::log(p[1]) - d;
        const double sum = std::exp(za) + std::exp(zb) + rest;
        total += std::log(sum) - (labels[r] == 0.0 ? za : zb);
      }
      return total;
    };
    for (double a = 1.0; a >= 1.0 / 64; a *= 0.5)
      if (loss(a * value[leaf]) <= loss(0.0)) return a;
    return 0.0;
  };
  ASSERT_EQ(share_of(0, p[2]), 1.0);
  ASSERT_LT(share_of(0, 0.0), 1.0) << "two classes alone must overshoot";
  ASSERT_EQ(share_of(1, p[2]), 0.0);
  TarvoltModel m = gate_model();
  m.honest = true;
  MulticlassState s(m, b, MulticlassInputs{labels, GATE_ROWS, 1, 1, nullptr, std::nullopt, std::nullopt});
  s.n_classes = GATE_K;
  s.probs.resize(GATE_ROWS * GATE_K);
  for (std::size_t i = 0; i < s.probs.size(); ++i) s.probs[i] = p[i % GATE_K];
  DecisionTree t = gate_stump(value[0], value[1]);
  EXPECT_TRUE(gate_pair_tree(s, 0, 1, t, 1.0).ruled());
  EXPECT_EQ(t.values[1], value[0]);
  EXPECT_EQ(t.values[2], 0.0);
}

}  // namespace
