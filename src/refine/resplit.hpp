// Leaf re-splitting: one more split for each leaf of a finished tree where a split of
// the leaf's rows still pays. The only pass over a finished tree that adds nodes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Per node of a tree, the training rows that reach it (only leaves have rows), index
// = node id. May hold fewer lists than the tree has nodes; nodes without a list are
// not considered.
using LeafRowLists = std::vector<std::vector<std::uint32_t>>;

// Tries one split for every leaf i (ascending, fixed before the first split) with
// at least two listed rows and a hessian sum of at least max(min_child_weight,
// 1e-10): the best split of its rows over all features (no L1, gamma, jitter,
// monotone constraints or band splits). On a finite positive gain the leaf becomes
// that split, with two new leaves appended at the end (left first) valued by the
// growers' node-value rule without L1; the split leaf keeps its value as the internal
// node's value and loses its lookup table. New leaves carry no leaf terms. The lists
// are read, never updated. Returns the number of leaves split.
std::uint64_t resplit_leaves(DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> grad, std::span<const double> hess,
                             double lambda, double min_child_weight, double cat_smooth,
                             const LeafRowLists& row_lists, double weight_unit = 1.0);

}  // namespace tarvolt
