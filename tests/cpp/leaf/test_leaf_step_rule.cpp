// The leaf step rule's shares: which share of a step each element keeps (under the plain
// objectives and the focal loss), its shortcut for steps whose end still slopes down,
// the elements it is told to leave alone, sums that do not depend on the thread count,
// damped Newton values and the descent test (both on the loss's own scale when the tree
// moves it by a unit other than 1), monotone trees judged in their order, and the
// class-pair loss.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "leaf/leaf_step_rule.hpp"
#include "model/model.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;

ObjectiveRowLoss squared() { return ObjectiveRowLoss{}; }

ObjectiveRowLoss logistic(double pos, double neg) {
  ObjectiveRowLoss l;
  l.kind = ObjectiveRowLoss::Kind::logistic;
  l.pos_weight = pos;
  l.neg_weight = neg;
  return l;
}

struct Rows {
  std::vector<double> y, base, step;
  std::vector<std::uint32_t> ids;
  void add(std::uint32_t node, double yv, double b, double s) {
    ids.push_back(node);
    y.push_back(yv);
    base.push_back(b);
    step.push_back(s);
  }
  std::vector<double> shares(const ObjectiveRowLoss& loss, std::size_t n_nodes,
                             std::optional<std::span<const double>> w = std::nullopt,
                             std::span<const std::uint8_t> candidates = {}) const {
    return leaf_step_shares(loss, y, w, base, step, ids, n_nodes, candidates);
  }
};

TEST(StepCheck, SharesFollowTheRowsLossOfEachNode) {
  // Squared error, rows at 0 with targets 1: a step of s changes each row's loss by
  // s^2/2 - s, lower for s in (0, 2).
  struct Case {
    double step, share;
  } cases[] = {
      {0.5, 1.0},     // short of the minimum: the end still slopes down
      {1.5, 1.0},     // past the minimum, still lower than before
      {3.0, 0.5},     // the full step rises, half of it (1.5) does not
      {10.0, 0.125},  // 1.25 is the first share below 2
      {100.0, 1.0 / 64.0},  // the last halving: 1.5625
      {200.0, 0.0},   // even the last halving (3.125) rises
      {-1.0, 0.0},    // uphill at every share
  };
  for (const Case& c : cases) {
    Rows r;
    for (int i = 0; i < 3; ++i) r.add(1, 1.0, 0.0, c.step);
    const std::vector<double> s = r.shares(squared(), 2);
    EXPECT_EQ(s[1], c.share) << "step " << c.step;
    EXPECT_EQ(s[0], 1.0) << "a node without rows keeps its step";
  }
}

