// Acceptance test of a split: identity with every test off, the half-agreement
// factor, the permutation gate, the random-bin null, cross-fit, attenuation, the
// complexity penalty, path evidence and the risk score.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "grow/split_acceptance.hpp"
#include "search/split_drivers.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// n rows; feature 0 has 8 bins (code r % 8), feature 1 has 4 bins of noise.
struct Node {
  BinnedData b;
  Grads g;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint64_t> features{0, 1};
};

Node make_node(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint16_t> f0(n), f1(n);
  Lcg rng(seed);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = static_cast<std::uint16_t>(r % 8);
    f1[r] = static_cast<std::uint16_t>(rng.below(4));
  }
  Node node{matrix_from_codes({f0, f1}, {8, 4}), random_grads(n, seed + 3), all_rows(n)};
  return node;
}

// The node at depth 1 (id 3) of a tree of depth 6 whose root it is, with lambda
// `lambda`, min_child_weight 1 and seed 11. The settings stay alive for the run.
SplitAssessContext context(const Node& node, double lambda = 1.0) {
  static std::deque<SplitParams> settings;
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = lambda;
  p.min_child_weight = 1.0;
  p.seed = 11;
  settings.push_back(on_data(p, node.b, node.g));
  SplitAssessContext ctx;
  ctx.search = &settings.back();
  ctx.node = {node.rows, sum_of(node.g.grad, node.rows), sum_of(node.g.hess, node.rows)};
  ctx.root_hess = ctx.node.hess;
  ctx.depth = 1;
  ctx.max_depth = 6;
  ctx.features = node.features;
  ctx.node_id = 3;
  return ctx;
}

SplitCandidate threshold(std::uint64_t f, std::uint16_t bin, double gain) {
  SplitCandidate c;
  c.gain = gain;
  c.feature = f;
  c.split_bin = bin;
  return c;
}

TEST(SplitAcceptance, EverySettingOffReturnsTheRawGain) {
  Node node = make_node(200, 1);
  const SplitAssessContext ctx = context(node);
  SplitCandidate bitset = threshold(1, 0, 2.5);
  bitset.is_cat_split = true;
  bitset.cat_left_mask = {0b0101};
  for (const SplitCandidate& c : {threshold(0, 3, 1.75), threshold(0, 0, -0.5), threshold(1, 2, 0.0),
                                  bitset}) {
    for (const std::uint64_t depth : {0, 1, 4}) {
      SplitAssessContext at = ctx;
      at.depth = depth;
      EXPECT_EQ(assess_split_candidate(false, at, 0.0, 0.0, c), c.gain);
    }
  }
}

TEST(SplitAcceptance, NonFiniteGainsAreRejected) {
  Node node = make_node(100, 2);
  const SplitAssessContext ctx = context(node);
  for (const double g : {std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), NaN}) {
    EXPECT_EQ(assess_split_candidate(false, ctx, 0.0, 0.0, threshold(0, 3, g)), NEG_INF);
    EXPECT_EQ(assess_split_candidate(true, ctx, 0.0, 0.0, threshold(0, 3, g)), NEG_INF);
  }
}

TEST(SplitAcceptance, AdaptiveRejectsLightChildrenAndChargesThePenalty) {
  Node node = make_node(200, 3);
  SplitAssessContext ctx = context(node);
  // Everything left: the right child has no hessian.
  EXPECT_EQ(assess_split_candidate(true, ctx, 0.0, 0.0, threshold(0, 7, 3.0)), NEG_INF);
  const SplitCandidate c = threshold(0, 3, 3.0);
  double hl = 0.0;
  for (const std::uint32_t r : node.rows)
    if (node.b.bin_indices[r] <= 3) hl += node.g.hess[r];
  const double pen = split_complexity_penalty(1, 6, 200, 2, c, ctx.node.hess, ctx.root_hess, hl,
                                              ctx.node.hess - hl, 0.0, ctx.search->dispersion);
  EXPECT_GT(pen, 0.0);
  // With pessimism 0, depth 1 and a balanced threshold split nothing else runs.
  EXPECT_DOUBLE_EQ(assess_split_candidate(true, ctx, 0.0, 0.0, c), 3.0 - pen);
  // Evidence for the feature lowers the penalty.
  EXPECT_GT(assess_split_candidate(true, ctx, 2.0, 0.0, c), 3.0 - pen);
}

