// Helpers shared by the binning source files: the numeric edge search, the value
// buckets and exact selection behind the quantile edges, the row passes over the
// training matrix, the per-column coding and the non-missing index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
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

// Monotone map of values to buckets 0 .. top over a linear scale from lo: floating
// subtraction and multiplication by a positive constant never reverse an order, so
// each bucket holds a run of consecutive sorted values. Values beyond the scale (and
// infinities) land in the end buckets, NaN in bucket 0.
struct ValueBuckets {
  double lo = 0.0;
  double scale = 0.0;
  double top = 0.0;
  std::size_t operator()(double x) const {
    double t = (x - lo) * scale;
    // Written so that each clamp is one min/max instruction; the first also maps NaN
    // to 0, and the clamped value converts exactly as a signed integer.
    t = t > 0.0 ? t : 0.0;
    t = t < top ? t : top;
    return static_cast<std::size_t>(static_cast<std::int64_t>(t));
  }
};

// What the quantile edges need to know of a column's non-NaN values.
struct ValueSummary {
  std::size_t n_valid = 0;
  double min = std::numeric_limits<double>::infinity();   // the first minimum
  double max = -std::numeric_limits<double>::infinity();  // the last maximum
  bool has_neg_zero = false;
  bool has_pos_zero = false;
};

// A run of bucketed values gathered for the next level of the selection: sorted
// positions [first_rank, first_rank + count) at `offset` in the level's buffer, which
// hold the wanted positions pos[j_begin, j_end).
struct SelectSegment {
  std::size_t first_rank;
  std::size_t count;
  std::size_t offset;
  std::size_t j_begin;
  std::size_t j_end;
};

// Buffers of the bucketed selection, reused across columns.
struct SelectScratch {
  SelectScratch();
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> slot;
  std::vector<std::size_t> cursors;
  std::vector<std::vector<SelectSegment>> segments;  // per level
  std::vector<std::vector<double>> gathered;         // per level
  std::vector<std::vector<std::size_t>> local_pos;   // per level
  std::vector<double> sorted;
  std::vector<std::size_t> positions;
  std::vector<double> selected;
};

// Sorted positions of the quantile edges of n values at a budget of num_bins.
std::vector<std::size_t> quantile_positions(std::size_t n, std::uint64_t num_bins);

// out[j] = the value at ascending sorted position pos[j] of the n_valid non-NaN values
// of v[0, len). The values must not hold both -0.0 and 0.0: then equal values have
// equal bits, and the result depends on the multiset alone, not on how it is found.
void select_sorted_values(const double* v, std::size_t len, std::size_t n_valid,
                          std::span<const std::size_t> pos, double* out, SelectScratch& s);

// Edges from the values at the quantile positions (ascending) and the column maximum:
// each value above the previous edge, then the maximum if above the last.
std::vector<double> edges_from_selected(std::span<const double> selected, double max);

// Quantile edges of the non-NaN values v (the body of numeric_bin_edges).
std::vector<double> quantile_edges(std::vector<double>& v, std::uint64_t num_bins,
                                   SelectScratch& scratch);

// Edges (as quantile_edges finds them) and feature-major codes of the numeric
// features of a row-major matrix, from passes over its rows. Sets cols[f], done[f]
// and codes f * n_rows .. for each feature it bins; leaves the rest (too few rows,
// categorical, both signs of zero) to the per-column path, their codes undefined.
void bin_by_row_passes(std::span<const double> x, std::uint64_t n_rows, std::uint64_t n_features,
                       std::uint64_t num_bins, const std::vector<bool>& cat_features,
                       std::vector<ColumnSummary>& cols, std::vector<char>& done,
                       std::uint16_t* codes);

// Codes of the listed features of the row-major n_rows x n_features training matrix
// against their fitted edges, written feature-major (f * n_rows + r); the same codes
// as coding each value alone. Runs over row blocks in parallel.
void code_training_rows(std::span<const double> x, std::uint64_t n_rows,
                        std::uint64_t n_features, const std::vector<std::vector<double>>& edges,
                        const std::vector<bool>& is_categorical,
                        std::span<const std::size_t> features, std::uint16_t* feature_major);

// Bins a numeric column (read as values[r * stride]) into `out` with fresh quantile
// edges, each raised to the least f32 not below it when `f32_edges` (equal ones merged).
// `scratch` is reused across calls to avoid reallocating per column.
ColumnSummary bin_numeric_into(const double* values, std::size_t stride, std::size_t n_rows,
                               std::uint64_t num_bins, std::span<std::uint16_t> out,
                               std::vector<double>& scratch, bool f32_edges = false);

// Makes v hold n zeros, its earlier contents dropped. The first write to each page
// of a fresh large buffer faults into the kernel, which costs more than the zeroing;
// all threads first touch their share of the buffer, so the zero-fill that follows
// runs over mapped pages.
void assign_zeros(std::vector<std::uint32_t>& v, std::size_t n);
void assign_zeros(std::vector<std::uint16_t>& v, std::size_t n);
void assign_zeros(std::vector<std::uint8_t>& v, std::size_t n);
void assign_zeros(std::vector<std::uint64_t>& v, std::size_t n);

// Appends the next feature's range to the non-missing index: its (row, code) pairs
// when the column has missing codes (a column without them is read directly and
// keeps an empty range), then the range's end offset.
void append_non_missing_range(BinnedData& b, std::span<const std::uint16_t> codes,
                              bool has_missing);

}  // namespace tarvolt::binning_detail
