// Tests of the cache-size reading: the sysfs size parser, the plausibility filter and
// the live value.
#include <gtest/gtest.h>

#include <optional>

#include "platform/cache_info.hpp"

namespace {

using tarvolt::CacheSizes;
using Size = std::optional<std::size_t>;

TEST(CacheInfo, ParsesSysfsSizes) {
  struct Case {
    const char* text;
    Size expected;
  };
  const Case cases[] = {
      {"32K\n", 32768},
      {"512K", 524288},
      {"16384K\n", std::size_t{16} << 20},
      {"1M\n", std::size_t{1} << 20},
      {"2G", std::size_t{2} << 30},
      {"65536\n", 65536},
      {"  48K  \n", 49152},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"K", std::nullopt},
      {"-32K", std::nullopt},
      {"32 K", std::nullopt},
      {"32KB", std::nullopt},
      {"0x20K", std::nullopt},
      {"18446744073709551615K", std::nullopt},  // overflows once scaled
  };
  for (const Case& c : cases) EXPECT_EQ(tarvolt::parse_cache_size(c.text), c.expected) << c.text;
}

TEST(CacheInfo, ImplausibleLevelsTakeTheFallback) {
  const CacheSizes fallback{std::size_t{1111} << 10, std::size_t{2222} << 10, std::size_t{3333} << 20};
  struct Case {
    CacheSizes found;
    CacheSizes expected;
  };
  const Case cases[] = {
      // A real machine's answer is kept as it is.
      {{32 << 10, 512 << 10, 16 << 20}, {32 << 10, 512 << 10, 16 << 20}},
      // Unknown levels (0) are filled in; a machine without a third level keeps 0.
      {{0, 0, 0}, {std::size_t{1111} << 10, std::size_t{2222} << 10, 0}},
      // Sizes no cache has (a tiny first level, a 256 GiB shared level) are not believed.
      {{64, std::size_t{128} << 20, std::size_t{256} << 30},
       {std::size_t{1111} << 10, std::size_t{2222} << 10, std::size_t{3333} << 20}},
  };
  for (const Case& c : cases) {
    const CacheSizes got = tarvolt::sanitize_cache_sizes(c.found, fallback);
    EXPECT_EQ(got.l1d, c.expected.l1d);
    EXPECT_EQ(got.l2, c.expected.l2);
    EXPECT_EQ(got.l3, c.expected.l3);
  }
}

TEST(CacheInfo, LiveSizesArePlausibleAndStable) {
  const CacheSizes& a = tarvolt::cache_sizes();
  EXPECT_GE(a.l1d, std::size_t{4} << 10);
  EXPECT_GE(a.l2, std::size_t{64} << 10);
  EXPECT_LE(a.l2, std::size_t{64} << 20);
  EXPECT_EQ(&a, &tarvolt::cache_sizes());
}

}  // namespace
