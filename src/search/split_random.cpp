// Random (extra-trees) split search.
#include "search/split_random.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "numeric/newton_step.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/histogram_kernels.hpp"
#include "search/split_categorical.hpp"
#include "search/split_gain.hpp"
#include "search/split_params.hpp"
#include "search/split_reduce.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// The smoothed ratio that orders categories weighs its prior as this many rows.
constexpr double CATEGORY_PRIOR_WEIGHT = 10.0;
// Below this many rows x features a node's random split runs on the calling thread.
constexpr std::uint64_t PARALLEL_MIN_WORK = 100000;

// Per-thread lists of one feature's try: its slot sums and the work lists of the
// categorical and numeric draws.
struct RandomSplitScratch {
  std::vector<double> g, h;
  std::vector<CatItem> items;
  std::vector<double> keys;
  std::vector<std::size_t> order, cuts;
};

// The best of the tries of feature f at list position q (the empty candidate when none
// is admissible). `grad` and `hess` hold the node's rows' values in list order.
SplitCandidate random_split_of_feature(const SplitParams& params, const SplitNode& node,
                                       std::size_t q, std::uint64_t f, const double* grad,
                                       const double* hess, RandomSplitScratch& s) {
  const BinnedData& binned = *params.binned;
  const double gp = node.grad, hp = node.hess, mcw = params.min_child_weight;
  const double lambda = params.lambda_reg;
  const std::uint64_t seed = params.seed;
  const double p = binned.split_pessimism;
  SplitCandidate best = SplitCandidate::empty(0);
  std::vector<CatItem>& items = s.items;
  std::vector<double>& keys = s.keys;
  std::vector<std::size_t>& order = s.order;
  std::vector<std::size_t>& cuts = s.cuts;
  const bool categorical = binned.is_categorical[f];
  const std::size_t slots = binned.slot_count(f);
  if (slots < 2) return best;
  s.g.assign(slots, 0.0);
  s.h.assign(slots, 0.0);
  const std::span<double> g(s.g), h(s.h);
  const std::span<const std::uint16_t> codes = binned.feature_codes(f);
  const GradHessSum miss = hist_kernels::accumulate_column<true, true>(
      codes.data(), grad, hess, node.rows.data(), node.rows.size(), codes.size(), g.data(),
      h.data(), slots);
  const double gm = miss.grad, hm = miss.hess;
  const double g_nm = gp - gm, h_nm = hp - hm;
  const double mp_f = missing_penalty(hm, h_nm, params.dispersion);
  // No L1 and no gain penalty in this search; the pessimism weight is the feature's.
  GainRule rule{lambda, 0.0, params.gamma, 0.0, p, 0.0};
  // Scores one try's children; a strictly better gain becomes the best.
  auto score = [&](double gl, double hl, double gr, double hr) {
    if (!(hl >= mcw && hr >= mcw)) return NEG_INF;
    return penalised_gain(rule, gl, hl, gr, hr, gp, hp) - mp_f;
  };

  if (categorical) {
    items.clear();
    for (std::size_t b = 0; b < slots; ++b)
      if (h[b] > 0.0) items.push_back({b, g[b], h[b]});
    const std::size_t n = items.size();
    if (n < 2) return best;
    const double m = h_nm > PRIOR_MIN_HESSIAN * params.weight_unit ? g_nm / h_nm : 0.0;
    keys.resize(n);
    // The prior weighs as many rows as its count, at the node's hessian per row.
    const double prior = CATEGORY_PRIOR_WEIGHT * row_hessian_unit(hp, node.rows.size());
    for (std::size_t i = 0; i < n; ++i)
      keys[i] = (items[i].grad + prior * m) / (items[i].hess + prior);
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
    const std::uint64_t tries = std::min<std::uint64_t>(n - 1, 3);
    rule.weight = pessimism_weight(p, binned.n_features, tries);
    const std::uint64_t base = q + seed * GOLDEN;
    for (std::uint64_t t = 0; t < tries; ++t) {
      std::uint64_t u = ((t * 0xD1B54A32D192ED03ull + base) * JITTER_SEED_MUL) >> 33;
      if (u >= n - 1) u %= (n - 1);
      double gl = 0.0, hl = 0.0;
      for (std::size_t i = 0; i <= u; ++i) {
        gl += items[order[i]].grad;
        hl += items[order[i]].hess;
      }
      const double gain = score(gl + gm, hl + hm, g_nm - gl, h_nm - hl);
      if (std::isfinite(gain) && gain > best.gain) {
        std::vector<CatItem> left;
        for (std::size_t i = 0; i <= u; ++i) left.push_back(items[order[i]]);
        best = SplitCandidate::empty(f);
        best.gain = gain;
        best.is_cat_split = true;
        best.cat_left_mask = bins_to_mask(left);
        best.missing_goes_left = true;
      }
    }
    return best;
  }

  // Cuts next to an occupied bin; the others split off nothing.
  cuts.clear();
  for (std::size_t k = 0; k + 1 < slots; ++k)
    if (h[k] > 0.0 || h[k + 1] > 0.0) cuts.push_back(k);
  const std::uint64_t c = cuts.size();
  if (c == 0) return best;
  const std::uint64_t tries = std::min<std::uint64_t>(c, 3);
  rule.weight = pessimism_weight(p, binned.n_features, tries);
  const std::uint64_t base = q + seed * JITTER_SEED_MUL;
  const int sign = monotone_sign(params.monotone_constraints, f);
  for (std::uint64_t t = 0; t < tries; ++t) {
    std::uint64_t u = ((t * 0x9FB21C651E98DF25ull + base) * GOLDEN) >> 33;
    if (u >= c) u %= c;
    const std::size_t k = cuts[u];
    double gl_run = 0.0, hl_run = 0.0;
    for (std::size_t b = 0; b <= k; ++b) {
      gl_run += g[b];
      hl_run += h[b];
    }
    const double gr_run = g_nm - gl_run, hr_run = h_nm - hl_run;
    for (int v = 0; v < 2; ++v) {
      const bool ml = v == 0;
      const double gl = ml ? gl_run + gm : gl_run, hl = ml ? hl_run + hm : hl_run;
      const double gr = ml ? gr_run : gr_run + gm, hr = ml ? hr_run : hr_run + hm;
      if (sign != 0 && hl >= mcw && hr >= mcw) {
        const double vl = newton_leaf_value(gl, hl + lambda, params.weight_unit),
                     vr = newton_leaf_value(gr, hr + lambda, params.weight_unit);
        if (sign > 0 ? !(vr >= vl) : !(vl >= vr)) continue;
      }
      const double gain = score(gl, hl, gr, hr);
      if (std::isfinite(gain) && gain > best.gain) {
        best = SplitCandidate::empty(f);
        best.gain = gain;
        best.split_bin = static_cast<std::uint16_t>(k);
        best.missing_goes_left = ml;
      }
    }
  }
  return best;
}

}  // namespace

