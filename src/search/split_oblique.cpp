// Oblique two-feature split search: feature screening, a weighted least-squares
// direction per pair, a threshold scan over coarse cells, and the honest check.
#include "search/split_oblique.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "platform/errors.hpp"
#include "search/split_drivers.hpp"
#include "search/split_gain.hpp"
#include "search/split_params.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Both a sample size for fitting directions and a node-size switch: nodes up to this many rows
// screen in one more feature.
constexpr std::size_t DIRECTION_SAMPLE_ROWS = 4096;
constexpr std::size_t MAX_GRID_SIDE = 64;

struct Screened {
  double score;
  std::uint64_t f;
};

// One feature pair through all steps: the s.. sums feed the least-squares fit, the cell fields its
// slice of the shared cell arrays. A pair whose valid stays false is skipped by every later step.
struct Pair {
  std::uint64_t fa, fb;
  std::size_t sa, sb;  // bin counts
  double sxx = 0, sxy = 0, syy = 0, sxt = 0, syt = 0;
  std::size_t count = 0;
  bool valid = false;
  double wa = 0, wb = 0;  // unit direction on the scaled codes
  std::size_t ca = 0, cb = 0;
  std::size_t cell_offset = 0;
  double miss_grad = 0, miss_hess = 0;
};

// Code scaled to [-1, 1] over the feature's bins.
inline double scaled(std::uint16_t code, std::size_t bins) {
  // With 5 bins, codes 0, 2 and 4 become -1, 0 and 1. The divisor is at least 1, so a single bin
  // cannot divide by zero.
  return 2.0 * static_cast<double>(code) /
             static_cast<double>(std::max<std::size_t>(bins > 0 ? bins - 1 : 0, 1)) -
         1.0;
}

// How strongly the feature's bins disagree with the node's Newton value.
double screen_score(const std::vector<double>& gb, const std::vector<double>& hb,
                    std::size_t bins, double gp, double hp, double lambda) {
  double h_nm = 0.0;
  for (std::size_t b = 0; b < bins; ++b) h_nm += hb[b];
  if (!(h_nm > 1e-12)) return 0.0;
  // Both this value and the bins' leave out the Newton minus sign, which cancels in the squared
  // difference.
  const double vp = gp / std::max(hp + lambda, 1e-12);
  double s = 0.0;
  for (std::size_t b = 0; b < bins; ++b) {
    if (!(hb[b] > 1e-12)) continue;
    const double d = vp - gb[b] / std::max(hb[b] + lambda, 1e-12);
    s += hb[b] * d * d;
  }
  // The sum is scaled by the share of the node's hessian that is not missing. For bins g = -4, 4
  // and h = 4, 4 with lambda 0, the node value is 0, each bin adds 4 and the score is about 8.
  return h_nm / (hp + 1e-12) * s;
}

}  // namespace

