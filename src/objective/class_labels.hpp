// Class indices of multiclass labels: the one truncation rule that the checks, the
// base score and the trainers share.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace tarvolt {

// Most classes a "multiclass" fit accepts: labels must lie below this.
inline constexpr std::uint64_t MAX_MULTICLASS_CLASSES = 65536;

// A label as a class index: truncation toward zero; NaN and negative labels give 0,
// labels beyond the unsigned range 2^64 - 1. Inline: the per-class gradient loops call
// it for every row of every class and round.
inline std::uint64_t label_to_class(double label) {
  if (!(label > 0.0)) return 0;  // NaN, zero and negative labels
  // 2^64 is the first double beyond the unsigned range.
  if (label >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(label);
}

// K = 1 + the largest class index of the labels (saturating); 1 without labels.
std::uint64_t multiclass_class_count(std::span<const double> y);

// The largest class index over the finite labels only; none without a finite label.
std::optional<std::uint64_t> max_class_label(std::span<const double> y);

}  // namespace tarvolt
