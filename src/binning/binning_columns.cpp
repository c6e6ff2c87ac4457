// Derived columns: appending or re-binning training columns with their own quantile
// edges, and coding evaluation-row columns against edges fitted on training rows.
#include <algorithm>
#include <cmath>

#include "binning/binned_data.hpp"
#include "binning/binning_detail.hpp"
#include "platform/errors.hpp"

namespace tarvolt {

using binning_detail::ColumnSummary;
using binning_detail::count_edges_below;

namespace {

// Appends one numeric column as feature n_features; both counts rise by one.
void append_quantile_column(BinnedData& b, std::span<const double> column,
                            std::uint64_t num_bins, std::vector<double>& scratch,
                            bool f32_edges = false) {
  const std::size_t nr = static_cast<std::size_t>(b.n_rows);
  TV_CHECK(column.size() == nr, "appended column does not hold n_rows values");
  // Codes are stored feature-major, feature f at f * n_rows, so the new block lands in the right
  // place only if the buffer ends exactly at n_features * n_rows.
  TV_CHECK(b.bin_indices.size() == b.n_features * nr, "bin_indices out of step with n_features");
  std::vector<std::uint16_t>& codes = b.bin_indices.mut();
  const std::size_t start = codes.size();
  codes.resize(start + nr);
  // Taken after the resize, which may move the buffer. With 100 rows and 3 features, start is 300
  // and the new codes fill 300 to 399.
  std::span<std::uint16_t> out(codes.data() + start, nr);
  // Writes the codes straight into `out` and returns just the metadata. The stride is 1 because
  // the column is contiguous, unlike a feature read out of the row-major matrix.
  ColumnSummary s =
      binning_detail::bin_numeric_into(column.data(), 1, nr, num_bins, out, scratch, f32_edges);
  b.bin_edges.push_back(std::move(s.edges));
  b.is_categorical.push_back(false);
  b.feature_has_missing.push_back(s.has_missing);
  b.feature_non_missing_count.push_back(s.non_missing_count);
  b.extend_non_missing_index(out, s.has_missing);
  // Raised after the block is written; the size check at the top of the next append needs this
  // count and the code buffer to grow in step.
  b.n_features += 1;
  b.n_raw_features += 1;
  b.extend_lookup_columns(out, false, 0);
}

}  // namespace

// Appends in list order, so columns[i] becomes feature n_features + i, with n_features as it was
// before the call. One scratch buffer serves all the columns.
void BinnedData::append_quantile_columns(const std::vector<std::vector<double>>& columns,
                                         std::uint64_t num_bins) {
  release_row_major_cache();
  std::vector<double> scratch;
  for (const std::vector<double>& column : columns)
    append_quantile_column(*this, column, num_bins, scratch);
}

// Without a target the column is appended and its new index returned; with one, that feature's
// codes, edges and missing-value metadata are replaced in place and the same index comes back.
std::uint64_t BinnedData::rebin_column(std::optional<std::uint64_t> target,
                                       std::span<const double> column, std::uint64_t num_bins,
                                       bool f32_edges) {
  release_row_major_cache();
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  TV_CHECK(column.size() == nr, "re-binned column does not hold n_rows values");
  std::vector<double> scratch;
  if (!target) {
    // Read before the append raises n_features; afterwards it would be one past the new column.
    const std::uint64_t index = n_features;
    append_quantile_column(*this, column, num_bins, scratch, f32_edges);
    return index;
  }
  const std::uint64_t col = *target;
  TV_CHECK(col < n_features, "assertion failed: col < self.n_features");
  TV_CHECK(col < bin_edges.size() && col < is_categorical.size() &&
               (col + 1) * nr <= bin_indices.size(),
           "re-binned column beyond the record");
  // Saved before the flag is overwritten below. A column that loses its last NaN still needs the
  // index rebuilt, since its old range may hold entries, and the offsets of later features are
  // running sums over the earlier ranges.
  const bool had_missing = col < feature_has_missing.size() && feature_has_missing[col];
  std::span<std::uint16_t> out(bin_indices.mut().data() + col * nr, nr);
  ColumnSummary s =
      binning_detail::bin_numeric_into(column.data(), 1, nr, num_bins, out, scratch, f32_edges);
  bin_edges[col] = std::move(s.edges);
  is_categorical[col] = false;
  if (col < feature_has_missing.size()) feature_has_missing[col] = s.has_missing;
  if (col < feature_non_missing_count.size()) feature_non_missing_count[col] = s.non_missing_count;
  // A column without missing values has an empty index range either way.
  if (had_missing || s.has_missing) rebuild_non_missing_index();
  return col;
}

// Codes new values against the edges the feature already has, which stay unchanged; rebin_column
// fits fresh ones instead.
void BinnedData::recode_column(std::uint64_t target, std::span<const double> column) {
  release_row_major_cache();
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  TV_CHECK(column.size() == nr, "re-coded column does not hold n_rows values");
  // Categorical targets are refused because the loop codes by order among the edges, not by
  // equality with a kept category.
  TV_CHECK(target < n_features && target < bin_edges.size() && target < is_categorical.size() &&
               !is_categorical[target] && (target + 1) * nr <= bin_indices.size(),
           "re-coded column beyond the record");
  // May be empty, and numeric_bin_code checks against that, so the loop handles the case itself.
  const std::vector<double>& e = bin_edges[target];
  std::uint16_t* out = bin_indices.mut().data() + target * nr;
  std::uint64_t present = 0;
  for (std::size_t r = 0; r < nr; ++r) {
    const double x = column[r];
    present += std::isnan(x) ? 0 : 1;
    // A column without edges codes every value 0, as its binning did.
    out[r] = e.empty() ? (std::isnan(x) ? MISSING_BIN : std::uint16_t{0}) : numeric_bin_code(e, x);
  }
  const bool had_missing = target < feature_has_missing.size() && feature_has_missing[target];
  const bool has_missing = present < nr;
  if (target < feature_has_missing.size()) feature_has_missing[target] = has_missing;
  if (target < feature_non_missing_count.size()) feature_non_missing_count[target] = present;
  if (had_missing || has_missing) rebuild_non_missing_index();
}

namespace {

// Appends one feature-major block of n_rows codes per (column, definition) pair: NaN
// codes as MISSING_BIN, any other value as `code_of(i, definition, m, x)` with i the
// pair's index and m the definition's length.
template <class CodeOf>
void append_coded_columns(std::vector<std::uint16_t>& codes, std::uint64_t n_rows,
                          const std::vector<std::vector<double>>& columns,
                          const std::vector<std::vector<double>>& definitions,
                          std::uint64_t max_definition, const char* too_long,
                          CodeOf&& code_of) {
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  // Surplus entries of the longer list are ignored: 3 columns with 2 definitions append two
  // blocks.
  const std::size_t pairs = std::min(columns.size(), definitions.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::vector<double>& col = columns[i];
    const std::vector<double>& def = definitions[i];
    TV_CHECK(col.size() == nr, "appended column does not hold n_rows values");
    TV_CHECK(def.size() <= max_definition, too_long);
    const std::size_t start = codes.size();
    codes.resize(start + nr);
    // Fetched anew for each pair, since the resize above may have moved the buffer.
    std::uint16_t* out = codes.data() + start;
    const std::size_t m = def.size();
    for (std::size_t r = 0; r < nr; ++r) {
      const double x = col[r];
      // NaN has to be caught first: it compares false with every edge, so the edge search would
      // count 0 and give it the code of the lowest values.
      out[r] = std::isnan(x) ? MISSING_BIN : code_of(i, def.data(), m, x);
    }
  }
}

}  // namespace

void append_columns_with_edges(std::vector<std::uint16_t>& codes, std::uint64_t n_rows,
                               const std::vector<std::vector<double>>& columns,
                               const std::vector<std::vector<double>>& edges) {
  append_coded_columns(codes, n_rows, columns, edges, MAX_NUMERIC_EDGES,
                       "edge list longer than the code range",
                       [](std::size_t, const double* e, std::size_t m, double x) {
                         // Must come before the search, which reads the first edge even when m is
                         // 0.
                         if (m == 0) return std::uint16_t{0};
                         // With edges 1, 2, 5, a value of 1 has no edge strictly below it and gets
                         // 0, 1.5 gets 1, and 9 counts 3 but is capped at the last bin, 2. This
                         // matches numeric_bin_code.
                         return static_cast<std::uint16_t>(
                             std::min(count_edges_below(e, m, x), m - 1));
                       });
}

void append_columns_with_categories(std::vector<std::uint16_t>& codes, std::uint64_t n_rows,
                                    const std::vector<std::vector<double>>& columns,
                                    const std::vector<std::vector<double>>& categories,
                                    const std::vector<bool>& other_category_rows,
                                    std::size_t first_feature) {
  // An unkept value is coded as prediction codes it, so evaluation rows route and
  // score exactly as predict() will: the other-categories code m only where training
  // put rows into that slot, else missing.
  auto unseen = [&](std::size_t i, std::size_t m) {
    // The pair index counts from the start of this batch, the flags from feature 0: with
    // first_feature 10, pair 2 reads flag 12. A feature beyond the end of the flags counts as
    // unflagged.
    const std::size_t f = first_feature + i;
    const bool other = f < other_category_rows.size() && other_category_rows[f];
    return other ? static_cast<std::uint16_t>(m) : MISSING_BIN;
  };
  append_coded_columns(codes, n_rows, columns, categories, MAX_KEPT_CATEGORIES,
                       "category list longer than the code range",
                       [&](std::size_t i, const double* cats, std::size_t m, double x) {
                         if (m == 0) return unseen(i, m);
                         // Needs the categories in ascending order, so that p is the one place x
                         // could be. With 2, 5, 9: 5 gives p = 1 and matches; 6 gives p = 2, where
                         // 9 differs, so it is unseen; 12 gives p = 3 = m, and the p < m test
                         // keeps the read inside the list.
                         const std::size_t p = count_edges_below(cats, m, x);
                         return (p < m && cats[p] == x) ? static_cast<std::uint16_t>(p)
                                                        : unseen(i, m);
                       });
}

}  // namespace tarvolt
