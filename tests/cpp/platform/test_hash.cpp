// Hash mixers against reference values and the saturating float casts at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/hash.hpp"

using namespace tarvolt;

namespace {
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The generator's step is an addition of GOLDEN_GAMMA followed by the finalizer, and mix64 does
// both.
TEST(Hash, SplitmixReferenceValues) {
  // mix64(0) is the first output of a splitmix64 generator seeded with 0.
  EXPECT_EQ(mix64(0), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(mix64(1), 0x910A2DEC89025CC1ull);
  // The addend wraps: 2^64 - 1 + GOLDEN_GAMMA.
  EXPECT_EQ(mix64(~uint64_t{0}), 0xE4D971771B652C20ull);
  // The finalizer alone leaves 0 at 0, so the addition in mix64 is what moves a zero input away
  // from zero.
  EXPECT_EQ(splitmix64_finalize(0), 0u);
  EXPECT_EQ(splitmix64_finalize(12345), 0xF36CF1164265DD51ull);
  EXPECT_EQ(splitmix64_finalize(GOLDEN_GAMMA), mix64(0));
  static_assert(mix64(0) == 0xE220A8397B1DCDAFull, "usable in constant expressions");
}

TEST(Hash, FnvConstantsGiveTheStandardFnv1a) {
  uint64_t h = FNV_OFFSET_BASIS;
  // The xor comes before the multiplication; the other order is plain FNV-1 and gives another
  // value.
  h = (h ^ uint64_t('a')) * FNV_PRIME;
  EXPECT_EQ(h, 0xAF63DC4C8601EC8Cull);  // FNV-1a 64 of "a"
}

// The cast cuts toward zero, sends NaN to 0 and clamps what is out of range. Doubles just below
// 2^63 are 1024 apart, so the largest one that fits is 2^63 - 1024. I64_MAX has no exact double
// and would round up to 2^63.
TEST(Hash, SaturatingCastToI64) {
  struct Case { double v; int64_t want; };
  const Case cases[] = {
      {0.0, 0},          {-0.0, 0},          {2.9, 2},           {-2.9, -2},
      {12.7, 12},        {-0.5, 0},          {NaN, 0},           {-NaN, 0},
      {1e300, I64_MAX},  {-1e300, I64_MIN},  {INF, I64_MAX},     {-INF, I64_MIN},
      {0x1.0p63, I64_MAX},                  // 2^63 itself is out of range
      {-0x1.0p63, I64_MIN},                 // -2^63 is exactly representable
      {std::nextafter(0x1.0p63, 0.0), 9223372036854774784LL},
      {std::nextafter(-0x1.0p63, 0.0), -9223372036854774784LL},
      {9007199254740993.0, 9007199254740992LL},  // rounds to 2^53 when parsed
  };
  for (const Case& c : cases) EXPECT_EQ(saturate_f64_to_i64(c.v), c.want) << c.v;
}

// Negative input clamps to 0. Below 2^64 the doubles are 2048 apart, which gives 2^64 - 2048 for
// the last one in range. The 2^63 row fails if the conversion goes through a signed 64-bit
// integer.
TEST(Hash, SaturatingCastToU64) {
  struct Case { double v; uint64_t want; };
  const Case cases[] = {
      {0.0, 0},        {-0.0, 0},       {2.9, 2},          {-2.9, 0},        {-0.5, 0},
      {-1e300, 0},     {-INF, 0},       {NaN, 0},          {1e300, U64_MAX}, {INF, U64_MAX},
      {0x1.0p64, U64_MAX},
      {std::nextafter(0x1.0p64, 0.0), 18446744073709549568ull},
      {0x1.0p63, 9223372036854775808ull},
  };
  for (const Case& c : cases) EXPECT_EQ(saturate_f64_to_u64(c.v), c.want) << c.v;
}
