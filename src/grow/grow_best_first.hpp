// The best-first grower ("leafwise" and "trunk1_balanced"): every splittable leaf
// waits in a priority queue and the leaf with the largest priority is split next,
// until the leaf budget is spent or no pending leaf remains.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "grow/grow_params.hpp"
#include "grow/grow_skeleton.hpp"
#include "tree/decision_tree.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// One pending leaf of the queue.
struct PendingSplit {
  SplitCandidate candidate;    // the node's best split
  GrowNode at;                 // the node: its histogram (only when histograms are in
                               // use), id, row range, depth and sums
  double adjusted_gain = 0.0;  // the acceptance test's result
  double priority = 0.0;       // the queue key
};

// Array-backed binary max-heap on `priority`. Push moves an entry up while it is
// strictly greater than its parent. Pop takes the root, walks a hole from the root
// to the bottom (towards the right child unless the left one is strictly greater)
// and moves the last entry into the hole and up. Equal priorities therefore pop in
// a fixed, reproducible order.
struct PendingSplitHeap {
  std::vector<PendingSplit> entries;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  void push(PendingSplit&& entry);
  PendingSplit pop();  // the heap must not be empty
};

// The leaf budget the trainers pass: max_leaves when non-zero, else 2^max_depth,
// saturating at the largest count for a depth of 64 or more.
std::uint64_t default_leaf_budget(std::uint64_t max_leaves, std::uint64_t max_depth);

// Priority factor of "trunk1_balanced": the split balance plus 0.25 (in [0.2501,
// 1.25]) when the three hessian sums are finite and positive, else 1.
double trunk_balance_factor(double node_hess, double left_hess, double right_hess);

// Reads binned, grad, hess, lambda_reg, l1_reg, gamma, min_child_weight,
// colsample_bylevel (drawn once per depth), random_strength, cat_smooth,
// cat_lookup_smooth, rows, max_depth, feature_mask, seed, monotone_constraints,
// gain_penalty, extra_trees, sparse_oblique, interval_splits, leaf_var_shrink and
// jit_catpair; every other field is ignored. When `leaf_of_row` is given it is
// refilled with one entry per matrix row: the id of the row's leaf for sampled rows,
// 0xFFFFFFFF for the others. Reservations are capped, so any budget and depth are
// safe; the tree grows on demand.
DecisionTree grow_tree_best_first(const TreeGrowParams& params, std::uint64_t leaf_budget,
                                  bool trunk1_balanced, std::vector<std::uint32_t>* leaf_of_row);

}  // namespace tarvolt
