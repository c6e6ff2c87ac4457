// Fixtures for the histogram and split-search suites: synthetic binned matrices
// with full missing-value bookkeeping, gradients, brute-force histograms, and
// reference scans that restate the numeric and categorical split scores.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"
#include "search/split_numeric.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace split_test {

using namespace tarvolt;

inline const double NaN = std::numeric_limits<double>::quiet_NaN();
inline const double NEG_INF = -std::numeric_limits<double>::infinity();
inline constexpr std::uint16_t MISS = MISSING_BIN;

// Small deterministic generator (64-bit LCG) for test data.
struct Lcg {
  std::uint64_t s;
  explicit Lcg(std::uint64_t seed) : s(seed * 2 + 1) {}
  std::uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 11;
  }
  double uniform() { return static_cast<double>(next()) * 0x1.0p-53; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// A matrix from feature-major codes: edges sized so that numeric feature f has
// `bins[f]` slots (categorical: bins[f] - 1 kept categories plus the other bin);
// missing flags, counts and the non-missing index filled as binning would.
inline BinnedData matrix_from_codes(const std::vector<std::vector<std::uint16_t>>& codes,
                                    const std::vector<std::size_t>& bins,
                                    const std::vector<bool>& categorical = {}) {
  BinnedData b;
  b.n_features = codes.size();
  b.n_rows = codes.empty() ? 0 : codes[0].size();
  for (std::size_t f = 0; f < codes.size(); ++f) {
    const bool cat = f < categorical.size() && categorical[f];
    std::vector<std::uint16_t>& all = b.bin_indices.mut();
    all.insert(all.end(), codes[f].begin(), codes[f].end());
    std::vector<double> edges(cat ? bins[f] - 1 : bins[f]);
    std::iota(edges.begin(), edges.end(), 0.0);
    b.bin_edges.push_back(edges);
    b.is_categorical.push_back(cat);
    std::uint32_t present = 0;
    for (const std::uint16_t c : codes[f]) present += c != MISS;
    b.feature_has_missing.push_back(present != codes[f].size());
    b.feature_non_missing_count.push_back(present);
  }
  b.n_raw_features = b.n_features;
  b.cll_is_categorical = b.is_categorical;
  b.cll_n_bins.assign(codes.size(), 0);
  // Categorical features get stored buckets (all 0 until a fixture sets them).
  for (std::size_t f = 0; f < codes.size(); ++f)
    b.append_lookup_buckets(b.is_categorical[f] ? std::vector<std::uint16_t>(b.n_rows, 0)
                                                : std::vector<std::uint16_t>());
  b.rebuild_non_missing_index();
  return b;
}

// n_rows random codes per feature; feature f is missing with probability missing[f].
inline BinnedData random_matrix(std::size_t n_rows, const std::vector<std::size_t>& bins,
                                const std::vector<double>& missing, std::uint64_t seed,
                                const std::vector<bool>& categorical = {}) {
  Lcg rng(seed);
  std::vector<std::vector<std::uint16_t>> codes(bins.size(), std::vector<std::uint16_t>(n_rows));
  for (std::size_t f = 0; f < bins.size(); ++f)
    for (std::size_t r = 0; r < n_rows; ++r)
      codes[f][r] = rng.uniform() < missing[f] ? MISS : static_cast<std::uint16_t>(rng.below(bins[f]));
  return matrix_from_codes(codes, bins, categorical);
}

struct Grads {
  std::vector<double> grad, hess;
};

inline Grads random_grads(std::size_t n, std::uint64_t seed) {
  Lcg rng(seed);
  Grads g;
  g.grad.resize(n);
  g.hess.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    g.grad[r] = rng.uniform() * 2.0 - 1.0;
    g.hess[r] = 0.25 + rng.uniform();
  }
  return g;
}

// The search settings `prm` reading the matrix and gradients of a test, settled.
inline SplitParams on_data(SplitParams prm, const BinnedData& b, const Grads& g) {
  prm.binned = &b;
  prm.grad = g.grad;
  prm.hess = g.hess;
  settle_scan_switches(prm);
  return prm;
}

inline std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

