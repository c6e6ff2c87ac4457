// Scaling every output of a tree by one factor.
#pragma once

namespace tarvolt {

struct DecisionTree;

// Multiplies every stored output by f: the values of all nodes, the ramp, pair and
// quadratic slopes, and the cells and default of every lookup table.
void scale_tree(DecisionTree& tree, double f);

}  // namespace tarvolt
