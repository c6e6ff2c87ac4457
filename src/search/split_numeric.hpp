// Best split of one node on one feature from its histogram: the numeric threshold
// scan (both missing directions, penalties, jitter, smoothing along the scan), the
// dispatch to the categorical subset search, and the child-contrast test.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Builds f's histogram over the node's rows in the caller's scratch arrays (each at
// least the slot count of f long) and searches it. `ordered_grad` and `ordered_hess`
// hold the node's rows' gradients and hessians in list order (entry i is row
// node.rows[i]'s), so the pass reads them in sequence. Nothing admissible: the empty
// candidate of feature f.
SplitCandidate find_feature_split(std::uint64_t f, const SplitParams& params,
                                  const SplitNode& node, std::span<const double> ordered_grad,
                                  std::span<const double> ordered_hess,
                                  std::span<double> scratch_grad, std::span<double> scratch_hess);

// The same search on f's sums from a node histogram; the node's rows are not read.
SplitCandidate find_feature_split_cached(std::uint64_t f, const SplitParams& params,
                                         const FeatureHistogram& hist, const SplitNode& node);

// The left and right children of one candidate cut.
struct ChildSums {
  double grad_left = 0.0;
  double hess_left = 0.0;
  double grad_right = 0.0;
  double hess_right = 0.0;
};

// Shrinks a gain by how clearly the two child values differ (the contrast penalty
// of the matrix); further for derived columns. k is the number of cut positions.
double shrink_gain_by_significance(double gain, const SplitParams& params, std::uint64_t f,
                                   std::uint64_t k, const ChildSums& children);

// The end of every threshold, subset and band score of feature f, in this order: the
// contrast shrink, the feature's missing penalty mp, and the hashed jitter of a
// positive score, keyed by `jitter_key` (the search's own per-candidate key).
double finish_cut_score(double gain, const SplitParams& params, std::uint64_t f, std::uint64_t k,
                        const ChildSums& children, double mp, std::uint64_t jitter_key);

// A bitset candidate (category subset or band) of feature f with its left sums.
SplitCandidate bitset_candidate(std::uint64_t f, double gain, std::vector<std::uint64_t> mask,
                                bool missing_goes_left, double grad_left, double hess_left);

}  // namespace tarvolt
