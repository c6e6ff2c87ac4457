// Numeric threshold search of one feature, its cached twin and the contrast test.
#include "search/split_numeric.hpp"

#include <algorithm>
#include <cmath>

#include "numeric/newton_step.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/histogram_kernels.hpp"
#include "search/split_categorical.hpp"
#include "search/split_gain.hpp"
#include "search/split_interval.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// A cut's score is pulled toward the next cut's (of the same missing direction): a
// cut that stands far above its neighbour is more likely fitted to noise. Weights of
// the cut itself and of the neighbour.
constexpr double SMOOTH_SELF_WEIGHT = 0.75;
constexpr double SMOOTH_NEIGHBOUR_WEIGHT = 0.25;
// The last scored cut has no neighbour to check it against and is discounted instead.
constexpr double LAST_CUT_DISCOUNT = 0.92;
// A band spends two cuts where a threshold spends one: it must beat the threshold's
// gain by this factor, plus the slack (times the rows' mean weight), to replace it.
constexpr double BAND_OVER_THRESHOLD = 1.5;
constexpr double BAND_MARGIN = 1e-12;
// Child values closer than this count as equal in the contrast test.
constexpr double CONTRAST_MIN_DIFFERENCE = 1e-15;
// Floor of the hessian terms (and of their sum) in the contrast statistic.
constexpr double CONTRAST_MIN_TERM = 1e-12;
// Share of the contrast penalty that stands in for the pessimism of a derived column.
constexpr double DERIVED_CONTRAST_SHARE = 0.1;

std::size_t checked_slot_count(const BinnedData& b, std::uint64_t f) {
  TV_CHECK(f < b.bin_edges.size() && f < b.is_categorical.size(),
           "feature index beyond the binning tables");
  return b.slot_count(static_cast<std::size_t>(f));
}

// The best-so-far of a scan and, per missing direction, the score still waiting for
// its right neighbour before it can be smoothed.
struct ScanBest {
  double score = NEG_INF;
  std::uint16_t cut = 0;
  bool missing_left = true;
  double grad_left = NaN;
  double hess_left = NaN;
};

struct Pending {
  bool set = false;
  double score = 0.0;
  std::uint16_t cut = 0;
  double grad_left = 0.0;
  double hess_left = 0.0;
};

// A finite score s at `cut`: the pending score of the same direction is smoothed
// toward s (a positive score never rises) and competes; then s waits in its place.
inline void offer(Pending& p, bool missing_left, double s, std::size_t cut, double gl, double hl,
                  ScanBest& best) {
  if (p.set) {
    double s0 = p.score;
    if (s0 > 0.0)
      s0 = s > 0.0 ? SMOOTH_SELF_WEIGHT * s0 + SMOOTH_NEIGHBOUR_WEIGHT * std::min(s0, s)
                   : SMOOTH_SELF_WEIGHT * s0;
    if (s0 > best.score) best = {s0, p.cut, missing_left, p.grad_left, p.hess_left};
  }
  p = {true, s, static_cast<std::uint16_t>(cut), gl, hl};
}

// A pending score with no right neighbour is discounted instead.
inline void finish(const Pending& p, bool missing_left, ScanBest& best) {
  if (!p.set) return;
  const double s = p.score > 0.0 ? LAST_CUT_DISCOUNT * p.score : p.score;
  if (s > best.score) best = {s, p.cut, missing_left, p.grad_left, p.hess_left};
}

SplitCandidate to_candidate(std::uint64_t f, const ScanBest& best) {
  SplitCandidate c = SplitCandidate::empty(f);
  if (best.score == NEG_INF) return c;
  c.gain = best.score;
  c.split_bin = best.cut;
  c.missing_goes_left = best.missing_left;
  c.left_grad_sum = best.grad_left;
  c.left_hess_sum = best.hess_left;
  return c;
}