TEST(StepCheck, FocalSharesFollowTheFocalLossOfEachNode) {
  // gamma 2, rows at margin 0 stepping up. Per row the loss is -log(1 - q) - q - q^2/2
  // (q the wrong class's probability): falling all the way for positives, rising for
  // negatives, lowest near 1.0 for nine positives in ten and at 0 for half.
  TarvoltModel m = make_default_model();
  m.task = "binary";
  m.binary_focus_gamma = 2.0;
  struct Case {
    const char* name;
    int positives, negatives;
    double step, share;
  } cases[] = {
      {"all positive", 10, 0, 2.0, 1.0},
      {"nine in ten positive: 4 and 2 overshoot, 1 does not", 9, 1, 4.0, 0.25},
      {"half positive: no halving helps", 5, 5, 1.0, 0.0},
      {"all negative: no halving helps", 0, 10, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    Rows r;
    for (int i = 0; i < c.positives + c.negatives; ++i) r.add(1, i < c.positives ? 1.0 : 0.0, 0.0, c.step);
    const std::optional<FocalRowLoss> loss = focal_row_loss(m, r.y);
    ASSERT_TRUE(loss.has_value());
    const std::vector<double> s = focal_leaf_step_shares(*loss, r.y, std::nullopt, r.base, r.step, r.ids, 2);
    EXPECT_EQ(s[1], c.share) << c.name;
    EXPECT_EQ(s[0], 1.0) << c.name;
  }
}

TEST(StepCheck, WeightsDecideWhoseLossCounts) {
  // One heavy negative and one light positive in a leaf stepping up by 4: weighted by
  // the rows, the negative's loss rises far more than the positive's falls.
  Rows r;
  r.add(1, 0.0, -2.0, 4.0);
  r.add(1, 1.0, -2.0, 4.0);
  const std::vector<double> heavy_negative = {50.0, 1.0};
  EXPECT_EQ(r.shares(logistic(1.0, 1.0), 2, std::span<const double>(heavy_negative))[1], 0.0);
  // The class weights do the same; a zero row weight takes the row out.
  EXPECT_EQ(r.shares(logistic(1.0, 50.0), 2)[1], 0.0);
  const std::vector<double> negative_out = {0.0, 1.0};
  EXPECT_EQ(r.shares(logistic(1.0, 50.0), 2, std::span<const double>(negative_out))[1], 1.0);
}

TEST(StepCheck, NodesNotFlaggedKeepTheirStep) {
  Rows r;
  r.add(1, 1.0, 0.0, -1.0);  // uphill
  r.add(2, 1.0, 0.0, -1.0);  // uphill
  const std::vector<std::uint8_t> only_two = {0, 0, 1};
  const std::vector<double> s = r.shares(squared(), 3, std::nullopt, only_two);
  EXPECT_EQ(s[1], 1.0);
  EXPECT_EQ(s[2], 0.0);
}

TEST(StepCheck, SharesAreTheFirstHalvingThatDoesNotRaiseTheLoss) {
  // Whatever shortcut the check takes (an end that still slopes down keeps 1, a start
  // uphill whose full step rises gets 0), each node's share is the first of 1, 1/2, ...,
  // 1/64 at which its rows' loss is not above its loss before, else 0. Random nodes of
  // the logistic loss with class weights, stepping up or down by up to 4 logits; nodes
  // whose loss at some share is within rounding of the loss before are left out.
  ChaCha12Rng rng(17);
  Rows r;
  const std::uint32_t n_nodes = 200;
  std::vector<double> node_step(n_nodes);
  for (double& st : node_step) st = 8.0 * (rng.next_f64() - 0.5);
  for (std::size_t i = 0; i < 20 * n_nodes; ++i) {
    const std::uint32_t node = static_cast<std::uint32_t>(i % n_nodes);
    // Labels leaning one way per node, so that its steps descend, overshoot or climb.
    const double lean = static_cast<double>(node % 5) / 4.0;
    r.add(node, rng.next_f64() < lean ? 1.0 : 0.0, 3.0 * (rng.next_f64() - 0.5), node_step[node]);
  }
  const ObjectiveRowLoss loss = logistic(3.0, 1.0);
  const std::vector<double> got = r.shares(loss, n_nodes);
  std::size_t kinds[3] = {0, 0, 0};  // kept whole, halved, cut to 0
  std::size_t compared = 0;
  for (std::uint32_t v = 0; v < n_nodes; ++v) {
    const auto sum_at = [&](double a) {
      double t = 0.0;
      for (std::size_t i = 0; i < r.y.size(); ++i)
        if (r.ids[i] == v) t += loss(r.base[i] + a * r.step[i], r.y[i]);
      return t;
    };
    const double before = sum_at(0.0);
    double want = 0.0;
    bool near_tie = false;
    for (double a = 1.0; a >= 1.0 / 64.0; a *= 0.5) {
      const double after = sum_at(a);
      near_tie = near_tie || std::fabs(after - before) <= 1e-9 * before;
      if (after <= before) {
        want = a;
        break;
      }
    }
    if (near_tie) continue;
    ++compared;
    EXPECT_EQ(got[v], want) << "node " << v;
    ++kinds[want == 1.0 ? 0 : (want > 0.0 ? 1 : 2)];
  }
  EXPECT_GT(compared, n_nodes / 2);
  for (const std::size_t k : kinds) EXPECT_GT(k, 0u) << "a kind of node the table does not show";
}

TEST(StepCheck, SameSharesOnAnyThreadCount) {
  // Steps of a few ulps over several chunks of rows: half the nodes step uphill by about
  // the rounding error of their loss sums, so whether the full step or a halving
  // "rises" depends on the order the rows are summed in. Any order that followed the
  // thread count would change shares.
  ChaCha12Rng rng(5);
  Rows r;
  const std::uint32_t n_nodes = 64;
  for (std::size_t i = 0; i < 60000; ++i) {
    const double y = rng.next_f64() < 0.5 ? 1.0 : 0.0;
    const std::uint32_t node = 1 + static_cast<std::uint32_t>(i % (n_nodes - 1));
    r.add(node, y, rng.next_f64() - 0.5, (node % 2 == 0 ? 1.0 : -1.0) * 3e-15);
  }
  std::vector<std::vector<double>> seen;
  for (const std::size_t threads : {1, 3, 8}) {
    par::Pool pool(threads);
    seen.push_back(pool.install([&] { return r.shares(logistic(2.0, 1.0), n_nodes); }));
  }
  std::size_t partial = 0;
  for (const double a : seen[0]) partial += a < 1.0;
  ASSERT_GT(partial, 0u) << "no node sits at the edge: the case shows nothing";
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

TEST(StepCheck, NodesSpreadOverManyChunksKeepTheSharesOfAllTheirRows) {
  // Logistic rows in runs of 3,000 over 45,000 rows (several chunks of the sums), each
  // node's runs in chunks apart, steps of node-specific size and sign: nodes close at
  // different halvings while others are still summed. Each node must keep the share that
  // all its rows' loss gives (a reference sum here).
  ChaCha12Rng rng(11);
  Rows r;
  const std::uint32_t n_nodes = 9;
  // Mostly positive rows stepping far up (or negative ones down) overshoot: the few
  // rows of the other label rise without bound.
  const double mean_step[] = {0.0, 0.3, -0.4, 3.0, 6.0, 12.0, 30.0, -8.0, 1.0};
  const double positive[] = {0.0, 0.5, 0.5, 0.9, 0.9, 0.95, 0.97, 0.05, 0.9};
  std::vector<double> weight;
  for (std::size_t i = 0; i < 45000; ++i) {
    const std::uint32_t node = 1 + static_cast<std::uint32_t>((i / 3000) % (n_nodes - 1));
    const double y = rng.next_f64() < positive[node] ? 1.0 : 0.0;
    r.add(node, y, rng.next_f64() * 2.0 - 1.0 + (y > 0.5 ? 0.5 : -0.5), mean_step[node] * (0.5 + rng.next_f64()));
    weight.push_back(i % 7 == 0 ? 0.0 : 0.5 + rng.next_f64());
  }
  const ObjectiveRowLoss loss = logistic(1.0, 3.0);
  const std::vector<double> got = r.shares(loss, n_nodes, std::span<const double>(weight));
  std::size_t kept = 0, partial = 0, none = 0;
  for (std::uint32_t v = 1; v < n_nodes; ++v) {
    const auto sum = [&](auto term) {
      double s = 0.0;
      for (std::size_t i = 0; i < r.ids.size(); ++i)
        if (r.ids[i] == v) s += weight[i] * term(i);
      return s;
    };
    const double before = sum([&](std::size_t i) { return loss(r.base[i], r.y[i]); });
    double want = 0.0;
    if (sum([&](std::size_t i) { return loss.slope(r.base[i] + r.step[i], r.y[i]) * r.step[i]; }) <= 0.0) {
      want = 1.0;
    } else {
      for (double a = 1.0; a >= 1.0 / 64.0; a *= 0.5)
        if (sum([&](std::size_t i) { return loss(r.base[i] + a * r.step[i], r.y[i]); }) <= before) {
          want = a;
          break;
        }
    }
    EXPECT_EQ(got[v], want) << "node " << v;
    kept += want == 1.0;
    partial += want > 0.0 && want < 1.0;
    none += want == 0.0;
  }
  ASSERT_GT(kept, 0u);
  ASSERT_GT(partial, 1u) << "too few nodes close at a halving: the case shows little";
  ASSERT_GT(none, 0u);
  EXPECT_EQ(got[0], 1.0);
}

}  // namespace

namespace {

// One leaf (node 1) of `count` rows of label y at margin `base`, valued `value`.
std::vector<double> value_share(const ObjectiveRowLoss& loss, int count, double y, double base, double value,
                                double lambda) {
  Rows r;
  for (int i = 0; i < count; ++i) r.add(1, y, base, value);
  const std::vector<double> node_values{0.0, value};
  return newton_value_shares(loss, r.y, std::nullopt, r.base, r.step, r.ids, node_values, lambda);
}

}  // namespace

TEST(StepCheck, NewtonValuesAreDampedOnTheRegularisedLoss) {
  // 100 negatives at margin 7.4 (the start a class weight of 1e4 on 14% positives
  // gives): curvature 6e-4 a row, so the Newton value is -G / (H + 1) = -94. The
  // regularised loss 100 softplus(7.4 + v) + v^2 / 2 falls from 740 to its minimum
  // near v = -9.6: -94 and -47 raise it, -23.5 lowers it by less than a quarter of the
  // slope's promise, -11.75 by enough.
  const double g = 100.0 / (1.0 + std::exp(-7.4)), h = 100.0 * std::exp(-7.4) / std::pow(1.0 + std::exp(-7.4), 2);
  const double newton = -g / (h + 1.0);
  EXPECT_EQ(value_share(logistic(1.0, 1.0), 100, 0.0, 7.4, newton, 1.0)[1], 0.125);
  // The same rows without L2 keep more (the loss alone never rises), yet not the whole
  // value: the loss cannot fall below 0, far short of a quarter of the slope's promise
  // (100 x 94 x the share) until a quarter of the value.
  EXPECT_EQ(value_share(logistic(1.0, 1.0), 100, 0.0, 7.4, newton, 0.0)[1], 0.25);
  // Rows near p = 1/2, where the quadratic model is good: the Newton value is kept whole.
  const double g0 = 100.0 * (1.0 / (1.0 + std::exp(-0.2))), h0 = g0 * (1.0 - 1.0 / (1.0 + std::exp(-0.2)));
  EXPECT_EQ(value_share(logistic(1.0, 1.0), 100, 0.0, 0.2, -g0 / (h0 + 1.0), 1.0)[1], 1.0);
  // One heavy positive (weight 1e4) confidently wrong at margin -6: Newton ~ 1 / p =
  // 385, the regularised minimum near 13.
  const double p = 1.0 / (1.0 + std::exp(6.0));
  const std::vector<double> heavy = value_share(logistic(1e4, 1.0), 1, 1.0, -6.0, 1e4 * (1.0 - p) / (1e4 * p * (1.0 - p) + 1.0), 1.0);
  EXPECT_GT(heavy[1], 0.0);
  EXPECT_LT(heavy[1] * 385.0, 60.0);
  // The L2 term is lambda / 2 times the kept value squared: 50 negatives at margin 5,
  // lambda 0.5, Newton value -59.7, keep 1/4 (a term of lambda v^2 would leave 1/8).
  const double g5 = 50.0 / (1.0 + std::exp(-5.0)), h5 = g5 * (1.0 - 1.0 / (1.0 + std::exp(-5.0)));
  EXPECT_EQ(value_share(logistic(1.0, 1.0), 50, 0.0, 5.0, -g5 / (h5 + 0.5), 0.5)[1], 0.25);
  // A value pointing uphill keeps nothing; a node without rows keeps 1.
  EXPECT_EQ(value_share(logistic(1.0, 1.0), 10, 0.0, 0.0, 3.0, 1.0)[1], 0.0);
  EXPECT_EQ(value_share(logistic(1.0, 1.0), 10, 0.0, 0.0, 3.0, 1.0)[0], 1.0);
}

TEST(StepCheck, NewtonValuesOfNodesWithoutWeightedRowsAreKept) {
  // An inner node (0, no rows of its own) and a leaf whose rows all weigh 0 (2) keep
  // their large values, which the L2 term alone would take to 0; the leaf of weighted
  // rows (1) beside them is damped as on its own.
  Rows r;
  for (int i = 0; i < 100; ++i) r.add(1, 0.0, 7.4, -94.0);
  for (int i = 0; i < 5; ++i) r.add(2, 1.0, -6.0, 40.0);
  std::vector<double> w(r.ids.size(), 1.0);
  for (std::size_t i = 100; i < w.size(); ++i) w[i] = 0.0;
  const std::vector<double> node_values{-60.0, -94.0, 40.0};
  for (const double lambda : {1.0, 0.0}) {
    const std::vector<double> share = newton_value_shares(logistic(1.0, 1.0), r.y, std::span<const double>(w),
                                                          r.base, r.step, r.ids, node_values, lambda);
    EXPECT_EQ(share[0], 1.0) << lambda;
    EXPECT_EQ(share[2], 1.0) << lambda;
    EXPECT_EQ(share[1], lambda > 0.0 ? 0.125 : 0.25) << lambda;
  }
}

TEST(StepCheck, DampingAtAUnitIsDampingTheTreeScaledByIt) {
  // A tree whose output moves its rows' margins by `unit` per unit of output (a class
  // tree under a training temperature T moves the model's softmax by 1 / T) is damped
  // as the tree of its outputs times unit at unit 1: the L2 term is on the move. Left
  // leaf: the 100 negatives at 7.4 above, moved by -94 (share 1/8; with the L2 term on
  // the stored value, 1/4 at unit 2 and 1/16 at unit 1/4). Right leaf: 20 positives at
  // 0 moved by 1, within the gate at the rate.
  std::vector<std::uint16_t> codes(120, 0);
  for (std::size_t i = 100; i < codes.size(); ++i) codes[i] = 1;
  const BinnedData b = tree_test::make_binned({codes}, {{0.5}});
  std::vector<double> base(120, 7.4), y(120, 0.0);
  for (std::size_t i = 100; i < base.size(); ++i) base[i] = 0.0, y[i] = 1.0;
  const LeafStepRule rule{logistic(1.0, 1.0), StepScope::past_gate, 1.0, StepScope::none};
  // Outputs times f: the root (no rows of its own, kept), the left and the right leaf.
  const auto tree_of = [](double f) {
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 0, true));
    t.values[0] = -40.0 * f;
    t.values[1] = -94.0 * f;
    t.values[2] = 1.0 * f;
    return t;
  };
  for (const double unit : {2.0, 0.25}) {
    DecisionTree at_unit = tree_of(1.0 / unit), scaled = tree_of(1.0);
    apply_leaf_step_rule(rule, b, at_unit, 0.5, StepRows{base, y, std::nullopt}, nullptr, unit);
    apply_leaf_step_rule(rule, b, scaled, 0.5, StepRows{base, y, std::nullopt}, nullptr, 1.0);
    EXPECT_EQ(scaled.values[1], -94.0 / 8.0) << unit;
    EXPECT_EQ(scaled.values[2], 1.0) << unit;
    for (std::size_t v = 0; v < 3; ++v) EXPECT_EQ(at_unit.values[v] * unit, scaled.values[v]) << unit << " node " << v;
  }
}

