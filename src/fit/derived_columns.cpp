// Derived columns for raw rows: interaction products and categorical pair codes.
#include "fit/derived_columns.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "derived/interactions.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Value of column c of row r; a column outside the row is missing, never the next row.
inline double cell(std::span<const double> rows, std::size_t w, std::size_t r, std::uint64_t c) {
  return c < w ? rows[r * w + c] : NaN;
}

}  // namespace

DerivedRows materialize_derived_features(const TarvoltModel& model, std::span<const double> rows,
                                         std::size_t n, std::size_t w) {
  std::size_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(n, w, &cells) && rows.size() >= cells,
           "raw rows shorter than n x width");
  std::vector<std::vector<double>> columns;
  columns.reserve(model.numeric_interaction_pairs.size() +
                  model.categorical_interaction_pairs.size());
  for (const auto& [i, j] : model.numeric_interaction_pairs) {
    std::vector<double>& col = columns.emplace_back(n);
    for (std::size_t r = 0; r < n; ++r) col[r] = cell(rows, w, r, i) * cell(rows, w, r, j);
  }
  for (const auto& [i, j] : model.categorical_interaction_pairs) {
    std::vector<double>& col = columns.emplace_back(n);
    for (std::size_t r = 0; r < n; ++r) col[r] = categorical_pair_code(cell(rows, w, r, i), cell(rows, w, r, j));
  }
  // The ordered target statistics and fold-evidence replays append their columns here
  // once those encodings exist.

  const std::size_t d = columns.size();
  DerivedRows out;
  out.width = w + d;
  std::size_t total = 0;
  TV_CHECK(!__builtin_mul_overflow(n, out.width, &total), "derived matrix size overflows");
  out.values.resize(total);
  for (std::size_t r = 0; r < n; ++r) {
    double* dst = out.values.data() + r * out.width;
    for (std::size_t c = 0; c < w; ++c) dst[c] = rows[r * w + c];
    for (std::size_t k = 0; k < d; ++k) dst[w + k] = columns[k][r];
  }
  return out;
}

}  // namespace tarvolt
