// Acceptance test of a split candidate and its component tests.
#include "grow/split_acceptance.hpp"

#include <algorithm>
#include <cmath>

#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "search/histogram.hpp"
#include "search/split_drivers.hpp"
#include "search/split_gain.hpp"
#include "search/split_params.hpp"

namespace tarvolt {

namespace {

using split_math::gain_term;
using split_math::NEG_INF;
using split_math::regularised_gain_with_parent;
using split_math::positive_finite;
using split_math::soft_threshold;

// Multiplier shared by the three row hashes below. A row's side or bin follows from its id and a
// key, not from its place in the node's list, so reordering the rows moves none of them.
constexpr std::uint64_t ROW_MIX = 0xD6E8FD9D50D51735ull;

enum class SplitKind { Threshold, Bitset, Oblique, CatPair };

// The order of the tests matters when several flags are set: the first match decides which
// coefficient and risk the split is charged.
SplitKind kind_of(const SplitCandidate& c) {
  if (c.is_cat_pair_split) return SplitKind::CatPair;
  if (c.is_oblique_split) return SplitKind::Oblique;
  if (c.is_cat_split) return SplitKind::Bitset;
  return SplitKind::Threshold;
}

// clamp that lets NaN through, as a plain comparison chain would.
double clamp_nan(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// Hessian sum of the rows the candidate sends left.
double left_hess_of(const SplitAssessContext& ctx, const SplitCandidate& c) {
  // A finite sum carried by the candidate saves a walk over the node's rows; otherwise the
  // hessians are added up by routing each row through goes_left.
  if (std::isfinite(c.left_hess_sum)) return c.left_hess_sum;
  const SplitParams& s = *ctx.search;
  double h = 0.0;
  for (const std::uint32_t r : ctx.node.rows)
    if (goes_left(c, *s.binned, r)) h += s.hess[r];
  return h;
}

// Moments of the node's rows and of its left part, in row order.
void node_moments(const SplitAssessContext& ctx, const SplitCandidate& c, GradMoments& node,
                  GradMoments& left) {
  // The sums are added onto what the caller passes, so both accumulators must start at zero.
  const SplitParams& s = *ctx.search;
  for (const std::uint32_t r : ctx.node.rows) {
    const double g = s.grad[r], h = s.hess[r];
    node.grad += g;
    node.hess += h;
    node.grad_sq += g * g;
    node.count += 1.0;
    if (goes_left(c, *s.binned, r)) {
      left.grad += g;
      left.hess += h;
      left.grad_sq += g * g;
      left.count += 1.0;
    }
  }
}

// The attenuation factor of step "variance": 1 unless the fraction applies.
double attenuation_factor(const SplitAssessContext& ctx, const SplitCandidate& c, double power) {
  // The negated comparison also catches a NaN gain, which a plain "gain <= 0" would let through.
  if (ctx.node.rows.size() < 8 || !(c.gain > 0.0)) return 1.0;
  GradMoments node, left;
  node_moments(ctx, c, node, left);
  const GradMoments right{node.grad - left.grad, node.hess - left.hess,
                          node.grad_sq - left.grad_sq, node.count - left.count};
  const SplitParams& s = *ctx.search;
  const auto f = attenuated_gain_fraction(node, left, right, s.lambda_reg, s.l1_reg,
                                          s.min_child_weight, power);
  // An empty result means the moments could not be judged, and the gain then stays unattenuated.
  return f ? *f : 1.0;
}

// Shrink factor of one child's noisy mean: c in [0, 1].
double shrink_of(double k, double g, double s, double power) {
  // With k rows, gradient sum g and sum of squares s, x compares the squared mean with itself plus
  // the variance of that mean, raised to `power`. For k = 4, g = 4, s = 8 and power 1: mu = 1, var
  // = 1, d = 1.25, x = 0.8, and the result is 1.6 - 0.64 = 0.96. Below 2 rows there is no variance
  // to estimate, so the factor is 1.
  double x = 1.0;
  if (k >= 2.0) {
    const double mu = g / k;
    // Rounding can push s / k - mu * mu slightly below zero when the gradients are nearly equal,
    // hence the floor.
    const double var = std::fmax(s / k - mu * mu, 0.0);
    const double d = var / k + mu * mu;
    if (d <= 1e-30 || !std::isfinite(d)) {
      x = 1.0;
    } else {
      x = std::pow(std::fmin(1.0, mu * mu / d), power);
    }
  }
  const double xp = std::fmin(1.0, std::fmax(0.0, x));
  return std::fmin(1.0, std::fmax(0.0, 2.0 * xp - xp * xp));
}

// Scales the complexity penalty: for equal node and balance, a category pair is charged 0.044 /
// 0.02 = 2.2 times what a threshold split is.
double kind_coefficient(SplitKind k) {
  switch (k) {
    case SplitKind::CatPair: return 0.044;
    case SplitKind::Oblique: return 0.036;
    case SplitKind::Bitset: return 0.027;
    default: return 0.02;
  }
}

// Added as a fixed term in score_split_risk, unlike kind_coefficient, which multiplies.
double kind_risk(SplitKind k) {
  switch (k) {
    case SplitKind::CatPair: return 0.11249999999999999;
    case SplitKind::Oblique: return 0.0825;
    case SplitKind::Bitset: return 0.0525;
    default: return 0.0225;
  }
}

// Share of the node's hessian in the tree, in [1e-9, 1].
double hess_share(double node_hess, double root_hess) {
  // Taking the larger of root and node hessian keeps the ratio at or below 1 even if root_hess is
  // zero or too small. The 1e-9 floor keeps the penalty's division by sqrt(s) finite.
  return std::fmin(1.0, std::fmax(1e-9, node_hess / std::fmax(std::fmax(root_hess, node_hess),
                                                               1e-12)));
}

}  // namespace

// A feature absent from the list has weight 0. The first match suffices because
// update_path_evidence appends a feature only after failing to find it.
double evidence_weight(const path_evidence& evidence, std::uint64_t feature) {
  for (const auto& [f, w] : evidence)
    if (f == feature) return w;
  return 0.0;
}

// About 4 * left share * right share, so 1 for an even split and 0.36 for a 10/90 one (0.9 * 0.4),
// floored at 1e-4. node_hess must be positive; the callers in this file test that before calling.
double split_balance(double node_hess, double left_hess, double right_hess) {
  const double rl = std::fmax(1e-9, left_hess / node_hess);
  const double rr = std::fmax(1e-9, right_hess / node_hess);
  return std::fmin(1.0, std::fmax(1e-4, std::fmin(1.0, rr) * std::fmin(4.0, 4.0 * rl)));
}

// Shrinks the gain term of each child and of the parent by how noisy its mean gradient is, then
// returns the shrunk gain as a fraction of the plain one. The clamp to [0, 1] means the fraction
// can lower a positive gain but not raise it.
std::optional<double> attenuated_gain_fraction(const GradMoments& node, const GradMoments& left,
                                               const GradMoments& right, double lambda_reg,
                                               double l1_reg, double min_child_weight,
                                               double power) {
  if (node.count < 8.0 || !(power > 0.0) || right.count < 1.0 || left.count < 1.0 ||
      left.hess < min_child_weight || right.hess < min_child_weight)
    return std::nullopt;
  const double tl = gain_term(left.grad, left.hess, lambda_reg, l1_reg);
  const double tr = gain_term(right.grad, right.hess, lambda_reg, l1_reg);
  const double tp = gain_term(node.grad, node.hess, lambda_reg, l1_reg);
  const double b = 0.5 * (tl + tr - tp);
  // b is the divisor below, so a gain that is tiny, negative or not finite gives no fraction at
  // all.
  if (!std::isfinite(b) || b <= 1e-12) return std::nullopt;
  const double cl = shrink_of(left.count, left.grad, left.grad_sq, power);
  const double cr = shrink_of(right.count, right.grad, right.grad_sq, power);
  const double cp = shrink_of(node.count, node.grad, node.grad_sq, power);
  const double r = 0.5 * (tl * cl + tr * cr - tp * cp);
  if (!std::isfinite(r)) return std::nullopt;
  return std::fmin(1.0, std::fmax(0.0, r / b));
}

double split_complexity_penalty(std::uint64_t depth, std::uint64_t max_depth, std::uint64_t n_rows,
                                std::uint64_t n_candidates, const SplitCandidate& candidate,
                                double node_hess, double root_hess, double left_hess,
                                double right_hess, double evidence_weight, double gain_unit) {
  if (max_depth == 0 || n_rows < 3 || !(node_hess > 0.0)) return 0.0;
  // Reaches 1 at the last level that may split. The factor 1.5 * q * q + 1 then grows from near 1
  // to 2.5; at depth 1 of 4, q = 0.5 gives 1.375.
  const double q = std::fmin(1.0, static_cast<double>(depth + 1) / static_cast<double>(max_depth));
  const double s = hess_share(node_hess, root_hess);
  const double lc =
      n_candidates >= 3 ? std::log(static_cast<double>(n_candidates)) : std::log(2.0);
  const double ln = std::log(static_cast<double>(std::max<std::uint64_t>(n_rows, 2)));
  double o = (1.5 * q * q + 1.0) * (0.35 * lc + 0.5 * ln) * kind_coefficient(kind_of(candidate)) /
             std::sqrt(s);
  const double b = split_balance(node_hess, left_hess, right_hess);
  // An even split (b = 1) pays nothing extra, b = 0.25 pays 1.25 times, and the floor b = 1e-4
  // caps the factor at 25.75.
  o *= 1.0 + 0.25 * (1.0 / std::sqrt(b) - 1.0);
  if (o > 0.0) {
    const double w = clamp_nan(evidence_weight, 0.0, 4.0);
    o /= 1.0 + 0.22 * w;
    // Deep splits on features with little evidence on the path pay a surcharge that grows with the
    // square of depth: 1.08 times at depth 2, 1.72 times at depth 4. The depth test also keeps the
    // unsigned subtraction from wrapping.
    if (depth >= 2 && w < 0.15) {
      const double dm1 = static_cast<double>(depth - 1);
      o *= 1.0 + 0.08 * dm1 * dm1;
    }
  }
  // The charge is compared with gains, so it is counted in their unit: weights or labels on
  // another scale then accept the same splits.
  return o * gain_unit;
}

// Works on a copy, so the caller's list is unchanged. The new evidence d is the log of 1 plus gain
// over penalty, capped at 4: a gain equal to its penalty gives about 0.69.
path_evidence update_path_evidence(const path_evidence& evidence, std::uint64_t feature,
                                   double gain, double penalty) {
  double d = 0.0;
  if (gain > 0.0 && penalty > 0.0)
    d = clamp_nan(std::log(1.0 + std::fmax(gain / (penalty + 1e-12), 0.0)), 0.0, 4.0);
  path_evidence out = evidence;
  for (auto& [f, w] : out) {
    if (f == feature) {
      // A listed feature decays even when this split adds nothing: w = 2 with d = 0 becomes 1.3,
      // with d = 1 it becomes 1.65. An unlisted feature is added only when d is positive.
      w = clamp_nan(0.35 * d + 0.65 * w, 0.0, 4.0);
      return out;
    }
  }
  if (d > 0.0) out.emplace_back(feature, d);
  return out;
}

double score_split_risk(std::uint64_t depth, std::uint64_t max_depth,
                        const SplitCandidate& candidate, double node_hess, double root_hess,
                        double left_hess, double right_hess) {
  // 0.01 is the square root of split_balance's floor, so a node without positive hessian counts as
  // the most lopsided split.
  const double beta =
      node_hess > 0.0 ? std::sqrt(split_balance(node_hess, left_hess, right_hess)) : 0.01;
  const double s = hess_share(node_hess, root_hess);
  const double t = std::fmin(1.0, static_cast<double>(depth + 1) /
                                      static_cast<double>(std::max<std::uint64_t>(max_depth, 1)));
  // An even threshold split of the root with max_depth 4 scores 0.25 * 0.25 + 0.0225 = 0.085. The
  // terms can add up to more than 0.6, so the cap does take effect.
  return clamp_nan(0.25 * t + 0.25 * (1.0 - std::sqrt(s)) + 0.2 * (1.0 - beta) +
                       kind_risk(kind_of(candidate)),
                   0.0, 0.6);
}

std::optional<double> crossfit_split_gain(const SplitAssessContext& ctx,
                                          const SplitCandidate& candidate) {
  if (ctx.node.rows.size() < 48) return std::nullopt;
  const SplitParams& s = *ctx.search;
  // Seed, node id and depth fix the key, so testing the same node again gives the same folds.
  const std::uint64_t key = s.seed ^ (ctx.node_id * 0xBF58476D1CE4E5B9ull) ^
                            (ctx.depth * 0x9E3779B97F4A7C15ull);
  // Reused across the nodes a thread tests; nothing here runs nested.
  struct Folds {
    std::vector<std::uint32_t> a, b;
  };
  Folds& folds = par::thread_scratch<Folds>();
  std::vector<std::uint32_t>& fold_a = folds.a;
  std::vector<std::uint32_t>& fold_b = folds.b;
  fold_a.clear();
  fold_b.clear();
  for (const std::uint32_t r : ctx.node.rows) {
    // The sum wraps modulo 2^64 and its top bit, read as the sign, picks the fold.
    const std::uint64_t x = std::uint64_t{r} * ROW_MIX + key;
    (static_cast<std::int64_t>(x) < 0 ? fold_a : fold_b).push_back(r);
  }
  if (fold_a.size() < 16 || fold_b.size() < 16) return std::nullopt;
  const GradHessSum b = sum_grad_hess(s.grad, s.hess, fold_b);
  // Fold a's sums come by subtraction, which saves a second pass but needs ctx.node's sums to
  // cover exactly ctx.node.rows. Both nodes view the thread's scratch vectors, so they must not
  // outlive this call.
  const SplitNode a_fold{fold_a, ctx.node.grad - b.grad, ctx.node.hess - b.hess};
  const SplitNode b_fold{fold_b, b.grad, b.hess};
  const double m = s.min_child_weight;
  if (b_fold.hess < m || a_fold.hess < m) return std::nullopt;
  const double u = score_split_on_holdout(s, a_fold, b_fold, candidate);
  const double v = score_split_on_holdout(s, b_fold, a_fold, candidate);
  if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
  // The folds swap roles between the two scores, and the scores are added, not averaged.
  return u + v;
}

// Splits the rows into two hashed halves and compares the left-minus-right leaf value each half
// would give. Whenever a half is too small or a value is not finite, k comes back unchanged rather
// than being penalised.
double half_agreement_factor(const SplitAssessContext& ctx, double k,
                             const SplitCandidate& candidate, bool run) {
  const SplitParams& s = *ctx.search;
  const double p = s.binned->split_pessimism;
  if (!run || !(k > 0.0) || ctx.node.rows.size() < 64 || !(p > 0.0)) return k;
  const std::uint64_t key = (ctx.depth * 0x94D049BB133111EBull) ^ s.seed ^
                            (ctx.node_id * 0xD2B74407B1CE6E93ull);
  double g[2] = {0.0, 0.0}, h[2] = {0.0, 0.0}, gl[2] = {0.0, 0.0}, hl[2] = {0.0, 0.0};
  std::uint64_t n[2] = {0, 0};
  for (const std::uint32_t r : ctx.node.rows) {
    const std::uint64_t x = std::uint64_t{r} * ROW_MIX + key;
    const std::size_t half = static_cast<std::size_t>(((x >> 32) ^ x) & 1u);
    g[half] += s.grad[r];
    h[half] += s.hess[r];
    ++n[half];
    if (goes_left(candidate, *s.binned, r)) {
      gl[half] += s.grad[r];
      hl[half] += s.hess[r];
    }
  }
  const double m = s.min_child_weight, lambda = s.lambda_reg, l1 = s.l1_reg;
  double delta[2];
  for (std::size_t i = 0; i < 2; ++i) {
    if (n[i] < 16 || hl[i] < m || h[i] - hl[i] < m) return k;
    const double vl = newton_leaf_value(soft_threshold(gl[i], l1), hl[i] + lambda, s.weight_unit);
    const double vr = newton_leaf_value(soft_threshold(g[i] - gl[i], l1), h[i] - hl[i] + lambda,
                                        s.weight_unit);
    if (!std::isfinite(vl) || !std::isfinite(vr)) return k;
    delta[i] = vl - vr;
    if (!std::isfinite(delta[i])) return k;
  }
  double j = 0.0;
  const double a0 = std::fabs(delta[0]), a1 = std::fabs(delta[1]);
  // Opposite signs, or a difference near zero in either half, count as no agreement and leave j at
  // 0.
  if (!(a0 <= 1e-15 || a1 <= 1e-15 || (delta[0] > 0.0) != (delta[1] > 0.0)))
    j = std::fmin(1.0, std::fmin(a0, a1) / std::fmax(a0, a1));
  // Full agreement (j = 1) keeps k whole. With p = 0.05 the strength is 0.3, so differences of 0.4
  // and 0.2 give j = 0.5 and a factor of 0.85. The 0.45 cap keeps at least 55% of k.
  return k * (1.0 - (1.0 - j) * std::fmin(0.45, 2.0 * p + 0.2));
}

// Estimates what chance alone can gain here: rows are hashed into 32 random bins, twice with
// different keys, and the best cut over both is returned. It starts at 0, so the result is never
// negative.
double random_bin_null_gain(const SplitAssessContext& ctx) {
  const SplitParams& s = *ctx.search;
  const std::uint64_t n = ctx.node.rows.size();
  const std::uint64_t k1 = (n * 0xBF58476D1CE4E5B9ull) ^ (ctx.depth * 0x9FB21C651E98DF25ull) ^
                           (ctx.node_id * 0xA24BAED4963EE407ull) ^ s.seed;
  const std::uint64_t keys[2] = {k1, k1 ^ 0x9E3779B97F4A7C15ull};
  const double gp = ctx.node.grad, hp = ctx.node.hess, m = s.min_child_weight;
  const double lambda = s.lambda_reg, l1 = s.l1_reg;
  const double parent = gain_term(gp, hp, lambda, l1);
  double best = 0.0;
  for (const std::uint64_t key : keys) {
    double bg[32] = {}, bh[32] = {};
    for (const std::uint32_t r : ctx.node.rows) {
      const std::uint64_t x = (std::uint64_t{r} * ROW_MIX) ^ key;
      const std::uint64_t y = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
      const std::size_t t = static_cast<std::size_t>((y ^ (y >> 33)) & 31u);
      bg[t] += s.grad[r];
      bh[t] += s.hess[r];
    }
    double gc = 0.0, hc = 0.0;
    // Stops before the last bin, since a cut after it would leave no rows on the right.
    for (std::size_t j = 0; j < 31; ++j) {
      gc += bg[j];
      hc += bh[j];
      if (hc < m || hp - hc < m) continue;
      const double gain =
          regularised_gain_with_parent(gc, hc, gp - gc, hp - hc, parent, lambda, l1, 0.0);
      if (std::isfinite(gain) && gain > best) best = gain;
    }
  }
  return best;
}

// Shuffles the gradients among the node's rows, breaking their link to the features, and runs the
// split search on them. The best gain found is what the same feature set reaches without signal.
double permuted_null_gain(const SplitAssessContext& ctx) {
  if (ctx.features.empty()) return 0.0;
  const SplitParams& s = *ctx.search;
  const BinnedData& b = *s.binned;
  const std::span<const std::uint32_t> rows = ctx.node.rows;
  const std::uint64_t gate_seed = (ctx.node_id * 0x517CC1B727220A95ull) ^
                                  (ctx.depth * 0x2545F4914F6CDD1Dull) ^ s.seed;
  // Reused across the nodes a thread tests; the search below only reads them.
  struct Columns {
    std::vector<double> shuffled, permuted, sg, sh;
  };
  Columns& columns = par::thread_scratch<Columns>();
  std::vector<double>& shuffled = columns.shuffled;
  std::vector<double>& permuted = columns.permuted;
  std::vector<double>& sg = columns.sg;
  std::vector<double>& sh = columns.sh;
  shuffled.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) shuffled[i] = s.grad[rows[i]];
  ChaCha12Rng rng(gate_seed);
  rng.shuffle(std::span<double>(shuffled));
  // Copied at full length because gradients are indexed by matrix row id, so the cost grows with
  // the whole gradient array, not just the node. Only the node's entries are then replaced.
  permuted.assign(s.grad.begin(), s.grad.end());
  for (std::size_t i = 0; i < rows.size(); ++i) permuted[rows[i]] = shuffled[i];

