// A multiclass round of multi-output trees: the K-column gradients, the member plans
// (every random draw of the round, in member order), growth, negative-correlation
// shaping, the coupled refit, and the K class trees made from every grown tree.
#pragma once

#include <cstdint>
#include <vector>

#include "multiclass/multiclass_state.hpp"

namespace tarvolt {

// Output-major K-column gradients and hessians of the multi-output growers (output k
// of row r at k * n_rows + r), allocated once per fit and refilled each round.
struct MultiOutputGrads {
  std::vector<double> grad;
  std::vector<double> hess;
};

// True when the multi-output round serves this fit's settings.
bool uses_multi_output_rounds(const TarvoltModel& model);

// Grows the round's multi-output trees from s.probs and stores K x T class trees
// (class-major, member order within a class), moving the training and evaluation
// scores. `grads` keeps its buffers across rounds.
void grow_multi_output_round(MulticlassState& s, MultiOutputGrads& grads, std::uint64_t round);

}  // namespace tarvolt