// Gradients that make the left child (bins 0..3 of feature 0) favour opposite
// directions in the two hashed halves of the half-agreement test.
Node opposite_halves_node(const SplitAssessContext& proto, bool agree) {
  Node node = make_node(256, 4);
  const std::uint64_t key = (proto.depth * 0x94D049BB133111EBull) ^ proto.search->seed ^
                            (proto.node_id * 0xD2B74407B1CE6E93ull);
  for (const std::uint32_t r : node.rows) {
    const std::uint64_t x = std::uint64_t{r} * 0xD6E8FD9D50D51735ull + key;
    const bool half1 = ((x >> 32) ^ x) & 1u;
    const bool left = node.b.bin_indices[r] <= 3;
    const double dir = (half1 && !agree) ? -1.0 : 1.0;
    node.g.grad[r] = left ? dir : -dir;
    node.g.hess[r] = 1.0;
  }
  return node;
}

TEST(SplitAcceptance, HalvesFavouringOppositeDirections) {
  Node proto = make_node(8, 1);
  const SplitAssessContext pctx = context(proto);
  const struct {
    double p, kept;
  } cases[] = {{0.125, 0.55}, {0.5, 0.55}, {0.05, 0.7}};
  for (const auto& c : cases) {
    Node node = opposite_halves_node(pctx, false);
    node.b.split_pessimism = c.p;
    const SplitAssessContext ctx = context(node);
    const SplitCandidate cand = threshold(0, 3, 10.0);
    EXPECT_NEAR(half_agreement_factor(ctx, 10.0, cand, true), 10.0 * c.kept, 1e-12) << c.p;
    // Not run: unchanged.
    EXPECT_EQ(half_agreement_factor(ctx, 10.0, cand, false), 10.0);
  }
  // Halves that agree exactly (child values -1 and +1 in both without L2) keep the
  // whole gain.
  Node same = opposite_halves_node(pctx, true);
  same.b.split_pessimism = 0.3;
  const SplitAssessContext same_ctx = context(same, 0.0);
  EXPECT_DOUBLE_EQ(half_agreement_factor(same_ctx, 10.0, threshold(0, 3, 10.0), true), 10.0);
  // Fewer than 64 rows: never run.
  Node small = make_node(63, 5);
  small.b.split_pessimism = 0.3;
  EXPECT_EQ(half_agreement_factor(context(small), 4.0, threshold(0, 3, 4.0), true), 4.0);
}

TEST(SplitAcceptance, SignalGateRejectsASplitOnNoise) {
  // Pure noise: the in-sample best split is no better than what shuffled gradients
  // give, so a gate of 3 rejects it.
  Node noise = make_node(400, 8);
  noise.b.signal_gate = 3.0;
  const SplitAssessContext ctx = context(noise);
  std::vector<double> sg(8), sh(8);
  SplitParams prm{.dispersion = 1.0};
  prm.lambda_reg = 1.0;
  prm.min_child_weight = 1.0;
  const SplitCandidate best = find_best_split(on_data(prm, noise.b, noise.g),
                                              ctx.node, noise.features, sg, sh);
  ASSERT_GT(best.gain, 0.0);
  EXPECT_EQ(assess_split_candidate(false, ctx, 0.0, 0.0, best), NEG_INF);
  EXPECT_EQ(assess_split_candidate(true, ctx, 0.0, 0.0, best), NEG_INF);

  // A strong step passes the same gate untouched.
  Node signal = make_node(400, 8);
  for (const std::uint32_t r : signal.rows)
    signal.g.grad[r] += signal.b.bin_indices[r] <= 3 ? -2.0 : 2.0;
  signal.b.signal_gate = 3.0;
  const SplitAssessContext sctx = context(signal);
  const SplitCandidate strong =
      find_best_split(on_data(prm, signal.b, signal.g), sctx.node, signal.features, sg, sh);
  EXPECT_EQ(assess_split_candidate(false, sctx, 0.0, 0.0, strong), strong.gain);
}

TEST(SplitAcceptance, SignalGateBoundaryAndRowLimit) {
  Node noise = make_node(300, 9);
  noise.b.signal_gate = 1.0;
  const SplitAssessContext ctx = context(noise);
  const double null = permuted_null_gain(ctx);
  ASSERT_GT(null, 0.0);
  // An equal gain passes; a smaller one is rejected.
  EXPECT_EQ(assess_split_candidate(false, ctx, 0.0, 0.0, threshold(0, 3, null)), null);
  EXPECT_EQ(assess_split_candidate(false, ctx, 0.0, 0.0, threshold(0, 3, null * 0.999)), NEG_INF);
  // Below 16 rows the gate does not run.
  Node tiny = make_node(15, 9);
  tiny.b.signal_gate = 1e6;
  EXPECT_EQ(assess_split_candidate(false, context(tiny), 0.0, 0.0, threshold(0, 3, 0.01)), 0.01);
  // An empty candidate list gives a null of 0.
  SplitAssessContext none = ctx;
  none.features = {};
  EXPECT_EQ(permuted_null_gain(none), 0.0);
}

