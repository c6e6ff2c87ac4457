// Band split search of one numeric feature on its per-bin sums.
#include "search/split_interval.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Both ends are inclusive bin indices, so lo == hi is a one-bin band. Inner bands run from bin 1
// to bin n - 2, which leaves at least one bin in either tail.
struct Band {
  std::size_t lo = 0;
  std::size_t hi = 0;
};

// Every band [L, R] within 4 bins of a seed's ends, inner bins only.
struct Window {
  std::size_t l_min, l_max, r_min, r_max;
  bool contains(std::size_t l, std::size_t r) const {
    return l >= l_min && l <= l_max && r >= std::max(r_min, l) && r <= r_max;
  }
};

// Clamps the seed's neighbourhood to the inner bins. The test before subtracting 4 matters because
// the indices are unsigned and would wrap. With n = 10 and seed [3, 7], L runs over 1..7 and R
// over 3..8. Needs n >= 2, which the caller's n < 4 exit ensures.
Window window_of(const Band& seed, std::size_t n) {
  const std::size_t last = n - 2;
  return {std::max<std::size_t>(seed.lo >= 4 ? seed.lo - 4 : 0, 1), std::min(seed.lo + 4, last),
          std::max<std::size_t>(seed.hi >= 4 ? seed.hi - 4 : 0, 1), std::min(seed.hi + 4, last)};
}

}  // namespace

