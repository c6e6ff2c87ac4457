// Scaling every output of a tree by one factor.
#pragma once

#include <cstddef>

namespace tarvolt {

struct DecisionTree;

// Multiplies every stored output by f: the values of all nodes, the ramp, pair and
// quadratic slopes, and the cells and default of every lookup table.
void scale_tree(DecisionTree& tree, double f);

// The same for the outputs of node v alone: its value, its slopes and its lookup table.
void scale_leaf(DecisionTree& tree, std::size_t v, double f);

}  // namespace tarvolt
