// Class indices of multiclass labels.
#include "objective/class_labels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric/saturating.hpp"

namespace tarvolt {

// Both functions fold label_to_class over the labels and keep the maximum, the first as a class
// count, the second as an index.
std::uint64_t multiclass_class_count(std::span<const double> y) {
  if (y.empty()) return 1;
  std::uint64_t top = 0;
  for (double v : y) top = std::max(top, label_to_class(v));
  return saturating_inc(top);
}

std::optional<std::uint64_t> max_class_label(std::span<const double> y) {
  std::optional<std::uint64_t> top;
  for (double v : y) {
    // Otherwise +inf would report 2^64 - 1 and NaN would pass for class 0.
    if (!std::isfinite(v)) continue;
    const std::uint64_t c = label_to_class(v);
    if (!top || c > *top) top = c;
  }
  return top;
}

}  // namespace tarvolt
