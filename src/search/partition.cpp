// Row partition kernels: per-row decisions specialised per split kind, packed one bit
// per row, and the exchange pass that reproduces the one-pass swap partition from them,
// sequentially or, for large ranges, in parallel.
#include "search/partition.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/cpu_features.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TARVOLT_AVX2_DECISIONS 1
#endif

namespace tarvolt {

namespace {

// Below this many rows the pool's hand-off costs more than the spread-out gathers save.
constexpr std::size_t PARALLEL_MIN_ROWS = std::size_t{1} << 12;
// From this many rows the exchange runs over the pool. The one-pass exchange writes
// rows that the other cores read moments before (their histograms and decisions), so
// its cost is the cache lines it takes back from them, which depends on the machine:
// on an AMD EPYC (Zen 2) it took about 3 ns a row on nodes of 10^4-10^5 rows, and a fit
// of 10^5 rows ran in 0.92 of the time with the pool's exchange from 2^13 rows; on an
// Intel Xeon the one-pass exchange alone was the faster below 4x10^5 rows, but whole
// fits with the pool's from 2^15 rows were level there (1.003).
constexpr std::size_t EXCHANGE_MIN_ROWS = std::size_t{1} << 13;
// Rows per parallel chunk, a whole number of words so no two chunks share one.
// Decisions are per row, so this only sets the load balance.
constexpr std::size_t CHUNK_ROWS = std::size_t{1} << 11;
// Decisions taken ahead of the exchange on the sequential path, kept on the stack.
constexpr std::size_t BLOCK_ROWS = 1024;
static_assert(CHUNK_ROWS % 64 == 0 && BLOCK_ROWS % 64 == 0);

// How many rows ahead a column's decisions ask for their code.
constexpr std::size_t CODE_PREFETCH_ROWS = 128;

// Packs test(row) for rows starting at a word boundary into bits[0 ..], calling
// ahead(row) for the row CODE_PREFETCH_ROWS further on: a node's rows lie apart in a
// column, and a decision whose code was not asked for early waits on memory.
template <class Test, class Ahead>
void pack_bits(std::span<const std::uint32_t> rows, std::span<std::uint64_t> bits, Test&& test,
               Ahead&& ahead) {
  const std::size_t n = rows.size();
  std::size_t w = 0;
  // Words whose rows ahead all exist: no test of the end per row, and eight decisions
  // make a byte with constant shifts before joining the word (a shift by the row's
  // place costs more than the decision itself).
  for (; (w + 1) * 64 + CODE_PREFETCH_ROWS <= n; ++w) {
    const std::uint32_t* r = rows.data() + w * 64;
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 64; k += 8) {
      std::uint64_t byte = 0;
#pragma GCC unroll 8
      for (std::size_t j = 0; j < 8; ++j) {
        ahead(r[k + j + CODE_PREFETCH_ROWS]);
        byte |= static_cast<std::uint64_t>(test(r[k + j])) << j;
      }
      word |= byte << k;
    }
    bits[w] = word;
  }
  for (; w * 64 < n; ++w) {
    const std::size_t begin = w * 64, len = std::min<std::size_t>(64, n - begin);
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < len; ++j) {
      if (begin + j + CODE_PREFETCH_ROWS < n) ahead(rows[begin + j + CODE_PREFETCH_ROWS]);
      word |= static_cast<std::uint64_t>(test(rows[begin + j])) << j;
    }
    bits[w] = word;
  }
}

template <class Test>
void pack_bits(std::span<const std::uint32_t> rows, std::span<std::uint64_t> bits, Test&& test) {
  pack_bits(rows, bits, test, [](std::uint32_t) {});
}

