// Machinery shared by the multi-output (vector-leaf) split searches: the per-bin
// scratch record, the parallel best-of reduction over features, and three sort
// orders (category ratio, candidate-record ratio, projection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/parallel.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Per-bin sums of one feature for K outputs, a K-vector per bin (output k of bin b
// at b * K + k) so that each row's update touches one contiguous run; capacity =
// bin_grad.size() / K bins. The probability buffers are used by the coupled mode only.
struct MultiOutputBinScratch {
  std::vector<double> bin_grad;            // capacity x K
  std::vector<double> bin_hess;            // capacity x K
  std::vector<double> missing_grad;        // K
  std::vector<double> missing_hess;        // K
  std::vector<double> bin_prob;            // capacity x K
  std::vector<double> bin_prob_outer;      // capacity x K x K
  std::vector<double> missing_prob;        // K
  std::vector<double> missing_prob_outer;  // K x K
};

// Zeroed scratch for K outputs and `capacity` bins; the probability buffers only when
// `coupled`.
MultiOutputBinScratch make_multi_output_scratch(std::size_t n_outputs, std::size_t capacity,
                                                bool coupled);

// One feature's multi-output search with the block's scratch.
using MultiOutputFeatureScan =
    par::FunctionRef<SplitCandidate(std::uint64_t feature, MultiOutputBinScratch& scratch)>;

// Best candidate of `scan` over the features: every worker block allocates one
// zero-filled scratch (bin sums of K x capacity, missing sums of K, no probability
// buffers) and reuses it, uncleared, for its features in list order. A candidate
// replaces the best only with a strictly larger gain, so the earlier feature wins
// ties and the result does not depend on the thread count. Nothing finite: the
// no-split result (gain -inf, feature 0).
SplitCandidate par_best_multi_output_split(std::span<const std::uint64_t> features,
                                           std::size_t n_outputs, std::size_t capacity,
                                           MultiOutputFeatureScan scan);

// Orders of these three comparators are strict total orders: keys ascend, NaN keys
// come after every number and tie among themselves, so a stable sort keeps the
// input order of equal (or equally NaN) elements.

// Categories c by (m*s + sum_k w_k N[c*K+k]) / (s + sum_k D[c*K+k]); a weight
// missing from w counts as 0.
struct WeightedRatioOrder {
  std::size_t n_outputs = 0;
  std::span<const double> numerators;    // K per category, row-major
  std::span<const double> denominators;  // K per category, row-major
  std::span<const double> weights;       // may be shorter than K
  double prior_strength = 0.0;
  double prior_mean = 0.0;
};
bool less_by_weighted_ratio(const WeightedRatioOrder& order, std::size_t i, std::size_t j);

// The sums of a candidate record that less_by_smoothed_ratio reads: per-output
// numerator sums (at least K) and denominator sums (all of them count).
struct RatioSums {
  std::span<const double> numerators;
  std::span<const double> denominators;
};
// Records by (m*a + sum_{k<K} w_k A_k) / (a + sum of all B).
struct SmoothedRatioOrder {
  std::size_t n_outputs = 0;
  std::span<const double> weights;  // at least K
  double prior_weight = 0.0;
  double prior_mean = 0.0;
};
bool less_by_smoothed_ratio(const SmoothedRatioOrder& order, const RatioSums& a,
                            const RatioSums& b);

// Elements x by the projection sum_{t < min(|w|, c)} w_t X[x*c + t], then by y.
struct ProjectionOrder {
  std::size_t n_columns = 0;
  std::span<const double> weights;
  std::span<const double> matrix;  // n_columns per element, row-major
  std::span<const double> second;  // one per element
};
bool less_by_projection(const ProjectionOrder& order, std::size_t i, std::size_t j);

}  // namespace tarvolt
