// Piecewise buffer fingerprint: four multiply-rotate lanes per piece, the piece hashes
// folded in order.
#include "platform/fingerprint.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/hash.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

constexpr std::size_t LANES = 4;

// Both multipliers are odd, so for a given `acc` each operation is reversible: two different words
// never leave a lane in the same state.
std::uint64_t lane_step(std::uint64_t acc, std::uint64_t word) {
  return std::rotl(acc + word * SPLITMIX_M2, 31) * SPLITMIX_M1;
}

// Four independent lanes keep the multiplier busy; word i goes to lane i % 4.
std::uint64_t piece_hash(const double* values, std::size_t n) {
  std::uint64_t acc[LANES];
  // Distinct seeds make a word's lane matter, so equal lanes do not start out alike.
  for (std::size_t l = 0; l < LANES; ++l) acc[l] = GOLDEN_GAMMA * (l + 1);
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    std::uint64_t w[LANES];
    std::memcpy(w, values + i, sizeof w);
    for (std::size_t l = 0; l < LANES; ++l) acc[l] = lane_step(acc[l], w[l]);
  }
  // At most three words remain, continuing the lane order: with n = 6, words 4 and 5 go to lanes 0
  // and 1.
  for (std::size_t l = 0; i < n; ++i, ++l) {
    std::uint64_t w = 0;
    std::memcpy(&w, values + i, sizeof w);
    acc[l] = lane_step(acc[l], w);
  }
  std::uint64_t h = n;
  for (std::size_t l = 0; l < LANES; ++l) h = mix64(h ^ acc[l]);
  return h;
}

}  // namespace

std::uint64_t fingerprint_words(std::span<const double> values) {
  const std::size_t n = values.size();
  // Rounds up: 131073 words make two pieces, the second of one word; an empty span makes none and
  // yields mix64(0).
  const std::size_t n_pieces = (n + FINGERPRINT_PIECE_WORDS - 1) / FINGERPRINT_PIECE_WORDS;
  std::vector<std::uint64_t> pieces(n_pieces);
  par::parallel_for(n_pieces, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      const std::size_t first = p * FINGERPRINT_PIECE_WORDS;
      // Each piece writes only its own slot, so the loop needs no lock.
      pieces[p] = piece_hash(values.data() + first, std::min(FINGERPRINT_PIECE_WORDS, n - first));
    }
  });
  std::uint64_t h = mix64(n);
  for (const std::uint64_t p : pieces) h = mix64(h ^ p);
  return h;
}

}  // namespace tarvolt
