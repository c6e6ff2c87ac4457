// Shared inline pieces of the walks on raw float64 rows: the feature accessor that
// evaluates virtual features, edge searches and the node test. Included by the raw,
// soft and pruned evaluators.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "binning/binned_data.hpp"
#include "binning/virtual_feature.hpp"
#include "tree/cat_pair.hpp"
#include "tree/decision_tree.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt::raw {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Value of feature f for a raw row: the row's own entry below virtual_first_id, the
// virtual formula at or above it; NaN (missing) beyond the row or the definitions.
// Every read of a feature on a raw row goes through here, so splits, projections,
// lookup keys and leaf terms placed on a virtual column all see its value. A virtual
// value that is not finite is missing, as the training and evaluation codes have it.
inline double feature_value(const BinnedData& b, std::span<const double> row, std::uint64_t f) {
  if (f < b.virtual_first_id) return f < row.size() ? row[f] : NaN;
  const std::uint64_t k = f - b.virtual_first_id;
  if (k >= b.virtual_defs.size()) return NaN;
  const double v = eval_virtual_feature(b.virtual_defs[k], row);
  return std::isfinite(v) ? v : NaN;
}

// Edge list of feature g, empty when g has none.
inline std::span<const double> edges_of(const BinnedData& b, std::uint64_t g) {
  return g < b.bin_edges.size() ? std::span<const double>(b.bin_edges[g]) : std::span<const double>();
}

// First index i with e[i] >= x (m when every edge is below x); x is not NaN. A plain
// bisection, defined for any edge list, sorted or not.
inline std::size_t lower_bound(std::span<const double> e, double x) {
  std::size_t lo = 0, hi = e.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (e[mid] < x) lo = mid + 1; else hi = mid;
  }
  return lo;
}

inline constexpr std::size_t NO_POSITION = ~std::size_t{0};

// Bin position of a numeric value: min(m - 1, lower bound), none for no edges or NaN.
inline std::size_t position(std::span<const double> e, double x) {
  if (e.empty() || std::isnan(x)) return NO_POSITION;
  const std::size_t i = lower_bound(e, x);
  return i < e.size() ? i : e.size() - 1;
}

// Category position of a non-NaN value of feature f: the index of the kept category
// at the lower bound when it lies within 0.5. An unseen category takes the
// other-categories code m where training put rows into that bin, so it routes as
// those rows did; otherwise it has no position (NO_POSITION), as its code is missing.
inline std::size_t category_position(const BinnedData& b, std::uint64_t f, double x) {
  const std::span<const double> e = edges_of(b, f);
  const std::size_t i = lower_bound(e, x);
  if (i < e.size() && std::fabs(e[i] - x) < 0.5) return i;
  return b.has_other_category_rows(f) ? e.size() : NO_POSITION;
}

// Oblique projection on bin positions; nullopt when the node cannot be projected.
inline std::optional<double> oblique_projection(const DecisionTree& t, std::size_t n,
                                                const BinnedData& b,
                                                std::span<const double> row) {
  const std::size_t i = 2 * n;
  if (i + 1 >= t.oblique_features.size() || i + 1 >= t.oblique_weights.size()) return std::nullopt;
  const std::uint32_t fa = t.oblique_features[i];
  if (fa == NO_FEATURE) return std::nullopt;
  const std::size_t pa = position(edges_of(b, fa), feature_value(b, row, fa));
  if (pa == NO_POSITION) return std::nullopt;
  const double p = double(pa) * double(t.oblique_weights[i]);
  const std::uint32_t fb = t.oblique_features[i + 1];
  if (fb == NO_FEATURE) return p;
  const std::size_t pb = position(edges_of(b, fb), feature_value(b, row, fb));
  if (pb == NO_POSITION) return std::nullopt;
  return p + double(pb) * double(t.oblique_weights[i + 1]);
}