// Every k-th row from `offset`.
inline std::vector<std::uint32_t> strided_rows(std::size_t n, std::size_t k, std::size_t offset) {
  std::vector<std::uint32_t> r;
  for (std::size_t i = offset; i < n; i += k) r.push_back(static_cast<std::uint32_t>(i));
  return r;
}

// A node of a split search: the matrix, its gradients, the node's rows and their
// gradient and hessian totals.
struct SearchNode {
  BinnedData b;
  Grads g;
  std::vector<std::uint32_t> rows;
  double gp, hp;
};

// Per-slot and missing sums of one feature over the listed rows, each occurrence
// counted, by the definition alone.
struct BruteHistogram {
  std::vector<double> grad, hess;
  double missing_grad = 0.0, missing_hess = 0.0;
};

inline BruteHistogram brute_histogram(const BinnedData& b, std::uint64_t f, const Grads& g,
                                      const std::vector<std::uint32_t>& rows) {
  BruteHistogram h;
  h.grad.assign(b.slot_count(f), 0.0);
  h.hess.assign(b.slot_count(f), 0.0);
  for (const std::uint32_t r : rows) {
    const std::uint16_t c = b.bin_indices[f * b.n_rows + r];
    if (c == MISS) {
      h.missing_grad += g.grad[r];
      h.missing_hess += g.hess[r];
    } else {
      h.grad[c] += g.grad[r];
      h.hess[c] += g.hess[r];
    }
  }
  return h;
}

inline double sum_of(const std::vector<double>& v, const std::vector<std::uint32_t>& rows) {
  double s = 0.0;
  for (const std::uint32_t r : rows) s += v[r];
  return s;
}

// Field-by-field equality of two candidates (NaN equals NaN).
inline bool same_candidate(const SplitCandidate& a, const SplitCandidate& b) {
  auto same = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
  return same(a.gain, b.gain) && a.feature == b.feature && a.split_bin == b.split_bin &&
         a.missing_goes_left == b.missing_goes_left && a.is_cat_split == b.is_cat_split &&
         a.is_oblique_split == b.is_oblique_split && a.cat_left_mask == b.cat_left_mask &&
         a.oblique_features == b.oblique_features && a.oblique_weights == b.oblique_weights &&
         a.oblique_threshold == b.oblique_threshold && same(a.left_grad_sum, b.left_grad_sum) &&
         same(a.left_hess_sum, b.left_hess_sum);
}

// Settings of a split score as the reference scans read them.
struct GainTerms {
  double lambda = 1.0;
  double gamma = 0.0;
  double mcw = 1.0;             // min_child_weight
  double l1 = 0.0;              // soft threshold of the gradient sums when > 0
  double gain_penalty = 0.0;    // child-variance penalty when > 0
  double pessimism = 0.0;       // split_pessimism of the matrix
  double audit = 0.0;           // cat_audit_strength of the matrix (categorical scan only)
  std::uint64_t n_features = 1; // feature count of the matrix, for the pessimism weight
  double dispersion = 1.0;      // the gains' unit: prices the missing side, the category noise
};

// Score of one split from its children and parent sums, before the missing penalty:
// regularised gain of the soft-thresholded sums less gamma, less the child-variance
// penalty, then one multiple-comparison shrink per weight in `weights`, each only
// while the score is positive and finite.
inline double reference_split_score(const GainTerms& t, double gl, double hl, double gr,
                                    double hr, double gp, double hp,
                                    const std::vector<double>& weights) {
  auto soft = [&](double x) {
    if (!(t.l1 > 0.0)) return x;
    return x > t.l1 ? x - t.l1 : (x < -t.l1 ? x + t.l1 : 0.0);
  };
  const double l = t.lambda;
  double s = 0.5 * (soft(gl) * soft(gl) / (hl + l) + soft(gr) * soft(gr) / (hr + l) -
                    soft(gp) * soft(gp) / (hp + l)) -
             t.gamma;
  if (t.gain_penalty > 0.0) s -= 0.5 * t.gain_penalty * (1.0 / (hl + l) + 1.0 / (hr + l) - 1.0 / (hp + l));
  for (const double w : weights) {
    if (!(std::isfinite(s) && s > 0.0)) break;
    const double h = std::isnan(std::min(hl, hr)) ? hl : std::max(0.0, std::min(hl, hr));
    const double var = 0.5 * (1.0 / std::max(hl + l, 1e-12) + 1.0 / std::max(hr + l, 1e-12) -
                              1.0 / std::max(hp + l, 1e-12));
    s = s * h / std::max(h + w, 1e-12) - w * std::max(0.0, var);
  }
  return s;
}