TEST(StepCheck, DescentAtAUnitIsTheDescentOfTheTreeScaledByIt) {
  // The descent test of a tree moving its rows by `unit` per unit of output judges the
  // move output x rate x unit. Squared error, 10 rows at 0 with targets 1 in the left
  // leaf: a move of s changes each row's loss by s^2/2 - s, so a move of 3 keeps half
  // (judged at output x rate alone, the tree at unit 2 would keep all of it, at unit
  // 1/4 an eighth). The right leaf's 10 rows sit at their target 0 and move by 0.
  std::vector<std::uint16_t> codes(20, 0);
  for (std::size_t i = 10; i < codes.size(); ++i) codes[i] = 1;
  const BinnedData b = tree_test::make_binned({codes}, {{0.5}});
  std::vector<double> base(20, 0.0), y(20, 1.0);
  for (std::size_t i = 10; i < y.size(); ++i) y[i] = 0.0;
  const LeafStepRule rule{squared(), StepScope::none, 0.0, StepScope::every_output};
  const auto tree_of = [](double f) {
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 0, true));
    t.values[0] = 2.0 * f;
    t.values[1] = 6.0 * f;
    t.values[2] = 0.0;
    return t;
  };
  for (const double unit : {2.0, 0.25}) {
    DecisionTree at_unit = tree_of(1.0 / unit), scaled = tree_of(1.0);
    apply_leaf_step_rule(rule, b, at_unit, 0.5, StepRows{base, y, std::nullopt}, nullptr, unit);
    apply_leaf_step_rule(rule, b, scaled, 0.5, StepRows{base, y, std::nullopt}, nullptr, 1.0);
    EXPECT_EQ(scaled.values[1], 3.0) << unit;
    for (std::size_t v = 0; v < 3; ++v) EXPECT_EQ(at_unit.values[v] * unit, scaled.values[v]) << unit << " node " << v;
  }
}