// Works in three stages: find seed bands where the gradient departs from the node's mean ratio,
// list the bands near those seeds, then score them from prefix sums with missing rows on either
// side. The shape tests run on non-missing rows, while the gain also counts the missing ones.
SplitCandidate find_interval_split(std::uint64_t f, const SplitParams& prm,
                                   const FeatureHistogram& hist, const SplitNode& node) {
  const BinnedData& binned = *prm.binned;
  const std::span<const double> bin_grad = hist.grad, bin_hess = hist.hess;
  TV_CHECK(f < binned.bin_edges.size() && f < binned.is_categorical.size(),
           "feature index beyond the binning tables");
  const std::size_t n = binned.bin_edges[f].size();
  if (binned.is_categorical[f] || n < 4) return SplitCandidate::empty(f);
  TV_CHECK(bin_grad.size() >= n && bin_hess.size() >= n, "bin sums shorter than the bin count");

  const double lambda = prm.lambda_reg, l1 = prm.l1_reg;
  const double g_nm = node.grad - hist.missing_grad, h_nm = node.hess - hist.missing_hess;
  // Hessian sums below 1e-12 of the rows' mean weight count as empty.
  const double empty = 1e-12 * prm.weight_unit;
  // Mean gradient per unit of hessian over the non-missing rows. Subtracting rho * hessian from a
  // bin's gradient leaves its departure from that mean, so a run of same-signed excess marks a
  // candidate band.
  const double rho = h_nm > empty ? g_nm / h_nm : 0.0;
  auto excess = [&](std::size_t b) { return bin_grad[b] - rho * bin_hess[b]; };

  // The inner run of bins with the largest total of sign * excess (the first on ties)
  // and that total. Multiplying by -1 only flips signs, so sign -1 finds the run of
  // smallest excess exactly.
  auto largest_run = [&](double sign) {
    double run = 0.0, best = NEG_INF;
    std::size_t start = 1;
    Band range;
    for (std::size_t b = 1; b + 1 < n; ++b) {
      const double e = sign * excess(b);
      // A running total that is not positive can't help a later run, so the run restarts at b.
      // Inner excesses 2, -3, 4, 1 in bins 1..4 give totals 2, -1, 4, 5, hence the band [3, 4]
      // with total 5.
      if (b > 1 && run > 0.0) {
        run += e;
      } else {
        run = e;
        start = b;
      }
      if (run > best) {
        best = run;
        range = {start, b};
      }
    }
    return std::pair{best, range};
  };
  // Seeds: the inner runs of largest and of smallest total excess.
  std::vector<Band> seeds;
  const auto [high, high_band] = largest_run(1.0);
  if (high > 0.0 && std::isfinite(high)) seeds.push_back(high_band);
  const auto [low, low_band] = largest_run(-1.0);
  const bool repeats_max =
      !seeds.empty() && seeds[0].lo == low_band.lo && seeds[0].hi == low_band.hi;
  if (low > 0.0 && std::isfinite(low) && !repeats_max) seeds.push_back(low_band);
  if (seeds.empty()) return SplitCandidate::empty(f);

  std::vector<Band> bands;
  bands.reserve(96);
  std::vector<Window> windows;
  for (const Band& seed : seeds) {
    const Window w = window_of(seed, n);
    for (std::size_t l = w.l_min; l <= w.l_max; ++l) {
      for (std::size_t r = std::max(w.r_min, l); r <= w.r_max; ++r) {
        // Windows of two seeds may overlap. Skipping bands already covered by an earlier window
        // scores them once and keeps bands.size(), which feeds k, a count of distinct bands.
        bool listed = false;
        for (const Window& earlier : windows) listed = listed || earlier.contains(l, r);
        if (!listed) bands.push_back({l, r});
      }
    }
    windows.push_back(w);
  }
  if (bands.empty()) return SplitCandidate::empty(f);

  // pg[b] and ph[b] sum the bins before b, so band [L, R] totals pg[R + 1] - pg[L] without another
  // pass over the bins.
  std::vector<double> pg(n + 1, 0.0), ph(n + 1, 0.0);
  for (std::size_t b = 0; b < n; ++b) {
    pg[b + 1] = pg[b] + bin_grad[b];
    ph[b + 1] = ph[b] + bin_hess[b];
  }

  // Number of comparisons charged by the pessimism weight: bin count times bands tried, at least
  // 2. With 10 bins and 30 bands k is 300, and the weight grows with its logarithm.
  const std::uint64_t k = std::max<std::uint64_t>(
      2, saturating_mul(n, std::max<std::size_t>(bands.size(), 2)));
  // Floors against slivers: a tail needs 6% of the non-missing hessian, a child 10% of the node's.
  // At 200 for both sums and min_child_weight 1, these are 12 and 20.
  const double min_tail = std::max(prm.min_child_weight, 0.06 * std::max(h_nm, 0.0));
  const double min_side = std::max(prm.min_child_weight, 0.1 * std::max(node.hess, 0.0));
  const double p = binned.split_pessimism;
  const GainRule rule{lambda, l1, prm.gamma, prm.gain_penalty, p,
                      pessimism_weight(p, binned.n_features, k)};
  const double mp = missing_penalty(hist.missing_hess, h_nm, prm.dispersion);
  const std::uint64_t h0 = jitter_base(prm.seed, f);
  auto value = [&](double g, double h) { return soft_threshold(g, l1) / (h + lambda); };
  auto score = [&](double g, double h) { return gain_term(g, h, lambda, l1); };

  double best = NEG_INF;
  Band best_band;
  bool best_ml = false;
  double best_gl = NaN, best_hl = NaN;
  for (const Band& band : bands) {
    const double g_in = pg[band.hi + 1] - pg[band.lo], h_in = ph[band.hi + 1] - ph[band.lo];
    const double g_lo = pg[band.lo], h_lo = ph[band.lo];
    const double g_hi = pg[n] - pg[band.hi + 1], h_hi = ph[n] - ph[band.hi + 1];
    const double g_out = g_nm - g_in, h_out = h_nm - h_in;
    // Written as a negated condition so that NaN sums are rejected too.
    if (!(h_in > empty && h_lo >= min_tail && h_hi >= min_tail)) continue;
    // Both tails must lean the same way, else a threshold fits better.
    if (!((g_hi - rho * h_hi) * (g_lo - rho * h_lo) > 0.0)) continue;
    if (!(h_out > empty)) continue;
    const double contrast = std::abs(value(g_out, h_out) - value(g_in, h_in));
    if (!(contrast > 1e-12)) continue;
    // The two tails share one leaf, so their own values may differ by no more than 70% of the gap
    // between band and outside.
    if (!(std::abs(value(g_hi, h_hi) - value(g_lo, h_lo)) <= 0.7 * contrast + 1e-12)) continue;
    const double two = score(g_in, h_in) + score(g_out, h_out);
    // s2 is what separating the band from the outside earns, s3 what giving the tails separate
    // leaves would add. The band is dropped when s3 exceeds a fifth of s2: s2 = 10 with s3 = 3
    // fails, as 3 > 2.
    const double s2 = std::max(0.0, two - score(g_nm, h_nm));
    const double s3 = std::max(0.0, score(g_lo, h_lo) + score(g_in, h_in) + score(g_hi, h_hi) - two);
    if (!(s3 <= 0.2 * s2 + empty)) continue;
    for (int placement = 0; placement < 2; ++placement) {
      const bool ml = placement == 1;  // missing rows first go with the outside
      const double gl = ml ? hist.missing_grad + g_in : g_in;
      const double hl = ml ? hist.missing_hess + h_in : h_in;
      const double gr = ml ? g_out : hist.missing_grad + g_out;
      const double hr = ml ? h_out : hist.missing_hess + h_out;
      // Checked per placement because the missing rows' hessian can lift a side over the floor.
      if (hl < min_side || hr < min_side) continue;
      double g = penalised_gain(rule, gl, hl, gr, hr, node.grad, node.hess);
      // The hash offset is distinct for each band and placement, since hi < n and the lowest bit
      // holds the placement. With n = 10, band [3, 7] gives 74 and 75.
      g = finish_cut_score(g, prm, f, k, {gl, hl, gr, hr}, mp,
                           h0 + 2 * (band.lo * n + band.hi) + (ml ? 1 : 0));
      if (std::isfinite(g) && g > best) {
        best = g;
        best_band = band;
        best_ml = ml;
        best_gl = gl;
        best_hl = hl;
      }
    }
  }
  if (best == NEG_INF) return SplitCandidate::empty(f);
  // Set bits are the bins that go left, and the mask ends at the word holding R. Band [3, 7] sets
  // bits 3 to 7 of one word, value 248. The side of missing rows travels separately in best_ml.
  std::vector<std::uint64_t> mask(best_band.hi / 64 + 1, 0);
  for (std::size_t b = best_band.lo; b <= best_band.hi; ++b)
    mask[b / 64] |= std::uint64_t{1} << (b % 64);
  return bitset_candidate(f, best, std::move(mask), best_ml, best_gl, best_hl);
}

}  // namespace tarvolt
