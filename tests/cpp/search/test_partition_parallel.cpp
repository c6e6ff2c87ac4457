// Parallel exchange: the order it leaves is exactly the sequential swap pass's, for
// every decision pattern up to 12 rows, for structured and random patterns at sizes
// where its levels, tail chunks and level cap come into play, with offsets into shared
// decisions, on pools of 1, 2 and 8 threads; its scratch is reused without allocating;
// and partition_rows on ranges large enough to use it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/partition.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// Where the scratch forms switch to the parallel exchange (a constant of partition.cpp);
// the exact order is checked on both sides of it either way.
constexpr std::size_t SWITCH_ROWS = std::size_t{1} << 18;

using Bits = std::vector<std::uint64_t>;

// Decisions for positions offset .. offset + n - 1 from pattern(i), in exactly as many
// words as they need; every bit outside the range is set or clear at random, so a
// range that reads past its ends shows.
Bits make_bits(std::size_t n, std::size_t offset, const std::function<bool(std::size_t)>& pattern,
               std::uint64_t seed) {
  Lcg rng(seed);
  Bits bits(decision_words(offset + n));
  for (std::uint64_t& w : bits) w = rng.next() ^ (rng.next() << 21);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = offset + i;
    const std::uint64_t bit = std::uint64_t{1} << (p % 64);
    bits[p / 64] = pattern(i) ? bits[p / 64] | bit : bits[p / 64] & ~bit;
  }
  return bits;
}

// Distinct row ids in a shuffled order, so any row out of place shows.
std::vector<std::uint32_t> shuffled_rows(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint32_t> rows = all_rows(n);
  Lcg rng(seed);
  for (std::size_t i = n; i > 1; --i) std::swap(rows[i - 1], rows[rng.below(i)]);
  return rows;
}

struct Pattern {
  std::string name;
  std::function<bool(std::size_t)> left;  // given the size n
};

std::vector<Pattern> patterns(std::size_t n) {
  auto random = [](double p, std::uint64_t seed) {
    auto rng = std::make_shared<Lcg>(seed);
    auto drawn = std::make_shared<std::vector<bool>>();
    return [rng, drawn, p](std::size_t i) {
      while (drawn->size() <= i) drawn->push_back(rng->uniform() < p);
      return static_cast<bool>((*drawn)[i]);
    };
  };
  return {
      {"all left", [](std::size_t) { return true; }},
      {"all right", [](std::size_t) { return false; }},
      {"alternating", [](std::size_t i) { return i % 2 == 0; }},
      {"alternating, right first", [](std::size_t i) { return i % 2 == 1; }},
      {"rights then lefts", [n](std::size_t i) { return i >= n / 3; }},
      {"lefts then rights", [n](std::size_t i) { return i < n / 3; }},
      // Long runs make deep chains of set positions between the clear ones.
      {"runs of 1000", [](std::size_t i) { return (i / 1000) % 3 != 0; }},
      {"one right in 4097", [](std::size_t i) { return i % 4097 != 5; }},
      {"random 0.01", random(0.01, 1)},
      {"random 0.1", random(0.1, 2)},
      {"random 0.5", random(0.5, 3)},
      {"random 0.9", random(0.9, 4)},
      {"random 0.99", random(0.99, 5)},
  };
}

struct Exchanged {
  std::vector<std::uint32_t> rows;
  std::size_t n_left;
};

Exchanged serial_run(std::vector<std::uint32_t> rows, const Bits& bits, std::size_t offset) {
  const std::size_t n_left = exchange_by_bits(rows, bits, offset);
  return {std::move(rows), n_left};
}

TEST(PartitionParallel, EveryPatternUpToTwelveRowsGivesTheSequentialOrder) {
  tarvolt::par::Pool two(2);
  PartitionScratch scratch;
  std::size_t wrong = 0, cases = 0;
  for (std::size_t n = 0; n <= 12; ++n) {
    for (std::uint64_t pattern = 0; pattern < (std::uint64_t{1} << n); ++pattern) {
      for (const std::size_t offset : {0, 5, 60, 64, 123}) {
        const Bits bits =
            make_bits(n, offset, [&](std::size_t i) { return (pattern >> i) & 1u; }, pattern + n);
        std::vector<std::uint32_t> rows = shuffled_rows(n, pattern);
        const Exchanged want = serial_run(rows, bits, offset);
        const std::size_t n_left =
            two.install([&] { return exchange_by_bits_parallel(rows, bits, offset, scratch); });
        ++cases;
        if (n_left != want.n_left || rows != want.rows) {
          ++wrong;
          ADD_FAILURE() << "n " << n << ", pattern " << pattern << ", offset " << offset;
          if (wrong > 5) return;
        }
      }
    }
  }
  EXPECT_EQ(cases, 5u * ((std::uint64_t{1} << 13) - 1));
}