TEST(StepCheck, MonotoneTreesAreJudgedInTheirOrder) {
  // A stump on feature 0 under sign +1 (left leaf at or under the right one), squared
  // error, rows at base 0; a rule that reads no output of an unconstrained tree. Each
  // case: the tree's left and right values, the leaves' row counts, the rows' targets,
  // and the values the rule leaves. Both leaves hold a hessian sum of 10, so the clamp
  // takes crossed leaves to their plain mean.
  struct Case {
    const char* what;
    double left, right;
    std::size_t n_left, n_right;
    double y_left, y_right, want_left, want_right;
  };
  const std::vector<Case> cases = {
      // Out of order: the clamp takes both leaves to their mean before any test.
      {"clamped before the test", 1.0, -1.0, 10, 10, -1.0, 1.0, 0.0, 0.0},
      // In order, the right leaf's step raises its rows' loss: it keeps 1/4 and would
      // cross the left leaf, so both go to their mean, which the tree as a whole keeps.
      {"shares that cross", 0.5, 1.0, 10, 10, 0.5, 0.2, 0.375, 0.375},
      // The same with the right leaf keeping 1/16 of a step on three times the rows: at
      // the mean 0.28125 their loss rises by more than the left rows' falls, and the
      // whole tree keeps half of it.
      {"shares that cross, the tree halved", 0.5, 1.0, 10, 30, 0.26, 0.05, 0.140625, 0.140625},
      // In order, every leaf descends: kept as it is.
      {"kept", 0.25, 0.5, 10, 10, 0.5, 1.0, 0.25, 0.5},
  };
  const std::vector<std::int8_t> signs = {1};
  for (const Case& c : cases) {
    const std::size_t n = c.n_left + c.n_right;
    std::vector<std::uint16_t> codes(n, 0);
    for (std::size_t i = c.n_left; i < n; ++i) codes[i] = 1;
    const BinnedData b = tree_test::make_binned({codes}, {{0.5}});
    DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 0, true));
    t.values[1] = c.left;
    t.values[2] = c.right;
    t.node_h_sum[0] = 10.0;
    t.node_h_sum[1] = 10.0;
    t.node_h_sum[2] = 10.0;
    std::vector<double> base(n, 0.0), y(n, c.y_left);
    for (std::size_t i = c.n_left; i < n; ++i) y[i] = c.y_right;
    LeafStepRule rule{squared(), StepScope::none, 0.0, StepScope::none};
    DecisionTree free = t;
    EXPECT_FALSE(apply_leaf_step_rule(rule, b, free, 1.0, StepRows{base, y, std::nullopt}).changed()) << c.what;
    rule.monotone = signs;
    const bool changed = apply_leaf_step_rule(rule, b, t, 1.0, StepRows{base, y, std::nullopt}).changed();
    EXPECT_EQ(changed, c.want_left != c.left || c.want_right != c.right) << c.what;
    EXPECT_DOUBLE_EQ(t.values[1], c.want_left) << c.what;
    EXPECT_DOUBLE_EQ(t.values[2], c.want_right) << c.what;
  }
}

