// The rows a multi-pass histogram walk takes per block follow the core's
// second-level cache: half of it holds the block's rows and one pass's slots; the
// passes a chunk's walk makes keep each within the walk's table of first slots.
#include <gtest/gtest.h>

#include <cstddef>

#include "search/histogram_fast_path.hpp"
#include "search/histogram_kernels.hpp"

namespace {

TEST(PassBlockRows, FollowsTheSecondLevelCache) {
  constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;
  // A pass of 25 entries of 257 slots, (grad, hess) pairs.
  constexpr std::size_t pass_slots = 25 * 257 * 16;
  struct Case {
    std::size_t l2, row_bytes, slot_bytes, expected;
  };
  const Case cases[] = {
      {1 * MiB, 50 + 20, pass_slots, 4096},    // 50 one-byte codes on a 1 MiB core
      {512 * KiB, 50 + 20, pass_slots, 2048},  // the same on a 512 KiB core
      {512 * KiB, 50 + 8 + 20, pass_slots, 1024},  // with ninth bits: just short of 2,048
      {2 * MiB, 50 + 20, pass_slots, 8192},    // capped
      {32 * MiB, 1, 0, 8192},
      {256 * KiB, 50 + 20, pass_slots, 512},   // the slots fill the budget: the floor
      {64 * KiB, 100, 0, 512},
      {0, 0, 0, 512},                          // nothing known, no division by zero
      {1 * MiB, 0, 0, 8192},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tarvolt::pass_block_rows(c.l2, c.row_bytes, c.slot_bytes), c.expected)
        << c.l2 << " " << c.row_bytes << " " << c.slot_bytes;
}

TEST(WalkPassCount, PassesStayWithinTheTableWalkAndTheSecondLevelCache) {
  constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;
  constexpr std::size_t entry = 257 * 16;  // 257 slots of (grad, hess) pairs
  struct Case {
    std::size_t l2, entries, entry_bytes, expected;
  };
  const Case cases[] = {
      {512 * KiB, 50, entry, 1},    // 200 KiB of slots in a 256 KiB budget, within the table
      {512 * KiB, 63, entry, 1},
      {512 * KiB, 64, entry, 3},    // 257 KiB: passes of at most 25
      {512 * KiB, 500, entry, 20},
      {1 * MiB, 100, entry, 2},     // fits, but one pass would be past the table
      {512 * KiB, 200, 1024, 4},    // narrow features: 200 KiB fit, passes of 50
      {1 * MiB, 500, entry, 20},
      {0, 50, entry, 2},            // nothing known: passes of 25
      {512 * KiB, 0, entry, 1},
      {512 * KiB, 7, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tarvolt::walk_pass_count(c.l2, c.entries, c.entry_bytes), c.expected)
        << c.l2 << " " << c.entries << " " << c.entry_bytes;
  // A pass past the table falls back to the walk's slot arithmetic: the walk splits
  // [a, e) evenly, so no pass may hold more than the table's entries, whatever the
  // list and the slots.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{64}, entry})
    for (std::size_t n = 1; n <= 600; ++n) {
      const std::size_t passes = tarvolt::walk_pass_count(512 * KiB, n, bytes);
      EXPECT_LE((n + passes - 1) / passes, tarvolt::hist_kernels::MAX_BASE_ENTRIES) << n << " " << bytes;
    }
}

}  // namespace
