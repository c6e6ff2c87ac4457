// Lookup-table leaves: the candidate record, the bucket gain with its penalty
// multiplier, the degrees-of-freedom shrink of a table's gain, the best
// single-feature table of a node, the fit of a table's cells and the data-driven
// prior strength. Shared by the growers, the leaf-model search and the lookup refits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "platform/parallel.hpp"
#include "search/split_params.hpp"
#include "tree/cat_lookup.hpp"

namespace tarvolt {

// "No feature" in the 64-bit feature fields of a candidate.
inline constexpr std::uint64_t NO_LOOKUP_FEATURE = ~std::uint64_t{0};

// A table found by a search, before its cells are fitted. Owns its two sums lists,
// both `n_buckets` long.
struct LookupCandidate {
  std::vector<double> grad_sums;
  std::vector<double> hess_sums;
  double gain = 0.0;
  std::uint64_t feature = 0;
  std::uint64_t feature2 = NO_LOOKUP_FEATURE;
  std::uint64_t feature3 = NO_LOOKUP_FEATURE;
  std::uint64_t n_buckets = 0;
  std::uint64_t buckets_used = 0;  // buckets whose hessian sum reaches the threshold
  std::uint64_t pair_stride = 0;
  std::uint64_t triple_stride = 0;
};

// Regularisation of a table search: the tree's L2 term, the per-bucket penalty and
// the hessian threshold a bucket must reach to count.
struct LookupGainParams {
  double lambda = 0.0;
  double penalty = 0.0;
  double min_hess = 0.0;
};

struct BucketGain {
  double gain = 0.0;
  std::uint64_t k = 0;  // buckets with H_b >= min_hess (a NaN sum never counts)
};

// 0.5 (sum over counted buckets of G_b^2 / (H_b + lambda) - G^2 / (H + lambda))
// - sqrt(k) penalty mu. G and H are the node totals: rows without a bucket and
// buckets below the threshold stay in the parent term only. Callers require k >= 2
// (3 for triples).
BucketGain lookup_bucket_gain(std::span<const double> grad_sums, std::span<const double> hess_sums,
                              double node_grad, double node_hess, const LookupGainParams& p,
                              double mu);

// The degrees-of-freedom shrink of a positive finite gain: gain N / (c d + N), d the
// table's effective number of free cells beyond one shared level under prior
// strength `strength`. Unchanged when d <= 0 or the gain is not positive and finite.
double shrink_lookup_gain(double gain, std::span<const double> hess_sums, double strength,
                          double lambda, double min_child_weight, double c, double n_rows);

// Smoothed value of one cell with sums (g, h) around the default a: the Newton value
// pulled toward a with prior weight s (s <= 0: the plain Newton value). Only cells
// with h >= min_hess and h > 0 are estimated; any other cell keeps a, so an empty
// cell never turns into 0/0.
double lookup_cell_value(double g, double h, double a, double s, double lambda, double min_hess);

// The best single-feature table of a node (its rows and sums G, H): every flagged
// lookup column with at least two counted buckets, best gain first above 0 then
// strictly greater (lower feature on ties). Rows with a missing or out-of-range code
// change only G and H.
std::optional<LookupCandidate> find_cat_lookup_feature(const BinnedData& binned,
                                                       std::span<const double> grad,
                                                       std::span<const double> hess,
                                                       const SplitNode& node,
                                                       const LookupGainParams& p);

// A categorical table from a candidate: every cell a, then the smoothed cell values;
// default a, features and strides copied (none becomes NO_FEATURE).
CatLookup build_cat_lookup(const LookupCandidate& candidate, double a, double s, double lambda,
                           double min_hess);

// build_cat_lookup on a (gain, candidate) pair, returned with the gain unchanged.
std::pair<CatLookup, double> build_cat_lookup_result(std::pair<double, LookupCandidate>&& scored,
                                                     double a, double s, double lambda,
                                                     double min_hess);

// Prior strength of a table: max(base, 0), or with `adaptive` one over the spread of
// the bucket means around the parent mean (less their sampling variance), clamped to
// [max(base / 4, 1), min(250 base, 5000)].
double cat_lookup_prior_strength(std::span<const double> grad_sums,
                                 std::span<const double> hess_sums, bool adaptive,
                                 double node_grad, double node_hess, double lambda, double tau,
                                 double base);

// score(f) for every feature f < n_features, in feature order. Nodes with at least 4
// features and 100,000 feature x row visits score their features in parallel; each
// feature is scored alone, so the results never depend on the pool.
template <class T, class Score>
std::vector<T> score_lookup_features(std::size_t n_features, std::size_t n_rows, Score&& score) {
  std::uint64_t work = 0;
  const bool parallel = n_features >= 4 && (__builtin_mul_overflow(n_features, n_rows, &work) ||
                                            work >= 100000);
  if (parallel) return par::parallel_map<T>(n_features, score);
  std::vector<T> out(n_features);
  for (std::size_t f = 0; f < n_features; ++f) out[f] = score(f);
  return out;
}

// Fails unless every row indexes grad, hess and the matrix rows.
void check_lookup_rows(const BinnedData& binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows);

// Whether feature f has a flagged lookup column with a bucket count.
bool has_lookup_column(const BinnedData& binned, std::uint64_t f);

// Lookup-bucket codes of feature f (n_rows of them); the column must exist.
std::span<const std::uint16_t> lookup_codes(const BinnedData& binned, std::uint64_t f);

}  // namespace tarvolt
