// What the single-output loop does with a finished tree: the training, fold-ordered
// and evaluation margin updates, score-split pinning, DART cache and weights,
// out-of-bag sums and the tree's move into the model; and DART's drop and tail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "leaf/leaf_step_rule.hpp"
#include "leaf/step_gate.hpp"
#include "leaf/step_routes.hpp"
#include "train/training_state.hpp"

namespace tarvolt {

struct BinnedData;

// After-tree bookkeeping of one tree, which ends appended to model.trees.
void record_finished_tree(LoopState& s, const RoundState& r, FinishedTree&& t);

// What the single-output loop's gate asks for a tree of `route` (see route_step_rule):
// no loss where the objective holds none the rule reads, or where the focal loss's own
// guards judge an in-loop refit. `r`: the round a grown tree comes from (its row sample
// and gradients); none for trees revalued after it.
StepGateQuery loop_gate_query(const LoopState& s, StepRoute route, const RoundState* r = nullptr);

// The loop's training rows: margins, labels, sample weights.
StepRows loop_step_rows(const LoopState& s);

// DART drop: draws one uniform per existing tree, takes the dropped trees out of the
// margins and, when any was dropped, recomputes the weighted gradients. Sets the
// round's tree weight.
void drop_dart_trees(LoopState& s, RoundState& r);

// DART tail: each dropped tree's weight times k / (k + 1), and its share of the
// training and evaluation margins moved to the new weight.
void restore_dart_trees(LoopState& s);

// A row whose leaf has no lookup table, or whose key has no cell in it.
inline constexpr std::uint32_t NO_LOOKUP_CELL = 0xFFFFFFFFu;

// The table cell of every row (`leaf` its node) whose leaf holds a lookup table, else
// NO_LOOKUP_CELL; empty when the tree has no tables. Without tables of its own a fold
// copy never absorbs what the model's cells fit.
std::vector<std::uint32_t> fold_lookup_cells(const DecisionTree& tree, const BinnedData& binned,
                                             std::span<const std::uint32_t> leaf);

// One fold copy's tables, per node: each cell's value from the copy's `g`, `h` over
// the rows outside `fold`, smoothed towards the copy's leaf value `leaf_value[node]`
// with `strength` (cells under `min_hess` keep the leaf value). Not scaled by a rate.
std::vector<std::vector<double>> fold_copy_cell_values(
    const DecisionTree& tree, std::span<const std::uint32_t> leaf, std::span<const std::uint32_t> cell,
    std::span<const std::uint8_t> row_fold, std::size_t fold, std::span<const double> g,
    std::span<const double> h, std::span<const double> leaf_value, double lambda, double strength,
    double min_hess);

// Moves every fold's copy, at every row, by the leaf's Newton value over the rows of
// the other folds, from the copy's own gradients (`track_grad`, `track_hess`,
// fold-major like `fold_margins`), times `step`. A leaf whose hessian outside the fold
// is at most 1e-10 of `weight_unit` (the fit's mean row weight) leaves the copy's rows
// alone, and leaf values divide by at least 0.1 of it. A leaf with a lookup table gives the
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
                                 std::span<double> fold_margins, double weight_unit = 1.0);

// The tree's output at every training row (rows in parallel).
std::vector<double> tree_outputs_binned(const DecisionTree& tree, const BinnedData& binned,
                                        std::size_t n_rows);

}  // namespace tarvolt