TEST(StepCheck, PairLossIsTheSoftmaxLossAlongThePairStep) {
  // Three classes at probabilities (0.2, 0.5, 0.3), the row of class 0: a pair tree
  // moving class 0 up and class 1 down by d changes the softmax loss -log p_0 by the
  // pair loss's change, and its slope is the loss's derivative in d.
  const double pa = 0.2, pb = 0.5, rest = 0.3;
  const auto softmax_loss = [&](double d) {
    const double za = std::log(pa) + d, zb = std::log(pb) - d, zr = std::log(rest);
    return std::log(std::exp(za) + std::exp(zb) + std::exp(zr)) - za;
  };
  for (const double d : {-3.0, -0.5, 0.0, 0.7, 4.0, 40.0}) {
    const double pair = PairRowLoss::loss(std::log(pa), std::log(pb), std::log(rest), 1.0, d);
    const double pair0 = PairRowLoss::loss(std::log(pa), std::log(pb), std::log(rest), 1.0, 0.0);
    EXPECT_NEAR(pair - pair0, softmax_loss(d) - softmax_loss(0.0), 1e-12) << d;
    const double h = 1e-6;
    const double numeric = (PairRowLoss::loss(std::log(pa), std::log(pb), std::log(rest), 1.0, d + h) -
                            PairRowLoss::loss(std::log(pa), std::log(pb), std::log(rest), 1.0, d - h)) /
                           (2.0 * h);
    EXPECT_NEAR(PairRowLoss::slope(std::log(pa), std::log(pb), std::log(rest), 1.0, d), numeric, 1e-6) << d;
  }
  // Two classes: no rest (log 0), the loss is the logistic loss of the doubled step.
  const double two = PairRowLoss::loss(std::log(0.4), std::log(0.6), -INFINITY, 1.0, 0.3);
  EXPECT_NEAR(two, std::log(0.4 * std::exp(0.3) + 0.6 * std::exp(-0.3)) - 0.3, 1e-12);
}
