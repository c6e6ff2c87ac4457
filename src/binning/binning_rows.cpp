// Coding rows against stored bin definitions: new rows (prediction and evaluation
// inputs) feature-major or row-major, their lookup-bucket matrix, and the training
// columns whose codes the row passes leave to a pass over row blocks.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "binning/binned_data.hpp"
#include "binning/binning_detail.hpp"
#include "binning/row_coder.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"

namespace tarvolt {

using binning_detail::count_edges_below;

namespace {

// Rows per block inside a task of the row-major coding.
constexpr std::size_t ROW_BLOCK = 64;

// Code of one value. A categorical value that is no kept category gets `unseen`: the
// other-categories code where training put rows there (and always for training rows),
// else MISSING_BIN, so the row follows the missing side as a NaN does.
inline std::uint16_t code_value(const double* e, std::size_t m, bool categorical,
                                std::uint16_t unseen, double x) {
  if (m == 0 || std::isnan(x)) return MISSING_BIN;
  const std::size_t p = count_edges_below(e, m, x);
  if (categorical) return (p < m && e[p] == x) ? static_cast<std::uint16_t>(p) : unseen;
  return static_cast<std::uint16_t>(std::min(p, m - 1));
}

bool categorical_at(const std::vector<bool>& is_categorical, std::size_t f) {
  return f < is_categorical.size() && is_categorical[f];
}

// Code of an unkept category of feature f in new rows.
std::uint16_t unseen_code(const std::vector<std::vector<double>>& bin_edges,
                          const std::vector<bool>& other_category_rows, std::size_t f) {
  const bool other = f < other_category_rows.size() && other_category_rows[f];
  return other ? static_cast<std::uint16_t>(bin_edges[f].size()) : MISSING_BIN;
}

// Definitions may come from a model file: lengths whose codes would reach MISSING_BIN
// are refused rather than wrapped.
void check_definitions(std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
                       const std::vector<std::vector<double>>& bin_edges,
                       const std::vector<bool>& is_categorical) {
  TV_CHECK(x.size() >= n_rows * width, "input shorter than n_rows x width");
  TV_CHECK(bin_edges.size() >= width, "feature index beyond the bin definitions");
  for (std::size_t f = 0; f < width; ++f) {
    const std::uint64_t cap =
        categorical_at(is_categorical, f) ? MAX_KEPT_CATEGORIES : MAX_NUMERIC_EDGES;
    TV_CHECK(bin_edges[f].size() <= cap, "bin definition longer than the code range");
  }
}

void bin_feature_for_predict(std::span<const double> x, std::size_t n_rows, std::size_t width,
                             std::size_t f, const std::vector<double>& edges, bool categorical,
                             std::uint16_t unseen, std::uint16_t* out) {
  const double* e = edges.data();
  const std::size_t m = edges.size();
  const double* src = x.data() + f;
  for (std::size_t r = 0; r < n_rows; ++r)
    out[r] = code_value(e, m, categorical, unseen, src[r * width]);
}

// Fewer edges are searched whole; more buckets than this would only cost cache.
constexpr std::size_t MIN_INDEXED_EDGES = 16;
constexpr std::size_t MAX_BUCKETS = 4096;
// Rows of a call below which building the per-feature index does not pay.
constexpr std::uint64_t MIN_INDEXED_ROWS = 1024;

FeatureCoder make_feature_coder(const std::vector<double>& e, bool categorical,
                                std::uint16_t unseen, bool indexed) {
  FeatureCoder c;
  c.edges = e.data();
  c.m = e.size();
  c.window = e.size();
  c.categorical = categorical;
  c.unseen = unseen;
  const std::size_t m = e.size();
  if (!indexed || m < MIN_INDEXED_EDGES) return c;
  for (std::size_t j = 0; j < m; ++j)
    if (!std::isfinite(e[j]) || (j > 0 && !(e[j - 1] <= e[j]))) return c;
  const std::size_t nb = std::min(std::bit_ceil(2 * m), MAX_BUCKETS);
  const double span = e[m - 1] - e[0];
  const double scale = static_cast<double>(nb) / span;
  if (!(span > 0.0) || !std::isfinite(span) || !std::isfinite(scale) || !(scale > 0.0)) return c;
  FeatureCoder k = c;
  k.lo = e[0];
  k.scale = scale;
  k.top = static_cast<double>(nb - 1);
  std::vector<std::uint32_t> count(nb, 0);
  for (const double v : e) ++count[k.bucket(v)];
  k.first.assign(nb, 0);
  std::size_t below = 0, fullest = 0;
  for (std::size_t b = 0; b < nb; ++b) {
    k.first[b] = static_cast<std::uint16_t>(below);
    below += count[b];
    fullest = std::max<std::size_t>(fullest, count[b]);
  }
  k.window = fullest;
  k.padded.reserve(m + fullest);
  k.padded.assign(e.begin(), e.end());
  k.padded.resize(m + fullest, std::numeric_limits<double>::infinity());
  k.edges = k.padded.data();
  return k;
}

// Codes of n <= ROW_BLOCK values of one feature, written to out[i * out_stride]. The
// searches run in lockstep, one halving step for every value before the next, so the
// values' dependent load chains overlap instead of running one after another.
void code_values_lockstep(const FeatureCoder& c, const double* v, std::size_t n,
                          std::uint16_t* out, std::size_t out_stride) {
  const std::size_t m = c.m;
  if (m == 0) {
    for (std::size_t i = 0; i < n; ++i) out[i * out_stride] = MISSING_BIN;
    return;
  }
  const double* e = c.edges;
  std::size_t pos[ROW_BLOCK];
  for (std::size_t i = 0; i < n; ++i) pos[i] = c.first[c.bucket(v[i])];
  for (std::size_t len = c.window; len > 1;) {
    const std::size_t half = len / 2;
    for (std::size_t i = 0; i < n; ++i) pos[i] = e[pos[i] + half] < v[i] ? pos[i] + half : pos[i];
    len -= half;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    const std::size_t p = pos[i] + static_cast<std::size_t>(e[pos[i]] < x);
    std::uint16_t code;
    if (std::isnan(x))
      code = MISSING_BIN;
    else if (c.categorical)
      code = (p < m && e[p] == x) ? static_cast<std::uint16_t>(p) : c.unseen;
    else
      code = static_cast<std::uint16_t>(std::min(p, m - 1));
    out[i * out_stride] = code;
  }
}

// Feature by feature over a small block of rows: one feature's edges stay in the
// first-level cache for the whole block. The block's values are first copied
// feature-major, reading the input rows front to back.
// `out` holds rows begin .. end - 1, row begin first.
void bin_rows_chunk(std::span<const double> x, std::size_t begin, std::size_t end,
                    std::size_t width, const std::vector<FeatureCoder>& coders,
                    std::vector<double>& block, std::uint16_t* out) {
  block.resize(ROW_BLOCK * width);
  for (std::size_t b = begin; b < end; b += ROW_BLOCK) {
    const std::size_t n = std::min(end - b, ROW_BLOCK);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = x.data() + (b + i) * width;
      for (std::size_t f = 0; f < width; ++f) block[f * ROW_BLOCK + i] = row[f];
    }
    for (std::size_t f = 0; f < width; ++f)
      code_values_lockstep(coders[f], block.data() + f * ROW_BLOCK, n,
                           out + (b - begin) * width + f, width);
  }
}

}  // namespace

