// Sizes of the processor's data caches, asked of the system once, so that block sizes
// follow the machine the library runs on rather than the one it was tuned on. Only
// work scheduling and buffer sizes may depend on them, never the order of a sum.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvolt {

struct CacheSizes {
  std::size_t l1d = 0;  // first-level data cache of one core, bytes
  std::size_t l2 = 0;   // second-level cache of one core, bytes
  std::size_t l3 = 0;   // last-level cache (shared), bytes; 0 when there is none
};

// What the caller gets when the system says nothing usable: a server core of recent
// years, the sizes the block constants were first tuned for.
inline constexpr CacheSizes FALLBACK_CACHE_SIZES{std::size_t{32} << 10, std::size_t{1} << 20,
                                                 std::size_t{8} << 20};

// The running machine's caches: /sys/devices/system/cpu/cpu0/cache first (the kernel's
// view, right under virtual machines where the C library's cpuid reading can be off by
// an order of magnitude), then sysconf, then FALLBACK_CACHE_SIZES, each level on its
// own. Sizes outside a plausible range count as unknown. Read on first call.
const CacheSizes& cache_sizes();

// A cache size as sysfs writes it ("32K", "16384K", "1M", "524288"); nullopt when
// malformed.
std::optional<std::size_t> parse_cache_size(std::string_view text);

// Keeps each level of `found` that lies in its plausible range, else takes the level
// from `fallback`.
CacheSizes sanitize_cache_sizes(const CacheSizes& found, const CacheSizes& fallback);

}  // namespace tarvolt
