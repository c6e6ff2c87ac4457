// Monotone constraints of a finished tree: the ranges its monotone splits hold each
// node's value in, and the pass that clamps leaf values back into them after a later
// step has moved them.
#pragma once

#include <cstdint>
#include <span>

#include "tree/decision_tree.hpp"

namespace tarvolt {

// Holds the tree monotone in every feature f with signs[f] != 0 (a feature beyond the
// table is free). Walking down from the root with the range (-inf, inf), each plain
// threshold split on a constrained feature cuts its node's range at a point m: the
// children on the lower side of the sign take [lower, m], the others [m, upper], and
// every leaf value is clamped into its range (split nodes keep theirs). m lies between the largest leaf below
// the lower side and the smallest below the higher side when these are already in
// order (then no value moves: the pass leaves a tree that satisfies it unchanged, bit
// for bit), else at the hessian-weighted mean of the two sides' leaves. A row's value
// then never moves against the sign as the feature alone rises, wherever its other
// features (missing ones included) send it. Returns whether any value changed.
bool clamp_tree_to_monotone(DecisionTree& tree, std::span<const std::int8_t> signs);

// Whether the tree splits on a feature with a non-zero sign (the clamp's splits).
bool has_monotone_split(const DecisionTree& tree, std::span<const std::int8_t> signs);

// Whether clamp_tree_to_monotone would leave the tree as it is.
bool holds_monotone_order(const DecisionTree& tree, std::span<const std::int8_t> signs);

// Leaf v's value times shares[v] (shares of 1 and beyond the list: kept), in a tree
// that holds the order of `signs`. Where the products cross it (two leaves of one
// constrained split shrunk unevenly), the tree is clamped back into it and `reclamped`
// set: its leaves then sit where no test read them, and the caller judges the tree as a
// whole (one positive factor on every leaf keeps the order). Returns whether a value
// changed.
bool scale_leaves_in_order(DecisionTree& tree, std::span<const double> shares,
                           std::span<const std::int8_t> signs, bool& reclamped);

}  // namespace tarvolt
