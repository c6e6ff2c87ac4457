// Seedable ChaCha12 generator and the draw conventions the trainers rely on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tarvolt {

// One ChaCha block: the "expand 32-byte k" constants, the eight key words,
// `counter` in state words 12-13 and `nonce` in words 14-15 (low word first),
// `rounds` rounds (an even number), then the input added back. The generator
// uses rounds = 12 and nonce = 0; other values exist for test vectors.
std::array<uint32_t, 16> chacha_block(int rounds, const std::array<uint32_t, 8>& key,
                                      uint64_t counter, uint64_t nonce);

// The 256-bit key a 64-bit seed expands to: one PCG32 step (LCG multiplier
// 6364136223846793005, increment 11634580027462260723, XSH-RR output) per key
// word, starting from the seed as state, key word 0 first.
std::array<uint32_t, 8> expand_seed_to_key(uint64_t seed);

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(uint64_t seed);

  // Successive words of blocks 0, 1, 2, ... of the key's stream.
  uint32_t next_u32();
  // Two 32-bit words, the low word drawn first.
  uint64_t next_u64();
  // Uniform in [0, 1): the top 53 bits of next_u64() times 2^-53.
  double next_f64();
  // Uniform integer in [lo, hi) without bias; requires lo < hi. A span that fits
  // in 32 bits consumes 32-bit draws, a wider one 64-bit draws.
  uint64_t gen_range(uint64_t lo, uint64_t hi);

  // Visits positions 0..len-1 and swaps each with a uniform position at or before it.
  template <class T>
  void shuffle(std::span<T> v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t j = static_cast<std::size_t>(gen_range(0, i + 1));
      using std::swap;
      swap(v[i], v[j]);
    }
  }

 private:
  void refill();
  std::array<uint32_t, 8> key_;
  uint64_t counter_;
  std::array<uint32_t, 16> block_;
  unsigned index_;
};

}  // namespace tarvolt