TEST(SplitAcceptance, RandomBinNullShrinksGainsOfNoiseLevel) {
  Node node = make_node(300, 12);
  node.b.split_pessimism = 0.05;
  const SplitAssessContext ctx = context(node);
  const double p_null = random_bin_null_gain(ctx);
  ASSERT_GT(p_null, 0.0);
  // A gain of the null's size is cut by min(0.6, 5p) * P (at most 0.8 of it), then
  // possibly further by the half and cross-fit tests, never raised.
  const double g = p_null;
  const double after = assess_split_candidate(false, ctx, 0.0, 0.0, threshold(0, 3, g));
  EXPECT_LE(after, g - std::min(0.25 * p_null, 0.8 * g) + 1e-12);
  // Below 64 rows the null is 0 and a depth-0 balanced split keeps its gain.
  Node small = make_node(63, 12);
  small.b.split_pessimism = 0.05;
  SplitAssessContext sctx = context(small);
  sctx.depth = 0;
  EXPECT_EQ(assess_split_candidate(false, sctx, 0.0, 0.0, threshold(0, 3, 2.0)), 2.0);
}

TEST(SplitAcceptance, CrossfitNeedsEnoughRowsPerFold) {
  Node small = make_node(47, 13);
  EXPECT_FALSE(crossfit_split_gain(context(small), threshold(0, 3, 1.0)).has_value());
  Node node = make_node(400, 13);
  for (const std::uint32_t r : node.rows) node.g.grad[r] += node.b.bin_indices[r] <= 3 ? -1.0 : 1.0;
  const auto x = crossfit_split_gain(context(node), threshold(0, 3, 1.0));
  ASSERT_TRUE(x.has_value());
  EXPECT_GT(*x, 0.0);  // the step generalises across folds
}

TEST(SplitAcceptance, AttenuatedGainFraction) {
  // Children with clean means keep (nearly) all of the gain; noisy ones keep less.
  const GradMoments clean_l{-10.0, 10.0, 10.0, 10.0}, clean_r{10.0, 10.0, 10.0, 10.0};
  const GradMoments clean_p{0.0, 20.0, 20.0, 20.0};
  const auto f = attenuated_gain_fraction(clean_p, clean_l, clean_r, 1.0, 0.0, 1.0, 1.0);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(*f, 1.0, 1e-12);
  const GradMoments noisy_l{-2.0, 10.0, 40.0, 10.0}, noisy_r{2.0, 10.0, 40.0, 10.0};
  const GradMoments noisy_p{0.0, 20.0, 80.0, 20.0};
  const auto fn = attenuated_gain_fraction(noisy_p, noisy_l, noisy_r, 1.0, 0.0, 1.0, 1.0);
  ASSERT_TRUE(fn.has_value());
  // Each child: 10 rows of mean mu = -0.2 (or 0.2) and mean square 4, so its mean has
  // variance (4 - mu^2) / 10 and keeps x = mu^2 / (that + mu^2) of its signal, softened
  // to 2x - x^2; the node's zero mean gives nothing to take away.
  const double mu2 = 0.04, x = mu2 / ((4.0 - mu2) / 10.0 + mu2);
  EXPECT_NEAR(*fn, 2.0 * x - x * x, 1e-12);  // 0.1750694...
  // Not applicable: fewer than 8 rows, power 0, a light child.
  const GradMoments few{0.0, 20.0, 20.0, 7.0};
  EXPECT_FALSE(attenuated_gain_fraction(few, clean_l, clean_r, 1.0, 0.0, 1.0, 1.0));
  EXPECT_FALSE(attenuated_gain_fraction(clean_p, clean_l, clean_r, 1.0, 0.0, 1.0, 0.0));
  EXPECT_FALSE(attenuated_gain_fraction(clean_p, clean_l, clean_r, 1.0, 0.0, 11.0, 1.0));
}

