// Coding new rows row-major a few at a time against stored bin definitions, so a
// caller can code a block just before it reads it instead of the whole input at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"

namespace tarvolt {

// Search aid for coding many values of one feature: the edges split into value
// buckets of equal width over [edges[0], edges[m - 1]]. bucket() is monotone (each
// floating-point step is), so the edges of lower buckets are below any value of a
// bucket and those of higher buckets above it: a value's count of edges below lies in
// [first[b], first[b] + the bucket's edge count], and a lower-bound search over the
// `window` edges from first[b] (as many as the fullest bucket holds, +inf past the
// end) finds it. Without a usable index (few, unsorted or non-finite edges) there is
// one bucket and the window is all edges: exactly count_edges_below.
struct FeatureCoder {
  const double* edges = nullptr;  // `window` readable entries from any first[b]
  std::size_t m = 0;
  bool categorical = false;
  std::uint16_t unseen = MISSING_BIN;  // code of an unkept category
  double lo = 0.0, scale = 0.0, top = 0.0;
  std::vector<std::uint16_t> first{0};  // per bucket: edges in lower buckets
  std::size_t window = 0;
  std::vector<double> padded;

  std::size_t bucket(double x) const {
    const double t = (x - lo) * scale;
    return static_cast<std::size_t>(t >= 0.0 ? (t < top ? t : top) : 0.0);
  }
};


// One coder per column. Move-only: a coder's `edges` may point into its own `padded`,
// which a move keeps in place and a copy would not.
struct RowMajorCoder {
  std::size_t width = 0;
  std::vector<FeatureCoder> coders;

  RowMajorCoder() = default;
  RowMajorCoder(RowMajorCoder&&) = default;
  RowMajorCoder& operator=(RowMajorCoder&&) = default;
  RowMajorCoder(const RowMajorCoder&) = delete;
  RowMajorCoder& operator=(const RowMajorCoder&) = delete;
};

// The coders of `width` columns for a call of n_rows rows (many rows pay for a search
// index per column). Codes exactly as bin_rows_row_major does.
RowMajorCoder make_row_major_coder(const std::vector<std::vector<double>>& bin_edges,
                                   const std::vector<bool>& is_categorical,
                                   const std::vector<bool>& other_category_rows,
                                   std::uint64_t width, std::uint64_t n_rows);

// Codes rows begin .. end - 1 of x (row-major, coder.width values a row) into out,
// (end - begin) x width codes, row begin first. `scratch` is reused between calls.
void code_rows_row_major(const RowMajorCoder& coder, std::span<const double> x,
                         std::size_t begin, std::size_t end, std::vector<double>& scratch,
                         std::uint16_t* out);

}  // namespace tarvolt