// One scratch serves every case, large and small in turn, as a grower's does.
TEST(PartitionParallel, PatternsAtEverySizeGiveTheSequentialOrderOnAnyPool) {
  tarvolt::par::Pool one(1), two(2), eight(8);
  PartitionScratch scratch;
  const std::size_t sizes[] = {0, 1, 63, 64, 65, SWITCH_ROWS - 1, SWITCH_ROWS, SWITCH_ROWS + 1,
                               300007};
  for (const std::size_t n : sizes) {
    for (const Pattern& p : patterns(n)) {
      for (const std::size_t offset : {std::size_t{0}, std::size_t{37}}) {
        SCOPED_TRACE(p.name + ", " + std::to_string(n) + " rows, offset " + std::to_string(offset));
        const Bits bits = make_bits(n, offset, p.left, n + offset);
        const std::vector<std::uint32_t> rows = shuffled_rows(n, n);
        const Exchanged want = serial_run(rows, bits, offset);
        for (tarvolt::par::Pool* pool : {&one, &two, &eight}) {
          std::vector<std::uint32_t> got = rows;
          std::size_t n_left =
              pool->install([&] { return exchange_by_bits_parallel(got, bits, offset, scratch); });
          EXPECT_EQ(n_left, want.n_left) << pool->num_threads() << " threads";
          EXPECT_TRUE(got == want.rows) << pool->num_threads() << " threads";
          // The scratch overload picks its path by size; the order is the same.
          got = rows;
          n_left = pool->install([&] { return exchange_by_bits(got, bits, offset, scratch); });
          EXPECT_EQ(n_left, want.n_left) << pool->num_threads() << " threads, by size";
          EXPECT_TRUE(got == want.rows) << pool->num_threads() << " threads, by size";
        }
      }
    }
  }
}

// A million rows with nine in ten going left have more large levels than are merged
// one by one; the rest go to the tail. Half going left keeps a few levels.
TEST(PartitionParallel, ManyLevelsOnAMillionRows) {
  tarvolt::par::Pool two(2), eight(8);
  PartitionScratch scratch;
  const std::size_t n = 1000000;
  const std::vector<std::uint32_t> rows = shuffled_rows(n, 9);
  for (const double p : {0.5, 0.9, 0.97}) {
    SCOPED_TRACE(p);
    Lcg rng(static_cast<std::uint64_t>(p * 100));
    const Bits bits = make_bits(n, 0, [&](std::size_t) { return rng.uniform() < p; }, 7);
    const Exchanged want = serial_run(rows, bits, 0);
    for (tarvolt::par::Pool* pool : {&two, &eight}) {
      std::vector<std::uint32_t> got = rows;
      const std::size_t n_left =
          pool->install([&] { return exchange_by_bits(got, bits, 0, scratch); });
      EXPECT_EQ(n_left, want.n_left);
      EXPECT_TRUE(got == want.rows) << pool->num_threads() << " threads";
    }
  }
}

// Ranges of one array take their decisions from one shared bit array, each at its
// own offset, as the level-wise grower does.
TEST(PartitionParallel, RangesAtOffsetsShareOneDecisionArray) {
  tarvolt::par::Pool eight(8);
  PartitionScratch scratch;
  const std::size_t n = 3 * SWITCH_ROWS + 1000;
  Lcg rng(4);
  const Bits bits =
      make_bits(n, 0, [&](std::size_t i) { return rng.uniform() < (i < n / 2 ? 0.3 : 0.8); }, 1);
  const std::vector<std::uint32_t> rows = shuffled_rows(n, 2);
  std::vector<std::uint32_t> want = rows, got = rows;
  const std::size_t cuts[] = {0, 17, SWITCH_ROWS + 40, SWITCH_ROWS + 41, 2 * SWITCH_ROWS + 105, n};
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    const std::size_t s = cuts[c], len = cuts[c + 1] - s;
    const std::size_t want_left = exchange_by_bits(std::span(want).subspan(s, len), bits, s);
    const std::size_t got_left = eight.install(
        [&] { return exchange_by_bits(std::span(got).subspan(s, len), bits, s, scratch); });
    EXPECT_EQ(got_left, want_left) << s;
  }
  EXPECT_TRUE(got == want);
}

