// What the single-output loop does with a finished tree: the training, fold-ordered
// and evaluation margin updates, score-split pinning, DART cache and weights,
// out-of-bag sums and the tree's move into the model; and DART's drop and tail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "train/training_state.hpp"

namespace tarvolt {

struct BinnedData;

// After-tree bookkeeping of one tree, which ends appended to model.trees.
void record_finished_tree(LoopState& s, const RoundState& r, FinishedTree&& t);

// DART drop: draws one uniform per existing tree, takes the dropped trees out of the
// margins and, when any was dropped, recomputes the weighted gradients. Sets the
// round's tree weight.
void drop_dart_trees(LoopState& s, RoundState& r);

// DART tail: each dropped tree's weight times k / (k + 1), and its share of the
// training and evaluation margins moved to the new weight.
void restore_dart_trees(LoopState& s);

// Moves every fold's copy, at every row, by the leaf's Newton value over the rows of
// the other folds, from the copy's own gradients (`track_grad`, `track_hess`,
// fold-major like `fold_margins`), times `step`. A leaf whose hessian outside the fold
// is at most 1e-10 leaves the copy's rows alone. A leaf with a lookup table gives the
// copy a table of its own: each cell's value over the other folds' rows of the cell,
// smoothed towards the copy's leaf value with `lookup_strength` (cells under
// `lookup_min_hess` keep the leaf value, as do rows without a cell). `leaf_cache` may
// be empty (then every row is walked).
void update_fold_ordered_margins(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<const double> track_grad,
                                 std::span<const double> track_hess, double lambda, double step,
                                 double lookup_strength, double lookup_min_hess,
                                 std::span<const std::uint8_t> row_fold, std::uint64_t n_folds,
                                 std::span<const std::uint32_t> leaf_cache,
                                 std::span<double> fold_margins);

// The tree's output at every training row (rows in parallel).
std::vector<double> tree_outputs_binned(const DecisionTree& tree, const BinnedData& binned,
                                        std::size_t n_rows);

}  // namespace tarvolt
