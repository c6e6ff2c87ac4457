// Fixtures for the histogram and split-search suites: synthetic binned matrices
// with full missing-value bookkeeping, gradients, and brute-force histograms.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "binning/binned_data.hpp"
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
    b.bin_indices.insert(b.bin_indices.end(), codes[f].begin(), codes[f].end());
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
  b.cll_hash_bins.assign(b.bin_indices.size(), 0);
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

}  // namespace split_test
