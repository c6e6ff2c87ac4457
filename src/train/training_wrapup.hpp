// Wrap-up of the single-output loop after its last round: schedule settings restored,
// best_round recorded, the ensemble cut back to its best round, and the finishing
// passes over the trees.
#pragma once

#include "train/training_state.hpp"

namespace tarvolt {

void wrap_up_training(LoopState& s);

// The truncation step alone: with an evaluation set and early stopping in force, and
// keep_all_trees off, cuts trees, their DART weights and tree_in_sample back to the
// best round, restoring the weights that round was scored with. Nothing when no
// finite loss ever improved.
void truncate_to_best_round(LoopState& s);

// The leaf-term trial, the soft-leaf bandwidth search and the categorical offsets, on
// the trees as the earlier passes left them.
void run_post_loop_stages(LoopState& s);

}  // namespace tarvolt
