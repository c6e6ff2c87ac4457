// Derived columns for raw rows: interaction products, categorical pair codes and the
// replays of the stored encodings.
#include "fit/derived_columns.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "binning/binned_data.hpp"
#include "derived/interactions.hpp"
#include "encode/cfe.hpp"
#include "encode/cfe_residuals.hpp"
#include "encode/ordered_ctr.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Stands for a missing value in the derived columns.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Value of column c of row r; a column outside the row is missing, never the next row.
inline double cell(std::span<const double> rows, std::size_t w, std::size_t r, std::uint64_t c) {
  // Without the test, width 3, row 0 and column 4 would read rows[4], which is column 1 of row 1.
  return c < w ? rows[r * w + c] : NaN;
}

}  // namespace

// Returns one vector of n values per pair, the numeric pairs first and then the categorical ones,
// each in the model's stored order. materialize_derived_features puts these columns first, so the
// order decides their column indices.
std::vector<std::vector<double>> interaction_columns(const TarvoltModel& model,
                                                     std::span<const double> rows, std::size_t n,
                                                     std::size_t w) {
  std::size_t cells = 0;
  // Longer input is accepted and the surplus ignored; the overflow test keeps a wrapped product
  // from passing as a small one.
  TV_CHECK(!__builtin_mul_overflow(n, w, &cells) && rows.size() >= cells,
           "raw rows shorter than n x width");
  std::vector<std::vector<double>> columns;
  columns.reserve(model.numeric_interaction_pairs.size() +
                  model.categorical_interaction_pairs.size());
  for (const auto& [i, j] : model.numeric_interaction_pairs) {
    std::vector<double>& col = columns.emplace_back(n);
    // A missing value on either side makes the product NaN, so the derived value is missing too.
    for (std::size_t r = 0; r < n; ++r) col[r] = cell(rows, w, r, i) * cell(rows, w, r, j);
  }
  for (const auto& [i, j] : model.categorical_interaction_pairs) {
    std::vector<double>& col = columns.emplace_back(n);
    for (std::size_t r = 0; r < n; ++r) col[r] = categorical_pair_code(cell(rows, w, r, i), cell(rows, w, r, j));
  }
  return columns;
}

// Columns are collected one by one and then copied into a single row-major matrix, with the inputs
// keeping their indices 0 to w - 1. The order of the append calls fixes the index of each derived
// column, so changing it would make trees read the wrong column.
DerivedRows materialize_derived_features(const TarvoltModel& model, std::span<const double> rows,
                                         std::size_t n, std::size_t w) {
  std::vector<std::vector<double>> columns = interaction_columns(model, rows, n, w);
  // The encodings, each in the order its fit appended the columns.
  const auto append = [&](std::vector<std::vector<double>>&& more) {
    for (std::vector<double>& c : more) {
      // The copy below reads n values from every column, so a shorter one has to stop here.
      TV_CHECK(c.size() >= n, "derived column shorter than the rows");
      columns.push_back(std::move(c));
    }
  };
  append(apply_ordered_ctr(model, rows, n, w));
  append(apply_cfe(model, rows, n, w));
  append(apply_cfe_residuals(model, rows, n, w));

  const std::size_t d = columns.size();
  DerivedRows out;
  // With w = 10 and d = 3 the width is 13: row 2 starts at value 26 and its first derived column
  // is value 36.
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

// Gives the count without computing any column. Its terms mirror the parts that
// materialize_derived_features joins, so a new kind of derived column must be added in both
// places.
std::size_t derived_column_count(const TarvoltModel& model, std::size_t w) {
  return model.numeric_interaction_pairs.size() + model.categorical_interaction_pairs.size() +
         ordered_ctr_column_count(model, w) + cfe_column_count(model) +
         cfe_residual_column_count(model);
}

}  // namespace tarvolt
