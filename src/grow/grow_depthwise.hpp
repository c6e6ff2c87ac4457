// The depthwise grower: depth-first growth from a work stack, left subtree first,
// down to `max_depth`, with every split kind competing at each node and the winner
// passed through the acceptance test.
#pragma once

#include "grow/grow_params.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// Reads every field of the record. Node ids are given in creation order (a split's
// children take the next two ids, left first). The result does not depend on the
// thread count of the current pool.
DecisionTree grow_tree_depthwise(const TreeGrowParams& params);

}  // namespace tarvolt