// Every cut in both missing directions: score(gl, hl, gr, hr, k, missing_left) is
// asked for each pair of children heavy enough, and a finite score competes.
template <class Score>
SplitCandidate scan_both_directions(std::uint64_t f, const FeatureHistogram& hist,
                                    std::size_t slots, const SplitNode& node, double mcw,
                                    Score&& score) {
  const double* g = hist.grad.data();
  const double* h = hist.hess.data();
  const double gm = hist.missing_grad, hm = hist.missing_hess;
  const double g_nm = node.grad - gm, h_nm = node.hess - hm;
  ScanBest best;
  Pending pending[2];  // [0] missing left, [1] missing right
  double gl_run = 0.0, hl_run = 0.0;
  for (std::size_t k = 0; k + 1 < slots; ++k) {
    gl_run += g[k];
    hl_run += h[k];
    // An empty bin gives the same children as the cut before it.
    if (h[k] == 0.0) continue;
    const double gr_run = g_nm - gl_run, hr_run = h_nm - hl_run;
    for (int v = 0; v < 2; ++v) {
      const bool ml = v == 0;
      const double gl = ml ? gl_run + gm : gl_run, hl = ml ? hl_run + hm : hl_run;
      const double gr = ml ? gr_run : gr_run + gm, hr = ml ? hr_run : hr_run + hm;
      if (!(hl >= mcw && hr >= mcw)) continue;
      const double gain = score(gl, hl, gr, hr, k, ml);
      if (!std::isfinite(gain)) continue;
      offer(pending[v], ml, gain, k, gl, hl, best);
    }
  }
  finish(pending[0], true, best);
  finish(pending[1], false, best);
  return to_candidate(f, best);
}

// The full scan of a numeric feature: both missing directions, monotone test, every
// penalty and the jitter.
SplitCandidate scan_numeric(std::uint64_t f, const SplitParams& prm, const FeatureHistogram& hist,
                            std::size_t slots, const SplitNode& node, double mp) {
  const BinnedData& b = *prm.binned;
  const double lambda = prm.lambda_reg;
  const double gp = node.grad, hp = node.hess;
  const std::uint64_t k_cuts = slots - 1;
  const int sign = monotone_sign(prm.monotone_constraints, f);
  const double p = b.split_pessimism;
  const GainRule rule{lambda, prm.l1_reg, prm.gamma, prm.gain_penalty, p,
                      pessimism_weight(p, b.n_features, k_cuts)};
  const std::uint64_t x0 = jitter_base(prm.seed, f);
  const bool bounded = node.bounded();
  const double lo = node.lower, hi = node.upper;
  return scan_both_directions(
      f, hist, slots, node, prm.min_child_weight,
      [&](double gl, double hl, double gr, double hr, std::size_t k, bool ml) {
        double shortfall = 0.0;
        if (sign != 0 || bounded) {
          // The children take their values clamped into the node's range, so the cut is
          // judged by those: ordered by the sign, and charged the loss the clamp costs,
          // 0.5 (H + lambda) (w - w*)^2 per child.
          const double wl = newton_leaf_value(gl, hl + lambda, prm.weight_unit),
                       wr = newton_leaf_value(gr, hr + lambda, prm.weight_unit);
          const double vl = std::clamp(wl, lo, hi), vr = std::clamp(wr, lo, hi);
          if (sign > 0 ? !(vr >= vl) : (sign < 0 && !(vl >= vr))) return NaN;
          if (bounded)
            shortfall = 0.5 * ((hl + lambda) * (vl - wl) * (vl - wl) +
                               (hr + lambda) * (vr - wr) * (vr - wr));
        }
        double gain = penalised_gain(rule, gl, hl, gr, hr, gp, hp);
        if (bounded) gain -= shortfall;
        return finish_cut_score(gain, prm, f, k_cuts, {gl, hl, gr, hr}, mp,
                                x0 + 2 * k + (ml ? 0 : 1));
      });
}

// The plain configuration (no missing rows, no L1, jitter, penalties, constraints
// or bands): one direction, plain gain, and the scan stops once the right child is
// too light, which with non-negative hessians it then stays.
SplitCandidate scan_numeric_plain(std::uint64_t f, const SplitParams& prm,
                                  const FeatureHistogram& hist, std::size_t slots,
                                  const SplitNode& node) {
  const double* g = hist.grad.data();
  const double* h = hist.hess.data();
  const double lambda = prm.lambda_reg, mcw = prm.min_child_weight;
  const double gp = node.grad, hp = node.hess;
  const double parent = gain_term(gp, hp, lambda, 0.0);
  ScanBest best;
  Pending pending;
  double gl = 0.0, hl = 0.0;
  for (std::size_t k = 0; k + 1 < slots; ++k) {
    gl += g[k];
    hl += h[k];
    if (h[k] == 0.0) continue;
    if (!(hl >= mcw)) continue;
    const double gr = gp - gl, hr = hp - hl;
    if (!(hr >= mcw)) break;
    const double gain =
        regularised_gain_with_parent(gl, hl, gr, hr, parent, lambda, 0.0, prm.gamma);
    if (!std::isfinite(gain)) continue;
    offer(pending, true, gain, k, gl, hl, best);
  }
  finish(pending, true, best);
  return to_candidate(f, best);
}

