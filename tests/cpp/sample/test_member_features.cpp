// Feature choices of the trees of a round: the adaptive mask and root anchor with
// their use counts, the cyclic focus (in turn, by signal from the pool, revisits with
// their penalties, the pressure stop, partners), the main-effect feature and the
// signal order; and, through whole fits, cyclic trees splitting only on their focus
// and main-effect trees every main_effect_interval rounds.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "model/model.hpp"
#include "sample/member_features.hpp"
#include "training_test_util.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using training_test::fit;

// Binary features f = 0 .. d-1 coded by bit f of the row index (so every pair of
// features is balanced and orthogonal over 2^d rows, repeated), with gradient
// sum_f a_f (+1 / -1 by the code) and unit hessians: feature f's signal grows with
// a_f^2 and no feature explains another's.
struct SignalData {
  BinnedData binned;
  std::vector<double> grad, hess;

  explicit SignalData(const std::vector<double>& a, bool interaction = false) {
    const std::size_t d = a.size();
    const std::size_t n = (std::size_t{1} << d) * 8;
    std::vector<std::vector<std::uint16_t>> codes(d, std::vector<std::uint16_t>(n));
    grad.assign(n, 0.0);
    hess.assign(n, 1.0);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t f = 0; f < d; ++f) {
        const std::uint16_t c = (r >> f) & 1u;
        codes[f][r] = c;
        grad[r] += a[f] * (c ? 1.0 : -1.0);
      }
      // Optionally a pure interaction of features 0 and 1.
      if (interaction) grad[r] = ((r & 1u) ^ ((r >> 1) & 1u)) ? 1.0 : -1.0;
    }
    binned = tree_test::make_binned(codes, std::vector<std::vector<double>>(d, {0.5, 1.5}));
  }
  SignalInputs signal(double scale = 1.0) {
    scaled.assign(grad.size(), 0.0);
    for (std::size_t r = 0; r < grad.size(); ++r) scaled[r] = grad[r] * scale;
    return SignalInputs{scaled, hess, 1.0};
  }
  std::vector<double> scaled;
};

RoundFeatureInputs round_inputs(SignalData& d, std::uint64_t round, bool ncl) {
  RoundFeatureInputs in;
  in.round = round;
  in.n_features = d.binned.n_features;
  in.ncl_round = ncl;
  in.loop = d.signal();
  in.split = in.loop;
  return in;
}

std::set<std::size_t> mask_set(const FeatureMask& m) {
  std::set<std::size_t> out;
  for (std::size_t f = 0; f < m.size(); ++f)
    if (m[f] == 1) out.insert(f);
  return out;
}

TEST(MemberFeatures, SignalScoresFollowTheDesign) {
  SignalData d({1.0, 0.95, 0.9, 0.2});
  const std::vector<double> s = feature_signal_scores(d.binned, d.grad, d.hess, 0.0, 1.0);
  ASSERT_EQ(s.size(), 4u);
  // The choices below rely on these orders of the scores.
  EXPECT_GT(s[0], s[1]);
  EXPECT_GT(s[1], s[2]);
  EXPECT_GT(s[2], s[0] / 1.5);
  EXPECT_GT(s[1], s[0] / 1.5);
  EXPECT_GT(s[1] / 1.5, s[0] / 2.0);
  EXPECT_GT(s[2] / 1.5, s[0] / 2.0);
  EXPECT_EQ(order_features_by_signal(s), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(order_features_by_signal(std::vector<double>{NaN, 1.0, 2.0, 1.0}),
            (std::vector<std::uint64_t>{2, 1, 3, 0}));
}

TEST(MemberFeatures, AdaptiveMaskPrefersFeaturesUsedLessThisRound) {
  SignalData d({1.0, 0.95, 0.9, 0.2});
  TarvoltModel m;
  m.adaptive_feature_mask = true;
  m.colsample_bytree = 0.5;
  RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, 0, true));
  ASSERT_TRUE(plan.mask_use_counts);
  EXPECT_FALSE(plan.anchor_use_counts);
  ChaCha12Rng rng(1);
  const std::vector<std::set<std::size_t>> want = {{0, 1}, {0, 2}, {1, 2}};
  for (std::size_t j = 0; j < want.size(); ++j) {
    const MemberFeatureChoice c = choose_member_features(m, d.binned, rng, plan, d.signal(), 4, 0, 3, j);
    EXPECT_EQ(mask_set(c.mask), want[j]) << "member " << j;
    EXPECT_FALSE(c.root_anchor);
  }
  EXPECT_EQ(*plan.mask_use_counts, (std::vector<std::uint64_t>{2, 2, 2, 0}));

  // colsample 0 still keeps one feature; outside a negative-correlation round there
  // are no use counts and the ordinary sample is drawn.
  m.colsample_bytree = 0.0;
  RoundFeaturePlan one = plan_round_features(m, d.binned, round_inputs(d, 0, true));
  EXPECT_EQ(mask_set(choose_member_features(m, d.binned, rng, one, d.signal(), 4, 0, 2, 0).mask),
            (std::set<std::size_t>{0}));
  EXPECT_FALSE(plan_round_features(m, d.binned, round_inputs(d, 0, false)).mask_use_counts);
}

