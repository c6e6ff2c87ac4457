// Feature binning of the training matrix: quantile edges for numeric features,
// kept category values for categorical ones, and assembly of the BinnedData.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/binned_data.hpp"
#include "tree/binning_detail.hpp"

namespace tarvolt {

using binning_detail::ColumnSummary;
using binning_detail::count_edges_below;

namespace {

// Places the order statistics at the sorted positions idx[lo, hi) of v[begin, end)
// (positions are absolute) by recursive selection: each level partitions once, so
// g quantiles cost O(n log g) instead of a full sort, with the same values.
void select_positions(std::vector<double>& v, std::size_t begin, std::size_t end,
                      const std::vector<std::size_t>& idx, std::size_t lo, std::size_t hi) {
  while (lo < hi && end - begin > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t pos = idx[mid];
    std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(begin),
                     v.begin() + static_cast<std::ptrdiff_t>(pos),
                     v.begin() + static_cast<std::ptrdiff_t>(end));
    // Positions equal to pos are placed; the others lie strictly on one side.
    std::size_t left_hi = mid;
    while (left_hi > lo && idx[left_hi - 1] == pos) --left_hi;
    std::size_t right_lo = mid + 1;
    while (right_lo < hi && idx[right_lo] == pos) ++right_lo;
    select_positions(v, begin, pos, idx, lo, left_hi);
    begin = pos + 1;
    lo = right_lo;
  }
}

std::uint32_t count_non_missing(std::span<const std::uint16_t> codes) {
  std::size_t missing = 0;
  for (std::uint16_t c : codes) missing += (c == MISSING_BIN);
  return static_cast<std::uint32_t>(codes.size() - missing);
}

ColumnSummary bin_categorical_into(const double* values, std::size_t stride, std::size_t n_rows,
                                   std::uint64_t max_cat_bins, std::span<std::uint16_t> out,
                                   std::vector<double>& scratch) {
  // Capped so the other-categories code (the kept count) stays below MISSING_BIN.
  const std::uint64_t limit =
      std::min<std::uint64_t>(max_cat_bins == 0 ? 0xFFFF : max_cat_bins, MAX_KEPT_CATEGORIES);
  scratch.clear();
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x = values[r * stride];
    if (!std::isnan(x)) scratch.push_back(x);
  }
  std::sort(scratch.begin(), scratch.end());
  // Equal under float comparison counts once, so -0.0 and 0.0 share a category.
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());

  ColumnSummary s;
  s.is_categorical = true;
  std::uint16_t other_code = 0;
  if (scratch.size() <= limit) {
    s.edges = scratch;
    other_code = static_cast<std::uint16_t>(s.edges.size());  // unreachable for non-NaN here
  } else {
    std::unordered_map<std::int64_t, std::uint64_t> counts;
    counts.reserve(scratch.size());
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double x = values[r * stride];
      if (!std::isnan(x)) ++counts[category_key(x)];
    }
    std::vector<std::pair<std::int64_t, std::uint64_t>> ranked(counts.begin(), counts.end());
    // A total order (count desc, key asc), so the hash map's iteration order is irrelevant.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
    s.edges.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) s.edges.push_back(static_cast<double>(ranked[i].first));
    std::sort(s.edges.begin(), s.edges.end());
    other_code = static_cast<std::uint16_t>(kept);
  }

  const double* e = s.edges.data();
  const std::size_t m = s.edges.size();
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x = values[r * stride];
    if (std::isnan(x)) {
      out[r] = MISSING_BIN;
      continue;
    }
    const std::size_t p = m == 0 ? 0 : count_edges_below(e, m, x);
    out[r] = (p < m && e[p] == x) ? static_cast<std::uint16_t>(p) : other_code;
  }
  s.non_missing_count = count_non_missing(out);
  s.has_missing = s.non_missing_count != n_rows;
  return s;
}

// Bins feature f of the row-major matrix into `out`.
ColumnSummary bin_feature_into(std::span<const double> x, std::uint64_t n_rows,
                               std::uint64_t n_features, const std::vector<bool>& cat_features,
                               std::uint64_t max_cat_bins, std::uint64_t num_bins, std::uint64_t f,
                               std::span<std::uint16_t> out, std::vector<double>& column,
                               std::vector<double>& scratch) {
  TV_CHECK(f < n_features, "feature index beyond the matrix");
  TV_CHECK(out.size() == n_rows, "code slice does not hold one code per row");
  // Gather the strided column once; the coding pass then reads it contiguously.
  column.resize(n_rows);
  const double* src = x.data() + f;
  for (std::size_t r = 0; r < n_rows; ++r) column[r] = src[r * n_features];
  const bool categorical = f < cat_features.size() && cat_features[f];
  if (categorical) return bin_categorical_into(column.data(), 1, n_rows, max_cat_bins, out, scratch);
  return binning_detail::bin_numeric_into(column.data(), 1, n_rows, num_bins, out, scratch);
}

}  // namespace