// The plain configuration with missing rows: both missing directions, each cut's
// plain gain less the missing penalty mp. The full scan computes exactly this when
// none of its other terms is on; this one leaves out their tests and computes the
// parent's term once.
SplitCandidate scan_numeric_plain_missing(std::uint64_t f, const SplitParams& prm,
                                          const FeatureHistogram& hist, std::size_t slots,
                                          const SplitNode& node, double mp) {
  const double lambda = prm.lambda_reg, gamma = prm.gamma;
  const double parent = gain_term(node.grad, node.hess, lambda, 0.0);
  return scan_both_directions(
      f, hist, slots, node, prm.min_child_weight,
      [&](double gl, double hl, double gr, double hr, std::size_t, bool) {
        return regularised_gain_with_parent(gl, hl, gr, hr, parent, lambda, 0.0, gamma) - mp;
      });
}

// Which scan a feature's histogram takes. The tree-wide terms are settled once in
// the settings (plain_scan); here only the node's draw (jitter, bands) and the
// feature's own terms are looked at.
enum class ScanKind { categorical, plain, plain_missing, full };

ScanKind scan_kind(std::uint64_t f, const SplitParams& prm, const FeatureHistogram& hist,
                   const SplitNode& node, bool plain_allowed) {
  if (prm.binned->is_categorical[f]) return ScanKind::categorical;
  if (plain_allowed && prm.plain_scan && !(prm.random_strength > 0.0) && !prm.interval_splits &&
      monotone_sign(prm.monotone_constraints, f) == 0 && !node.bounded())
    return hist.missing_grad == 0.0 && hist.missing_hess == 0.0 ? ScanKind::plain
                                                                 : ScanKind::plain_missing;
  return ScanKind::full;
}

// Steps shared by both entry points once f's sums are known. Only the cached search
// may take the plain scan.
SplitCandidate search_histogram(std::uint64_t f, const SplitParams& prm,
                                const FeatureHistogram& full_row, std::size_t slots,
                                const SplitNode& node, bool plain_allowed) {
  const FeatureHistogram hist{full_row.grad.first(slots), full_row.hess.first(slots),
                              full_row.missing_grad, full_row.missing_hess};
  const ScanKind kind = scan_kind(f, prm, hist, node, plain_allowed);
  if (kind == ScanKind::plain) return scan_numeric_plain(f, prm, hist, slots, node);
  const double hm = hist.missing_hess;
  const double mp = missing_penalty(hm, node.hess - hm, prm.dispersion);
  if (kind == ScanKind::categorical) return find_categorical_split(f, prm, hist, node, mp);
  if (kind == ScanKind::plain_missing)
    return scan_numeric_plain_missing(f, prm, hist, slots, node, mp);
  SplitCandidate best = scan_numeric(f, prm, hist, slots, node, mp);
  if (prm.interval_splits && monotone_sign(prm.monotone_constraints, f) == 0) {
    SplitCandidate band = find_interval_split(f, prm, hist, node);
    if (band.gain > BAND_OVER_THRESHOLD * std::max(best.gain, 0.0) + BAND_MARGIN * prm.weight_unit)
      return band;
  }
  return best;
}

}  // namespace

SplitCandidate find_feature_split(std::uint64_t f, const SplitParams& params,
                                  const SplitNode& node, std::span<const double> ordered_grad,
                                  std::span<const double> ordered_hess,
                                  std::span<double> scratch_grad, std::span<double> scratch_hess) {
  const BinnedData& binned = *params.binned;
  const std::size_t slots = checked_slot_count(binned, f);
  if (slots < 2) return SplitCandidate::empty(f);
  TV_CHECK(scratch_grad.size() >= slots && scratch_hess.size() >= slots,
           "split scratch arrays shorter than the feature's slot count");
  std::fill(scratch_grad.begin(), scratch_grad.begin() + slots, 0.0);
  std::fill(scratch_hess.begin(), scratch_hess.begin() + slots, 0.0);
  const std::span<const std::uint16_t> codes = binned.feature_codes(f);
  GradHessSum miss;
  const bool may_miss = f >= binned.feature_has_missing.size() || binned.feature_has_missing[f];
  // With no missing row in the node the missing-aware pass gives the same slots and
  // zero missing sums, so it is used whenever the feature may have missing values.
  const std::size_t n = node.rows.size();
  TV_CHECK(ordered_grad.size() >= n && ordered_hess.size() >= n,
           "ordered gradients shorter than the node's rows");
  if (may_miss)
    miss = hist_kernels::accumulate_column<true, true>(
        codes.data(), ordered_grad.data(), ordered_hess.data(), node.rows.data(), n,
        codes.size(), scratch_grad.data(), scratch_hess.data(), slots);
  else
    hist_kernels::accumulate_column<false, true>(codes.data(), ordered_grad.data(),
                                                 ordered_hess.data(), node.rows.data(), n,
                                                 codes.size(), scratch_grad.data(),
                                                 scratch_hess.data(), slots);
  return search_histogram(f, params, {scratch_grad, scratch_hess, miss.grad, miss.hess}, slots,
                          node, /*plain_allowed=*/false);
}