// A histogram only saves the screening pass; direction fit, cells and the honest check still work
// on the node's rows.
SplitCandidate find_oblique_split(const SplitParams& params, const SplitNode& node,
                                  std::span<const std::uint64_t> features,
                                  const NodeHistogram* hist,
                                  std::span<const std::uint64_t> hist_features) {
  const BinnedData& binned = *params.binned;
  const std::span<const double> grad = params.grad, hess = params.hess;
  const std::span<const std::uint32_t> rows = node.rows;
  const double gp = node.grad, hp = node.hess, mcw = params.min_child_weight;
  const double lambda = params.lambda_reg;
  const std::size_t n = rows.size();
  const std::size_t limit = std::min<std::size_t>(
      {static_cast<std::size_t>(binned.n_rows), grad.size(), hess.size()});
  // Later loops index the gradients and codes by row without further checks, so every row is
  // tested here first.
  for (const std::uint32_t r : rows) TV_CHECK(r < limit, "row index beyond the gradient slices");
  auto code = [&](std::uint64_t f, std::uint32_t r) {
    return binned.bin_indices[static_cast<std::size_t>(f * binned.n_rows) + r];
  };

  // 1. Screening.
  std::vector<Screened> kept;
  std::vector<double> gb, hb;
  for (const std::uint64_t f : features) {
    TV_CHECK(f < binned.n_features && f < binned.bin_edges.size() &&
                 f < binned.is_categorical.size(),
             "feature index beyond the binning tables");
    const std::size_t bins = binned.bin_edges[f].size();
    // The threshold scan has no monotone test, so constrained features must be kept out here.
    // Categorical codes have no order to project.
    if (binned.is_categorical[f] || bins <= 1 || monotone_sign(params.monotone_constraints, f) != 0)
      continue;
    gb.assign(bins, 0.0);
    hb.assign(bins, 0.0);
    std::size_t used = bins;
    if (hist != nullptr) {
      // The binary search needs hist_features ascending, and the position found is also the
      // histogram row. A feature not listed there is dropped, not summed from the rows.
      const auto it = std::lower_bound(hist_features.begin(), hist_features.end(), f);
      if (it == hist_features.end() || *it != f) continue;
      const std::size_t row = static_cast<std::size_t>(it - hist_features.begin());
      const std::size_t stride = static_cast<std::size_t>(hist->stride);
      used = std::min(bins, stride);
      TV_CHECK(row * stride + used <= hist->grad.size() && row * stride + used <= hist->hess.size(),
               "histogram row outside the node histogram");
      for (std::size_t b = 0; b < used; ++b) {
        gb[b] = hist->grad[row * stride + b];
        hb[b] = hist->hess[row * stride + b];
      }
    } else {
      for (const std::uint32_t r : rows) {
        const std::uint16_t c = code(f, r);
        if (c == MISSING_BIN) continue;
        TV_CHECK(c < bins, "bin code beyond the feature's bins");
        gb[c] += grad[r];
        hb[c] += hess[r];
      }
    }
    const double s = screen_score(gb, hb, used, gp, hp, lambda);
    if (s > 0.0 && std::isfinite(s)) kept.push_back({s, f});
  }
  // Stable, so equal scores keep the caller's feature order and the choice is repeatable.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Screened& a, const Screened& b) { return a.score > b.score; });
  // Four features give six pairs, three give three, which limits the per-row work on larger nodes.
  const std::size_t top = n <= DIRECTION_SAMPLE_ROWS ? 4 : 3;
  if (kept.size() > top) kept.resize(top);
  if (kept.size() < 2) return SplitCandidate::empty(0);

  // 2. A direction per pair from a strided sample of the rows.
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      Pair pr;
      pr.fa = kept[i].f;
      pr.fb = kept[j].f;
      pr.sa = binned.bin_edges[pr.fa].size();
      pr.sb = binned.bin_edges[pr.fb].size();
      pairs.push_back(pr);
    }
  const std::size_t step = std::max<std::size_t>(n / DIRECTION_SAMPLE_ROWS, 1);
  // The step rounds down: 10000 rows give step 2 and 5000 sampled rows, while 8191 rows are still
  // all read.
  for (std::size_t i = 0; i < n; i += step) {
    const std::uint32_t r = rows[i];
    const double w = std::max(hess[r], 1e-12);
    // The regression target is the row's own Newton value, weighted by its hessian.
    const double t = -grad[r] / std::max(hess[r] + lambda, 1e-12);
    for (Pair& pr : pairs) {
      const std::uint16_t a = code(pr.fa, r), b = code(pr.fb, r);
      if (a == MISSING_BIN || b == MISSING_BIN) continue;
      const double x = scaled(a, pr.sa), y = scaled(b, pr.sb);
      pr.sxx += w * x * x;
      pr.sxy += w * x * y;
      pr.syy += w * y * y;
      pr.sxt += w * x * t;
      pr.syt += w * y * t;
      ++pr.count;
    }
  }
  bool any_valid = false;
  for (Pair& pr : pairs) {
    if (pr.count < 4) continue;
    // A ridge of 0.1% of the trace keeps the system solvable when the two codes move together:
    // with all three sums at 100, it adds 0.2 to the diagonal and det is 40.04 instead of 0.
    const double ridge = std::max(pr.sxx + pr.syy, 1e-6);
    const double sxx = pr.sxx + 0.001 * ridge, syy = pr.syy + 0.001 * ridge;
    const double det = sxx * syy - pr.sxy * pr.sxy;
    if (!(std::isfinite(det) && std::abs(det) > 1e-12)) continue;
    // Cramer's rule for the 2x2 normal equations. There is no intercept, as only the direction is
    // kept; the threshold is found by the scan.
    const double a = (syy * pr.sxt - pr.syt * pr.sxy) / det;
    const double b = (sxx * pr.syt - pr.sxt * pr.sxy) / det;
    const double norm = std::sqrt(a * a + b * b);
    if (!(std::isfinite(norm) && norm > 1e-8)) continue;
    pr.valid = true;
    pr.wa = a / norm;
    pr.wb = b / norm;
    any_valid = true;
  }
  if (!any_valid) return SplitCandidate::empty(0);

  // 3. Coarse cells of every valid pair, one pass over the rows.
  const std::size_t side = std::max<std::size_t>(
      4, static_cast<std::size_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(n)))));
  std::size_t total_cells = 0;
  for (Pair& pr : pairs) {
    if (!pr.valid) continue;
    // An axis never gets more cells than the feature has bins. From 2048 rows on, sqrt(2n) reaches
    // 64 and the fixed cap decides.
    pr.ca = std::min({pr.sa, side, MAX_GRID_SIDE});
    pr.cb = std::min({pr.sb, side, MAX_GRID_SIDE});
    pr.cell_offset = total_cells;
    total_cells += pr.ca * pr.cb;
  }
  std::vector<double> cell_g(total_cells, 0.0), cell_h(total_cells, 0.0), cell_p(total_cells, 0.0);
  for (const std::uint32_t r : rows) {
    const double g = grad[r], h = hess[r];
    for (Pair& pr : pairs) {
      if (!pr.valid) continue;
      const std::uint16_t a = code(pr.fa, r), b = code(pr.fb, r);
      if (a == MISSING_BIN || b == MISSING_BIN) {
        // One missing code is enough to make the row missing for this pair, since its projection
        // is then undefined.
        pr.miss_grad += g;
        pr.miss_hess += h;
        continue;
      }
      TV_CHECK(a < pr.sa && b < pr.sb, "bin code beyond the feature's bins");
      // Integer scaling keeps the index in range: with 100 bins on 64 cells, code 99 lands in cell
      // 63.
      const std::size_t cell =
          pr.cell_offset + (pr.ca * a / pr.sa) * pr.cb + (pr.cb * b / pr.sb);
      const double proj = pr.wa * scaled(a, pr.sa) + pr.wb * scaled(b, pr.sb);
      cell_g[cell] += g;
      cell_h[cell] += h;
      // Weighted by hessian, so that dividing by the cell's hessian later gives its mean
      // projection.
      cell_p[cell] += std::max(h, 1e-12) * proj;
    }
  }

  // 4. Threshold scan along each pair's direction.
  const double p = binned.split_pessimism;
  // The L1 term is zero here, and the honest check below must score under the same setting.
  const GainRule rule{lambda, 0.0, params.gamma, 0.0, p,
                      pessimism_weight(p, binned.n_features, n > 0 ? n - 1 : 0)};
  SplitCandidate best = SplitCandidate::empty(0);
  struct Item {
    double mean, g, h;
  };
  std::vector<Item> items;
  for (const Pair& pr : pairs) {
    if (!pr.valid) continue;
    items.clear();
    for (std::size_t c = 0; c < pr.ca * pr.cb; ++c) {
      const std::size_t k = pr.cell_offset + c;
      if (cell_h[k] > 0.0) items.push_back({cell_p[k] / std::max(cell_h[k], 1e-12), cell_g[k], cell_h[k]});
    }
    if (items.size() < 2) continue;
    // Ordered by mean projection, the running sums over the items are the left child's non-missing
    // part.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return key_less(a.mean, b.mean); });
    const double pair_mp = missing_penalty(pr.miss_hess, hp - pr.miss_hess, params.dispersion);
    // Slope per raw code, so prediction needs no scaling. With weights 0.6 and 0.8, 5 bins each
    // and midpoint 0, the slopes are 0.3 and 0.4 and tau is 1.4; codes (1, 3) give 1.5 and go
    // right, matching their scaled projection of 0.1.
    const float wa32 = static_cast<float>(2.0 * pr.wa / static_cast<double>(std::max<std::size_t>(pr.sa - 1, 1)));
    const float wb32 = static_cast<float>(2.0 * pr.wb / static_cast<double>(std::max<std::size_t>(pr.sb - 1, 1)));
    double gc = 0.0, hc = 0.0;
    for (std::size_t k = 0; k + 1 < items.size(); ++k) {
      gc += items[k].g;
      hc += items[k].h;
      // Cells with practically equal means cannot be parted by a threshold, so their sums are
      // merged before a cut is tried.
      if (!(items[k].mean + 1e-12 < items[k + 1].mean)) continue;
      // p <= midpoint  <=>  W_a * code_a + W_b * code_b <= midpoint + (w_a + w_b).
      const float tau =
          static_cast<float>((items[k].mean + items[k + 1].mean) / 2.0 + (pr.wa + pr.wb));
      for (int v = 0; v < 2; ++v) {
        const bool ml = v == 0;
        // First pass puts the missing rows left, second right. Without missing rows both score
        // alike, and the strict comparison below keeps missing-left.
        const double gl = ml ? pr.miss_grad + gc : gc, hl = ml ? pr.miss_hess + hc : hc;
        const double gr = ml ? gp - pr.miss_grad - gc : gp - gc;
        const double hr = ml ? hp - pr.miss_hess - hc : hp - hc;
        if (!(hl >= mcw && hr >= mcw)) continue;
        const double gain = penalised_gain(rule, gl, hl, gr, hr, gp, hp) - pair_mp;
        if (std::isfinite(gain) && gain > best.gain) {
          best = SplitCandidate::empty(pr.fa);
          best.gain = gain;
          best.is_oblique_split = true;
          best.oblique_features = {static_cast<std::uint32_t>(pr.fa),
                                   static_cast<std::uint32_t>(pr.fb)};
          best.oblique_weights = {wa32, wb32};
          best.oblique_threshold = tau;
          best.missing_goes_left = ml;
        }
      }
    }
  }
  if (!(std::isfinite(best.gain) && best.gain > 0.0)) return best;

  // 5. Honest check on hashed halves; the in-sample gain alone is too optimistic
  // after choosing features, direction and threshold on the same rows.
  const std::uint64_t fa = best.oblique_features[0], fb = best.oblique_features[1];
  // The seed depends only on row count and feature pair, so repeated runs split the rows into the
  // same halves.
  const std::uint64_t hseed =
      (std::uint64_t{n} * SPLITMIX_MUL2) ^ (fa * GOLDEN) ^ (fb * JITTER_MIX);
  // A copy, because the caller's parameters must keep their L1 term.
  SplitParams without_l1 = params;
  without_l1.l1_reg = 0.0;
  const auto halves = score_split_honest(without_l1, node, best, hseed);
  // A candidate that cannot be scored on the halves, or whose summed score is not positive, is
  // dropped entirely, whatever its in-sample gain.
  if (!halves) return SplitCandidate::empty(0);
  const double s = halves->first + halves->second;
  if (!(std::isfinite(s) && s > 0.0)) return SplitCandidate::empty(0);
  // The blend leans on the honest score: s = 2 and an in-sample gain of 10 give 1.1 + 4.5 = 5.6.
  best.gain = 0.55 * s + 0.45 * best.gain;
  return best;
}

}  // namespace tarvolt
