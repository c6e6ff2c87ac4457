// Sentinel feature ids shared by the tree record, split candidates and lookup tables.
#pragma once

#include <cstdint>

namespace tarvolt {

// No feature: marks a leaf in `split_features` and "none" in every other feature-id column.
inline constexpr std::uint32_t NO_FEATURE = 0xFFFFFFFFu;
// A split on the row's running score instead of a feature (made by pin_feature_thresholds).
inline constexpr std::uint32_t SCORE_FEATURE = 0xFFFFFFFEu;

}  // namespace tarvolt
