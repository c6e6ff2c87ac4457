// Extremely randomised split search: at most three hashed candidate splits per
// feature, the best kept over the node's feature list.
#pragma once

#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Draws depend only on the seed, a feature's position in the list and the try, so
// the result is reproducible and consumes no generator state. The candidate never
// carries left sums. Scratch arrays: at least the largest listed slot count.
SplitCandidate find_random_split(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, double node_grad,
                                 double node_hess, double lambda, double gamma,
                                 double min_child_weight, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint64_t> features,
                                 std::span<double> scratch_grad, std::span<double> scratch_hess,
                                 std::uint64_t seed,
                                 std::span<const std::int8_t> monotone_constraints);

}  // namespace tarvolt