#ifdef TARVOLT_AVX2_DECISIONS
// A column rule's test for whole words of rows, eight rows a gather: lanes(v) gives the
// left bits of eight codes. The gathers read four bytes at each code, so the matrix
// must hold a code after the column's last, and index with ints, so the column must
// hold fewer than 2^31 codes. Stops before a word holding a row outside the column,
// which the row-by-row test then reports. Returns the words done. No prefetch: the
// eight loads of a gather are in flight at once (asking for the codes ahead, as the
// row-by-row test does, made it slower).
template <class Lanes>
__attribute__((target("avx2"))) std::size_t gathered_words_avx2(
    const std::uint16_t* codes, std::size_t n_codes, const std::uint32_t* rows,
    std::size_t n_words, const Lanes& given, std::uint64_t* bits) {
  // A copy of its own: the stores of the bits may not change it, so its constants stay
  // in registers instead of being read again for every word.
  const Lanes lanes = given;
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i last = _mm256_set1_epi32(static_cast<int>(n_codes - 1));
  const int* base = reinterpret_cast<const int*>(codes);
  for (std::size_t w = 0; w < n_words; ++w) {
    const std::uint32_t* r = rows + w * 64;
    __m256i idx[8];
    __m256i top = _mm256_setzero_si256();
    for (int j = 0; j < 8; ++j) {
      idx[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 8 * j));
      top = _mm256_max_epu32(top, idx[j]);
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(top, last), last)) != -1)
      return w;
    std::uint64_t word = 0;
    for (int j = 0; j < 8; ++j) {
      const __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(base, idx[j], 2), low);
      word |= static_cast<std::uint64_t>(lanes(v) & 0xFF) << (8 * j);
    }
    bits[w] = word;
  }
  return n_words;
}

// ((code + shift) & 0xFFFF) <= limit, the threshold test of column_bits_serial.
struct ThresholdLanes {
  std::uint32_t shift, limit;
  __attribute__((target("avx2"))) int operator()(__m256i v) const {
    v = _mm256_and_si256(_mm256_add_epi32(v, _mm256_set1_epi32(static_cast<int>(shift))),
                         _mm256_set1_epi32(0xFFFF));
    const __m256i right = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(static_cast<int>(limit)));
    return ~_mm256_movemask_ps(_mm256_castsi256_ps(right));
  }
};

// The bitset test of column_bits_serial for a mask of at most BITSET_LANE_WORDS words,
// held whole in one register as eight 32-bit words (zero past the mask): code v's bit
// is bit v % 32 of word v / 32, and a code past the register goes right.
constexpr std::size_t BITSET_LANE_WORDS = 4;
struct BitsetLanes {
  std::uint32_t table[8];
  bool missing_goes_left;
  __attribute__((target("avx2"))) int operator()(__m256i v) const {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table));
    const __m256i word = _mm256_permutevar8x32_epi32(words, _mm256_srli_epi32(v, 5));
    // The code's bit moved to the lane's sign, which movemask reads.
    const __m256i bit = _mm256_slli_epi32(
        _mm256_srlv_epi32(word, _mm256_and_si256(v, _mm256_set1_epi32(31))), 31);
    const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(256), v);
    const int left = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(bit, inside)));
    if (!missing_goes_left) return left;  // a missing code lies past the register
    const __m256i missing = _mm256_cmpeq_epi32(v, _mm256_set1_epi32(MISSING_BIN));
    return left | _mm256_movemask_ps(_mm256_castsi256_ps(missing));
  }
};

// Whether the gathered tests may read the rule's column for these rows.
bool gathers(const ColumnRule& rule, std::size_t n_rows) {
  const std::size_t n_codes = rule.codes.size();
  return rule.code_past_end_readable && n_codes > 0 && n_codes < (std::size_t{1} << 31) &&
         n_rows >= 64 && cpu_has_avx2();
}

// Runs the gathered test over the whole words it can take and leaves rows and bits at
// the first word it did not.
template <class Lanes>
void gather_words(const ColumnRule& rule, std::span<const std::uint32_t>& rows,
                  std::span<std::uint64_t>& bits, const Lanes& lanes) {
  const std::size_t done = gathered_words_avx2(rule.codes.data(), rule.codes.size(), rows.data(),
                                               rows.size() / 64, lanes, bits.data());
  rows = rows.subspan(done * 64);
  bits = bits.subspan(done);
}
#endif