TEST(MemberFeatures, AdaptiveRootAnchorRotatesAndJoinsTheMask) {
  SignalData d({1.0, 0.95, 0.9, 0.2});
  TarvoltModel m;
  m.adaptive_root_anchor = true;
  m.adaptive_feature_mask = true;
  m.colsample_bytree = 0.5;
  RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, 0, true));
  ChaCha12Rng rng(1);
  const std::vector<std::uint64_t> anchors = {0, 1, 2};
  const std::vector<std::set<std::size_t>> masks = {{0, 1}, {0, 1, 2}, {1, 2}};
  for (std::size_t j = 0; j < anchors.size(); ++j) {
    const MemberFeatureChoice c = choose_member_features(m, d.binned, rng, plan, d.signal(), 4, 0, 3, j);
    ASSERT_TRUE(c.root_anchor) << j;
    EXPECT_EQ(*c.root_anchor, anchors[j]) << j;
    EXPECT_EQ(mask_set(c.mask), masks[j]) << j;
  }
  // Features without signal are never anchors.
  SignalData flat({0.0, 0.0});
  RoundFeaturePlan p2 = plan_round_features(m, flat.binned, round_inputs(flat, 0, true));
  EXPECT_FALSE(choose_member_features(m, flat.binned, rng, p2, flat.signal(), 2, 0, 2, 0).root_anchor);
}

TEST(MemberFeatures, AnAnchorsReuseCostsThePenaltyPerEarlierUse) {
  // Two features whose signals stand at about 1 : 0.64: the first anchor's score over
  // 1 + penalty x its uses stays ahead for a second anchor at penalty 0.5 (over 1.5),
  // falls behind at a third (over 2); at penalty 1 the second anchor moves.
  SignalData d({1.0, 0.8});
  const std::vector<double> s = feature_signal_scores(d.binned, d.grad, d.hess, TarvoltModel{}.split_pessimism, 1.0);
  ASSERT_GT(s[0] / 1.5, s[1]);
  ASSERT_LT(s[0] / 2.0, s[1]);
  struct Case {
    double penalty;
    std::vector<std::uint64_t> anchors;
  } cases[] = {{0.5, {0, 0, 1}}, {1.0, {0, 1, 0}}};
  for (const Case& c : cases) {
    TarvoltModel m;
    m.adaptive_root_anchor = true;
    m.adaptive_root_anchor_penalty = c.penalty;
    RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, 0, true));
    ChaCha12Rng rng(1);
    for (std::size_t j = 0; j < c.anchors.size(); ++j) {
      const MemberFeatureChoice choice = choose_member_features(m, d.binned, rng, plan, d.signal(), 2, 0, 3, j);
      ASSERT_TRUE(choice.root_anchor) << c.penalty << " member " << j;
      EXPECT_EQ(*choice.root_anchor, c.anchors[j]) << c.penalty << " member " << j;
    }
  }
}

TEST(MemberFeatures, CyclicFocusInTurn) {
  // Not adaptive: member j of round t focuses (members x t + j) mod n_features.
  SignalData d({1.0, 0.5, 0.2, 0.1, 0.05});
  TarvoltModel m;
  m.cyclic_features = true;
  ChaCha12Rng rng(1);
  for (std::uint64_t round : {0u, 1u}) {
    RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, round, false));
    EXPECT_TRUE(plan.signal_order.empty());
    for (std::uint64_t j = 0; j < 5; ++j) {
      const MemberFeatureChoice c = choose_member_features(m, d.binned, rng, plan, d.signal(), 5, round, 5, j);
      EXPECT_EQ(mask_set(c.mask), (std::set<std::size_t>{j})) << round << " " << j;
      EXPECT_FALSE(c.root_anchor);
    }
  }
  // Three members per round over five features move on by three each round.
  RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, 1, false));
  EXPECT_EQ(mask_set(choose_member_features(m, d.binned, rng, plan, d.signal(), 5, 1, 3, 2).mask),
            (std::set<std::size_t>{0}));
}

