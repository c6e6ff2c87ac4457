// The joint step of the K class trees a multi-output member gives: each class tree
// passes the step rule on its own column, but the K of them move every row's scores at
// once, and the softmax loss they raise together is judged here.
#pragma once

#include <cstddef>
#include <span>

#include "multiclass/multiclass_state.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// `trees[c]` moves class c's training scores by its output times `rate`; every one is a
// clone of `shape` (the same leaves, whatever tables or terms each holds). `base`: the
// n x k scores before the member. Each leaf of `shape` keeps the first share of 1, 1/2,
// ..., 1/64 of its K outputs at which its rows' softmax loss (class-weighted, smoothed
// targets, on the model's scale) does not rise, else 0; its outputs in every class tree
// are scaled by that share. Sums run over fixed chunks of rows added in order. Returns
// whether any output changed.
bool keep_joint_descent(const MulticlassState& s, std::span<DecisionTree* const> trees, const DecisionTree& shape,
                        std::span<const double> base, double rate);

}  // namespace tarvolt
