// The gain terms of the numeric and categorical scans (child-variance penalty, L1
// soft threshold, pessimism and the categorical audit) against the reference scans,
// through both entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// Feature 0 carries a signal (low bins for a numeric feature, a per-category shift
// out of bin order for a categorical one); feature 1 only widens the matrix.
SearchNode signal_node(std::size_t slots, bool categorical, double missing, std::uint64_t seed) {
  const std::size_t n = 600;
  SearchNode node{random_matrix(n, {slots, 5}, {missing, 0.0}, seed, {categorical, false}),
            random_grads(n, seed + 50), strided_rows(n, 2, seed % 2), 0, 0};
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint16_t c = node.b.bin_indices[r];
    if (c == MISS) continue;
    node.g.grad[r] += categorical ? 0.9 * std::sin(2.3 * c) : (c < slots / 3 ? -0.8 : 0.0);
  }
  node.gp = sum_of(node.g.grad, node.rows);
  node.hp = sum_of(node.g.hess, node.rows);
  return node;
}

struct Outcome {
  double gain;
  std::size_t cut;                   // numeric
  std::vector<std::uint64_t> mask;   // categorical
  bool missing_left;
};

Outcome reference(const BruteHistogram& h, const SearchNode& node, bool categorical,
                  const GainTerms& t, double cat_smooth) {
  if (categorical) {
    const RefCatResult r = reference_categorical_scan(h, node.gp, node.hp, t, cat_smooth);
    return {r.gain, 0, r.left_mask, r.missing_left};
  }
  const RefResult r = reference_numeric_scan(h, node.gp, node.hp, t);
  return {r.gain, r.cut, {}, r.missing_left};
}

TEST(SplitGainTerms, BothScansMatchTheReferenceWithEveryTermOn) {
  struct Case {
    const char* name;
    bool categorical;
    std::size_t slots;
    double missing;
    GainTerms terms;
    double cat_smooth = 0.0;
  };
  const std::vector<Case> cases = {
      {"numeric gain_penalty", false, 24, 0.0, {.gain_penalty = 6.0}},
      {"numeric l1_reg", false, 24, 0.0, {.l1 = 4.0}},
      {"numeric l1_reg near the node sums", false, 12, 0.0, {.lambda = 0.5, .l1 = 25.0}},
      {"numeric both with missing rows", false, 24, 0.3, {.gamma = 0.5, .l1 = 3.0, .gain_penalty = 6.0}},
      {"numeric penalty before pessimism", false, 24, 0.1, {.gain_penalty = 6.0, .pessimism = 2.0}},
      {"numeric ignores the audit", false, 24, 0.1, {.l1 = 2.0, .audit = 3.0}},
      {"categorical gain_penalty", true, 9, 0.0, {.gain_penalty = 6.0}},
      {"categorical l1_reg", true, 9, 0.0, {.l1 = 4.0}, 5.0},
      {"categorical cat_audit_strength", true, 9, 0.0, {.audit = 3.0}},
      {"categorical audit after pessimism", true, 12, 0.1, {.pessimism = 1.0, .audit = 3.0}, 2.0},
      {"categorical every term with missing rows", true, 20, 0.3,
       {.gamma = 0.5, .l1 = 3.0, .gain_penalty = 6.0, .pessimism = 0.5, .audit = 2.0}, 5.0},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      // A gains' unit other than 1 prices the missing side and the categories' noise.
      for (const double dispersion : {1.0, 2.7, 0.01}) {
        const std::string label = std::string(c.name) + ", seed " + std::to_string(seed) +
                                  ", dispersion " + std::to_string(dispersion);
        SearchNode node = signal_node(c.slots, c.categorical, c.missing, seed);
        GainTerms t = c.terms;
        t.n_features = node.b.n_features;
        t.dispersion = dispersion;
        node.b.split_pessimism = t.pessimism;
        node.b.cat_audit_strength = t.audit;
        const BruteHistogram h = brute_histogram(node.b, 0, node.g, node.rows);
        const Outcome want = reference(h, node, c.categorical, t, c.cat_smooth);
        ASSERT_NE(want.gain, NEG_INF) << label;

        // Each term the row sets must move the reference (or the row proves nothing);
        // the audit is a categorical term only.
        for (double GainTerms::*term : {&GainTerms::l1, &GainTerms::gain_penalty,
                                         &GainTerms::pessimism, &GainTerms::audit}) {
          if (!(t.*term > 0.0)) continue;
          GainTerms without = t;
          without.*term = 0.0;
          const double moved = reference(h, node, c.categorical, without, c.cat_smooth).gain;
          if (term == &GainTerms::audit && !c.categorical)
            EXPECT_EQ(moved, want.gain) << label;
          else
            EXPECT_NE(moved, want.gain) << label;
        }

        SplitParams p{.dispersion = dispersion};
        p.lambda_reg = t.lambda;
        p.l1_reg = t.l1;
        p.gamma = t.gamma;
        p.min_child_weight = t.mcw;
        p.gain_penalty = t.gain_penalty;
        p.cat_smooth = c.cat_smooth;
        std::vector<double> sg(c.slots), sh(c.slots);
        const SplitParams on = on_data(p, node.b, node.g);
        const SplitNode at{node.rows, node.gp, node.hp};
        const SplitCandidate full = feature_split(0, on, at, sg, sh);
        const SplitCandidate cached = find_feature_split_cached(
            0, on, FeatureHistogram{h.grad, h.hess, h.missing_grad, h.missing_hess}, at);
        for (const SplitCandidate* got : {&full, &cached}) {
          const std::string which = label + (got == &full ? " (rows)" : " (cached)");
          EXPECT_NEAR(got->gain, want.gain, 1e-10 * std::max(1.0, std::abs(want.gain))) << which;
          EXPECT_EQ(got->is_cat_split, c.categorical) << which;
          EXPECT_EQ(got->missing_goes_left, want.missing_left) << which;
          if (c.categorical)
            EXPECT_EQ(got->cat_left_mask, want.mask) << which;
          else
            EXPECT_EQ(got->split_bin, want.cut) << which;
        }
        // The unit must reach the reference where it can: a node with missing rows.
        if (c.missing > 0.0 && dispersion != 1.0) {
          GainTerms unit = t;
          unit.dispersion = 1.0;
          EXPECT_NE(reference(h, node, c.categorical, unit, c.cat_smooth).gain, want.gain) << label;
        }
      }
    }
  }
}

// The missing-value charge prices a side by its share of the node's hessian, at any scale
// of the weights: a side counts as absent only below 1e-12 of the node, so rows of weight
// 1e-40 pay what rows of weight 1 pay.
TEST(SplitGainTerms, TheMissingChargeIsTheSameAtEveryScaleOfTheWeights) {
  struct Case {
    double h_miss, h_present;
    bool charged;
  };
  const Case cases[] = {
      {1.0, 3.0, true},
      {0.0, 3.0, false},     // no missing rows
      {1.0, 0.0, false},     // no present rows
      {1e-13, 1.0, false},   // a residue of a subtraction
      {3e-12, 1.0, true},    // a light side that is real
  };
  for (const Case& c : cases) {
    const double want = c.charged ? 2.5 * std::log(2.0) * (c.h_miss / (c.h_miss + c.h_present)) : 0.0;
    for (const double scale : {1.0, 0x1p-133, 1e-40, 0x1p133}) {
      const double got =
          tarvolt::split_math::missing_penalty(c.h_miss * scale, c.h_present * scale, 2.5);
      EXPECT_NEAR(got, want, 1e-14 * want) << c.h_miss << " " << c.h_present << " x" << scale;
    }
  }
}

}  // namespace
