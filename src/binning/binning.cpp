// Feature binning of the training matrix: quantile edges for numeric features,
// kept category values for categorical ones, and assembly of the BinnedData.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "binning/binned_data.hpp"
#include "binning/binning_detail.hpp"
#include "numeric/float_threshold.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {

using binning_detail::ColumnSummary;
using binning_detail::count_edges_below;

namespace {

// Buffers of the per-column edge finding, reused while a task has columns left.
struct EdgeScratch {
  std::vector<double> present;
  std::vector<double> sorted;
  binning_detail::SelectScratch select;
};

// Gathers the non-NaN values of a column read as values[r * stride].
void gather_present(const double* values, std::size_t stride, std::size_t n_rows,
                    std::vector<double>& out) {
  out.clear();
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x = values[r * stride];
    if (!std::isnan(x)) out.push_back(x);
  }
}

// Kept categories of a column from its non-NaN values `present` (left unchanged).
std::vector<double> categorical_edges(const std::vector<double>& present,
                                      std::uint64_t max_cat_bins, std::vector<double>& scratch) {
  // Capped so the other-categories code (the kept count) stays below MISSING_BIN.
  const std::uint64_t limit =
      std::min<std::uint64_t>(max_cat_bins == 0 ? 0xFFFF : max_cat_bins, MAX_KEPT_CATEGORIES);
  scratch.assign(present.begin(), present.end());
  std::sort(scratch.begin(), scratch.end());
  // Equal under float comparison counts once, so -0.0 and 0.0 share a category.
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  if (scratch.size() <= limit) return scratch;

  std::unordered_map<std::int64_t, std::uint64_t> counts;
  counts.reserve(scratch.size());
  for (const double x : present) ++counts[category_key(x)];
  std::vector<std::pair<std::int64_t, std::uint64_t>> ranked(counts.begin(), counts.end());
  // A total order (count desc, key asc), so the hash map's iteration order is irrelevant.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
  std::vector<double> edges;
  edges.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) edges.push_back(static_cast<double>(ranked[i].first));
  std::sort(edges.begin(), edges.end());
  return edges;
}

// Codes a column against its edges: numeric values by count of edges below, capped
// at the last bin; categorical values by their kept category, else the
// other-categories code (the kept count).
void code_column(const double* values, std::size_t stride, std::size_t n_rows,
                 const std::vector<double>& edges, bool categorical, std::uint16_t* out) {
  const double* e = edges.data();
  const std::size_t m = edges.size();
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x = values[r * stride];
    if (std::isnan(x)) {
      out[r] = MISSING_BIN;
      continue;
    }
    const std::size_t p = m == 0 ? 0 : count_edges_below(e, m, x);
    if (categorical)
      out[r] = static_cast<std::uint16_t>((p < m && e[p] == x) ? p : m);
    else
      out[r] = static_cast<std::uint16_t>(std::min(p, m - 1));
  }
}

// Edges and missing-value counts of feature f of the row-major matrix, no codes.
ColumnSummary feature_edges(std::span<const double> x, std::uint64_t n_rows,
                            std::uint64_t n_features, const std::vector<bool>& cat_features,
                            std::uint64_t max_cat_bins, std::uint64_t num_bins, std::uint64_t f,
                            EdgeScratch& scratch) {
  TV_CHECK(f < n_features, "feature index beyond the matrix");
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  gather_present(x.data() + f, static_cast<std::size_t>(n_features), nr, scratch.present);
  ColumnSummary s;
  s.is_categorical = f < cat_features.size() && cat_features[f];
  s.non_missing_count = static_cast<std::uint32_t>(scratch.present.size());
  s.has_missing = scratch.present.size() != nr;
  if (s.is_categorical)
    s.edges = categorical_edges(scratch.present, max_cat_bins, scratch.sorted);
  else
    s.edges = binning_detail::quantile_edges(scratch.present, num_bins, scratch.select);
  return s;
}

}  // namespace

