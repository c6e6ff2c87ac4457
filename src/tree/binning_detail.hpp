// Helpers shared by the binning source files: the numeric edge search, the
// per-column coding into a caller-owned code slice and the non-missing index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {
struct BinnedData;
}

namespace tarvolt::binning_detail {

// Number of edges strictly less than x (x not NaN), without data-dependent branches:
// the hot path of every numeric coding.
inline std::size_t count_edges_below(const double* edges, std::size_t m, double x) {
  const double* base = edges;
  std::size_t n = m;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = (base[half] < x) ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - edges) + static_cast<std::size_t>(*base < x);
}

// Metadata of one coded column; the codes live in the caller's slice.
struct ColumnSummary {
  std::vector<double> edges;
  bool is_categorical = false;
  bool has_missing = false;
  std::uint32_t non_missing_count = 0;
};

// Bins a numeric column (read as values[r * stride]) into `out` with fresh quantile
// edges. `scratch` is reused across calls to avoid reallocating per column.
ColumnSummary bin_numeric_into(const double* values, std::size_t stride, std::size_t n_rows,
                               std::uint64_t num_bins, std::span<std::uint16_t> out,
                               std::vector<double>& scratch);

// Appends the next feature's range to the non-missing index: its (row, code) pairs
// when the column has missing codes (a column without them is read directly and
// keeps an empty range), then the range's end offset.
void append_non_missing_range(BinnedData& b, std::span<const std::uint16_t> codes,
                              bool has_missing);

}  // namespace tarvolt::binning_detail
