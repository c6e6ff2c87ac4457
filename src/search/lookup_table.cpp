// Lookup-table leaves: bucket gain, gain shrink, single-feature search, cell fit
// and prior strength.
#include "search/lookup_table.hpp"

#include <algorithm>
#include <cmath>

#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"

namespace tarvolt {

// Scores, shrinks and fits lookup tables from gradient and hessian sums per cell. A search gets a
// raw gain from lookup_bucket_gain, derives a prior strength from the same sums, shrinks the gain
// with it and then builds the table, so judging and fitting have to use the same strength. Cells
// with too little hessian earn no gain and take the node's value in the fitted table. No state is
// kept between calls; everything travels in the arguments and the LookupCandidate.
BucketGain lookup_bucket_gain(std::span<const double> grad_sums, std::span<const double> hess_sums,
                              double node_grad, double node_hess, const LookupGainParams& p,
                              double mu) {
  TV_CHECK(grad_sums.size() == hess_sums.size(), "bucket sums of different lengths");
  BucketGain out;
  double s = 0.0;
  for (std::size_t b = 0; b < hess_sums.size(); ++b) {
    const double h = hess_sums[b];
    // The negated comparison also skips a NaN hessian, and k counts just the cells that pass.
    if (!(h >= p.min_hess) || std::isnan(grad_sums[b])) continue;
    ++out.k;
    s += grad_sums[b] * grad_sums[b] / (h + p.lambda);
  }
  // The charge grows with the root of the cell count: 4 passing cells, penalty 2 and mu 1.5 cost 2
  // * 2 * 1.5 = 6.
  out.gain = 0.5 * (s - node_grad * node_grad / (node_hess + p.lambda)) -
             std::sqrt(static_cast<double>(out.k)) * p.penalty * mu;
  return out;
}

// Scales the gain by n_rows / (c * d + n_rows), where d is the table's effective degrees of
// freedom. Two equal heavy cells without regularisation give d = 2 - 1 = 1, so 24 rows and c = 8
// keep 24 / 32 = 0.75 of the gain.
double shrink_lookup_gain(double gain, std::span<const double> hess_sums, double strength,
                          double lambda, double min_child_weight, double c, double n_rows) {
  const double tau = std::fmax(min_child_weight, 1e-12);
  const double d_reg = std::fmax(strength, 0.0) + std::fmax(lambda, 0.0);
  double w_sum = 0.0, a_sum = 0.0, b_sum = 0.0;
  for (const double h : hess_sums) {
    if (!(h > 0.0)) continue;
    const double e = std::exp(-h / tau);
    const double q = h / std::fmax(h + d_reg, 1e-12);
    const double w = h * (1.0 - e);
    w_sum += w;
    a_sum += w * q;
    b_sum += (1.0 - e) * q;
  }
  // Subtracting the weighted mean of q accounts for the one value a constant leaf already has, so
  // a lone cell ends at d = 0 and its gain stays unshrunk.
  const double d = w_sum > 0.0 ? std::fmax(b_sum - a_sum / w_sum, 0.0) : 0.0;
  if (std::isfinite(gain) && gain > 0.0 && d > 0.0) return gain * n_rows / (c * d + n_rows);
  return gain;
}

double lookup_cell_value(double g, double h, double a, double s, double lambda, double min_hess) {
  // The separate h > 0 test sends an empty cell to a even when min_hess is 0.
  if (!(h >= min_hess) || !(h > 0.0) || std::isnan(g)) return a;
  // The Newton term is given h * g, so it already carries the weight h, while a carries the weight
  // s. With s = 4 and h = 12, a makes up 4 / 16 of the cell's value.
  if (s > 0.0) return (a * s + newton_leaf_value(h * g, lambda + h)) / (s + h);
  return newton_leaf_value(g, h + lambda);
}

void check_lookup_rows(const BinnedData& binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows) {
  const std::size_t limit =
      std::min({grad.size(), hess.size(), static_cast<std::size_t>(binned.n_rows)});
  std::uint32_t top = 0;
  for (const std::uint32_t r : rows) top = std::max(top, r);
  // Testing the largest row covers them all. An empty node has to pass explicitly, because top
  // stays 0 and limit may be 0 as well.
  TV_CHECK(rows.empty() || top < limit, "lookup search row beyond the gradients or the matrix");
}

bool has_lookup_column(const BinnedData& b, std::uint64_t f) {
  return f < b.cll_is_categorical.size() && b.cll_is_categorical[f] && f < b.cll_n_bins.size() &&
         b.cll_n_bins[f] > 0;
}

std::span<const std::uint16_t> lookup_codes(const BinnedData& b, std::uint64_t f) {
  // Only flagged features are searched, and those keep their buckets stored.
  const std::span<const std::uint16_t> codes = b.stored_lookup_buckets(f);
  TV_CHECK(f < b.n_features && codes.size() == b.n_rows, "lookup column without stored buckets");
  return codes;
}

std::optional<LookupCandidate> find_cat_lookup_feature(const BinnedData& binned,
                                                       std::span<const double> grad,
                                                       std::span<const double> hess,
                                                       const SplitNode& node,
                                                       const LookupGainParams& p) {
  const std::span<const std::uint32_t> rows = node.rows;
  check_lookup_rows(binned, grad, hess, rows);
  auto score = [&](std::size_t f) -> std::optional<LookupCandidate> {
    if (!has_lookup_column(binned, f)) return std::nullopt;
    const std::uint64_t n_f = binned.cll_n_bins[f];
    const std::span<const std::uint16_t> codes = lookup_codes(binned, f);
    LookupCandidate c;
    c.grad_sums.assign(n_f, 0.0);
    c.hess_sums.assign(n_f, 0.0);
    for (const std::uint32_t r : rows) {
      const std::uint16_t code = codes[r];
      if (code == MISSING_BIN || code >= n_f) continue;
      c.grad_sums[code] += grad[r];
      c.hess_sums[code] += hess[r];
    }
    const BucketGain bg =
        lookup_bucket_gain(c.grad_sums, c.hess_sums, node.grad, node.hess, p, 1.0);
    if (bg.k < 2) return std::nullopt;
    c.gain = bg.gain;
    c.feature = f;
    c.n_buckets = n_f;
    c.buckets_used = bg.k;
    return c;
  };
  std::vector<std::optional<LookupCandidate>> scored =
      score_lookup_features<std::optional<LookupCandidate>>(binned.n_features, rows.size(), score);
  std::optional<LookupCandidate> best;
  for (std::optional<LookupCandidate>& c : scored) {
    // Strict comparison in feature order leaves a tie with the lowest feature number; the entry
    // moved from is not read again.
    if (!c || (best ? !(c->gain > best->gain) : !(c->gain > 0.0))) continue;
    best = std::move(c);
  }
  return best;
}

namespace {

// Keeps the low 32 bits, so a 64-bit marker with all bits set becomes the 32-bit value with all
// bits set.
std::uint32_t low_feature_bits(std::uint64_t f) { return static_cast<std::uint32_t>(f); }

}  // namespace

CatLookup build_cat_lookup(const LookupCandidate& c, double a, double s, double lambda,
                           double min_hess) {
  TV_CHECK(c.grad_sums.size() == c.n_buckets && c.hess_sums.size() == c.n_buckets,
           "lookup candidate sums of another length than its bucket count");
  CatLookup t;
  t.bin_values.resize(c.n_buckets);
  for (std::size_t b = 0; b < c.n_buckets; ++b)
    t.bin_values[b] = lookup_cell_value(c.grad_sums[b], c.hess_sums[b], a, s, lambda, min_hess);
  t.default_value = a;
  t.n_coarse_bins = 0;
  t.is_numeric = false;
  t.feature = low_feature_bits(c.feature);
  t.feature2 = low_feature_bits(c.feature2);
  t.feature3 = low_feature_bits(c.feature3);
  t.pair_stride = c.pair_stride;
  t.triple_stride = c.triple_stride;
  return t;
}

std::pair<CatLookup, double> build_cat_lookup_result(std::pair<double, LookupCandidate>&& scored,
                                                     double a, double s, double lambda,
                                                     double min_hess) {
  return {build_cat_lookup(scored.second, a, s, lambda, min_hess), scored.first};
}

// Estimates how far the cells' means spread around the node's mean beyond noise and returns the
// inverse of that variance, held within bounds around base. A wide spread gives a weak prior, a
// narrow one a strong prior. Without adaptive, or with fewer than two usable cells, the result is
// base, or 0 for a negative base.
double cat_lookup_prior_strength(std::span<const double> grad_sums,
                                 std::span<const double> hess_sums, bool adaptive,
                                 double node_grad, double node_hess, double lambda, double tau,
                                 double base) {
  const double base_pos = base > 0.0 ? base : 0.0;
  if (grad_sums.size() != hess_sums.size() || !(base_pos > 0.0) || !adaptive ||
      grad_sums.empty())
    return base_pos;
  const double t = std::fmax(tau, 1e-12);
  const double lam = std::fmax(lambda, 0.0);
  const double m0 = node_grad / std::fmax(node_hess + lam, 1e-12);
  double w_sum = 0.0, a_sum = 0.0, b_sum = 0.0;
  std::size_t counted = 0;
  for (std::size_t b = 0; b < hess_sums.size(); ++b) {
    const double h = hess_sums[b];
    if (!(h > 0.0)) continue;
    const double w = h * (1.0 - std::exp(-h / t));
    if (!(w > 0.0)) continue;
    const double d_den = std::fmax(h + lam, 1e-12);
    const double d = m0 - grad_sums[b] / d_den;
    w_sum += w;
    a_sum += w * d * d;
    b_sum += w / d_den;
    ++counted;
  }
  if (counted < 2 || !(w_sum > 0.0)) return base_pos;
  // b_sum / w_sum is the part of the spread that noise explains. Two equal cells that differ from
  // m0 by 0.5, each with d_den = 10, give v = 0.25 - 0.1 = 0.15 and so a strength of about 6.7
  // before the bounds.
  const double v = std::fmax(a_sum / w_sum - b_sum / w_sum, 0.0);
  // No spread beyond noise: the table gets the strongest prior allowed.
  if (v <= 1e-12 || std::isinf(v)) return std::fmin(std::fmax(250.0 * base_pos, base_pos), 5000.0);
  // A base of 1 allows strengths from 1 to 250, and a base of 30 allows 7.5 to 5000.
  const double lo = std::fmax(0.25 * base_pos, 1.0);
  const double hi = std::fmin(std::fmax(250.0 * base_pos, lo), 5000.0);
  // std::clamp requires lo <= hi, and a base above 20000 pushes lo past the cap of 5000.
  if (lo >= hi) return lo;
  return std::clamp(1.0 / v, lo, hi);
}

}  // namespace tarvolt
