// How many trees one boosting round grows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvolt {

struct TarvoltModel;

// max(n_trees_per_round, 1), or with `cyclic_features` one tree per focus feature
// (capped by cyclic_max_features_per_round) plus the revisit trees of the adaptive
// reusing order. At least 1.
std::uint64_t trees_per_round(const TarvoltModel& model, std::size_t n_features);

}  // namespace tarvolt
