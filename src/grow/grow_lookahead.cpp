// Lookahead re-ranking of a depthwise node's candidate splits.
#include "grow/grow_lookahead.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "grow/grow_cat_searches.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/split_drivers.hpp"
#include "search/split_gain.hpp"
#include "search/split_params.hpp"

namespace tarvolt {

namespace {

// Seed offsets of the follow-up searches: the left and right child, and the
// per-feature re-search of the node (FEATURE_SEED_MUL * f + context seed + offset).
constexpr std::uint64_t LEFT_CHILD_SEED = 101;
constexpr std::uint64_t RIGHT_CHILD_SEED = 202;
constexpr std::uint64_t FEATURE_SEED_MUL = 17;
constexpr std::uint64_t FEATURE_SEED_OFFSET = 7;
// The bonus of a follow-up gain is charged for an unbalanced split late in the tree
// on a light node (weight of that charge), and for the choice among many candidates
// (weight of ln c, scaled so that 65 candidates cost exactly that weight).
constexpr double IMBALANCE_CHARGE = 0.53;
constexpr double CHOICE_CHARGE = 0.23;
constexpr double LN_65 = 4.174387269895637;

using split_math::positive_finite;

// Best split gain of one prospective child, at least 0.
double child_split_score(const LookaheadContext& ctx, const SplitNode& child, std::uint64_t seed) {
  if (child.rows.size() < 2) return 0.0;
  const SplitParams prm = ctx.growth->search.with_draw(seed, 0.0, false);
  const SplitCandidate c = find_best_split(prm, child, ctx.features, ctx.scratch->grad_slots,
                                           ctx.scratch->hess_slots);
  return std::isfinite(c.gain) ? std::max(c.gain, 0.0) : 0.0;
}

// Best leaf-model gain of one prospective child, at least 0.
double child_lookup_score(const LookaheadContext& ctx, const SplitNode& child) {
  const TreeGrowth& g = *ctx.growth;
  const std::uint64_t n = std::max<std::size_t>(child.rows.size(), 1);
  const double value =
      node_value(child.grad, child.hess, n, g.search.lambda_reg, 0.0, g.search.weight_unit);
  LeafModelSearchParams in = g.lookup;
  in.min_child_weight = g.m;
  const std::optional<double> gain = child_leaf_model_gain(in, child, value);
  return gain && *gain > 0.0 ? *gain : 0.0;
}

}  // namespace

double lookahead_split_score(const LookaheadContext& ctx, const SplitCandidate& candidate) {
  if (!positive_finite(candidate.gain)) return 0.0;
  TV_CHECK(ctx.growth != nullptr && ctx.scratch != nullptr, "lookahead without its context");
  const TreeGrowth& g = *ctx.growth;
  std::vector<std::uint32_t>& copy = ctx.scratch->rows;
  copy.assign(ctx.node.rows.begin(), ctx.node.rows.end());
  const std::size_t mid = partition_rows(candidate, g.b, copy);
  if (mid == 0 || mid == copy.size()) return 0.0;
  const std::span<const std::uint32_t> left_rows(copy.data(), mid);
  const std::span<const std::uint32_t> right_rows(copy.data() + mid, copy.size() - mid);
  const GradHessSum l = left_child_sums(candidate, g.p.grad, g.p.hess, left_rows);
  const double m = g.m;
  if (l.hess < m || ctx.node.hess - l.hess < m) return 0.0;
  const SplitNode left{left_rows, l.grad, l.hess};
  const SplitNode right{right_rows, ctx.node.grad - l.grad, ctx.node.hess - l.hess};
  if (g.p.leaf_models) return child_lookup_score(ctx, left) + child_lookup_score(ctx, right);
  const double sl = child_split_score(ctx, left, ctx.seed + LEFT_CHILD_SEED);
  const double sr = child_split_score(ctx, right, ctx.seed + RIGHT_CHILD_SEED);
  return std::max(sl, sr);
}

double split_priority_score(const LookaheadContext& ctx, const SplitCandidate& candidate,
                            double lookahead) {
  const double gain = candidate.gain;
  if (!positive_finite(gain)) return -std::numeric_limits<double>::infinity();
  const TreeGrowth& g = *ctx.growth;
  const double h = ctx.node.hess;
  double hl = candidate.left_hess_sum;
  if (!std::isfinite(hl)) {
    hl = 0.0;
    for (const std::uint32_t r : ctx.node.rows)
      if (goes_left(candidate, g.b, r)) hl += g.p.hess[r];
  }
  const double hr = h - hl;
  const double e = std::isfinite(hl) && std::isfinite(hr) ? std::min(hl, hr) : 0.0;
  const double u = h > 0.0 ? 1.0 - 2.0 * std::fmin(0.5, std::fmax(0.0, e / h)) : 1.0;
  const double depth_limit = static_cast<double>(std::max<std::uint64_t>(g.p.max_depth, 1));
  const double t = std::fmin(1.0, static_cast<double>(ctx.depth + 1) / depth_limit);
  const double r = std::fmax(1e-9, g.root.hess > 0.0 ? h / g.root.hess : 1.0);
  const std::size_t c = ctx.features.size();
  const double ell = c >= 3 ? std::log(static_cast<double>(c)) : std::log(2.0);
  // Gains enter the logarithms in the tree's gains' unit, so scaling the weights or a
  // regression's labels ranks the candidates alike.
  const double unit = g.search.dispersion > 0.0 ? g.search.dispersion.value : 1.0;
  const double bonus = std::log(1.0 + std::fmax(lookahead, 0.0) / unit) -
                       IMBALANCE_CHARGE * u * t / std::sqrt(std::fmin(1.0, r)) -
                       CHOICE_CHARGE * ell / LN_65;
  return std::log(1.0 + gain / unit) + g.p.lookahead_alpha * std::fmax(0.0, bonus);
}

SplitCandidate rerank_by_lookahead(const LookaheadContext& ctx, SplitCandidate best) {
  const TreeGrowth& g = *ctx.growth;
  double p_best = split_priority_score(ctx, best, lookahead_split_score(ctx, best));
  for (const std::uint64_t f : ctx.features) {
    if (f == best.feature) continue;
    const std::uint64_t seed = FEATURE_SEED_MUL * f + ctx.seed + FEATURE_SEED_OFFSET;
    const SplitParams prm = g.search.with_draw(seed, g.p.random_strength, ctx.interval_splits);
    const std::uint64_t one[1] = {f};
    SplitCandidate alt =
        find_best_split(prm, ctx.node, one, ctx.scratch->grad_slots, ctx.scratch->hess_slots);
    if (!positive_finite(alt.gain)) continue;
    const double pr = split_priority_score(ctx, alt, lookahead_split_score(ctx, alt));
    if (pr > p_best) {
      best = std::move(alt);
      p_best = pr;
    }
  }
  return best;
}

}  // namespace tarvolt
