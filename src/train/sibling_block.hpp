// Joint rescaling of the member trees of one round: a ridge Newton step toward one
// scale factor per tree from the round-start margins, applied to the trees, the
// training and evaluation margins and the out-of-bag sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "leaf/step_gate.hpp"

namespace tarvolt {

struct DecisionTree;
struct LoopState;

// Round state of the correction; `active` only in rounds where it applies.
struct SiblingBlockState {
  bool active = false;
  std::size_t block_start = 0;
  TrainingScores::Saved margins_snapshot;
  std::optional<std::vector<double>> eval_margins_snapshot;
  bool collect_sample_sets = false;
  std::vector<std::optional<std::vector<std::uint64_t>>> sample_sets;
  // Per block tree, learning_rate x weight x output at every training row, taken as
  // the tree entered the margins (before score splits are pinned to raw thresholds).
  std::vector<std::vector<double>> outputs;
};

// Start of a round: decides whether the correction applies and snapshots the margins.
void take_sibling_block_snapshot(LoopState& s);

// A block tree on its way into the model: its scaled outputs and sample set. `tree`
// is the tree as it was added to the training margins; nothing unless active.
void record_sibling_block_tree(LoopState& s, const DecisionTree& tree, double rate,
                               const std::vector<std::uint64_t>* sample_bitmap);

// End of a round (after the DART tail): solves for the factors and applies them.
void correct_sibling_block(LoopState& s);

// Inputs of the factor system: the round-start margins, the block outputs, and for
// "binary" the class weights (negative, positive); `binary` false is squared error.
struct SiblingBlockSystem {
  bool binary = false;
  double neg_weight = 1.0;
  double pos_weight = 1.0;
  double strength = 0.0;  // sibling_block_correction
};

// One factor per block tree, or none when the correction makes no change: a
// non-finite or vanishing mean diagonal, a vanishing pivot, a non-finite solution, or
// every factor within 1e-4 of 1.
std::optional<std::vector<double>> sibling_block_factors(const SiblingBlockSystem& sys,
                                                         std::span<const double> y,
                                                         std::span<const double> start,
                                                         const std::vector<std::vector<double>>& outputs);

// Gaussian elimination with partial pivoting of the dense n x n system (row-major);
// none when a pivot is at most 1e-18 in size or not finite, or a solution entry is
// not finite.
std::optional<std::vector<double>> solve_by_elimination(std::vector<double> a, std::vector<double> b,
                                                        std::size_t n);

}  // namespace tarvolt