SplitCandidate find_random_split(const SplitParams& params, const SplitNode& node,
                                 std::span<const std::uint64_t> features) {
  const BinnedData& binned = *params.binned;
  const std::size_t n = node.rows.size();
  for (const std::uint64_t f : features)
    TV_CHECK(f < binned.bin_edges.size() && f < binned.is_categorical.size(),
             "feature index beyond the binning tables");
  // The node's gradients and hessians in list order, gathered once for every feature's
  // pass.
  std::vector<double> grad, hess;
  gather_in_list_order(params.grad, node.rows, grad);
  gather_in_list_order(params.hess, node.rows, hess);
  // Each feature's tries alone, then the features in list order, a strictly larger gain
  // winning: the order of one pass over the list.
  auto step = [&](RandomSplitScratch& s, std::size_t q) {
    return random_split_of_feature(params, node, q, features[q], grad.data(), hess.data(), s);
  };
  if (saturating_mul(n, features.size()) < PARALLEL_MIN_WORK) {
    RandomSplitScratch s;
    SplitCandidate best = SplitCandidate::empty(0);
    for (std::size_t q = 0; q < features.size(); ++q) {
      SplitCandidate c = step(s, q);
      if (split_reduce::larger_gain(c, best)) best = std::move(c);
    }
    return best;
  }
  return split_reduce::best_over_blocks(
      features.size(), [] { return RandomSplitScratch{}; }, step, split_reduce::larger_gain);
}

}  // namespace tarvolt
