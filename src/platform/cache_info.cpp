// Reads the data-cache sizes of CPU 0 from sysfs, else from sysconf.
#include "platform/cache_info.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/system_text.hpp"

namespace tarvolt {

namespace {

bool within(std::size_t v, std::size_t lo, std::size_t hi) { return v >= lo && v <= hi; }

// Levels 1 to 3 of the data (or unified) caches of CPU 0 as the kernel lists them.
CacheSizes from_sysfs() {
  CacheSizes out;
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
    const auto level = read_text_file(dir + "/level");
    if (!level) break;
    const auto type = read_text_file(dir + "/type");
    const auto size = read_text_file(dir + "/size");
    if (!type || !size || trim_space(*type) == "Instruction") continue;
    const auto bytes = parse_cache_size(*size);
    if (!bytes) continue;
    const std::string_view lv = trim_space(*level);
    if (lv == "1")
      out.l1d = *bytes;
    else if (lv == "2")
      out.l2 = *bytes;
    else if (lv == "3")
      out.l3 = *bytes;
  }
  return out;
}

std::size_t sysconf_size(int name) {
  const long v = ::sysconf(name);
  return v > 0 ? static_cast<std::size_t>(v) : 0;
}

CacheSizes from_sysconf() {
  CacheSizes out;
#if defined(_SC_LEVEL1_DCACHE_SIZE)
  out.l1d = sysconf_size(_SC_LEVEL1_DCACHE_SIZE);
  out.l2 = sysconf_size(_SC_LEVEL2_CACHE_SIZE);
  out.l3 = sysconf_size(_SC_LEVEL3_CACHE_SIZE);
#endif
  return out;
}

}  // namespace

std::optional<std::size_t> parse_cache_size(std::string_view text) {
  text = trim_space(text);
  if (text.empty()) return std::nullopt;
  std::size_t shift = 0;
  switch (text.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    default: break;
  }
  if (shift != 0) text.remove_suffix(1);
  std::size_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  if (v > (~std::size_t{0} >> shift)) return std::nullopt;
  return v << shift;
}

CacheSizes sanitize_cache_sizes(const CacheSizes& found, const CacheSizes& fallback) {
  CacheSizes out;
  out.l1d = within(found.l1d, std::size_t{4} << 10, std::size_t{1} << 20) ? found.l1d
                                                                           : fallback.l1d;
  out.l2 = within(found.l2, std::size_t{64} << 10, std::size_t{64} << 20) ? found.l2
                                                                          : fallback.l2;
  // No third level is a real answer (some cores have none); a size past any real
  // shared cache is not.
  out.l3 = found.l3 == 0 || within(found.l3, std::size_t{1} << 20, std::size_t{4} << 30)
               ? found.l3
               : fallback.l3;
  return out;
}

const CacheSizes& cache_sizes() {
  static const CacheSizes sizes = [] {
    const CacheSizes sys = from_sysfs();
    const CacheSizes conf = from_sysconf();
    // Per level: the kernel's figure when it gave one, else the C library's. A kernel
    // that listed a second level but no third means there is none (the C library has
    // been seen to report a third level that does not exist in a guest).
    CacheSizes found{sys.l1d ? sys.l1d : conf.l1d, sys.l2 ? sys.l2 : conf.l2,
                     sys.l2 ? sys.l3 : conf.l3};
    return sanitize_cache_sizes(found, FALLBACK_CACHE_SIZES);
  }();
  return sizes;
}

}  // namespace tarvolt
