// ChaCha block function against published vectors, seed expansion, and the
// draw conventions of ChaCha12Rng (word order, float draws, ranges, shuffles).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

#include "platform/errors.hpp"
#include "platform/random.hpp"

using tarvolt::chacha_block;
using tarvolt::ChaCha12Rng;
using tarvolt::expand_seed_to_key;

namespace {

using Block = std::array<uint32_t, 16>;
using Key = std::array<uint32_t, 8>;

// Little-endian words of a 64-byte keystream given as hex bytes.
Block words_from_bytes(const std::array<uint8_t, 64>& b) {
  Block w{};
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
  }
  return w;
}

}  // namespace

TEST(ChaChaBlock, Rfc8439BlockFunctionVector) {
  // RFC 8439 section 2.3.2: key 00:01:..:1f, block count 1, nonce
  // 00:00:00:09:00:00:00:4a:00:00:00:00. The RFC's 32-bit counter and 96-bit
  // nonce occupy the same state words 12-15 as our 64-bit counter and nonce.
  Key key{};
  for (int i = 0; i < 8; ++i) {
    key[i] = uint32_t(4 * i) | uint32_t(4 * i + 1) << 8 | uint32_t(4 * i + 2) << 16 |
             uint32_t(4 * i + 3) << 24;
  }
  const uint64_t counter = 1ull | (0x09000000ull << 32);
  const uint64_t nonce = 0x4a000000ull;
  const Block expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                          0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                          0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(20, key, counter, nonce), expected);
}

TEST(ChaChaBlock, ZeroKeyVectorsFor20And12Rounds) {
  // All-zero key, counter and nonce. 20 rounds: RFC 8439 appendix A.1 test
  // vector #1. 12 rounds: the IETF ChaCha test-vector draft (Strombergson),
  // TC1, which uses the same 64-bit counter / 64-bit IV layout.
  const Key zero{};
  const std::array<uint8_t, 64> r20 = {
      0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
      0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
      0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
      0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};
  const std::array<uint8_t, 64> r12 = {
      0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5,
      0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00, 0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f,
      0x05, 0x64, 0xf8, 0x79, 0xd2, 0x7a, 0xe3, 0xc0, 0x2c, 0xe8, 0x28, 0x34, 0xac, 0xfa, 0x8c, 0x79,
      0x3a, 0x62, 0x9f, 0x2c, 0xa0, 0xde, 0x69, 0x19, 0x61, 0x0b, 0xe8, 0x2f, 0x41, 0x13, 0x26, 0xbe};
  EXPECT_EQ(chacha_block(20, zero, 0, 0), words_from_bytes(r20));
  EXPECT_EQ(chacha_block(12, zero, 0, 0), words_from_bytes(r12));
}

