// Wrapping 64-bit hash mixers and the saturating float-to-integer casts that
// feed them. Mixing consumes no generator state, so split- and row-level
// randomness stays a pure function of its inputs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarvolt {

// Golden-ratio step; also the addend of the splitmix64 step.
inline constexpr uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t SPLITMIX_M1 = 0xBF58476D1CE4E5B9ull;
inline constexpr uint64_t SPLITMIX_M2 = 0x94D049BB133111EBull;
inline constexpr uint64_t FNV_OFFSET_BASIS = 0xCBF29CE484222325ull;
inline constexpr uint64_t FNV_PRIME = 0x100000001B3ull;

// The splitmix64 output function on z itself (no addend).
constexpr uint64_t splitmix64_finalize(uint64_t z) {
  z = (z ^ (z >> 30)) * SPLITMIX_M1;
  z = (z ^ (z >> 27)) * SPLITMIX_M2;
  return z ^ (z >> 31);
}

// One splitmix64 step: finaliser of z + GOLDEN_GAMMA.
constexpr uint64_t mix64(uint64_t z) { return splitmix64_finalize(z + GOLDEN_GAMMA); }

// float64 -> int64: NaN -> 0, >= 2^63 -> INT64_MAX, <= -2^63 -> INT64_MIN,
// otherwise truncation toward zero. The comparisons use exact powers of two, so
// no out-of-range value ever reaches the (otherwise undefined) conversion.
inline int64_t saturate_f64_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 0x1.0p63) return std::numeric_limits<int64_t>::max();
  if (v <= -0x1.0p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// float64 -> uint64 count: NaN and negatives -> 0, >= 2^64 -> UINT64_MAX,
// otherwise truncation toward zero.
inline uint64_t saturate_f64_to_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 0x1.0p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace tarvolt
