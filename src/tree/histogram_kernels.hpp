// Inner loops of histogram building, each written once with its variations
// (missing-value diversion, row mask, identity feature list, output layout)
// resolved at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/errors.hpp"
#include "tree/binned_data.hpp"
#include "tree/histogram.hpp"

namespace tarvolt::hist_kernels {

[[noreturn]] inline void fail_row() {
  fail_invariant("histogram row index beyond the gradient slices", __FILE__, __LINE__);
}
[[noreturn]] inline void fail_code() {
  fail_invariant("bin code beyond the histogram row", __FILE__, __LINE__);
}

// Adds grad[r], hess[r] of the listed rows to slot codes[r] (codes indexed by
// training row). kMissing diverts MISSING_BIN rows into the returned sums. Rows are
// taken four per step; within a step they are added in list order, so every slot
// sums its rows in list order.
template <bool kMissing>
inline GradHessSum accumulate_column(const std::uint16_t* codes, const double* grad,
                                     const double* hess, const std::uint32_t* rows,
                                     std::size_t n, std::size_t row_limit, double* g, double* h,
                                     std::size_t m) {
  double gm = 0.0, hm = 0.0;
  auto add = [&](std::uint32_t r, std::uint16_t c) {
    if constexpr (kMissing) {
      if (c == MISSING_BIN) {
        gm += grad[r];
        hm += hess[r];
        return;
      }
    }
    if (c >= m) [[unlikely]] fail_code();
    g[c] += grad[r];
    h[c] += hess[r];
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
    if ((r0 >= row_limit) | (r1 >= row_limit) | (r2 >= row_limit) | (r3 >= row_limit))
        [[unlikely]]
      fail_row();
    const std::uint16_t c0 = codes[r0], c1 = codes[r1], c2 = codes[r2], c3 = codes[r3];
    add(r0, c0);
    add(r1, c1);
    add(r2, c2);
    add(r3, c3);
  }
  for (; i < n; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= row_limit) [[unlikely]] fail_row();
    add(r, codes[r]);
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

// Row-major walk for the all-features fast path: for each listed row, every list
// entry i adds the row to slot i * stride + code. kIdentity: the list is 0, 1, ...
// (no indirection). kInterleaved: one array of (grad, hess) pairs, so each update
// touches a single cache line; otherwise the two separate arrays g and h.
template <bool kIdentity, bool kInterleaved>
inline void accumulate_row_major(const std::uint16_t* cache, std::size_t n_cols,
                                 const std::uint64_t* features, std::size_t n_list,
                                 std::size_t stride, const double* grad, const double* hess,
                                 const std::uint32_t* rows, std::size_t n,
                                 std::size_t row_limit, double* g, double* h) {
  (void)h;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t r = rows[k];
    if (r >= row_limit) [[unlikely]] fail_row();
    const std::uint16_t* rc = cache + static_cast<std::size_t>(r) * n_cols;
    const double gr = grad[r], hr = hess[r];
    for (std::size_t i = 0; i < n_list; ++i) {
      const std::size_t c = kIdentity ? rc[i] : rc[features[i]];
      if (c >= stride) [[unlikely]] fail_code();
      const std::size_t slot = i * stride + c;
      if constexpr (kInterleaved) {
        g[2 * slot] += gr;
        g[2 * slot + 1] += hr;
      } else {
        g[slot] += gr;
        h[slot] += hr;
      }
    }
  }
}

}  // namespace tarvolt::hist_kernels
