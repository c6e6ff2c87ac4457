// Best split of one node on one feature from its histogram: the numeric threshold
// scan (both missing directions, penalties, jitter, smoothing along the scan), the
// dispatch to the categorical subset search, and the child-contrast test.
#pragma once

#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Builds f's histogram over the node rows in the caller's scratch arrays (each at
// least the slot count of f long) and searches it. (G_P, H_P) are the node totals,
// missing rows included. Nothing admissible: the empty candidate of feature f.
SplitCandidate find_feature_split(std::uint64_t f, const BinnedData& binned,
                                  std::span<const double> grad, std::span<const double> hess,
                                  double node_grad, double node_hess, const SplitParams& params,
                                  std::span<const std::uint32_t> rows,
                                  std::span<double> scratch_grad,
                                  std::span<double> scratch_hess);

// The same search on f's row of a node histogram and its missing sums.
SplitCandidate find_feature_split_cached(std::uint64_t f, const BinnedData& binned,
                                         std::span<const double> hist_grad_row,
                                         std::span<const double> hist_hess_row,
                                         double missing_grad, double missing_hess,
                                         double node_grad, double node_hess,
                                         const SplitParams& params);

// Shrinks a gain by how clearly the two child values differ (the contrast penalty
// of the matrix); further for derived columns. k is the number of cut positions.
double shrink_gain_by_significance(double gain, const BinnedData& binned, std::uint64_t f,
                                   std::uint64_t k, double grad_left, double hess_left,
                                   double grad_right, double hess_right, double lambda,
                                   double l1);

}  // namespace tarvolt