TEST(MemberFeatures, AdaptiveCyclicDrainsThePoolThenRevisits) {
  // Scores in the order 0 > 1 > 2: the pool goes 0, 1, 2; then revisits: feature 0
  // (1 / 1.65 beats 0.9 / 1.65 and the just-used 2's 0.81 / (1.65 x 1.35)), then 1
  // (feature 0 now carries two uses and the repeat penalty).
  SignalData d({1.0, 0.95, 0.9});
  TarvoltModel m;
  m.cyclic_features = true;
  m.adaptive_cyclic_order = true;
  m.cyclic_feature_reuse = true;
  RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, 0, false));
  EXPECT_EQ(plan.signal_order, (std::vector<std::uint64_t>{0, 1, 2}));
  ChaCha12Rng rng(1);
  std::vector<std::size_t> focus;
  for (std::uint64_t j = 0; j < 5; ++j) {
    const MemberFeatureChoice c = choose_member_features(m, d.binned, rng, plan, d.signal(), 3, 0, 5, j);
    ASSERT_FALSE(c.stop_round);
    ASSERT_EQ(mask_set(c.mask).size(), 1u);
    focus.push_back(*mask_set(c.mask).begin());
  }
  EXPECT_EQ(focus, (std::vector<std::size_t>{0, 1, 2, 0, 1}));
  EXPECT_EQ(*plan.revisit_counts, (std::vector<std::uint64_t>{2, 2, 1}));

  // The pool follows the signal, not the feature ids.
  SignalData e({0.2, 1.0, 0.5});
  m.cyclic_feature_reuse = false;
  RoundFeaturePlan p2 = plan_round_features(m, e.binned, round_inputs(e, 0, false));
  focus.clear();
  for (std::uint64_t j = 0; j < 4; ++j)
    focus.push_back(*mask_set(choose_member_features(m, e.binned, rng, p2, e.signal(), 3, 0, 4, j).mask).begin());
  // Without reuse, an empty pool falls back to the turn order: (4 x 0 + 3) mod 3 = 0.
  EXPECT_EQ(focus, (std::vector<std::size_t>{1, 2, 0, 0}));
  // A negative-correlation round keeps its pool but has no signal order.
  EXPECT_TRUE(plan_round_features(m, e.binned, round_inputs(e, 0, true)).signal_order.empty());
}

TEST(MemberFeatures, PressureStopEndsTheRoundWhenTheSignalIsSpent) {
  SignalData d({1.0, 0.95, 0.9});
  TarvoltModel m;
  m.cyclic_features = true;
  m.adaptive_cyclic_order = true;
  m.cyclic_feature_reuse = true;
  m.cyclic_revisit_min_pressure_ratio = 0.5;
  RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, 0, false));
  ASSERT_TRUE(plan.round_peak_signal);
  ChaCha12Rng rng(1);
  for (std::uint64_t j = 0; j < 3; ++j)
    EXPECT_FALSE(choose_member_features(m, d.binned, rng, plan, d.signal(), 3, 0, 5, j).stop_round);
  // Still above half of the peak: a revisit.
  EXPECT_FALSE(choose_member_features(m, d.binned, rng, plan, d.signal(0.9), 3, 0, 5, 3).stop_round);
  // Gradients halved: the scores fall to about a quarter, below half of the peak.
  EXPECT_TRUE(choose_member_features(m, d.binned, rng, plan, d.signal(0.5), 3, 0, 5, 4).stop_round);
}

TEST(MemberFeatures, CyclicPartnerAnchorsTheFocusAndJoinsTheMask) {
  // The gradient is the exclusive or of features 0 and 1: feature 1 partners 0.
  SignalData d({0.0, 0.0, 0.0}, /*interaction=*/true);
  TarvoltModel m;
  m.cyclic_features = true;
  m.cyclic_partner_features = true;
  ChaCha12Rng rng(1);
  RoundFeaturePlan plan = plan_round_features(m, d.binned, round_inputs(d, 0, false));
  const MemberFeatureChoice c = choose_member_features(m, d.binned, rng, plan, d.signal(), 3, 0, 3, 0);
  ASSERT_TRUE(c.root_anchor);
  EXPECT_EQ(*c.root_anchor, 0u);
  EXPECT_EQ(mask_set(c.mask), (std::set<std::size_t>{0, 1}));
  // Feature 2 interacts with nothing: it stands alone, anchored.
  const MemberFeatureChoice c2 = choose_member_features(m, d.binned, rng, plan, d.signal(), 3, 0, 3, 2);
  EXPECT_EQ(mask_set(c2.mask), (std::set<std::size_t>{2}));
  EXPECT_EQ(c2.root_anchor, std::optional<std::uint64_t>(2));
}

