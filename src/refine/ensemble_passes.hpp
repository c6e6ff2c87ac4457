// The passes that revisit a finished single-output ensemble at the end of training,
// in order: leaf re-splitting passes (each followed by one refinement pass), then the
// refinement passes, then sibling-leaf merging.
#pragma once

#include <cstdint>

namespace tarvolt {

struct EnsembleRows;
struct TarvoltModel;

// One re-splitting pass: every tree in turn is taken out of margins built as
// prediction builds them, the leaves it reaches get one more split where a split of
// their rows still pays on the task's derivatives, the tree goes back in; then one
// refinement pass. Returns the number of leaves split.
std::uint64_t run_leaf_split_pass(TarvoltModel& model, const EnsembleRows& rows);

// n_leaf_splits re-splitting passes; then, when n_refine > 0, n_refine refinement
// passes and sibling-leaf merging of every tree. Each setting at 0 skips its stage.
void run_ensemble_passes(TarvoltModel& model, const EnsembleRows& rows);

}  // namespace tarvolt
