// Lookup table that may replace a leaf's constant output with a per-bucket value.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tree/tree_constants.hpp"

namespace tarvolt {

// Fields in the model file's order. Cells are addressed by the bucket-key rules of
// the evaluators; the evaluators only read a table.
struct CatLookup {
  std::uint32_t feature = 0;
  std::uint32_t feature2 = NO_FEATURE;
  std::uint32_t feature3 = NO_FEATURE;  // used only together with feature2
  std::vector<double> bin_values;
  double default_value = 0.0;  // missing key, or a cell beyond bin_values
  bool is_numeric = false;     // cells over coarse ordinary bins instead of lookup buckets
  std::uint64_t n_coarse_bins = 0;
  std::uint64_t pair_stride = 0;    // 0 selects the hashed pair key
  std::uint64_t triple_stride = 0;  // 0 selects the hashed triple key
};

// Coarse cell of an ordinary bin code in a numeric table of K coarse cells per
// feature: min(code K / 256, K - 1), 0 when K is 0. The constant is 256 whatever the
// feature's bin count, so every path that codes a value first (binned rows, raw rows
// through the numeric binning rule) lands in the same cell.
inline std::uint64_t lookup_coarse_cell(std::uint16_t code, std::uint64_t K) {
  if (K == 0) return 0;
  const std::uint64_t cell = (std::uint64_t{code} * K) >> 8;
  return cell < K - 1 ? cell : K - 1;
}

// Deep copy of a tree's lookup column (the record holds only values, so this is a copy).
std::vector<std::optional<CatLookup>> clone_cat_lookups(
    const std::vector<std::optional<CatLookup>>& column);

}  // namespace tarvolt
