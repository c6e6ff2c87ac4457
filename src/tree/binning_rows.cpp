// Coding new rows (prediction and evaluation inputs) against stored bin definitions,
// feature-major or row-major, and their lookup-bucket matrix.
#include <algorithm>
#include <cmath>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/binned_data.hpp"
#include "tree/binning_detail.hpp"

namespace tarvolt {

using binning_detail::count_edges_below;

namespace {

// Rows per task of the row-major coding.
constexpr std::size_t ROW_CHUNK = 1024;

// Code of one new value. A categorical value that training put in the
// other-categories bin gets that same code here, so rows route as they did in
// training; only NaN (or a feature without a definition) is missing.
inline std::uint16_t code_new_value(const double* e, std::size_t m, bool categorical, double x) {
  // This test has to come first: count_edges_below reads an edge even when m is 0 and expects a
  // value that is not NaN, and m - 1 below would wrap for an empty list.
  if (m == 0 || std::isnan(x)) return MISSING_BIN;
  const std::size_t p = count_edges_below(e, m, x);
  // The code m stands for every category not in the list. With edges {1, 3, 7}, x = 3 gives p = 1
  // and code 1, while x = 4 gives p = 2, finds 7 there and gets code 3. Testing p < m first keeps
  // a value above the last edge from reading past the list.
  if (categorical) return static_cast<std::uint16_t>((p < m && e[p] == x) ? p : m);
  // Values above the last edge share the last bin, as in numeric_bin_code: with edges {1, 3, 7}, x
  // = 2 gets code 1, and x = 9 has p = 3, clamped to 2.
  return static_cast<std::uint16_t>(std::min(p, m - 1));
}

// The flag list may be shorter than the feature count; a feature beyond its end counts as numeric.
bool categorical_at(const std::vector<bool>& is_categorical, std::size_t f) {
  return f < is_categorical.size() && is_categorical[f];
}

// Definitions may come from a model file: lengths whose codes would reach MISSING_BIN
// are refused rather than wrapped.
void check_definitions(std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
                       const std::vector<std::vector<double>>& bin_edges,
                       const std::vector<bool>& is_categorical) {
  TV_CHECK(x.size() >= n_rows * width, "input shorter than n_rows x width");
  TV_CHECK(bin_edges.size() >= width, "feature index beyond the bin definitions");
  for (std::size_t f = 0; f < width; ++f) {
    // The caps are separate because a categorical list of m values uses codes up to m, whereas a
    // numeric list of m edges stops at m - 1.
    const std::uint64_t cap =
        categorical_at(is_categorical, f) ? MAX_KEPT_CATEGORIES : MAX_NUMERIC_EDGES;
    TV_CHECK(bin_edges[f].size() <= cap, "bin definition longer than the code range");
  }
}

void bin_feature_for_predict(std::span<const double> x, std::size_t n_rows, std::size_t width,
                             std::size_t f, const std::vector<double>& edges, bool categorical,
                             std::uint16_t* out) {
  const double* e = edges.data();
  const std::size_t m = edges.size();
  const double* src = x.data() + f;
  for (std::size_t r = 0; r < n_rows; ++r) out[r] = code_new_value(e, m, categorical, src[r * width]);
}

// Writes only out[begin * width, end * width), so chunks over disjoint row ranges can run at the
// same time.
void bin_rows_chunk(std::span<const double> x, std::size_t begin, std::size_t end,
                    std::size_t width, const std::vector<std::vector<double>>& bin_edges,
                    const std::vector<bool>& is_categorical, std::uint16_t* out) {
  for (std::size_t r = begin; r < end; ++r) {
    const double* row = x.data() + r * width;
    std::uint16_t* dst = out + r * width;
    for (std::size_t f = 0; f < width; ++f)
      dst[f] = code_new_value(bin_edges[f].data(), bin_edges[f].size(),
                              categorical_at(is_categorical, f), row[f]);
  }
}

}  // namespace

std::vector<std::uint16_t> bin_rows_column_major(std::span<const double> x, std::uint64_t n_rows,
                                                 std::uint64_t width,
                                                 const std::vector<std::vector<double>>& bin_edges,
                                                 const std::vector<bool>& is_categorical) {
  // Must precede the parallel loop, whose tasks index bin_edges and x without checking them again.
  check_definitions(x, n_rows, width, bin_edges, is_categorical);
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<std::uint16_t> out(w * nr);
  // The input is row-major but each feature fills its own contiguous slice of the output: with 4
  // rows, feature 2 writes entries 8 to 11, so tasks never overlap.
  par::parallel_for(w, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f)
      bin_feature_for_predict(x, nr, w, f, bin_edges[f], categorical_at(is_categorical, f),
                              out.data() + f * nr);
  });
  return out;
}

// Puts the code of row r, feature f at r * width + f. Both layouts go through code_new_value, so a
// value gets the same code in either.
std::vector<std::uint16_t> bin_rows_row_major(std::span<const double> x, std::uint64_t n_rows,
                                              std::uint64_t width,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical) {
  TV_CHECK(width >= 1, "row-major coding needs at least one feature");
  check_definitions(x, n_rows, width, bin_edges, is_categorical);
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<std::uint16_t> out(nr * w);
  par::parallel_for(nr, ROW_CHUNK, [&](std::size_t begin, std::size_t end) {
    bin_rows_chunk(x, begin, end, w, bin_edges, is_categorical, out.data());
  });
  return out;
}

// Fills a feature-major matrix by one of three rules per feature, with the stored categorical
// definition taking precedence over the cat_features flag. Definitions are checked inside the loop
// because only categorical features need one here.
std::vector<std::uint16_t> bin_categorical_and_hashed(
    std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
    const std::vector<bool>& cat_features, const std::vector<bool>& is_categorical,
    const std::vector<std::vector<double>>& bin_edges) {
  TV_CHECK(x.size() >= n_rows * width, "input shorter than n_rows x width");
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(width);
  // The zero fill is the final value for features that are neither categorical nor flagged,
  // matching the zeros training leaves in cll_hash_bins.
  std::vector<std::uint16_t> out(w * nr, 0);
  for (std::size_t f = 0; f < w; ++f) {
    std::uint16_t* dst = out.data() + f * nr;
    const double* src = x.data() + f;
    if (categorical_at(is_categorical, f)) {
      TV_CHECK(f < bin_edges.size(), "feature index beyond the bin definitions");
      const std::vector<double>& e = bin_edges[f];
      TV_CHECK(e.size() <= MAX_KEPT_CATEGORIES, "bin definition longer than the code range");
      // Training's lookup column copies the bin codes, other-categories bin included.
      for (std::size_t r = 0; r < nr; ++r) dst[r] = code_new_value(e.data(), e.size(), true, src[r * w]);
    } else if (f < cat_features.size() && cat_features[f]) {
      for (std::size_t r = 0; r < nr; ++r) {
        const double v = src[r * w];
        // NaN is tested before hashing because converting it to an integer key is undefined. Other
        // values land in buckets 0 to 255, the top 8 bits of the 64-bit product.
        dst[r] = std::isnan(v) ? MISSING_BIN : hashed_bucket(v);
      }
    }
  }
  return out;
}

}  // namespace tarvolt
