// The fixed shrink sequence the multiclass trainer applies to each class tree once its
// leaf values are final and before its outputs enter the class scores.
#pragma once

#include <cstdint>

namespace tarvolt {

struct DecisionTree;
struct TarvoltModel;

// In order: learning-rate decay (round t of T, when T >= 2 and lr_decay < 1: scale by
// 1 - t (1 - lr_decay) / (T - 1)); the max_delta_step clip of every node value; the
// division among the round's trees (scale by `rate` when count > 1); the count shrink
// with strength x (when x > 0); hierarchical shrinkage toward the root (when
// hierarchical_shrinkage > 0 and the tree has nodes). Lookups and slopes follow the
// scalings but are never clipped.
void postprocess_multiclass_tree(const TarvoltModel& model, DecisionTree& tree, std::uint64_t t,
                                 std::uint64_t T, std::uint64_t count, double rate, double x);

}  // namespace tarvolt
