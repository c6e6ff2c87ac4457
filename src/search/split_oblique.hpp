// Oblique split search: a linear split W_a * code_a + W_b * code_b <= tau on two
// numeric features, confirmed by an honest re-score before it is proposed.
#pragma once

#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// `hist` (optional) is the node's histogram built for the ascending feature list
// `hist_features`; when given, feature screening reads bin sums from it instead of
// the rows. Returns the empty candidate when no confirmed oblique split exists.
SplitCandidate find_oblique_split(const BinnedData& binned, std::span<const double> grad,
                                  std::span<const double> hess, double node_grad,
                                  double node_hess, double lambda, double gamma,
                                  double min_child_weight, std::span<const std::uint32_t> rows,
                                  std::span<const std::uint64_t> features,
                                  std::span<const std::int8_t> monotone_constraints,
                                  const NodeHistogram* hist,
                                  std::span<const std::uint64_t> hist_features);

}  // namespace tarvolt
