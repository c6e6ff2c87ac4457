// Scaling every output of a tree by one factor, and blending a tree with an earlier copy.
#pragma once

#include <cstddef>

namespace tarvolt {

struct DecisionTree;

// Multiplies every stored output by f: the values of all nodes, the ramp, pair and
// quadratic slopes, and the cells and default of every lookup table.
void scale_tree(DecisionTree& tree, double f);

// The same for the outputs of node v alone: its value, its slopes and its lookup table.
void scale_leaf(DecisionTree& tree, std::size_t v, double f);

// Moves every output of `tree` that has the same place in `before` (a copy of the tree
// taken earlier: the same node, slope slot or lookup cell over the same features) to
// before + w x (current - before); outputs without such a place keep their current value.
void blend_tree_outputs(DecisionTree& tree, const DecisionTree& before, double w);

}  // namespace tarvolt
