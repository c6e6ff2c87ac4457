// Soft (logistic routing at numeric splits) and pruned (shrunk toward internal node
// values) walks on raw rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Most pending entries of the soft walk, and the weight below which a path is dropped.
inline constexpr std::size_t SOFT_STACK_LIMIT = 127;
inline constexpr double SOFT_MIN_WEIGHT = 1e-4;

// Weighted sum of the leaves (value plus ramp terms) reached when each numeric split
// sends pL = 1 / (1 + exp((x - edge) / (scale * bandwidth))) of the weight left.
// scales[f] > 0 is used for feature f, else 1.0; bandwidth > 0.
double predict_soft(const DecisionTree& tree, const BinnedData& binned,
                    std::span<const double> row, std::span<const double> scales,
                    double bandwidth);

// Pruned output of the subtree at `node` (callers start at node 0, depth 0): each
// internal node blends its own value and its child's output with alpha = H / (2^min(depth,
// 20) * tau + H).
double predict_pruned_node(const DecisionTree& tree, std::size_t node, const BinnedData& binned,
                           std::span<const double> row, std::uint64_t depth, double tau);

}  // namespace tarvolt
