// Gain arithmetic shared by the split searches: soft threshold, regularised gain,
// the pessimism and missing-value penalties, and the hashed gain jitter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace tarvolt::split_math {

inline constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t JITTER_SEED_MUL = 0x517CC1B727220A95ull;
inline constexpr std::uint64_t JITTER_MIX = 0xBF58476D1CE4E5B9ull;
inline constexpr std::uint64_t SPLITMIX_MUL2 = 0x94D049BB133111EBull;

// T(x): shrink toward 0 by l1 when l1 > 0, identity otherwise.
inline double soft_threshold(double x, double l1) {
  if (!(l1 > 0.0)) return x;
  if (x > l1) return x - l1;
  if (x < -l1) return x + l1;
  return 0.0;
}

// T(G)^2 / (H + lambda): one node's term of the regularised gain.
inline double gain_term(double g, double h, double lambda, double l1) {
  const double t = soft_threshold(g, l1);
  return t * t / (h + lambda);
}

// 0.5 * (T(Gl)^2/(Hl+l) + T(Gr)^2/(Hr+l) - parent_term) - gamma, with the parent's
// gain_term given: a scan over the cuts of one node computes it once.
inline double regularised_gain_with_parent(double gl, double hl, double gr, double hr,
                                           double parent_term, double lambda, double l1,
                                           double gamma) {
  return 0.5 * (gain_term(gl, hl, lambda, l1) + gain_term(gr, hr, lambda, l1) - parent_term) -
         gamma;
}

// The regularised gain of every split search:
// 0.5 * (T(Gl)^2/(Hl+l) + T(Gr)^2/(Hr+l) - T(Gp)^2/(Hp+l)) - gamma.
inline double regularised_gain(double gl, double hl, double gr, double hr, double gp, double hp,
                               double lambda, double l1, double gamma) {
  return regularised_gain_with_parent(gl, hl, gr, hr, gain_term(gp, hp, lambda, l1), lambda, l1,
                                      gamma);
}

// Gl^2/(Hl+l) + Gr^2/(Hr+l) - Gp^2/(Hp+l): twice the gain, without L1 or gamma. For
// sites that only rank candidate cuts or test a gain's sign (on held-out rows, where
// the per-split price gamma is not charged again): halving would change neither.
inline double unhalved_gain(double gl, double hl, double gr, double hr, double gp, double hp,
                            double lambda) {
  return gain_term(gl, hl, lambda, 0.0) + gain_term(gr, hr, lambda, 0.0) -
         gain_term(gp, hp, lambda, 0.0);
}

// Child-variance penalty 0.5 * gp * (1/(Hl+l) + 1/(Hr+l) - 1/(Hp+l)).
inline double variance_penalty(double gp, double hl, double hr, double hp, double lambda) {
  return 0.5 * gp * (1.0 / (hl + lambda) + 1.0 / (hr + lambda) - 1.0 / (hp + lambda));
}

// h = max(0, min(Hl, Hr)), falling back to Hl when the minimum is NaN.
inline double smaller_child_hess(double hl, double hr) {
  double m = hr < hl ? hr : hl;
  if (std::isnan(hr) || std::isnan(hl)) m = hl;
  return m > 0.0 ? m : 0.0;
}

// Multiple-comparison shrink of a positive finite gain by the weight W: the gain is
// scaled by h/(h+W) and charged W times the (non-negative) variance term.
inline double pessimism_shrink(double gain, double w, double hl, double hr, double hp,
                               double lambda) {
  const double h = smaller_child_hess(hl, hr);
  const double var = 0.5 * (1.0 / std::max(hl + lambda, 1e-12) +
                            1.0 / std::max(hr + lambda, 1e-12) -
                            1.0 / std::max(hp + lambda, 1e-12));
  return gain * h / std::max(h + w, 1e-12) - w * std::max(0.0, var);
}

// The penalties of one feature's threshold, category-set or band scores.
struct GainRule {
  double lambda = 0.0;
  double l1 = 0.0;
  double gamma = 0.0;
  double gain_penalty = 0.0;  // child-variance penalty when > 0
  double pessimism = 0.0;     // the matrix's split_pessimism; the shrink runs when > 0
  double weight = 0.0;        // the feature's pessimism weight W
};

// Regularised gain, less the child-variance penalty, then the pessimism shrink of a
// positive finite result: the start of every per-cut score of those searches.
inline double penalised_gain(const GainRule& r, double gl, double hl, double gr, double hr,
                             double gp, double hp) {
  double gain = regularised_gain(gl, hl, gr, hr, gp, hp, r.lambda, r.l1, r.gamma);
  if (r.gain_penalty > 0.0) gain -= variance_penalty(r.gain_penalty, hl, hr, hp, r.lambda);
  if (r.pessimism > 0.0 && std::isfinite(gain) && gain > 0.0)
    gain = pessimism_shrink(gain, r.weight, hl, hr, hp, r.lambda);
  return gain;
}

// W = p * ln(max(2, max(n_features, 1) * max(k, 1))).
inline double pessimism_weight(double p, std::uint64_t n_features, std::uint64_t k) {
  const double prod = static_cast<double>(std::max<std::uint64_t>(n_features, 1)) *
                      static_cast<double>(std::max<std::uint64_t>(k, 1));
  return p * std::log(std::max(2.0, prod));
}

// Charge to every split of a feature whose node has both missing and non-missing
// hessian, in the units of the gains (`dispersion`, sum g^2 / sum h of the tree's rows,
// is about 1 for a likelihood loss and the residual variance for squared error).
// A side whose hessian is not above 1e-12 of the node's (a rounding residue of a
// subtraction, whatever the weights' scale) counts as absent.
inline double missing_penalty(double h_miss, double h_non_missing, double dispersion) {
  const double h_present = std::max(h_non_missing, 0.0);
  const double tiny = 1e-12 * (h_miss + h_present);
  if (!(h_miss > tiny && h_present > tiny)) return 0.0;
  // Sending the missing rows left or right is one bit (ln 2), and it moves only them.
  return dispersion * std::numbers::ln2 * (h_miss / (h_miss + h_present));
}

// A gain that counts: greater than 0 and finite (NaN is not).
inline bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// Base of the per-cut jitter hashes of one (seed, feature).
inline std::uint64_t jitter_base(std::uint64_t seed, std::uint64_t f) {
  return (seed * GOLDEN + f) * JITTER_SEED_MUL;
}

// 1 + r * U with U in [-1, 1) hashed from x.
inline double jitter_factor(std::uint64_t x, double r) {
  const std::uint64_t z = (x ^ (x >> 32)) * JITTER_MIX;
  const std::uint64_t u = z ^ (z >> 32);
  const double unit = static_cast<double>(static_cast<std::int64_t>(u)) * 0x1.0p-63;
  return 1.0 + r * unit;
}

// Strict "a before b" for sort keys that may be NaN: numbers ascending, every NaN
// after every number and equal to the other NaNs. A total order, so the standard
// sorts stay well defined.
inline bool key_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace tarvolt::split_math
