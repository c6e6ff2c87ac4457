// Multi-output oblivious grower: every leaf of a level takes the same split, chosen by
// a level search that adds up the leaves' K-vector Newton gains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "grow/grow_multi_output.hpp"

namespace tarvolt {

// The shared split of one level.
struct MultiOutputLevelSplit {
  double gain = -std::numeric_limits<double>::infinity();
  std::uint64_t feature = 0;
  std::uint64_t split_bin = 0;
  bool missing_goes_left = true;
  bool is_cat_split = false;
  std::vector<std::uint64_t> cat_left_mask;
};

// Level by level to max_depth; a level whose best total gain is not > 0 ends the tree.
// Uses binned, grad, hess, lambda, gamma, min_child_weight, gain_penalty, probs,
// n_outputs, rows, max_depth, feature_mask, extra_trees, seed, coupled and cat_pairs of
// `p` (a categorical-pair split over the level's rows may replace the level's choice). A leaf
// without rows is not split further, and a child without rows takes value 0. The level
// search scans leaves in groups small enough to keep one feature's histograms within
// `level_histogram_budget` values (at least one leaf per group); the grouping never
// changes the tree.
DecisionTree grow_multi_output_oblivious(const MultiOutputGrowParams& p);

}  // namespace tarvolt
