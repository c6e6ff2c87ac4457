// Oblique split search: a linear split W_a * code_a + W_b * code_b <= tau on two
// numeric features, confirmed by an honest re-score before it is proposed.
#pragma once

#include <cstdint>
#include <span>

#include "search/histogram.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Reads lambda_reg, gamma, min_child_weight and the monotone signs (the honest check
// fits its leaf values without L1). `hist` (optional) is the node's histogram built
// for the ascending feature list `hist_features`; when given, feature screening
// reads bin sums from it instead of the rows. Returns the empty candidate when no
// confirmed oblique split exists.
SplitCandidate find_oblique_split(const SplitParams& params, const SplitNode& node,
                                  std::span<const std::uint64_t> features,
                                  const NodeHistogram* hist,
                                  std::span<const std::uint64_t> hist_features);

}  // namespace tarvolt