// The column rule on one thread. The tests are goes_left's for the two plain kinds,
// written without branches on the code: the outcomes are as good as random.
void column_bits_serial(const ColumnRule& rule, std::span<const std::uint32_t> rows,
                        std::span<std::uint64_t> bits) {
  const std::uint16_t* codes = rule.codes.data();
  const std::size_t n_codes = rule.codes.size();
  const bool mgl = rule.missing_goes_left;
  auto code = [codes, n_codes](std::uint32_t r) {
    TV_CHECK(r < n_codes, "row outside the bin matrix");
    return codes[r];
  };
  // A bad row is reported when its decision is taken, not asked for ahead.
  auto ahead = [codes, n_codes](std::uint32_t r) {
    if (r < n_codes) __builtin_prefetch(codes + r);
  };
  if (!rule.is_bitset) {
    // One unsigned comparison per row: every other code is below MISSING_BIN, so a
    // missing row goes right under a limit below it, and left when every code is
    // shifted up by one first (MISSING_BIN wraps to 0).
    const std::uint32_t shift = mgl ? 1 : 0;
    const std::uint32_t limit = mgl ? std::uint32_t{rule.split_bin} + 1
                                    : std::min<std::uint32_t>(rule.split_bin, MISSING_BIN - 1);
#ifdef TARVOLT_AVX2_DECISIONS
    if (gathers(rule, rows.size())) gather_words(rule, rows, bits, ThresholdLanes{shift, limit});
#endif
    pack_bits(
        rows, bits,
        [&](std::uint32_t r) { return ((code(r) + shift) & 0xFFFFu) <= limit; }, ahead);
    return;
  }
  const std::uint64_t* mask = rule.left_mask.data();
  const std::size_t words = rule.left_mask.size();
#ifdef TARVOLT_AVX2_DECISIONS
  if (words <= BITSET_LANE_WORDS && gathers(rule, rows.size())) {
    BitsetLanes lanes{{}, mgl};
    if (words > 0) std::memcpy(lanes.table, mask, words * sizeof(std::uint64_t));
    gather_words(rule, rows, bits, lanes);
  }
#endif
  if (words == 0) {
    pack_bits(
        rows, bits, [&](std::uint32_t r) { return code(r) == MISSING_BIN && mgl; }, ahead);
    return;
  }
  pack_bits(
      rows, bits,
      [&](std::uint32_t r) {
        const std::uint16_t v = code(r);
        const std::size_t w = v >> 6;
        const bool inside = w < words;
        const bool bit = inside && ((mask[inside ? w : 0] >> (v & 63)) & 1u);
        return v == MISSING_BIN ? mgl : bit;
      },
      ahead);
}

void candidate_bits_serial(const SplitCandidate& candidate, const BinnedData& binned,
                           const std::optional<ColumnRule>& rule,
                           std::span<const std::uint32_t> rows, std::span<std::uint64_t> bits) {
  if (rule) {
    column_bits_serial(*rule, rows, bits);
    return;
  }
  pack_bits(rows, bits, [&](std::uint32_t r) { return goes_left(candidate, binned, r); });
}

bool runs_parallel(std::size_t n, std::size_t min_rows = PARALLEL_MIN_ROWS) {
  return n >= min_rows && par::current_num_threads() > 1 && !par::in_parallel_region();
}

// The parallel exchange does a few times the sequential pass's work and hands off to
// the pool several times, so it pays only on larger ranges than the decisions do.
bool exchanges_parallel(std::size_t n) { return runs_parallel(n, EXCHANGE_MIN_ROWS); }

// fill(rows chunk, bits chunk) over the whole range, in parallel when it pays.
template <class Fill>
void fill_bits(std::span<const std::uint32_t> rows, std::span<std::uint64_t> bits, Fill&& fill) {
  TV_CHECK(bits.size() == decision_words(rows.size()),
           "partition decisions and rows differ in length");
  if (!runs_parallel(rows.size())) {
    fill(rows, bits);
    return;
  }
  par::parallel_for(rows.size(), CHUNK_ROWS, [&](std::size_t b, std::size_t e) {
    fill(rows.subspan(b, e - b), bits.subspan(b / 64, decision_words(e - b)));
  });
}

// The exchange over positions first .. first + count - 1 of `rows`, with `mid` rows
// already in front; position first + k's decision is bit offset + k of `bits`. Every
// left-going row trades places with the row at mid, the first of the right-going rows
// passed so far (itself when there is none); a right-going row stays where it is, so
// only the set bits need a visit. Returns the new mid.
std::size_t exchange_words(std::uint32_t* rows, std::size_t first, std::size_t count,
                           const std::uint64_t* bits, std::size_t offset, std::size_t mid) {
  const std::size_t end = offset + count;
  for (std::size_t w = offset / 64; w * 64 < end; ++w) {
    const std::size_t lo = w * 64;
    std::uint64_t left = bits[w];
    if (lo < offset) left &= ~std::uint64_t{0} << (offset - lo);
    if (end - lo < 64) left &= (std::uint64_t{1} << (end - lo)) - 1;
    // Unsigned: may wrap below zero in the first word; adding a kept bit's index
    // brings it back.
    const std::size_t base = first + lo - offset;
    while (left != 0) {
      const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(left));
      left &= left - 1;
      std::swap(rows[i], rows[mid]);
      ++mid;
    }
  }
  return mid;
}

}  // namespace