namespace binning_detail {

ColumnSummary bin_numeric_into(const double* values, std::size_t stride, std::size_t n_rows,
                               std::uint64_t num_bins, std::span<std::uint16_t> out,
                               std::vector<double>& scratch, bool f32_edges) {
  TV_CHECK(out.size() == n_rows, "code slice does not hold one code per row");
  gather_present(values, stride, n_rows, scratch);
  ColumnSummary s;
  s.non_missing_count = static_cast<std::uint32_t>(scratch.size());
  s.has_missing = scratch.size() != n_rows;
  s.edges = numeric_bin_edges(scratch, num_bins);
  if (f32_edges) {
    for (double& e : s.edges) e = static_cast<double>(float_not_below(e));
    s.edges.erase(std::unique(s.edges.begin(), s.edges.end()), s.edges.end());
  }
  code_column(values, stride, n_rows, s.edges, false, out.data());
  return s;
}

namespace {

// Below this the plain zero-fill is as quick.
constexpr std::size_t TOUCH_MIN_BYTES = std::size_t{1} << 22;

template <class T>
void assign_zeros_impl(std::vector<T>& v, std::size_t n) {
  if (n * sizeof(T) >= TOUCH_MIN_BYTES) par::reserve_touched(v, n);
  v.clear();
  v.resize(n);
}

}  // namespace

void assign_zeros(std::vector<std::uint32_t>& v, std::size_t n) { assign_zeros_impl(v, n); }
void assign_zeros(std::vector<std::uint16_t>& v, std::size_t n) { assign_zeros_impl(v, n); }
void assign_zeros(std::vector<std::uint8_t>& v, std::size_t n) { assign_zeros_impl(v, n); }
void assign_zeros(std::vector<std::uint64_t>& v, std::size_t n) { assign_zeros_impl(v, n); }

}  // namespace binning_detail

std::int64_t category_key(double x) {
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double two63 = 9223372036854775808.0;
  if (x >= two63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -two63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);  // truncates toward zero
}

std::uint16_t hashed_bucket(double x) {
  const std::uint64_t h = static_cast<std::uint64_t>(category_key(x));
  return static_cast<std::uint16_t>((h * 0x9E3779B97F4A7C15ull) >> 56);
}

std::uint16_t numeric_bin_code(std::span<const double> edges, double x) {
  TV_CHECK(!edges.empty(), "numeric coding without edges");
  if (std::isnan(x)) return MISSING_BIN;
  const std::size_t last = edges.size() - 1;
  return static_cast<std::uint16_t>(
      std::min(count_edges_below(edges.data(), edges.size(), x), last));
}

BinnedColumn bin_feature_column(std::span<const double> x, std::uint64_t n_rows,
                                std::uint64_t n_features, const std::vector<bool>& cat_features,
                                std::uint64_t max_cat_bins, std::uint64_t num_bins,
                                std::uint64_t f) {
  TV_CHECK(x.size() >= n_rows * n_features, "input matrix shorter than n_rows x n_features");
  BinnedColumn col;
  col.bins.resize(n_rows);
  EdgeScratch scratch;
  ColumnSummary s =
      feature_edges(x, n_rows, n_features, cat_features, max_cat_bins, num_bins, f, scratch);
  code_column(x.data() + f, static_cast<std::size_t>(n_features), static_cast<std::size_t>(n_rows),
              s.edges, s.is_categorical, col.bins.data());
  col.edges = std::move(s.edges);
  col.is_categorical = s.is_categorical;
  col.has_missing = s.has_missing;
  col.non_missing_count = s.non_missing_count;
  return col;
}