TEST(PartitionParallel, ScratchIsReusedWithoutAllocating) {
  tarvolt::par::Pool eight(8);
  PartitionScratch scratch;
  const std::size_t n = SWITCH_ROWS + 5000;
  Lcg rng(8);
  const Bits bits = make_bits(n, 0, [&](std::size_t) { return rng.uniform() < 0.6; }, 3);
  std::vector<std::uint32_t> rows = shuffled_rows(n, 5);
  eight.install([&] { exchange_by_bits(rows, bits, 0, scratch); });
  auto buffers = [&] {
    return std::vector<const void*>{scratch.exchange_bits.data(), scratch.word_ranks.data(),
                                    scratch.chunk_ranks.data(), scratch.exchanged_rows.data(),
                                    scratch.timeline.data()};
  };
  const std::vector<const void*> first = buffers();
  for (const void* b : first) EXPECT_NE(b, nullptr);
  // Same size again, and a smaller range: nothing grows, so nothing moves.
  const Exchanged want = serial_run(rows, bits, 0);
  eight.install([&] { exchange_by_bits(rows, bits, 0, scratch); });
  EXPECT_TRUE(rows == want.rows);
  eight.install([&] { exchange_by_bits(std::span(rows).first(n - 3000), bits, 0, scratch); });
  EXPECT_EQ(buffers(), first);
}

TEST(PartitionParallel, ShortDecisionsAreInternalErrors) {
  tarvolt::par::Pool eight(8);
  PartitionScratch scratch;
  const std::size_t n = SWITCH_ROWS + 64;
  std::vector<std::uint32_t> rows = all_rows(n);
  const Bits short_bits(decision_words(n) - 1, ~0ull);
  EXPECT_THROW(eight.install([&] { exchange_by_bits(rows, short_bits, 0, scratch); }),
               InternalError);
  EXPECT_THROW(eight.install([&] { exchange_by_bits_parallel(rows, short_bits, 0, scratch); }),
               InternalError);
  const Bits exact(decision_words(n), ~0ull);
  EXPECT_THROW(eight.install([&] { exchange_by_bits_parallel(rows, exact, 1, scratch); }),
               InternalError);
  EXPECT_EQ(rows, all_rows(n));  // nothing moved before the check
}

// partition_rows on ranges where both its decisions and its exchange run on the pool:
// the one-pass swap over goes_left, on any thread count; a row outside the matrix is
// still reported.
TEST(PartitionParallel, PartitionRowsOnLargeRangesMatchesTheSwapPass) {
  const std::size_t n = 320000;
  const BinnedData b = random_matrix(n, {300, 40}, {0.1, 0.2}, 12, {false, true});
  SplitCandidate numeric_split = SplitCandidate::empty(0);
  numeric_split.gain = 1.0;
  numeric_split.split_bin = 200;
  numeric_split.missing_goes_left = false;
  SplitCandidate bitset_split = SplitCandidate::empty(1);
  bitset_split.gain = 1.0;
  bitset_split.is_cat_split = true;
  bitset_split.cat_left_mask = {0x00FF00FF0F0F3333ull};
  bitset_split.missing_goes_left = true;
  tarvolt::par::Pool one(1), two(2), eight(8);
  const std::vector<std::uint32_t> rows = shuffled_rows(n, 3);
  for (const SplitCandidate* c : {&numeric_split, &bitset_split}) {
    std::vector<std::uint32_t> want = rows;
    std::size_t mid = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (goes_left(*c, b, want[i])) std::swap(want[i], want[mid++]);
    }
    ASSERT_GT(mid, n / 10);
    ASSERT_LT(mid, n - n / 10);
    for (tarvolt::par::Pool* pool : {&one, &two, &eight}) {
      PartitionScratch scratch;
      std::vector<std::uint32_t> got = rows;
      EXPECT_EQ(pool->install([&] { return partition_rows(*c, b, got, scratch); }), mid);
      EXPECT_TRUE(got == want) << pool->num_threads() << " threads";
    }
  }
  std::vector<std::uint32_t> broken = rows;
  broken[n - 10] = static_cast<std::uint32_t>(n);
  PartitionScratch scratch;
  EXPECT_THROW(eight.install([&] { partition_rows(numeric_split, b, broken, scratch); }),
               InternalError);
}

}  // namespace
