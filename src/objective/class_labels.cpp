// Class indices of multiclass labels.
#include "objective/class_labels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric/saturating.hpp"

namespace tarvolt {

std::uint64_t label_to_class(double label) {
  if (!(label > 0.0)) return 0;  // NaN, zero and negative labels
  // 2^64 is the first double beyond the unsigned range.
  if (label >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(label);
}

std::uint64_t multiclass_class_count(std::span<const double> y) {
  if (y.empty()) return 1;
  std::uint64_t top = 0;
  for (double v : y) top = std::max(top, label_to_class(v));
  return saturating_inc(top);
}

std::optional<std::uint64_t> max_class_label(std::span<const double> y) {
  std::optional<std::uint64_t> top;
  for (double v : y) {
    if (!std::isfinite(v)) continue;
    const std::uint64_t c = label_to_class(v);
    if (!top || c > *top) top = c;
  }
  return top;
}

}  // namespace tarvolt
