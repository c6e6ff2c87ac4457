// A 64-bit fingerprint of a large buffer, to tell whether its bytes changed since an
// earlier look (not a cryptographic digest: it guards against accidents, not attacks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvolt {

// Words hashed per piece. The pieces are hashed across the current pool and combined
// in piece order, so the value depends on the bytes only, never on the thread count.
inline constexpr std::size_t FINGERPRINT_PIECE_WORDS = std::size_t{1} << 17;  // 1 MiB

// Fingerprint of the values' bit patterns (so -0.0 and 0.0, or two NaN payloads, differ)
// and of their count.
std::uint64_t fingerprint_words(std::span<const double> values);

}  // namespace tarvolt