namespace binning_detail {

ColumnSummary bin_numeric_into(const double* values, std::size_t stride, std::size_t n_rows,
                               std::uint64_t num_bins, std::span<std::uint16_t> out,
                               std::vector<double>& scratch) {
  TV_CHECK(out.size() == n_rows, "code slice does not hold one code per row");
  scratch.clear();
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x = values[r * stride];
    if (!std::isnan(x)) scratch.push_back(x);
  }
  ColumnSummary s;
  s.edges = numeric_bin_edges(scratch, num_bins);
  const double* e = s.edges.data();
  const std::size_t last = s.edges.size() - 1;
  std::size_t missing = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x = values[r * stride];
    if (std::isnan(x)) {
      out[r] = MISSING_BIN;
      ++missing;
    } else {
      out[r] = static_cast<std::uint16_t>(std::min(count_edges_below(e, last + 1, x), last));
    }
  }
  s.has_missing = missing != 0;
  s.non_missing_count = static_cast<std::uint32_t>(n_rows - missing);
  return s;
}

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

std::vector<double> numeric_bin_edges(std::vector<double>& v, std::uint64_t num_bins) {
  const std::size_t n = v.size();
  if (n == 0) return {0.0};
  const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
  const double vmin = *lo_it;
  const double vmax = *hi_it;
  if (vmin == vmax) return {vmin};
  // Capped so that every code (at most edges - 1) stays below MISSING_BIN.
  const std::uint64_t g = std::min(num_bins, MAX_NUMERIC_EDGES);
  if (g < 2) return {vmax};

  std::vector<std::size_t> idx;
  idx.reserve(static_cast<std::size_t>(g - 1));
  const double gd = static_cast<double>(g);
  const double nd = static_cast<double>(n);
  for (std::uint64_t j = 1; j < g; ++j) {
    const double q = (static_cast<double>(j) / gd) * nd;
    const std::size_t i = std::min(static_cast<std::size_t>(std::floor(q)), n - 1);
    if (idx.empty() || idx.back() != i) idx.push_back(i);  // q is non-decreasing in j
  }
  select_positions(v, 0, n, idx, 0, idx.size());

  std::vector<double> edges;
  edges.reserve(idx.size() + 1);
  for (std::size_t i : idx)
    if (edges.empty() || v[i] > edges.back()) edges.push_back(v[i]);
  if (vmax > edges.back()) edges.push_back(vmax);
  return edges;
}

BinnedColumn bin_feature_column(std::span<const double> x, std::uint64_t n_rows,
                                std::uint64_t n_features, const std::vector<bool>& cat_features,
                                std::uint64_t max_cat_bins, std::uint64_t num_bins,
                                std::uint64_t f) {
  TV_CHECK(x.size() >= n_rows * n_features, "input matrix shorter than n_rows x n_features");
  BinnedColumn col;
  col.bins.resize(n_rows);
  std::vector<double> column, scratch;
  ColumnSummary s = bin_feature_into(x, n_rows, n_features, cat_features, max_cat_bins, num_bins,
                                     f, col.bins, column, scratch);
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
  b.bin_indices.resize(static_cast<std::size_t>(n_features) * nr);

  // One task per feature, each writing its own slice of bin_indices; assembly of the
  // per-feature metadata below runs in feature order, so the result is independent of
  // the thread count.
  std::vector<ColumnSummary> cols(static_cast<std::size_t>(n_features));
  par::parallel_for(cols.size(), 1, [&](std::size_t begin, std::size_t end) {
    std::vector<double> column, scratch;
    for (std::size_t f = begin; f < end; ++f) {
      std::span<std::uint16_t> out(b.bin_indices.data() + f * nr, nr);
      cols[f] = bin_feature_into(x, n_rows, n_features, cat_features, max_cat_bins, num_bins, f,
                                 out, column, scratch);
    }
  });

  b.bin_edges.reserve(cols.size());
  b.is_categorical.reserve(cols.size());
  b.feature_has_missing.reserve(cols.size());
  b.feature_non_missing_count.reserve(cols.size());
  std::size_t entries = 0;
  for (const ColumnSummary& c : cols)
    if (c.has_missing) entries += c.non_missing_count;
  b.non_missing_offsets.reserve(cols.size() + 1);
  b.non_missing_row_indices.reserve(entries);
  b.non_missing_bin_values.reserve(entries);
  b.non_missing_offsets.push_back(0);
  for (std::size_t f = 0; f < cols.size(); ++f) {
    ColumnSummary& c = cols[f];
    b.bin_edges.push_back(std::move(c.edges));
    b.is_categorical.push_back(c.is_categorical);
    b.feature_has_missing.push_back(c.has_missing);
    b.feature_non_missing_count.push_back(c.non_missing_count);
    binning_detail::append_non_missing_range(b, {b.bin_indices.data() + f * nr, nr},
                                             c.has_missing);
  }

  // Lookup buckets: categorical features reuse their codes. Flagged features are always
  // categorical here, so the hashed-bucket case only arises for new rows.
  b.cll_is_categorical = b.is_categorical;
  b.cll_n_bins.assign(cols.size(), 0);
  b.cll_hash_bins.assign(b.bin_indices.size(), 0);
  for (std::size_t f = 0; f < cols.size(); ++f) {
    if (!b.is_categorical[f]) continue;
    b.cll_n_bins[f] = b.bin_edges[f].size() + 1;
    std::copy_n(b.bin_indices.data() + f * nr, nr, b.cll_hash_bins.data() + f * nr);
  }

  b.n_raw_features = n_features;
  return b;
}

}  // namespace tarvolt
