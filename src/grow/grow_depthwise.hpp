// The depthwise grower: depth-first growth from a work stack, left subtree first,
// down to `max_depth`, with every split kind competing at each node and the winner
// passed through the acceptance test.
#pragma once

#include <cstdint>
#include <vector>

#include "grow/grow_params.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// Reads every field of the record. Node ids are given in creation order (a split's
// children take the next two ids, left first). The result does not depend on the
// thread count of the current pool.
// With `leaf_of_row`, it is set to one entry per matrix row: the leaf each grown row
// ends in (what the tree's walk gives it), 0xFFFFFFFF for rows not grown on.
DecisionTree grow_tree_depthwise(const TreeGrowParams& params,
                                 std::vector<std::uint32_t>* leaf_of_row = nullptr);

}  // namespace tarvolt
