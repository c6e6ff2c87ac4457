// Saturating unsigned arithmetic for the work and size estimates of the tree code:
// an estimate that would wrap is as good as "very large".
#pragma once

#include <cstdint>
#include <limits>

namespace tarvolt {

// a * b, or the largest value when the product does not fit.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// a + 1, or the largest value when a is already the largest.
inline std::uint64_t saturating_inc(std::uint64_t a) { return saturating_add(a, 1); }

}  // namespace tarvolt
