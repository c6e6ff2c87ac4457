// Extremely randomised split search: at most three hashed candidate splits per
// feature, the best kept over the node's feature list.
#pragma once

#include <cstdint>
#include <span>

#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Draws depend only on params.seed, a feature's position in the list and the try, so
// the result is reproducible and consumes no generator state. Reads lambda_reg,
// gamma, min_child_weight, the seed and the monotone signs (no L1, jitter, category
// smoothing, gain penalty or bands). The candidate never carries left sums. The
// features are scored side by side on the current pool; the result is that of one
// pass over the list in order.
SplitCandidate find_random_split(const SplitParams& params, const SplitNode& node,
                                 std::span<const std::uint64_t> features);

}  // namespace tarvolt