// Charge of every split of a feature whose node has missing and non-missing weight: one
// bit (ln 2) in the gains' units, times the missing rows' share of the node's hessian.
inline double reference_missing_penalty(const BruteHistogram& h, double hp, double dispersion) {
  const double hm = h.missing_hess, hnm = std::max(hp - hm, 0.0), tiny = 1e-12 * (hm + hnm);
  return hm > tiny && hnm > tiny ? dispersion * std::log(2.0) * (hm / (hm + hnm)) : 0.0;
}

struct RefResult {
  double gain = NEG_INF;
  std::size_t cut = 0;
  bool missing_left = true;
};

// The numeric scan restated (no jitter, no monotone sign, no contrast test): per
// direction, list the scored cuts first; a score is smoothed with the next scored cut
// of its direction (or discounted when last) and is compared when that next cut is
// reached (missing-left first at a cut), the discounted ones at the end; the first of
// the largest wins.
inline RefResult reference_numeric_scan(const BruteHistogram& h, double gp, double hp,
                                        const GainTerms& t) {
  const std::size_t slots = h.grad.size();
  const double mp = reference_missing_penalty(h, hp, t.dispersion);
  const double cuts = static_cast<double>(std::max<std::size_t>(slots - 1, 1));
  std::vector<double> weights;
  if (t.pessimism > 0.0)
    weights.push_back(t.pessimism * std::log(std::max(2.0, static_cast<double>(t.n_features) * cuts)));
  struct Scored {
    std::size_t cut;
    double score;
  };
  struct Event {
    double when;  // cut at which the comparison happens (end = infinity)
    int variant;
    double score;
    std::size_t cut;
  };
  std::vector<Event> events;
  for (int v = 0; v < 2; ++v) {
    std::vector<Scored> scored;
    double gl = 0, hl = 0;
    for (std::size_t k = 0; k + 1 < slots; ++k) {
      gl += h.grad[k];
      hl += h.hess[k];
      if (h.hess[k] == 0.0) continue;
      const double gL = v == 0 ? gl + h.missing_grad : gl, hL = v == 0 ? hl + h.missing_hess : hl;
      const double gR = gp - gL, hR = hp - hL;
      if (!(hL >= t.mcw && hR >= t.mcw)) continue;
      const double s = reference_split_score(t, gL, hL, gR, hR, gp, hp, weights) - mp;
      if (std::isfinite(s)) scored.push_back({k, s});
    }
    for (std::size_t j = 0; j < scored.size(); ++j) {
      double s = scored[j].score;
      if (j + 1 < scored.size()) {
        const double next = scored[j + 1].score;
        if (s > 0) s = next > 0 ? 0.75 * s + 0.25 * std::min(s, next) : 0.75 * s;
        events.push_back({static_cast<double>(scored[j + 1].cut), v, s, scored[j].cut});
      } else {
        events.push_back({INFINITY, v, s > 0 ? 0.92 * s : s, scored[j].cut});
      }
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.when != b.when ? a.when < b.when : a.variant < b.variant;
  });
  RefResult r;
  for (const Event& e : events)
    if (e.score > r.gain) r = {e.score, e.cut, e.variant == 0};
  return r;
}

struct RefCatResult {
  double gain = NEG_INF;
  std::vector<std::uint64_t> left_mask;
  bool missing_left = true;
};

