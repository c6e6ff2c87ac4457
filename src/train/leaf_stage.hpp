// The leaf stage of the single-output loop: the fixed chain of refits, shrinkers and
// caps every grown tree passes before it enters the margins, the leaf-correction
// passes after its margin update, and the periodic in-loop refit of all trees.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "train/training_state.hpp"

namespace tarvolt {

// Whether a tree takes the Newton refit on its rows after growth: its split gradients
// were transformed (a loop tree only when its own policy is "depthwise"), it was grown
// by the audited grower, residual focus shaped a split-only copy, or the fit is
// fold-ordered (grown on out-of-fold gradients, fitted to the model's own).
bool needs_newton_refit(const RoundState& r, const TreeSettings& tree, const MemberRows& rows,
                        bool member_job, bool fold_ordered);

// Member-side steps before the tree's weighting, for member-job trees: Stein
// shrinkage, the Newton refit, the honest or robust refit, the lookup and expert fits.
// Reads the loop state only, so member jobs may run it in parallel.
// `leaf_map`: the grower's leaf of each matrix row (NO_CACHED_LEAF where not written),
// or empty; it spares the Newton refit its walk when it holds every row refitted.
void run_member_job_refits(const LoopState& s, const RoundState& r, DecisionTree& tree,
                           const TreeSettings& settings, const MemberRows& rows,
                           std::span<const std::uint32_t> leaf_map = {});

// The same steps for a tree of the sequential member loop, with the loop-only steps
// in their places: fresh gradients for honest bagging rounds, expert admission, and
// the member weighting of multi-tree rounds. True when the loop's gradient buffers were
// recomputed; later members of the round start from the recomputed values.
bool run_loop_tree_refits(LoopState& s, const RoundState& r, DecisionTree& tree,
                          const TreeSettings& settings, const MemberRows& rows,
                          std::span<const std::uint32_t> leaf_map = {});

// Loop-side steps of every tree, in member order, right before its margin update:
// rate decay, out-of-bag scale, step cap, hierarchical shrinkage and the shrink chain.
void run_loop_side_chain(LoopState& s, const RoundState& r, DecisionTree& tree);

// 1 - (1 - lr_decay) * round / (n_rounds - 1) when n_rounds != 1 and lr_decay < 1,
// else 1.
double lr_decay_factor(const TarvoltModel& model, std::uint64_t round, std::uint64_t n_rounds);

// Clamps every node value into [-max_delta_step, max_delta_step]; NaN stays NaN,
// slopes and lookup tables are left alone.
void cap_leaf_steps(DecisionTree& tree, double max_delta_step);

// The leaf_correction passes of a tree that has just been added to the training
// margins (`step`, the gated `tree`): each pass takes the tree out, refits it and puts
// it back through the gate.
void run_leaf_correction(LoopState& s, GatedTree step, DecisionTree& tree, double lambda);

// Every refine_every rounds: each tree in turn taken out of the margins, refitted on
// fresh gradients over all rows (count-shrunk, moved refine_alpha of the way) and
// put back.
void refine_trees_in_loop(LoopState& s, std::uint64_t round);

}  // namespace tarvolt
