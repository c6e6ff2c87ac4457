// The multiclass trainer's passes over its whole ensemble: the periodic backfit at the
// end of a round (refine_every), the return from the loop's temperature, and the
// wrap-up after best-round truncation (leaf re-splitting, refinement, sibling-leaf
// merging).
#pragma once

#include <cstdint>

#include "multiclass/multiclass_state.hpp"

namespace tarvolt {

// Whether the round (0-based) that just ended is a backfit round: refine_every != 0
// and round + 1 is a multiple of it.
bool is_backfit_round(const TarvoltModel& model, std::uint64_t round);

// Every stored tree in turn leaves the training scores, gets Newton leaf values from
// its class's softmax derivatives (smoothed, weighted targets) on all training rows,
// count shrinkage when the trainer uses it, the leaf step rule
// (gate_class_tree, refit route), a refine_alpha blend of its outputs when
// refine_alpha < 1, and goes back in. Evaluation margins are not touched.
void backfit_multiclass_trees(MulticlassState& s);

// Puts a tempered state on the model's own scale once the rounds end: the trees of
// the fit scaled by 1 / T, the stored start scores back, the training and evaluation
// scores with them, and the temperature to 1, so that the passes after the loop refit
// the model's own probabilities. A state that is not tempered is left as it is.
void end_loop_temperature(MulticlassState& s);

// n_leaf_splits re-splitting passes over margins built as prediction builds them, each
// followed by one refinement pass; then, when n_refine > 0, n_refine refinement passes
// and sibling-leaf merging of every tree.
void run_multiclass_wrap_up(MulticlassState& s);

}  // namespace tarvolt