  std::size_t slots = 1;
  for (const std::uint64_t f : ctx.features)
    slots = std::max(slots, b.slot_count(static_cast<std::size_t>(f)));
  sg.assign(slots, 0.0);
  sh.assign(slots, 0.0);
  // The plain search on the permuted gradients: no gamma, jitter, smoothing,
  // constraints, gain penalty or bands.
  SplitParams prm{.binned = s.binned,
                  .grad = permuted,
                  .hess = s.hess,
                  .lambda_reg = s.lambda_reg,
                  .l1_reg = s.l1_reg,
                  .min_child_weight = s.min_child_weight,
                  .seed = gate_seed,
                  .weight_unit = s.weight_unit,
                  .dispersion = s.dispersion};
  settle_scan_switches(prm);
  // ctx.node can be passed unchanged: shuffling within the node leaves its gradient sum the same
  // up to rounding, and the hessians were not moved.
  const SplitCandidate null = find_best_split(prm, ctx.node, ctx.features, sg, sh);
  return std::isfinite(null.gain) ? std::fmax(null.gain, 0.0) : 0.0;
}

// Starts from the candidate's gain and lowers it step by step, the cheaper checks deciding whether
// the costlier ones run. The adaptive route charges a complexity penalty; the other subtracts part
// of a random-bin null gain. Both may then apply half agreement and cross-fitting, and both end at
// the permuted-gradient gate. NEG_INF means refused; any other result is the adjusted gain, which
// may be zero or negative.
double assess_split_candidate(bool adaptive, const SplitAssessContext& ctx,
                              double evidence_weight, double power,
                              const SplitCandidate& candidate) {
  TV_CHECK(ctx.search != nullptr && ctx.search->binned != nullptr,
           "acceptance test without a bin matrix");
  const double g0 = candidate.gain;
  if (!std::isfinite(g0)) return NEG_INF;
  const BinnedData& b = *ctx.search->binned;
  const double p = b.split_pessimism, sg = b.signal_gate;
  const double m = ctx.search->min_child_weight, hp = ctx.node.hess;
  const std::uint64_t n = ctx.node.rows.size();
  const double hl = left_hess_of(ctx, candidate);
  const double hr = hp - hl;
  const bool forced = kind_of(candidate) != SplitKind::Threshold;
  auto risk = [&] {
    return score_split_risk(ctx.depth, ctx.max_depth, candidate, hp, ctx.root_hess, hl, hr);
  };

  double k;
  if (adaptive) {
    // This route refuses a child below min_child_weight outright; the other route only skips its
    // half-agreement and cross-fit tests for it.
    if (!std::isfinite(hl) || !std::isfinite(hr) || hl < m || hr < m) return NEG_INF;
    const double o =
        split_complexity_penalty(ctx.depth, ctx.max_depth, n, ctx.features.size(), candidate, hp,
                                 ctx.root_hess, hl, hr, evidence_weight, ctx.search->dispersion);
    k = g0 - o;
    if (power > 0.0 && k > 0.0) k *= attenuation_factor(ctx, candidate, power);
    if (k > 0.0) {
      // Testing hp first keeps split_balance from dividing by zero. A balance under 0.25 means a
      // child with less than about 7% of the hessian.
      const bool unbalanced = hp <= 0.0 || split_balance(hp, hl, hr) < 0.25;
      bool crossfit;
      if (ctx.depth >= 2 || forced) {
        k = half_agreement_factor(ctx, k, candidate, true);
        crossfit = k > 0.0 && n >= 48;
      } else {
        k = half_agreement_factor(ctx, k, candidate, unbalanced);
        crossfit = k > 0.0 && n >= 48 && unbalanced;
      }
      if (crossfit) {
        if (const auto x = crossfit_split_gain(ctx, candidate)) {
          const double r = risk();
          // The cross-fit gain pays the same penalty o before it is blended in by risk. With k =
          // 10, *x - o = 6 and r = 0.5 the blend is 8; the minimum stops a good cross-fit from
          // raising k.
          k = std::fmin(k, r * (*x - o) + (1.0 - r) * k);
        }
      }
    }
  } else {
    k = g0;
    if (power > 0.0 && g0 > 0.0) k *= attenuation_factor(ctx, candidate, power);
    const bool children_finite = std::isfinite(hl) && std::isfinite(hr);
    double null_gain = 0.0;
    if (k > 0.0 && p > 0.0) {
      // When 2 * m exceeds hp no cut can leave both children with m, so the scan is skipped.
      null_gain = (n < 64 || 2.0 * m > hp) ? 0.0 : random_bin_null_gain(ctx);
      // At p = 0.05 a quarter of the null gain is taken off: k = 10 with a null gain of 4 becomes
      // 9. The second bound leaves at least a fifth of k, so this step cannot turn it negative.
      if (positive_finite(null_gain))
        k -= std::fmin(std::fmin(0.6, 5.0 * p) * null_gain, 0.8 * k);
    }
    if (children_finite && k > 0.0 && p > 0.0 && hl >= m && hr >= m) {
      const bool unbalanced = hp <= 0.0 || split_balance(hp, hl, hr) < 0.3;
      bool crossfit;
      if (unbalanced || ctx.depth >= 2 || forced) {
        k = half_agreement_factor(ctx, k, candidate, true);
        crossfit = n >= 64;
      } else {
        // A shallow, balanced threshold split gets the extra tests only when random bins reached
        // more than a quarter of its raw gain.
        const double rho = null_gain / std::fmax(g0, 1e-12);
        k = half_agreement_factor(ctx, k, candidate, rho > 0.25);
        crossfit = n >= 64 && rho > 0.25;
      }
      if (crossfit) {
        if (const auto x = crossfit_split_gain(ctx, candidate)) {
          const double r = risk();
          // Cross-fitting weighs at most 0.35 here; p = 0.05 and r = 0.2 give 0.075 + 0.09 =
          // 0.165.
          const double w = clamp_nan(1.5 * p + 0.45 * r, 0.0, 0.35);
          k = std::fmin(k, w * *x + (1.0 - w) * k);
        }
      }
    }
  }

  // Placed last because it runs a whole split search, so candidates already brought to zero or
  // below skip it.
  if (k > 0.0 && n >= 16 && sg > 0.0 && g0 > 0.0) {
    // Compares with the raw gain g0, not the reduced k, so the deductions above do not count twice
    // against the candidate.
    if (sg * permuted_null_gain(ctx) > g0) return NEG_INF;
  }
  return k;
}

}  // namespace tarvolt
