// Inner loops of histogram building, each written once with its variations
// (missing-value diversion, row mask, identity feature list, output layout)
// resolved at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "binning/binned_data.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"

namespace tarvolt::hist_kernels {

// A (grad, hess) pair updated with one vector add.
using PairOfDoubles = double __attribute__((vector_size(16)));

[[noreturn]] inline void fail_row() {
  fail_invariant("histogram row index beyond the gradient slices", __FILE__, __LINE__);
}
[[noreturn]] inline void fail_code() {
  fail_invariant("bin code beyond the histogram row", __FILE__, __LINE__);
}

// How far ahead a walk whose gradients come in list order requests a later row's code
// (accumulate_column<kMissing, true>, the oblivious levels' leaf passes).
inline constexpr std::size_t ORDERED_CODE_PREFETCH_ROWS = 64;

// Adds grad[r], hess[r] of the listed rows to slot codes[r] (codes indexed by
// training row). kMissing diverts MISSING_BIN rows into the returned sums. Rows are
// taken four per step; within a step they are added in list order, so every slot
// sums its rows in list order. kOrdered: grad and hess hold the listed rows' values
// in list order (grad[i] is row rows[i]'s), read in sequence.
template <bool kMissing, bool kOrdered = false>
inline GradHessSum accumulate_column(const std::uint16_t* codes, const double* grad,
                                     const double* hess, const std::uint32_t* rows,
                                     std::size_t n, std::size_t row_limit, double* g, double* h,
                                     std::size_t m) {
  double gm = 0.0, hm = 0.0;
  auto add = [&](std::size_t i, std::uint32_t r, std::uint16_t c) {
    const std::size_t at = kOrdered ? i : r;
    if constexpr (kMissing) {
      if (c == MISSING_BIN) {
        gm += grad[at];
        hm += hess[at];
        return;
      }
    }
    if (c >= m) [[unlikely]] fail_code();
    g[c] += grad[at];
    h[c] += hess[at];
  };
  std::size_t i = 0;
  // With the gradients read in sequence, the codes of rows far apart are the misses:
  // those of later rows are requested ahead.
  const std::size_t ahead =
      kOrdered && n > ORDERED_CODE_PREFETCH_ROWS ? n - ORDERED_CODE_PREFETCH_ROWS : 0;
  for (; i + 4 <= n; i += 4) {
    if (kOrdered && i < ahead) {
      for (std::size_t k = 0; k < 4 && i + k < ahead; ++k) {
        const std::uint32_t later = rows[i + k + ORDERED_CODE_PREFETCH_ROWS];
        if (later < row_limit) __builtin_prefetch(codes + later);
      }
    }
    const std::uint32_t r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
    if ((r0 >= row_limit) | (r1 >= row_limit) | (r2 >= row_limit) | (r3 >= row_limit))
        [[unlikely]]
      fail_row();
    const std::uint16_t c0 = codes[r0], c1 = codes[r1], c2 = codes[r2], c3 = codes[r3];
    add(i, r0, c0);
    add(i + 1, r1, c1);
    add(i + 2, r2, c2);
    add(i + 3, r3, c3);
  }
  for (; i < n; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= row_limit) [[unlikely]] fail_row();
    add(i, r, codes[r]);
  }
  return {gm, hm};
}

// Walks the non-missing index entries [begin, end) of one feature, adding each
// entry's row to slot code; kMasked keeps only rows whose mask byte is set. Returns
// the sums of the visited entries. Entry rows are below n_rows by construction of
// the index; the caller checks the gradient slices cover n_rows.
template <bool kMasked>
inline GradHessSum walk_sparse_index(const std::uint32_t* entry_rows,
                                     const std::uint16_t* entry_codes, std::size_t begin,
                                     std::size_t end, std::size_t n_rows,
                                     const std::uint8_t* mask, const double* grad,
                                     const double* hess, double* g, double* h, std::size_t m) {
  double sg = 0.0, sh = 0.0;
  for (std::size_t e = begin; e < end; ++e) {
    const std::uint32_t r = entry_rows[e];
    if (r >= n_rows) [[unlikely]] fail_row();
    if constexpr (kMasked) {
      if (mask[r] == 0) continue;
    }
    const std::uint16_t c = entry_codes[e];
    if (c >= m) [[unlikely]] fail_code();
    const double gr = grad[r], hr = hess[r];
    g[c] += gr;
    h[c] += hr;
    sg += gr;
    sh += hr;
  }
  return {sg, sh};
}