TEST(SplitAcceptance, ComplexityPenaltyAndBalance) {
  const SplitCandidate thr = threshold(0, 1, 1.0);
  EXPECT_EQ(split_complexity_penalty(1, 0, 100, 5, thr, 10, 10, 5, 5, 0, 1.0), 0.0);
  EXPECT_EQ(split_complexity_penalty(1, 6, 2, 5, thr, 10, 10, 5, 5, 0, 1.0), 0.0);
  EXPECT_EQ(split_complexity_penalty(1, 6, 100, 5, thr, 0, 10, 0, 0, 0, 1.0), 0.0);
  // Depth 0 of 1, even split, whole tree, 2 candidates: 2.5 * (0.35 ln2 + 0.5 ln100) * 0.02.
  const double expected = 2.5 * (0.35 * std::log(2.0) + 0.5 * std::log(100.0)) * 0.02;
  EXPECT_NEAR(split_complexity_penalty(0, 1, 100, 2, thr, 10, 10, 5, 5, 0, 1.0), expected, 1e-12);
  // Lopsided splits, bitset kinds and small shares cost more; evidence less.
  const double even = split_complexity_penalty(1, 6, 100, 5, thr, 10, 10, 5, 5, 0, 1.0);
  EXPECT_GT(split_complexity_penalty(1, 6, 100, 5, thr, 10, 10, 1, 9, 0, 1.0), even);
  SplitCandidate bitset = thr;
  bitset.is_cat_split = true;
  EXPECT_NEAR(split_complexity_penalty(1, 6, 100, 5, bitset, 10, 10, 5, 5, 0, 1.0), even * 0.027 / 0.02,
              1e-12);
  EXPECT_GT(split_complexity_penalty(1, 6, 100, 5, thr, 10, 40, 5, 5, 0, 1.0), even);
  EXPECT_NEAR(split_complexity_penalty(1, 6, 100, 5, thr, 10, 10, 5, 5, 4.0, 1.0), even / 1.88, 1e-12);
  // The charge is counted in the gains' unit: gains 8 times larger are charged 8 times more.
  EXPECT_DOUBLE_EQ(split_complexity_penalty(1, 6, 100, 5, thr, 10, 10, 5, 5, 0, 8.0), 8.0 * even);
  EXPECT_DOUBLE_EQ(split_balance(10, 5, 5), 1.0);
  EXPECT_DOUBLE_EQ(split_balance(10, 0, 10), 1e-4);
}

TEST(SplitAcceptance, PathEvidenceUpdates) {
  // A penalty of 0 adds no entry; an existing entry shrinks to 0.65 of its weight.
  EXPECT_TRUE(update_path_evidence({}, 3, 2.0, 0.0).empty());
  const path_evidence one{{3, 2.0}, {5, 1.0}};
  const path_evidence shrunk = update_path_evidence(one, 3, 2.0, 0.0);
  ASSERT_EQ(shrunk.size(), 2u);
  EXPECT_DOUBLE_EQ(shrunk[0].second, 1.3);
  EXPECT_DOUBLE_EQ(shrunk[1].second, 1.0);
  // A clear gain appends the feature with ln(1 + a / O), capped at 4.
  const path_evidence added = update_path_evidence(one, 7, 1.0, 1.0);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[2].first, 7u);
  EXPECT_NEAR(added[2].second, std::log(2.0), 1e-9);
  EXPECT_DOUBLE_EQ(update_path_evidence({}, 7, 1e9, 1.0)[0].second, 4.0);
  EXPECT_DOUBLE_EQ(evidence_weight(one, 5), 1.0);
  EXPECT_DOUBLE_EQ(evidence_weight(one, 6), 0.0);
}

TEST(SplitAcceptance, RiskScoreKindsAndClamp) {
  const SplitCandidate thr = threshold(0, 1, 1.0);
  // Depth 0 of 4, whole tree, even split: 0.25 * 0.25 + kind.
  EXPECT_NEAR(score_split_risk(0, 4, thr, 10, 10, 5, 5), 0.0625 + 0.0225, 1e-15);
  SplitCandidate obl = thr;
  obl.is_oblique_split = true;
  EXPECT_NEAR(score_split_risk(0, 4, obl, 10, 10, 5, 5), 0.0625 + 0.0825, 1e-15);
  SplitCandidate pair = thr;
  pair.is_cat_pair_split = true;
  EXPECT_NEAR(score_split_risk(0, 4, pair, 10, 10, 5, 5), 0.0625 + 0.11249999999999999, 1e-15);
  EXPECT_EQ(score_split_risk(9, 4, pair, 1e-6, 10, 1e-7, 9e-7), 0.6);
}

}  // namespace
