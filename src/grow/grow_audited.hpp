// The audited depthwise grower: depth-first growth whose every split is chosen on a
// combination of its in-sample gain and its gain on held-out audit rows, which
// descend the tree with the training rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "grow/grow_params.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// Reads binned, grad, hess, lambda_reg, gamma, min_child_weight, colsample_bylevel,
// random_strength, cat_smooth, cat_lookup_smooth, gain_penalty, rows, max_depth,
// feature_mask, seed, monotone_constraints, extra_trees and leaf_models; every other
// field is ignored (L1 is 0 throughout). `debias_mode`: 1 geometric mean, 2 minimum,
// 3 mean of the two gains, any other non-zero value the in-sample gain. With
// extra_trees, no audit rows or mode 0 the tree is grow_tree_depthwise's with L1,
// lookahead, oblique, interval, anchor, adaptive, attenuation, categorical-pair,
// honest, prior and thermal settings off. With leaf_of_row, it is sized to the matrix
// rows and each leaf's id written for the training and audit rows that reach it (in
// the fallback, for the training rows), NO_CACHED_LEAF for every other row.
DecisionTree grow_tree_depthwise_audited(const TreeGrowParams& params,
                                         std::span<const std::uint32_t> audit_rows,
                                         std::uint8_t debias_mode,
                                         std::vector<std::uint32_t>* leaf_of_row = nullptr);

}  // namespace tarvolt
