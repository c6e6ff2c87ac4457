// Appending one coded column to the binned matrix.
#include "derived/column_append.hpp"

#include <utility>

#include "platform/errors.hpp"

namespace tarvolt {

std::span<std::uint16_t> begin_appended_column(BinnedData& b) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  // Codes lie feature after feature, n_rows each, so the matrix must end exactly at n_features *
  // n_rows; otherwise the new codes would not start where feature n_features belongs.
  TV_CHECK(b.bin_indices.size() == b.n_features * n, "bin_indices out of step with n_features");
  b.release_row_major_cache();
  std::vector<std::uint16_t>& codes = b.bin_indices.mut();
  const std::size_t start = codes.size();
  codes.resize(start + n);
  // The span points into bin_indices, so growing that vector again before the codes are filled
  // would leave it dangling.
  return std::span<std::uint16_t>(codes.data() + start, n);
}

void finish_appended_column(BinnedData& b, std::span<const std::uint16_t> codes,
                            std::vector<double> edges, bool is_categorical) {
  std::uint32_t present = 0;
  for (std::uint16_t c : codes) present += c != MISSING_BIN ? 1 : 0;
  const bool has_missing = present < codes.size();
  b.bin_edges.push_back(std::move(edges));
  b.is_categorical.push_back(is_categorical);
  b.feature_has_missing.push_back(has_missing);
  b.feature_non_missing_count.push_back(present);
  b.extend_non_missing_index(codes, has_missing);
  b.n_features += 1;
  // edges was moved into bin_edges above, so the size is read from the stored list. A categorical
  // feature with 3 categories passes 4 bins, a numeric one passes 0.
  const std::uint64_t n_bins = is_categorical ? b.bin_edges.back().size() + 1 : 0;
  b.extend_lookup_columns(codes, is_categorical, n_bins);
}

}  // namespace tarvolt
