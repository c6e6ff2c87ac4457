// Band splits on one numeric feature: rows whose bin lies in an inner range [L, R]
// go left, both tails right; encoded as a bitset candidate.
#pragma once

#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Best band of feature f from its sums at the node (per-bin sums at least the
// feature's bin count long); the empty candidate when no band qualifies. Reads
// lambda_reg, l1_reg, gamma, min_child_weight, random_strength, seed and gain_penalty;
// the node's rows are not read.
SplitCandidate find_interval_split(std::uint64_t f, const SplitParams& params,
                                   const FeatureHistogram& hist, const SplitNode& node);

}  // namespace tarvolt
