// Parallel form of the exchange pass: the exact order the one-pass swap leaves, worked
// out position by position so that a large range spreads over the pool.
//
// With nL set bits in n positions and rank(q) the count of set bits before q, the swap
// pass ends with the set rows, in order, in positions 0 .. nL - 1. For the rest, picture
// the timeline A: A[j] is what position j holds right after the scan has passed it. A
// clear j keeps its own row; a set j trades with position mid = rank(j), which still
// holds what it held when the scan passed it, so
//     A[j] = b_j ? A[rank(j)] : row_j.
// A position at or past nL is never visited again as mid, so A there is the final
// order. rank is monotone and rank(j) < j for every set j outside the leading run of
// set bits (whose self-swaps no right-going row ever reaches), so the recurrence
// splits into levels: level 0 is [nL, n), level k + 1 is [rank(lo_k), lo_k), and the set
// positions of level k take, in order, the values of level k + 1. Each level is thus
// a merge of its own clear rows with the next level's values, read front to back.
//
// Levels shrink by the share of set bits. Large levels are merged one after another,
// each spread over the pool. The small deep levels (all of them when nearly every row
// goes left) form a prefix, the tail, which is cut into consecutive chunks scanned
// side by side: each records for its positions the clear position whose row they end
// up with, or, where the recurrence leaves the chunk, the earlier position to continue
// from. Following those links for the tail's last level costs at most one step per
// chunk. None of the cuts changes a value, so neither does the thread count.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/partition.hpp"

namespace tarvolt {

namespace {

// Positions per rank-count chunk: the counts are what rank reads, in O(1).
constexpr std::size_t RANK_CHUNK_ROWS = std::size_t{1} << 12;
// Every chunk a pass hands out is claimed through one contended atomic, so the passes
// cut their range into a few chunks per thread rather than many small ones.
constexpr std::size_t CHUNKS_PER_THREAD = 4;
constexpr std::size_t MIN_CHUNK_ROWS = std::size_t{1} << 10;
// A level merge costs a hand-off to the pool; smaller levels go to the tail.
constexpr std::size_t LEVEL_MIN_ROWS = std::size_t{1} << 15;
constexpr std::size_t MAX_LEVELS = 8;
// Tail chunks per thread and their fewest positions: every cut adds a link step to
// the rows that cross it.
constexpr std::size_t TAIL_CHUNKS_PER_THREAD = 1;
constexpr std::size_t TAIL_MIN_CHUNK_ROWS = std::size_t{1} << 12;
static_assert(RANK_CHUNK_ROWS % 64 == 0);

// The decisions of one range with rank in O(1).
struct BitRanks {
  const std::uint64_t* bits;    // bit q is position q's, none past the end
  const std::uint32_t* words;   // set bits before each word within its rank chunk
  const std::uint64_t* chunks;  // set bits before each rank chunk
  std::size_t n;
  std::size_t total;

