// Categorical-pair split search of a single-output node: two categorical features,
// each grouped into k buckets, a 64-bit mask over the k x k cells sends rows left.
#pragma once

#include <cstdint>
#include <span>

#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Settings every grower hands to the categorical-pair searches; never written by them.
struct JitCatPairSettings {
  std::uint64_t top_k = 4;           // best-ranked categorical features entering the pair stage
  std::uint64_t min_node_rows = 512;  // smallest node searched
  std::uint64_t max_node_depth = 2;   // deepest node searched (root 0)
  double gain_margin = 1.05;          // a pair must beat gain_margin x the caller's best gain
  std::uint8_t k_buckets = 8;         // buckets per feature
  bool enabled = false;
};

// Best pair split of `node` whose best split so far has gain `best_gain`, re-scored
// on honest halves of the node's rows; the empty candidate (gain -inf, feature 0) when
// the gate is closed or no pair clears the bar of gain_margin x best_gain (0 when
// best_gain is not positive and finite). Reads the matrix, the gradient slices,
// lambda_reg, l1_reg, gamma, min_child_weight and cat_smooth of `params`, and the
// matrix's split_pessimism. Reads only.
SplitCandidate cat_pair_split_search(const SplitParams& params, const SplitNode& node,
                                     double best_gain, std::span<const std::uint64_t> features,
                                     std::uint64_t depth, const JitCatPairSettings& settings);

}  // namespace tarvolt
