// Appending one coded column to the binned matrix: the codes are written in place,
// then the per-feature bookkeeping follows from them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"

namespace tarvolt {

// Room for the codes of a new feature n_features (n_rows of them, after the existing
// codes), with the row-major caches emptied. Fill it, then call finish_appended_column.
std::span<std::uint16_t> begin_appended_column(BinnedData& bins);

// Stores the new feature's edges (or categories) and flag, its missing bookkeeping and
// non-missing index from `codes`, and raises n_features (not n_raw_features).
void finish_appended_column(BinnedData& bins, std::span<const std::uint16_t> codes,
                            std::vector<double> edges, bool is_categorical);

}  // namespace tarvolt