// How many rows ahead the row-major walk prefetches: far enough to cover a memory
// miss with the updates of the rows in between, near enough to stay in the cache.
inline constexpr std::size_t PREFETCH_ROWS_AHEAD = 8;
// Most entries an interleaved walk keeps a table of first slots for: a chunk's passes
// are cut to at most this many (walk_pass_count), so the 50 columns of a dense fit go
// in one pass through the table.
inline constexpr std::size_t MAX_BASE_ENTRIES = 64;

// Asks for codes lo .. hi of cache row r and its gradients, unless r is beyond the
// rows (a bad row is reported when it is reached). Forced inline: GCC takes a
// function that only prefetches for one without effects and drops its calls.
template <class Code>
[[gnu::always_inline]] inline void prefetch_row(const Code* cache, std::size_t n_cols,
                                                std::size_t lo, std::size_t hi,
                                                const double* grad, const double* hess,
                                                std::uint32_t r, std::size_t row_limit) {
  if (r >= row_limit) [[unlikely]] return;
  const Code* rc = cache + static_cast<std::size_t>(r) * n_cols;
  const char* p = reinterpret_cast<const char*>(rc + lo);
  const char* last = reinterpret_cast<const char*>(rc + hi);
  for (; p < last; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(last);
  __builtin_prefetch(grad + r);
  __builtin_prefetch(hess + r);
}

// The ninth bits of one-byte codes (BinnedData::row_major_cache_high), `words` words
// a row, and the end of the one-byte cache they belong to.
struct NinthBits {
  const std::uint64_t* bits = nullptr;
  std::size_t words = 0;
  const std::uint8_t* end = nullptr;  // one past the last byte of the one-byte cache
};

// The ninth bits of columns [col, col + len) of one cache row (len at most 64), the
// first in bit 0; `bits` points at the row's words.
[[gnu::always_inline]] inline std::uint64_t ninth_bits_of(const std::uint64_t* bits,
                                                          std::size_t col, std::size_t len) {
  const std::size_t w = col / 64, s = col % 64;
  std::uint64_t set = bits[w] >> s;
  if (s != 0 && s + len > 64) set |= bits[w + 1] << (64 - s);
  return set;
}

// Writes the nine-bit codes of `len` consecutive columns of one cache row (len at
// most 64) to out: the bytes widened, each ORed with its bit of `set`. Sixteen at a
// time where `readable` bytes from `bytes` allow the load and `writable` entries of
// out the store, so up to 15 entries past len may be written too (junk).
[[gnu::always_inline]] inline void widen_ninth(const std::uint8_t* bytes, std::uint64_t set,
                                               std::size_t len, std::size_t readable,
                                               std::size_t writable, std::uint16_t* out) {
  readable = readable < writable ? readable : writable;
  std::size_t j = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_lanes = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
  const __m128i high_lanes = _mm_setr_epi16(256, 512, 1024, 2048, 4096, 8192, 16384,
                                            static_cast<short>(0x8000));
  const __m128i ninth = _mm_set1_epi16(0x100);
  for (; j < len && j + 16 <= readable; j += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
    const __m128i m = _mm_set1_epi16(static_cast<short>(set >> j));
    const __m128i lo = _mm_or_si128(
        _mm_unpacklo_epi8(b, zero),
        _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(m, low_lanes), low_lanes), ninth));
    const __m128i hi = _mm_or_si128(
        _mm_unpackhi_epi8(b, zero),
        _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(m, high_lanes), high_lanes), ninth));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 8), hi);
  }
#endif
  for (; j < len; ++j)
    out[j] = static_cast<std::uint16_t>(bytes[j] | ((set >> j) & 1) << 8);
}