SplitCandidate find_feature_split_cached(std::uint64_t f, const SplitParams& params,
                                         const FeatureHistogram& hist, const SplitNode& node) {
  const std::size_t slots = checked_slot_count(*params.binned, f);
  if (slots < 2) return SplitCandidate::empty(f);
  TV_CHECK(hist.grad.size() >= slots && hist.hess.size() >= slots,
           "histogram row shorter than the feature's slot count");
  return search_histogram(f, params, hist, slots, node, /*plain_allowed=*/true);
}

double finish_cut_score(double gain, const SplitParams& params, std::uint64_t f, std::uint64_t k,
                        const ChildSums& children, double mp, std::uint64_t jitter_key) {
  gain = shrink_gain_by_significance(gain, params, f, k, children);
  gain -= mp;
  if (params.random_strength > 0.0 && gain > 0.0)
    gain *= jitter_factor(jitter_key, params.random_strength);
  return gain;
}

SplitCandidate bitset_candidate(std::uint64_t f, double gain, std::vector<std::uint64_t> mask,
                                bool missing_goes_left, double grad_left, double hess_left) {
  SplitCandidate c = SplitCandidate::empty(f);
  c.gain = gain;
  c.is_cat_split = true;
  c.cat_left_mask = std::move(mask);
  c.missing_goes_left = missing_goes_left;
  c.left_grad_sum = grad_left;
  c.left_hess_sum = hess_left;
  return c;
}

double shrink_gain_by_significance(double gain, const SplitParams& params, std::uint64_t f,
                                   std::uint64_t k, const ChildSums& children) {
  const BinnedData& binned = *params.binned;
  const double lambda = params.lambda_reg, l1 = params.l1_reg;
  const double grad_left = children.grad_left, hess_left = children.hess_left;
  const double grad_right = children.grad_right, hess_right = children.hess_right;
  const double c = binned.split_contrast_penalty;
  if (!(c > 0.0) || !(std::isfinite(gain) && gain > 0.0)) return gain;
  const double vl = -soft_threshold(grad_left, l1) / (hess_left + lambda);
  const double vr = -soft_threshold(grad_right, l1) / (hess_right + lambda);
  const double d = vl - vr;
  if (!std::isfinite(d) || std::abs(d) <= CONTRAST_MIN_DIFFERENCE) return 0.0;
  const double var = std::max(1.0 / std::max(hess_left + lambda, CONTRAST_MIN_TERM) +
                                  1.0 / std::max(hess_right + lambda, CONTRAST_MIN_TERM),
                              CONTRAST_MIN_TERM);
  const double t = std::max(0.0, d * d / var);
  const double nk = static_cast<double>(std::max<std::uint64_t>(binned.n_features, 1)) *
                    static_cast<double>(k);
  const double thr = c * std::max(1.0, std::log(std::max(2.0, nk)));
  if (t <= thr) return 0.0;
  const double g = gain * std::clamp(1.0 - thr / t, 0.0, 1.0);
  if (g <= 0.0) return g;
  const std::uint64_t nr = binned.n_raw_features, nf = binned.n_features;
  if (nr >= 1 && f >= nr && nr < nf) {
    // Derived columns were chosen among many candidates: shrink them further.
    const std::uint64_t a = std::max<std::uint64_t>(nr, 2);
    const std::uint64_t pairs = saturating_mul(a, a - 1);
    const double p = binned.split_pessimism;
    double bw = std::max(p, DERIVED_CONTRAST_SHARE * c);
    if (std::isnan(bw)) bw = p;
    if (bw > 0.0) {
      const double l = std::max(1.0, std::log(std::max(2.0, static_cast<double>(pairs / 2)))) * bw;
      const double h = smaller_child_hess(hess_left, hess_right);
      return g * h / std::max(h + l, CONTRAST_MIN_TERM);
    }
  }
  return g;
}

}  // namespace tarvolt
