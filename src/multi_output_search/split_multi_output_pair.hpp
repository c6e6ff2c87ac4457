// Categorical-pair split search of a multi-output node: the single-output search's
// outline on K-vector statistics, with an exhaustive stage over the raw category
// combinations of small feature pairs before the bucketed stage.
#pragma once

#include <cstdint>
#include <span>

#include "search/split_cat_pair.hpp"
#include "multi_output_search/split_multi_output_feature.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Best pair split of the node that beats gain_margin x best_gain (the bar is 0 when
// best_gain is not positive and finite), or the empty candidate. Categories and
// cells are ordered along node.direction; the gain is the multi-output Newton gain
// (coupled when node.coupled) with the penalty, pessimism and audit terms; there is
// no honest re-score. Reads only.
SplitCandidate multi_output_cat_pair_split_search(const MultiOutputNode& node, double best_gain,
                                                  std::span<const std::uint64_t> features,
                                                  std::uint64_t depth,
                                                  const JitCatPairSettings& settings);

}  // namespace tarvolt
