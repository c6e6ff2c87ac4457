// Categorical-pair split search of a single-output node: two categorical features,
// each grouped into k buckets, a 64-bit mask over the k x k cells sends rows left.
#pragma once

#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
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

// Regularisation of the pair scores, as the grower uses it for this tree.
struct CatPairGainSettings {
  double lambda_reg = 0.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double cat_smooth = 0.0;
};

// Best pair split of a node with sums (node_grad, node_hess) whose best split so far
// has gain `best_gain`, re-scored on honest halves of the rows; the empty candidate
// (gain -inf, feature 0) when the gate is closed or no pair clears the bar of
// gain_margin x best_gain (0 when best_gain is not positive and finite). Reads only.
SplitCandidate cat_pair_split_search(const BinnedData& binned, std::span<const double> grad,
                                     std::span<const double> hess, double node_grad,
                                     double node_hess, const CatPairGainSettings& gains,
                                     double best_gain, std::span<const std::uint32_t> rows,
                                     std::span<const std::uint64_t> features, std::uint64_t depth,
                                     const JitCatPairSettings& settings);

}  // namespace tarvolt
