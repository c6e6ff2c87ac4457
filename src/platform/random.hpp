// Seedable ChaCha12 generator and the draw conventions the trainers rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tarvolt {

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(uint64_t seed);

  uint32_t next_u32();
  // Two 32-bit words, the low word drawn first.
  uint64_t next_u64();
  // Uniform in [0, 1): the top 53 bits of next_u64() times 2^-53.
  double next_f64();
  // Uniform integer in [lo, hi); requires lo < hi.
  uint64_t gen_range(uint64_t lo, uint64_t hi);

  // Visits positions 0..len-1 and swaps each with a uniform position at or before it.
  template <class T>
  void shuffle(std::span<T> v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const std::size_t j = static_cast<std::size_t>(gen_range(0, i + 1));
      using std::swap;
      swap(v[i], v[j]);
    }
  }

 private:
  void refill();
  uint32_t key_[8];
  uint64_t counter_;
  uint32_t block_[16];
  unsigned index_;
};

}  // namespace tarvolt