std::vector<std::uint16_t> bin_rows_column_major(std::span<const double> x, std::uint64_t n_rows,
                                                 std::uint64_t width,
                                                 const std::vector<std::vector<double>>& bin_edges,
                                                 const std::vector<bool>& is_categorical,
                                                 const std::vector<bool>& other_category_rows) {
  check_definitions(x, n_rows, width, bin_edges, is_categorical);
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<std::uint16_t> out(w * nr);
  par::parallel_for(w, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f)
      bin_feature_for_predict(x, nr, w, f, bin_edges[f], categorical_at(is_categorical, f),
                              unseen_code(bin_edges, other_category_rows, f),
                              out.data() + f * nr);
  });
  return out;
}

std::vector<std::uint16_t> bin_rows_row_major(std::span<const double> x, std::uint64_t n_rows,
                                              std::uint64_t width,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical,
                                              const std::vector<bool>& other_category_rows) {
  check_definitions(x, n_rows, width, bin_edges, is_categorical);
  const RowMajorCoder coder =
      make_row_major_coder(bin_edges, is_categorical, other_category_rows, width, n_rows);
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<std::uint16_t> out(nr * w);
  par::parallel_for(nr, par::WIDE_ROW_CHUNK, [&](std::size_t begin, std::size_t end) {
    std::vector<double> block;
    bin_rows_chunk(x, begin, end, w, coder.coders, block, out.data() + begin * w);
  });
  return out;
}

