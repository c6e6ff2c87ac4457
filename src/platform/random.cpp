// ChaCha block function, seed expansion and the uniform draws of ChaCha12Rng.
#include "platform/random.hpp"

#include <bit>

#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Updates the four words in place with additions that wrap modulo 2^32. Each statement uses the
// word the one before it changed, so their order is part of the result.
inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

}  // namespace

std::array<uint32_t, 16> chacha_block(int rounds, const std::array<uint32_t, 8>& key,
                                      uint64_t counter, uint64_t nonce) {
  TV_CHECK(rounds > 0 && rounds % 2 == 0, "chacha rounds must be a positive even number");
  const std::array<uint32_t, 16> input = {
      0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,  // "expand 32-byte k"
      key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
      static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
      static_cast<uint32_t>(nonce), static_cast<uint32_t>(nonce >> 32)};
  std::array<uint32_t, 16> x = input;
  // Each pass does two rounds, so 12 rounds take six passes; an odd count would run one round too
  // many, hence the check above.
  for (int r = 0; r < rounds; r += 2) {
    // Column round, then diagonal round.
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  // Without adding the input back, the rounds could be run backwards from the output to recover
  // the key.
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

std::array<uint32_t, 8> expand_seed_to_key(uint64_t seed) {
  constexpr uint64_t MUL = 6364136223846793005ull;
  constexpr uint64_t INC = 11634580027462260723ull;
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (auto& word : key) {
    // The state advances before it is output, wrapping modulo 2^64, so seed 0 takes its first word
    // from INC.
    state = state * MUL + INC;
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits give a rotation of 0 to 31.
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return key;
}

// An index of 16 marks the block as used up, so the first draw generates block 0 and the zeroed
// words are never returned.
ChaCha12Rng::ChaCha12Rng(uint64_t seed)
    : key_(expand_seed_to_key(seed)), counter_(0), block_{}, index_(16) {}

void ChaCha12Rng::refill() {
  block_ = chacha_block(12, key_, counter_, 0);
  ++counter_;
  index_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

uint64_t ChaCha12Rng::next_u64() {
  // Separate statements fix the draw order. A pair may straddle blocks: at index 15, the low word
  // ends one block and the high word starts the next.
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

double ChaCha12Rng::next_f64() {
  // A double holds 53 bits exactly, so the largest result is 1 - 2^-53 and nothing rounds up to
  // 1.0.
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

uint64_t ChaCha12Rng::gen_range(uint64_t lo, uint64_t hi) {
  TV_CHECK(lo < hi, "gen_range needs lo < hi");
  const uint64_t span = hi - lo;
  // Widening multiply: the high half of draw * span is uniform in [0, span)
  // once draws whose low half falls below 2^w mod span are rejected (they are
  // the surplus that would favour small results).
  if (span <= 0xFFFFFFFFull) {
    const auto s = static_cast<uint32_t>(span);
    // Unsigned -s is 2^32 - s, so this is 2^32 mod s. For s = 6 it is 4: draw 0 gives m = 0 and is
    // rejected, draw 1 gives m = 6 and returns lo. A power of two gives 0 and rejects nothing.
    const uint32_t threshold = static_cast<uint32_t>(-s) % s;
    for (;;) {
      const uint64_t m = static_cast<uint64_t>(next_u32()) * s;
      if (static_cast<uint32_t>(m) >= threshold) return lo + (m >> 32);
    }
  }
  const uint64_t threshold = (0 - span) % span;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * span;
    if (static_cast<uint64_t>(m) >= threshold) return lo + static_cast<uint64_t>(m >> 64);
  }
}

}  // namespace tarvolt