// Row-major walk for the all-features fast path (codes of one or two bytes): for
// each listed row, every list entry i adds the row to slot i * stride + code.
// kIdentity: entry i reads code i of the cache row (no indirection; the caller
// offsets `cache` to start a block of the list). kInterleaved: one array of (grad, hess) pairs, so each update touches a
// single cache line; otherwise the two separate arrays g and h. Rows are walked in
// list order, so every slot sums its rows in list order. The codes and gradients of
// a row some way ahead are prefetched: the rows of a node deep in a tree lie far
// apart, and without the prefetch each row waits on memory. kPrefetch false: the rows
// were just written to a small scratch block and are in the cache already.
template <bool kIdentity, bool kInterleaved, class Code, bool kPrefetch = true>
inline void accumulate_row_major(const Code* cache, std::size_t n_cols,
                                 const std::uint64_t* features, std::size_t n_list,
                                 std::size_t stride, const double* grad, const double* hess,
                                 const std::uint32_t* rows, std::size_t n,
                                 std::size_t row_limit, double* g, double* h) {
  (void)h;
  if (n_list == 0) return;
  // The span of codes each row touches, [lo, hi], for the prefetch.
  [[maybe_unused]] std::size_t lo = 0, hi = n_list - 1;
  if constexpr (!kIdentity && kPrefetch) {
    lo = hi = static_cast<std::size_t>(features[0]);
    for (std::size_t i = 1; i < n_list; ++i) {
      const std::size_t f = static_cast<std::size_t>(features[i]);
      lo = f < lo ? f : lo;
      hi = f > hi ? f : hi;
    }
  }
  // Interleaved walks of a short list (a pass of a chunk) add each code to its entry's
  // first slot, kept in a small table, four entries a step: fewer instructions per
  // update than the slot arithmetic below. One-byte codes need no bound check once
  // the stride holds every byte value.
  if constexpr (kInterleaved) {
    if (n_list <= MAX_BASE_ENTRIES) {
      double* bases[MAX_BASE_ENTRIES];
      for (std::size_t i = 0; i < n_list; ++i) bases[i] = g + 2 * i * stride;
      const bool checked = sizeof(Code) > 1 || stride < 256;
      auto add_at = [](double* base, std::size_t c, PairOfDoubles gh) {
        PairOfDoubles pair;
        std::memcpy(&pair, base + 2 * c, sizeof(pair));
        pair += gh;
        std::memcpy(base + 2 * c, &pair, sizeof(pair));
      };
      auto add_row_to_bases = [&](std::uint32_t r) {
        if (r >= row_limit) [[unlikely]] fail_row();
        const Code* rc = cache + static_cast<std::size_t>(r) * n_cols;
        const PairOfDoubles gh = {grad[r], hess[r]};
        auto code = [&](std::size_t i) -> std::size_t {
          return kIdentity ? rc[i] : rc[features[i]];
        };
        std::size_t i = 0;
        for (; i + 4 <= n_list; i += 4) {
          const std::size_t c0 = code(i), c1 = code(i + 1), c2 = code(i + 2), c3 = code(i + 3);
          if (checked && ((c0 >= stride) | (c1 >= stride) | (c2 >= stride) | (c3 >= stride)))
              [[unlikely]]
            fail_code();
          add_at(bases[i], c0, gh);
          add_at(bases[i + 1], c1, gh);
          add_at(bases[i + 2], c2, gh);
          add_at(bases[i + 3], c3, gh);
        }
        for (; i < n_list; ++i) {
          const std::size_t c = code(i);
          if (checked && c >= stride) [[unlikely]] fail_code();
          add_at(bases[i], c, gh);
        }
      };
      std::size_t k = 0;
      if constexpr (kPrefetch) {
        const std::size_t head = n > PREFETCH_ROWS_AHEAD ? n - PREFETCH_ROWS_AHEAD : 0;
        for (; k < head; ++k) {
          prefetch_row(cache, n_cols, lo, hi, grad, hess, rows[k + PREFETCH_ROWS_AHEAD],
                       row_limit);
          add_row_to_bases(rows[k]);
        }
      }
      for (; k < n; ++k) add_row_to_bases(rows[k]);
      return;
    }
  }
  auto add_row = [&](std::uint32_t r) {
    if (r >= row_limit) [[unlikely]] fail_row();
    const Code* rc = cache + static_cast<std::size_t>(r) * n_cols;
    const double gr = grad[r], hr = hess[r];
    [[maybe_unused]] const PairOfDoubles gh = {gr, hr};
    for (std::size_t i = 0; i < n_list; ++i) {
      const std::size_t c = kIdentity ? rc[i] : rc[features[i]];
      if (c >= stride) [[unlikely]] fail_code();
      const std::size_t slot = i * stride + c;
      if constexpr (kInterleaved) {
        // One two-lane add: each lane is the same IEEE addition as a scalar one.
        PairOfDoubles pair;
        std::memcpy(&pair, g + 2 * slot, sizeof(pair));
        pair += gh;
        std::memcpy(g + 2 * slot, &pair, sizeof(pair));
      } else {
        g[slot] += gr;
        h[slot] += hr;
      }
    }
  };
  std::size_t k = 0;
  if constexpr (kPrefetch) {
    const std::size_t head = n > PREFETCH_ROWS_AHEAD ? n - PREFETCH_ROWS_AHEAD : 0;
    for (; k < head; ++k) {
      prefetch_row(cache, n_cols, lo, hi, grad, hess, rows[k + PREFETCH_ROWS_AHEAD], row_limit);
      add_row(rows[k]);
    }
  }
  for (; k < n; ++k) add_row(rows[k]);
}

}  // namespace tarvolt::hist_kernels