RowMajorCoder make_row_major_coder(const std::vector<std::vector<double>>& bin_edges,
                                   const std::vector<bool>& is_categorical,
                                   const std::vector<bool>& other_category_rows,
                                   std::uint64_t width, std::uint64_t n_rows) {
  TV_CHECK(width >= 1, "row-major coding needs at least one feature");
  check_definitions({}, 0, width, bin_edges, is_categorical);
  RowMajorCoder c;
  c.width = static_cast<std::size_t>(width);
  c.coders.reserve(c.width);
  for (std::size_t f = 0; f < c.width; ++f)
    c.coders.push_back(make_feature_coder(bin_edges[f], categorical_at(is_categorical, f),
                                          unseen_code(bin_edges, other_category_rows, f),
                                          n_rows >= MIN_INDEXED_ROWS));
  return c;
}

void code_rows_row_major(const RowMajorCoder& coder, std::span<const double> x,
                         std::size_t begin, std::size_t end, std::vector<double>& scratch,
                         std::uint16_t* out) {
  std::size_t cells = 0;
  TV_CHECK(begin <= end && !__builtin_mul_overflow(end, coder.width, &cells) && cells <= x.size(),
           "rows outside the input");
  bin_rows_chunk(x, begin, end, coder.width, coder.coders, scratch, out);
}

void binning_detail::code_training_rows(std::span<const double> x, std::uint64_t n_rows,
                                        std::uint64_t n_features,
                                        const std::vector<std::vector<double>>& edges,
                                        const std::vector<bool>& is_categorical,
                                        std::span<const std::size_t> features,
                                        std::uint16_t* feature_major) {
  // Training edges always fit the code range and numeric ones are never empty, so
  // these codes are the plain per-value codes of the column-wise path.
  check_definitions(x, n_rows, n_features, edges, is_categorical);
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(n_features);
  const std::size_t k_count = features.size();
  if (nr == 0 || k_count == 0) return;
  std::vector<FeatureCoder> coders;
  coders.reserve(k_count);
  for (const std::size_t f : features) {
    TV_CHECK(f < w, "feature index beyond the matrix");
    // Training rows outside the kept categories are the other-categories bin.
    coders.push_back(make_feature_coder(edges[f], categorical_at(is_categorical, f),
                                        static_cast<std::uint16_t>(edges[f].size()),
                                        n_rows >= MIN_INDEXED_ROWS));
  }
  par::parallel_for(nr, par::WIDE_ROW_CHUNK, [&](std::size_t begin, std::size_t end) {
    std::vector<double> block(ROW_BLOCK * k_count);
    for (std::size_t b = begin; b < end; b += ROW_BLOCK) {
      const std::size_t n = std::min(end - b, ROW_BLOCK);
      for (std::size_t i = 0; i < n; ++i) {
        const double* row = x.data() + (b + i) * w;
        for (std::size_t k = 0; k < k_count; ++k) block[k * ROW_BLOCK + i] = row[features[k]];
      }
      for (std::size_t k = 0; k < k_count; ++k)
        code_values_lockstep(coders[k], block.data() + k * ROW_BLOCK, n,
                             feature_major + features[k] * nr + b, 1);
    }
  });
}

std::vector<std::uint16_t> bin_categorical_and_hashed(
    std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
    const std::vector<bool>& cat_features, const std::vector<bool>& is_categorical,
    const std::vector<std::vector<double>>& bin_edges,
    const std::vector<bool>& other_category_rows) {
  TV_CHECK(x.size() >= n_rows * width, "input shorter than n_rows x width");
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<std::uint16_t> out(w * nr, 0);
  for (std::size_t f = 0; f < w; ++f) {
    std::uint16_t* dst = out.data() + f * nr;
    const double* src = x.data() + f;
    if (categorical_at(is_categorical, f)) {
      TV_CHECK(f < bin_edges.size(), "feature index beyond the bin definitions");
      const std::vector<double>& e = bin_edges[f];
      TV_CHECK(e.size() <= MAX_KEPT_CATEGORIES, "bin definition longer than the code range");
      // Training's lookup column copies the bin codes, so its other-categories bucket
      // holds rows exactly where the bin does.
      const std::uint16_t unseen = unseen_code(bin_edges, other_category_rows, f);
      for (std::size_t r = 0; r < nr; ++r)
        dst[r] = code_value(e.data(), e.size(), true, unseen, src[r * w]);
    } else if (f < cat_features.size() && cat_features[f]) {
      for (std::size_t r = 0; r < nr; ++r) {
        const double v = src[r * w];
        dst[r] = std::isnan(v) ? MISSING_BIN : hashed_bucket(v);
      }
    }
  }
  return out;
}

}  // namespace tarvolt