// The categorical scan restated for at most 32 non-empty categories and no prototype
// cap (so every prefix of every order is scored): the orders by bin, by smoothed
// ratio and, when the category means spread beyond their noise, by shrunk mean
// (duplicates dropped); each prefix in both missing directions; the first strictly
// best score wins.
inline RefCatResult reference_categorical_scan(const BruteHistogram& h, double gp, double hp,
                                               const GainTerms& t, double cat_smooth) {
  struct Item {
    std::uint64_t bin;
    double g, hs;
  };
  std::vector<Item> items;
  for (std::size_t b = 0; b < h.grad.size(); ++b)
    if (h.hess[b] > 0.0) items.push_back({b, h.grad[b], h.hess[b]});
  RefCatResult r;
  const std::size_t n = items.size();
  if (n < 2 || n > 32) return r;
  const double gnm = gp - h.missing_grad, hnm = hp - h.missing_hess;
  const double m = hnm > 1e-10 ? gnm / hnm : 0.0;
  auto by_key = [&](auto key) {
    std::vector<Item> o = items;
    std::stable_sort(o.begin(), o.end(), [&](const Item& a, const Item& b) { return key(a) < key(b); });
    return o;
  };
  std::vector<std::vector<Item>> orders = {items};
  orders.push_back(by_key([&](const Item& it) { return (it.g + cat_smooth * m) / (it.hs + cat_smooth); }));
  double total = 0.0, spread = 0.0, noise = 0.0;
  for (const Item& it : items) total += it.hs;
  for (const Item& it : items) {
    spread += it.hs * (it.g / it.hs - m) * (it.g / it.hs - m) / total;
    noise += 1.0 / total;
  }
  // Each category mean's noise is the gains' unit over its hessian.
  const double tau2 = std::max(0.0, spread - t.dispersion * noise);
  if (n > 2 && tau2 > 0.0)
    orders.push_back(by_key([&](const Item& it) {
      const double w = it.hs * tau2 / (it.hs * tau2 + t.dispersion);
      return m + w * (it.g / it.hs - m);
    }));
  const double k = static_cast<double>(n - 1);
  // Pessimism first, then the audit, each with its own weight.
  std::vector<double> weights;
  if (t.pessimism > 0.0)
    weights.push_back(t.pessimism * std::log(std::max(2.0, static_cast<double>(t.n_features) * k)));
  if (t.audit > 0.0) weights.push_back(t.audit * std::log(std::max(2.0, k)));
  const double mp = reference_missing_penalty(h, hp, t.dispersion);
  std::vector<std::vector<std::uint64_t>> seen;
  for (const auto& order : orders) {
    std::vector<std::uint64_t> bins;
    for (const Item& it : order) bins.push_back(it.bin);
    if (std::find(seen.begin(), seen.end(), bins) != seen.end()) continue;
    seen.push_back(bins);
    double gl = 0.0, hl = 0.0;
    for (std::size_t pos = 0; pos + 1 < n; ++pos) {
      gl += order[pos].g;
      hl += order[pos].hs;
      for (int v = 0; v < 2; ++v) {
        const double gL = v == 0 ? gl + h.missing_grad : gl, hL = v == 0 ? hl + h.missing_hess : hl;
        const double gR = gp - gL, hR = hp - hL;
        if (!(hL >= t.mcw && hR >= t.mcw)) continue;
        const double s = reference_split_score(t, gL, hL, gR, hR, gp, hp, weights) - mp;
        if (!(std::isfinite(s) && s > r.gain)) continue;
        r.gain = s;
        r.missing_left = v == 0;
        r.left_mask.clear();
        for (std::size_t i = 0; i <= pos; ++i) {
          const std::uint64_t b = order[i].bin;
          if (r.left_mask.size() <= b / 64) r.left_mask.resize(b / 64 + 1, 0);
          r.left_mask[b / 64] |= std::uint64_t{1} << (b % 64);
        }
      }
    }
  }
  return r;
}

// find_feature_split with the node's gradients and hessians gathered in list order,
// as the search driver hands them over.
inline SplitCandidate feature_split(std::uint64_t f, const SplitParams& params,
                                    const SplitNode& node, std::span<double> scratch_grad,
                                    std::span<double> scratch_hess) {
  std::vector<double> grad, hess;
  gather_in_list_order(params.grad, node.rows, grad);
  gather_in_list_order(params.hess, node.rows, hess);
  return find_feature_split(f, params, node, grad, hess, scratch_grad, scratch_hess);
}

}  // namespace split_test