TEST(ChaCha12Rng, SeedExpansionAndFirstWordsArePinned) {
  // Reference values from an independent implementation of the documented
  // PCG32 expansion and the 12-round block function.
  EXPECT_EQ(expand_seed_to_key(0), (Key{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0,
                                        0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
  EXPECT_EQ(expand_seed_to_key(42), (Key{0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b,
                                         0x54f7b418, 0xa16e448d, 0xf220dfe4}));
  const std::vector<uint32_t> expected = {
      0x222724a2, 0x86cc7763, 0x3fad517d, 0x8af00a13, 0xde5134d1, 0xa2ef6071, 0xfd7630b2,
      0x67e92d78, 0xf8119fea, 0x08cab0df, 0x9e0f81a8, 0x6a3a9ca3, 0x590878fb, 0xbcc7d8e8,
      0x2f8eb737, 0xd9688d9b, 0xa11c835e, 0x219b7e47, 0x7aba3a1e, 0x00d5211f};
  ChaCha12Rng rng(42);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rng.next_u32(), expected[i]) << i;
}

TEST(ChaCha12Rng, WordsFollowConsecutiveBlocks) {
  const uint64_t seed = 7;
  const Key key = expand_seed_to_key(seed);
  ChaCha12Rng rng(seed);
  for (uint64_t b = 0; b < 3; ++b) {
    const Block block = chacha_block(12, key, b, 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(rng.next_u32(), block[i]) << b << ":" << i;
  }
}

TEST(ChaCha12Rng, U64TakesLowWordFirstAcrossBlockBoundary) {
  const Key key = expand_seed_to_key(3);
  const Block b0 = chacha_block(12, key, 0, 0);
  const Block b1 = chacha_block(12, key, 1, 0);
  ChaCha12Rng rng(3);
  EXPECT_EQ(rng.next_u64(), uint64_t(b0[1]) << 32 | b0[0]);
  for (int i = 2; i < 15; ++i) rng.next_u32();
  // Word 15 of block 0 is the low half, word 0 of block 1 the high half.
  EXPECT_EQ(rng.next_u64(), uint64_t(b1[0]) << 32 | b0[15]);
  EXPECT_EQ(rng.next_u32(), b1[1]);
}

TEST(ChaCha12Rng, F64UsesTop53BitsOfOneU64) {
  const Block b0 = chacha_block(12, expand_seed_to_key(11), 0, 0);
  const uint64_t u = uint64_t(b0[1]) << 32 | b0[0];
  ChaCha12Rng rng(11);
  const double f = rng.next_f64();
  EXPECT_EQ(f, std::ldexp(double(u >> 11), -53));
  EXPECT_EQ(rng.next_u32(), b0[2]);  // exactly two words consumed

  ChaCha12Rng many(12);
  for (int i = 0; i < 10000; ++i) {
    const double v = many.next_f64();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
}

TEST(ChaCha12Rng, GenRangeOnPowerOfTwoSpansIsTheHighBitsOfOneDraw) {
  // With a power-of-two span nothing is ever rejected, so the result is the
  // top bits of a single draw: a 32-bit draw while the span fits in 32 bits,
  // a 64-bit draw from a span of 2^32 on.
  ChaCha12Rng a(5), b(5);
  EXPECT_EQ(a.gen_range(10, 10 + (1ull << 31)), 10 + (b.next_u32() >> 1));
  EXPECT_EQ(a.gen_range(0, 2), b.next_u32() >> 31);
  EXPECT_EQ(a.gen_range(0, 1ull << 32), b.next_u64() >> 32);
  EXPECT_EQ(a.gen_range(1, 1 + (1ull << 63)), 1 + (b.next_u64() >> 1));
  EXPECT_EQ(a.gen_range(0, 1ull << 33), b.next_u64() >> 31);
  EXPECT_EQ(a.next_u32(), b.next_u32());  // both consumed the same words
}

TEST(ChaCha12Rng, GenRangeStaysInBounds) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  struct Case { uint64_t lo, hi; };
  const Case cases[] = {{5, 6},          {0, 3},         {100, 107},
                        {0, 0xFFFFFFFF}, {0, 1ull << 32}, {0, (1ull << 32) + 1},
                        {MAX - 3, MAX},  {0, MAX},        {1ull << 40, (1ull << 40) + 3}};
  ChaCha12Rng rng(99);
  for (const Case& c : cases) {
    for (int i = 0; i < 2000; ++i) {
      const uint64_t v = rng.gen_range(c.lo, c.hi);
      ASSERT_GE(v, c.lo) << c.lo << ".." << c.hi;
      ASSERT_LT(v, c.hi) << c.lo << ".." << c.hi;
    }
  }
  // An empty or inverted range is a caller bug, reported rather than looping.
  EXPECT_THROW(rng.gen_range(4, 4), tarvolt::InternalError);
  EXPECT_THROW(rng.gen_range(5, 4), tarvolt::InternalError);
}

TEST(ChaCha12Rng, GenRangeIsUniform) {
  // Chi-square with a fixed seed. 7 outcomes: 6 degrees of freedom, 22.46 is
  // the 0.001 critical value.
  ChaCha12Rng rng(2024);
  std::array<int, 7> small{};
  const int n = 70000;
  for (int i = 0; i < n; ++i) ++small[rng.gen_range(3, 10) - 3];
  double chi2 = 0;
  for (int c : small) chi2 += (c - n / 7.0) * (c - n / 7.0) / (n / 7.0);
  EXPECT_LT(chi2, 22.46);

  // A span of 3 * 2^30 in thirds: a plain modulo would put half of all draws in
  // the first third. 2 degrees of freedom, 13.82 is the 0.001 critical value.
  const uint64_t span = 3ull << 30;
  std::array<int, 3> thirds{};
  const int m = 30000;
  for (int i = 0; i < m; ++i) ++thirds[rng.gen_range(0, span) >> 30];
  chi2 = 0;
  for (int c : thirds) chi2 += (c - m / 3.0) * (c - m / 3.0) / (m / 3.0);
  EXPECT_LT(chi2, 13.82);
}

TEST(ChaCha12Rng, ShufflePermutesReproducibly) {
  std::vector<int> a(100), b(100), c(100);
  std::iota(a.begin(), a.end(), 0);
  b = a;
  c = a;
  ChaCha12Rng ra(17), rb(17), rc(18);
  ra.shuffle(std::span<int>(a));
  rb.shuffle(std::span<int>(b));
  rc.shuffle(std::span<int>(c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> identity(100);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(sorted, identity);
  EXPECT_NE(a, identity);
}

TEST(ChaCha12Rng, ShuffleOfTwoFollowsTheDraws) {
  // Position 0 draws from [0, 1); position 1 swaps with 0 when its draw from
  // [0, 2) — the top bit of the second word — is 0.
  for (uint64_t seed = 0; seed < 16; ++seed) {
    ChaCha12Rng rng(seed), ref(seed);
    std::array<int, 2> v = {10, 20};
    rng.shuffle(std::span<int>(v));
    ref.next_u32();
    const uint32_t j = ref.next_u32() >> 31;
    EXPECT_EQ(v, (j == 0 ? std::array<int, 2>{20, 10} : std::array<int, 2>{10, 20})) << seed;
    EXPECT_EQ(rng.next_u32(), ref.next_u32());
  }
}

TEST(ChaCha12Rng, ShuffleOfEmptyAndSingle) {
  ChaCha12Rng rng(1);
  std::vector<int> empty;
  rng.shuffle(std::span<int>(empty));
  EXPECT_TRUE(empty.empty());
  std::vector<int> one = {42};
  rng.shuffle(std::span<int>(one));
  EXPECT_EQ(one, std::vector<int>{42});
}

TEST(ChaCha12Rng, ShuffleOfThreeReachesEveryOrderEvenly) {
  // Catches an off-by-one in the swap range (which reaches only some orders).
  ChaCha12Rng rng(31337);
  std::map<std::array<int, 3>, int> seen;
  const int n = 60000;
  for (int i = 0; i < n; ++i) {
    std::array<int, 3> v = {0, 1, 2};
    rng.shuffle(std::span<int>(v));
    ++seen[v];
  }
  ASSERT_EQ(seen.size(), 6u);
  double chi2 = 0;
  for (const auto& [perm, count] : seen) chi2 += (count - n / 6.0) * (count - n / 6.0) / (n / 6.0);
  EXPECT_LT(chi2, 20.52);  // 5 degrees of freedom, 0.001 critical value
}
