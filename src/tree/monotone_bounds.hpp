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

}  // namespace tarvolt