BinnedData BinnedData::build(std::span<const double> x, std::uint64_t n_rows,
                             std::uint64_t n_features, std::uint64_t num_bins,
                             const std::vector<bool>& cat_features, std::uint64_t max_cat_bins) {
  TV_CHECK(x.size() >= n_rows * n_features, "input matrix shorter than n_rows x n_features");
  TV_CHECK(n_rows < (std::uint64_t{1} << 32), "row count does not fit the 32-bit row index");
  BinnedData b;
  b.n_features = n_features;
  b.n_rows = n_rows;
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t nf = static_cast<std::size_t>(n_features);
  std::vector<std::uint16_t>& codes = b.bin_indices.mut();
  binning_detail::assign_zeros(codes, nf * nr);

  // Numeric features: edges and codes from passes over the rows. The rest (small
  // inputs, categorical features, the odd numeric column): edges one feature per task,
  // then codes from one pass over row blocks. Every step writes per-feature places
  // (or sums integers), so the result is independent of the thread count.
  std::vector<ColumnSummary> cols(nf);
  std::vector<char> done(nf, 0);
  binning_detail::bin_by_row_passes(x, n_rows, n_features, num_bins, cat_features, cols, done,
                                    codes.data());
  std::vector<std::size_t> rest;
  for (std::size_t f = 0; f < nf; ++f)
    if (!done[f]) rest.push_back(f);
  par::parallel_for(rest.size(), 1, [&](std::size_t begin, std::size_t end) {
    EdgeScratch scratch;
    for (std::size_t i = begin; i < end; ++i)
      cols[rest[i]] = feature_edges(x, n_rows, n_features, cat_features, max_cat_bins, num_bins,
                                    rest[i], scratch);
  });
  b.bin_edges.reserve(nf);
  b.is_categorical.reserve(nf);
  b.feature_has_missing.reserve(nf);
  b.feature_non_missing_count.reserve(nf);
  for (ColumnSummary& c : cols) {
    b.bin_edges.push_back(std::move(c.edges));
    b.is_categorical.push_back(c.is_categorical);
    b.feature_has_missing.push_back(c.has_missing);
    b.feature_non_missing_count.push_back(c.non_missing_count);
  }
  binning_detail::code_training_rows(x, n_rows, n_features, b.bin_edges, b.is_categorical, rest,
                                     codes.data());

  // The non-missing index: each feature's range is known from its count, so the
  // ranges fill in parallel.
  std::vector<char> indexed(nf, 0);
  for (std::size_t f = 0; f < nf; ++f)
    indexed[f] = cols[f].has_missing && indexes_non_missing(cols[f].non_missing_count, nr);
  b.non_missing_offsets.assign(nf + 1, 0);
  for (std::size_t f = 0; f < nf; ++f)
    b.non_missing_offsets[f + 1] =
        b.non_missing_offsets[f] + (indexed[f] ? cols[f].non_missing_count : 0);
  const std::size_t entries = static_cast<std::size_t>(b.non_missing_offsets[nf]);
  // Taken before the parallel loop below, which writes through them.
  std::vector<std::uint32_t>& index_rows = b.non_missing_row_indices.mut();
  std::vector<std::uint16_t>& index_codes = b.non_missing_bin_values.mut();
  binning_detail::assign_zeros(index_rows, entries);
  binning_detail::assign_zeros(index_codes, entries);

  // Lookup buckets: categorical features reuse their codes. Flagged features are always
  // categorical here, so the hashed-bucket case only arises for new rows.
  b.cll_is_categorical = b.is_categorical;
  b.cll_n_bins.assign(nf, 0);
  for (std::size_t f = 0; f < nf; ++f)
    if (b.is_categorical[f]) b.cll_n_bins[f] = b.bin_edges[f].size() + 1;
  // Only categorical features get stored buckets: a numeric feature's are all 0.
  b.cll_hash_columns.assign(nf, ZERO_BUCKETS);
  std::uint32_t stored = 0;
  for (std::size_t f = 0; f < nf; ++f)
    if (b.is_categorical[f]) b.cll_hash_columns[f] = stored++;
  std::vector<std::uint16_t>& buckets = b.cll_hash_bins.mut();
  binning_detail::assign_zeros(buckets, std::size_t{stored} * nr);

  par::parallel_for(nf, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) {
      const std::uint16_t* codes = b.bin_indices.data() + f * nr;
      if (b.is_categorical[f])
        std::copy_n(codes, nr, buckets.data() + std::size_t{b.cll_hash_columns[f]} * nr);
      if (!indexed[f]) continue;
      std::size_t at = static_cast<std::size_t>(b.non_missing_offsets[f]);
      for (std::size_t r = 0; r < nr; ++r) {
        if (codes[r] == MISSING_BIN) continue;
        index_rows[at] = static_cast<std::uint32_t>(r);
        index_codes[at] = codes[r];
        ++at;
      }
      TV_CHECK(at == b.non_missing_offsets[f + 1], "non-missing count differs from the codes");
    }
  });

  b.note_other_category_rows();
  b.n_raw_features = n_features;
  return b;
}

}  // namespace tarvolt
