// A multiclass round of ordered multi-output trees: the trees of bucket b grow on the
// other buckets' rows, each becomes K class trees, and those move the training scores
// by learning_rate / B and bucket b's track by the full learning rate.
#pragma once

#include <cstdint>

#include "multiclass/multi_output_members.hpp"
#include "multiclass/multiclass_state.hpp"

namespace tarvolt {

// Grows the round bucket by bucket from s.probs (computed from the ordered scores)
// and stores K x B x T class trees, class-major, in growth order within a class.
void grow_ordered_multi_round(MulticlassState& s, MultiOutputGrads& grads, std::uint64_t round);

}  // namespace tarvolt
