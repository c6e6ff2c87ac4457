// A multiclass round of multi-output trees: the K-column gradients, the member plans
// (every random draw of the round, in member order), growth, negative-correlation
// shaping, the coupled refit, and the K class trees made from every grown tree.
#pragma once

#include <cstdint>
#include <vector>

#include "multiclass/multi_output_members.hpp"
#include "multiclass/multiclass_state.hpp"

namespace tarvolt {

// Grows the round's multi-output trees from s.probs and stores K x T class trees
// (class-major, member order within a class), moving the training and evaluation
// scores. `grads` keeps its buffers across rounds.
void grow_multi_output_round(MulticlassState& s, MultiOutputGrads& grads, std::uint64_t round);

}  // namespace tarvolt