  bool is_set(std::size_t q) const { return (bits[q / 64] >> (q % 64)) & 1u; }
  std::size_t rank(std::size_t q) const {
    if (q >= n) return total;
    const std::uint64_t below = bits[q / 64] & ((std::uint64_t{1} << (q % 64)) - 1);
    return static_cast<std::size_t>(chunks[q / RANK_CHUNK_ROWS] + words[q / 64]) +
           static_cast<std::size_t>(std::popcount(below));
  }
};

// f(j) for the set positions j in [a, e), in order.
template <class F>
void for_each_set(const std::uint64_t* bits, std::size_t a, std::size_t e, F&& f) {
  for (std::size_t w = a / 64; w * 64 < e; ++w) {
    const std::size_t lo = w * 64;
    std::uint64_t word = bits[w];
    if (lo < a) word &= ~std::uint64_t{0} << (a - lo);
    if (e - lo < 64) word &= (std::uint64_t{1} << (e - lo)) - 1;
    for (; word != 0; word &= word - 1) f(lo + static_cast<std::size_t>(std::countr_zero(word)));
  }
}

// Positions per chunk when `len` positions are spread over `threads`.
std::size_t pass_chunk(std::size_t len, std::size_t threads) {
  const std::size_t pieces = threads * CHUNKS_PER_THREAD;
  return std::max(MIN_CHUNK_ROWS, (len + pieces - 1) / pieces);
}

// body(begin, end) over [a, e) in a few chunks per thread.
template <class F>
void parallel_range(std::size_t a, std::size_t e, std::size_t threads, F&& body) {
  if (e <= a) return;
  par::parallel_for(e - a, pass_chunk(e - a, threads),
                    [&](std::size_t b, std::size_t c) { body(a + b, a + c); });
}

// Word w of the decisions of positions offset .. offset + n - 1, shifted so that the
// range's first position is bit 0, with the bits past its end cleared.
std::uint64_t aligned_word(std::span<const std::uint64_t> bits, std::size_t offset, std::size_t n,
                           std::size_t w) {
  const std::size_t src = offset / 64 + w, shift = offset % 64;
  std::uint64_t word = bits[src] >> shift;
  if (shift != 0 && src + 1 < bits.size()) word |= bits[src + 1] << (64 - shift);
  if (n - w * 64 < 64) word &= (std::uint64_t{1} << (n - w * 64)) - 1;
  return word;
}

template <class T>
T* grown(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

}  // namespace

std::size_t exchange_by_bits_parallel(std::span<std::uint32_t> rows,
                                      std::span<const std::uint64_t> bits, std::size_t offset,
                                      PartitionScratch& scratch) {
  TV_CHECK(bits.size() >= decision_words(offset + rows.size()),
           "partition decisions shorter than the rows");
  const std::size_t n = rows.size();
  // Links are stored as 32-bit positions.
  if (n > std::size_t{0xFFFFFFFFu}) return exchange_by_bits(rows, bits, offset);
  const std::size_t words = decision_words(n);
  const std::size_t n_rank_chunks = (n + RANK_CHUNK_ROWS - 1) / RANK_CHUNK_ROWS;
  constexpr std::size_t RANK_CHUNK_WORDS = RANK_CHUNK_ROWS / 64;

  // Grown, never shrunk: a grower's steady state allocates nothing here.
  std::uint64_t* aligned = grown(scratch.exchange_bits, words);
  std::uint32_t* word_ranks = grown(scratch.word_ranks, words);
  std::uint64_t* chunk_ranks = grown(scratch.chunk_ranks, n_rank_chunks + 1);
  const std::size_t threads = par::current_num_threads();
  const std::size_t pieces = threads * CHUNKS_PER_THREAD;
  const std::size_t group = (n_rank_chunks + pieces - 1) / pieces;
  par::parallel_for(n_rank_chunks, group, [&](std::size_t cb, std::size_t ce) {
    for (std::size_t c = cb; c < ce; ++c) {
      const std::size_t end = std::min(words, (c + 1) * RANK_CHUNK_WORDS);
      std::uint32_t count = 0;
      for (std::size_t w = c * RANK_CHUNK_WORDS; w < end; ++w) {
        const std::uint64_t word = aligned_word(bits, offset, n, w);
        aligned[w] = word;
        word_ranks[w] = count;
        count += static_cast<std::uint32_t>(std::popcount(word));
      }
      chunk_ranks[c + 1] = count;
    }
  });
  chunk_ranks[0] = 0;
  for (std::size_t c = 0; c < n_rank_chunks; ++c) chunk_ranks[c + 1] += chunk_ranks[c];
  const std::size_t n_left = static_cast<std::size_t>(chunk_ranks[n_rank_chunks]);
  const BitRanks ranks{aligned, word_ranks, chunk_ranks, n, n_left};

  // Level k >= 1 is [bounds[k + 1], bounds[k]); levels 1 .. n_levels are merged, and
  // everything below bounds[n_levels + 1] is the tail.
  std::array<std::size_t, MAX_LEVELS + 2> bounds{};
  bounds[0] = n;
  bounds[1] = n_left;
  std::size_t n_levels = 0;
  while (n_levels < MAX_LEVELS) {
    const std::size_t hi = bounds[n_levels + 1], lo = ranks.rank(hi);
    if (hi - lo < LEVEL_MIN_ROWS) break;
    bounds[n_levels + 2] = lo;
    ++n_levels;
  }
  const std::size_t tail_end = n_levels > 0 ? bounds[n_levels + 1] : n_left;

  std::uint32_t* in = rows.data();
  std::uint32_t* left_rows = grown(scratch.exchanged_rows, n_left);
  // Tail links at positions below tail_end, level values from there to n_left.
  std::uint32_t* timeline = grown(scratch.timeline, n_left);

  // The row a tail position q ends up with: follow the links to a clear position.
  auto tail_row = [&](std::size_t q) {
    while (ranks.is_set(q)) q = timeline[q];
    return in[q];
  };

  // The tail's links and the compaction of every set row into left_rows, side by side.
  std::size_t tail_chunks = std::min(std::max<std::size_t>(tail_end / TAIL_MIN_CHUNK_ROWS, 1),
                                     TAIL_CHUNKS_PER_THREAD * threads);
  const std::size_t tail_chunk = (tail_end / tail_chunks + 63) / 64 * 64;
  tail_chunks = tail_end == 0 ? 0 : (tail_end + tail_chunk - 1) / tail_chunk;
  const std::size_t rest_chunk = pass_chunk(n - tail_end, threads);
  const std::size_t rest_chunks = (n - tail_end + rest_chunk - 1) / rest_chunk;
  par::run_chunks(tail_chunks + rest_chunks, [&](std::size_t c) {
    if (c >= tail_chunks) {
      const std::size_t a = tail_end + (c - tail_chunks) * rest_chunk;
      const std::size_t e = std::min(n, a + rest_chunk);
      std::size_t r = ranks.rank(a);
      for_each_set(aligned, a, e, [&](std::size_t j) { left_rows[r++] = in[j]; });
      return;
    }
    const std::size_t a = c * tail_chunk, e = std::min(tail_end, a + tail_chunk);
    std::size_t r = ranks.rank(a);
    for (std::size_t lo = a; lo < e; lo += 64) {
      const std::size_t hi = std::min(e, lo + 64);
      for (std::size_t j = lo; j < hi; ++j) timeline[j] = static_cast<std::uint32_t>(j);
      // A link inside the chunk is followed at once (r < j, so its entry is final); one
      // to an earlier chunk is left for tail_row.
      for_each_set(aligned, lo, hi, [&](std::size_t j) {
        left_rows[r] = in[j];
        timeline[j] = r >= a ? timeline[r] : static_cast<std::uint32_t>(r);
        ++r;
      });
    }
  });

  // Levels from the deepest up; each set position takes the next level's next value.
  for (std::size_t k = n_levels; k >= 1; --k) {
    const bool from_tail = k == n_levels;
    parallel_range(bounds[k + 1], bounds[k], threads, [&](std::size_t a, std::size_t e) {
      std::memcpy(timeline + a, in + a, (e - a) * sizeof(std::uint32_t));
      std::size_t q = ranks.rank(a);
      if (from_tail) {
        for_each_set(aligned, a, e, [&](std::size_t j) { timeline[j] = tail_row(q++); });
      } else {
        for_each_set(aligned, a, e, [&](std::size_t j) { timeline[j] = timeline[q++]; });
      }
    });
  }

  // Level 0 in place (clear positions keep their rows), and the set rows to the front.
  // Level 0 reads the front's old rows only when it follows tail links.
  auto level_zero = [&](std::size_t a, std::size_t e) {
    std::size_t q = ranks.rank(a);
    if (n_levels == 0) {
      for_each_set(aligned, a, e, [&](std::size_t j) { in[j] = tail_row(q++); });
    } else {
      for_each_set(aligned, a, e, [&](std::size_t j) { in[j] = timeline[q++]; });
    }
  };
  auto copy_front = [&](std::size_t a, std::size_t e) {
    std::memcpy(in + a, left_rows + a, (e - a) * sizeof(std::uint32_t));
  };
  if (n_levels == 0) {
    parallel_range(n_left, n, threads, level_zero);
    parallel_range(0, n_left, threads, copy_front);
  } else {
    const std::size_t zero_chunk = pass_chunk(n - n_left, threads);
    const std::size_t front_chunk = pass_chunk(n_left, threads);
    const std::size_t zero_chunks = (n - n_left + zero_chunk - 1) / zero_chunk;
    const std::size_t front_chunks = (n_left + front_chunk - 1) / front_chunk;
    par::run_chunks(zero_chunks + front_chunks, [&](std::size_t c) {
      if (c < zero_chunks) {
        const std::size_t a = n_left + c * zero_chunk;
        level_zero(a, std::min(n, a + zero_chunk));
      } else {
        const std::size_t a = (c - zero_chunks) * front_chunk;
        copy_front(a, std::min(n_left, a + front_chunk));
      }
    });
  }
  return n_left;
}

}  // namespace tarvolt