inline CatPairDecision cat_pair_decision(const DecisionTree& t, std::size_t n,
                                         const BinnedData& b, std::span<const double> row) {
  const std::uint32_t fa = t.split_features[n];
  const std::uint32_t fb = t.cat_pair_feat2[n];
  const double xa = feature_value(b, row, fa);
  const double xb = feature_value(b, row, fb);
  if (std::isnan(xa) || std::isnan(xb)) return CatPairDecision::Unknown;
  const std::size_t ia = category_position(b, fa, xa);
  const std::size_t ib = category_position(b, fb, xb);
  if (ia == NO_POSITION || ib == NO_POSITION) return CatPairDecision::Unknown;
  return decide_cat_pair_cell(walk::pair_split_at(t, n), ia, ib);
}

// Node test on a raw row, the one rule of every raw walk (plain, score-aware, soft,
// pruned and leaf ids). A row the node cannot place (a missing or unprojectable value,
// a category without a code, a pair without a known cell) takes the missing side,
// exactly as predict's walks on bin codes send its missing code. `score` is null for
// walks without score support, where a score-split node reads as a missing value.
inline bool goes_left(const DecisionTree& t, std::uint32_t n, std::uint32_t f,
                      const BinnedData& b, std::span<const double> row, const double* score) {
  const bool miss = t.missing_goes_left[n];
  if (score != nullptr && f == SCORE_FEATURE) {
    if (!std::isfinite(*score)) return miss;
    return *score <= double(t.oblique_thresholds[n]);
  }
  if (t.is_oblique_split[n]) {
    const std::optional<double> p = oblique_projection(t, n, b, row);
    return p ? *p <= double(t.oblique_thresholds[n]) : miss;
  }
  const double x = feature_value(b, row, f);
  if (std::isnan(x)) return miss;
  if (walk::is_pair_node(t, n)) return cat_pair_goes_left(cat_pair_decision(t, n, b, row), miss);
  TV_CHECK(f < b.bin_edges.size(), "split feature without bin definition");
  const std::span<const double> e = b.bin_edges[f];
  if (t.is_cat_split[n]) {
    // A bitset on a numeric feature is a band of bins: the value takes the bin code the
    // binning gives it (code 0 without edges), as the binned walks test it.
    const bool categorical = f < b.is_categorical.size() && b.is_categorical[f];
    if (!categorical) return walk::mask_bit(t.cat_left_masks[n], e.empty() ? 0 : position(e, x));
    const std::size_t i = category_position(b, f, x);
    return i == NO_POSITION ? miss : walk::mask_bit(t.cat_left_masks[n], i);
  }
  const std::size_t s = t.split_bins[n];
  return s < e.size() ? x <= e[s] : true;
}

// Child of node n on the given side, with the walk's bounds check.
inline std::uint32_t child(const DecisionTree& t, std::uint32_t n, bool left) {
  const std::uint32_t c = left ? t.left_children[n] : t.right_children[n];
  TV_CHECK(c < t.split_features.size(), "tree walk left the tree");
  return c;
}

// Sum of leaf v's ramp terms on bin positions, as the raw and soft walks add them.
inline double ramp_sum_raw(const DecisionTree& t, std::size_t v, const BinnedData& b,
                           std::span<const double> row) {
  double sum = 0.0;
  const std::uint64_t k = t.terms().ramp_k;
  if (t.terms().ramp_slopes.empty() || k == 0 || v > (~std::uint64_t{0} - k) / k) return sum;
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint64_t j = v * k + i;
    if (j >= t.terms().ramp_features.size() || j >= t.terms().ramp_slopes.size()) break;
    const std::uint32_t g = t.terms().ramp_features[j];
    if (g == NO_FEATURE) continue;
    const std::size_t p = position(edges_of(b, g), feature_value(b, row, g));
    if (p == NO_POSITION) continue;
    sum += double(p) * t.terms().ramp_slopes[j];
  }
  return sum;
}

}  // namespace tarvolt::raw