bool code_after_column(const BinnedData& binned, std::span<const std::uint16_t> column) {
  const std::uint16_t* matrix = binned.bin_indices.data();
  const std::size_t end = static_cast<std::size_t>(column.data() - matrix) + column.size();
  return end < binned.bin_indices.size();
}

std::optional<ColumnRule> column_rule_of(const SplitCandidate& candidate,
                                         const BinnedData& binned) {
  if (candidate.is_oblique_split || candidate.is_cat_pair_split) return std::nullopt;
  const std::uint64_t f = candidate.feature;
  const std::uint64_t n = binned.n_rows;
  // A feature outside the matrix goes to the row-by-row test, which reports it.
  if (f >= binned.n_features || n == 0 || f >= binned.bin_indices.size() / n) return std::nullopt;
  ColumnRule rule;
  rule.codes = {binned.bin_indices.data() + f * n, static_cast<std::size_t>(n)};
  rule.split_bin = candidate.split_bin;
  rule.missing_goes_left = candidate.missing_goes_left;
  rule.is_bitset = candidate.is_cat_split;
  rule.code_past_end_readable = code_after_column(binned, rule.codes);
  if (rule.is_bitset) rule.left_mask = candidate.cat_left_mask;
  return rule;
}

void column_left_bits(const ColumnRule& rule, std::span<const std::uint32_t> rows,
                      std::span<std::uint64_t> bits) {
  fill_bits(rows, bits, [&](std::span<const std::uint32_t> r, std::span<std::uint64_t> b) {
    column_bits_serial(rule, r, b);
  });
}

void candidate_left_bits(const SplitCandidate& candidate, const BinnedData& binned,
                         std::span<const std::uint32_t> rows, std::span<std::uint64_t> bits) {
  const std::optional<ColumnRule> rule =
      rows.empty() ? std::nullopt : column_rule_of(candidate, binned);
  fill_bits(rows, bits, [&](std::span<const std::uint32_t> r, std::span<std::uint64_t> b) {
    candidate_bits_serial(candidate, binned, rule, r, b);
  });
}

std::size_t exchange_by_bits(std::span<std::uint32_t> rows, std::span<const std::uint64_t> bits,
                             std::size_t offset) {
  TV_CHECK(bits.size() >= decision_words(offset + rows.size()),
           "partition decisions shorter than the rows");
  return exchange_words(rows.data(), 0, rows.size(), bits.data(), offset, 0);
}

std::size_t exchange_by_bits(std::span<std::uint32_t> rows, std::span<const std::uint64_t> bits,
                             std::size_t offset, PartitionScratch& scratch) {
  TV_CHECK(bits.size() >= decision_words(offset + rows.size()),
           "partition decisions shorter than the rows");
  if (!exchanges_parallel(rows.size()))
    return exchange_words(rows.data(), 0, rows.size(), bits.data(), offset, 0);
  return exchange_by_bits_parallel(rows, bits, offset, scratch);
}

std::size_t partition_rows(const SplitCandidate& candidate, const BinnedData& binned,
                           std::span<std::uint32_t> rows) {
  const std::optional<ColumnRule> rule =
      rows.empty() ? std::nullopt : column_rule_of(candidate, binned);
  std::uint64_t bits[BLOCK_ROWS / 64];
  std::size_t mid = 0;
  // Each block's decisions are taken before the exchange reaches it; the exchange only
  // writes positions it has passed, so they see the rows as given.
  for (std::size_t b = 0; b < rows.size(); b += BLOCK_ROWS) {
    const std::size_t len = std::min(BLOCK_ROWS, rows.size() - b);
    const std::span<std::uint64_t> block(bits, decision_words(len));
    candidate_bits_serial(candidate, binned, rule, rows.subspan(b, len), block);
    mid = exchange_words(rows.data(), b, len, bits, 0, mid);
  }
  return mid;
}

std::size_t partition_rows(const SplitCandidate& candidate, const BinnedData& binned,
                           std::span<std::uint32_t> rows, PartitionScratch& scratch) {
  if (!runs_parallel(rows.size())) return partition_rows(candidate, binned, rows);
  const std::size_t words = decision_words(rows.size());
  if (scratch.left_bits.size() < words) scratch.left_bits.resize(words);
  const std::span<std::uint64_t> bits(scratch.left_bits.data(), words);
  candidate_left_bits(candidate, binned, rows, bits);
  if (!exchanges_parallel(rows.size())) return exchange_by_bits(rows, bits);
  return exchange_by_bits_parallel(rows, bits, 0, scratch);
}

}  // namespace tarvolt