TEST(MemberFeatures, MainEffectFeatureEveryIntervalRounds) {
  SignalData dominant({1.0, 0.1, 0.1, 0.1});
  SignalData even({1.0, 1.0, 1.0, 1.0});
  TarvoltModel m;
  m.main_effect_interval = 3;
  for (std::uint64_t round = 0; round < 7; ++round) {
    const RoundFeaturePlan p = plan_round_features(m, dominant.binned, round_inputs(dominant, round, false));
    if (round == 2 || round == 5) {
      ASSERT_TRUE(p.main_effect_feature) << round;
      EXPECT_EQ(*p.main_effect_feature, 0u);
    } else {
      EXPECT_FALSE(p.main_effect_feature) << round;
    }
  }
  // No feature dominates: no main-effect tree; cyclic rounds never have one.
  EXPECT_FALSE(plan_round_features(m, even.binned, round_inputs(even, 2, false)).main_effect_feature);
  m.cyclic_features = true;
  EXPECT_FALSE(plan_round_features(m, dominant.binned, round_inputs(dominant, 2, false)).main_effect_feature);
  EXPECT_EQ(main_effect_mask(4, 2), (FeatureMask{0, 0, 1, 0}));
  EXPECT_EQ(main_effect_mask(2, 5), (FeatureMask{0, 0}));
}

// Split features of a tree (score splits and leaves excluded).
std::set<std::uint32_t> split_features_of(const DecisionTree& t) {
  std::set<std::uint32_t> out;
  for (std::uint32_t f : t.split_features)
    if (f != NO_FEATURE) out.insert(f);
  return out;
}

TEST(MemberFeaturesFit, CyclicTreesSplitOnlyOnTheirFocus) {
  FitInputs in = training_test::make_fit(600, 4, false, 3);
  in.n_rounds = 3;
  struct Case {
    const char* name;
    void (*configure)(TarvoltModel&);
  };
  const std::vector<Case> cases = {
      {"parallel members", [](TarvoltModel&) {}},
      {"member loop", [](TarvoltModel& m) { m.bagging_temperature = 1.0; }},
  };
  for (const Case& c : cases) {
    TarvoltModel s = make_default_model();
    s.task = "regression";
    s.max_depth = 3;
    s.cyclic_features = true;
    c.configure(s);
    const TarvoltModel m = fit(s, in);
    ASSERT_EQ(m.trees.size(), 12u) << c.name;
    std::size_t splitting = 0;
    for (std::size_t k = 0; k < m.trees.size(); ++k) {
      const std::set<std::uint32_t> used = split_features_of(m.trees[k]);
      if (!used.empty()) ++splitting;
      for (std::uint32_t f : used) EXPECT_EQ(f, k % 4) << c.name << " tree " << k;
    }
    EXPECT_GE(splitting, 6u) << c.name;
  }
}

TEST(MemberFeaturesFit, MainEffectTreesEveryIntervalRounds) {
  FitInputs in = training_test::make_fit(800, 4, false, 5);
  // A dominant first feature so the main-effect feature exists.
  for (std::size_t r = 0; r < in.n_rows; ++r) in.y[r] += 6.0 * in.x[r * 4];
  in.n_rounds = 6;
  TarvoltModel s = make_default_model();
  s.task = "regression";
  s.max_depth = 4;
  s.main_effect_interval = 3;
  const TarvoltModel m = fit(s, in);
  ASSERT_EQ(m.trees.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    const bool main_effect = k == 2 || k == 5;
    const std::set<std::uint32_t> used = split_features_of(m.trees[k]);
    if (main_effect) {
      EXPECT_LE(m.trees[k].n_nodes(), 3u) << k;  // depth main_effect_depth = 1
      EXPECT_EQ(used, (std::set<std::uint32_t>{0})) << k;
    } else {
      EXPECT_GT(m.trees[k].n_nodes(), 3u) << k;
    }
  }
}

}  // namespace
