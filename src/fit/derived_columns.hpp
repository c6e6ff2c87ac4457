// Widening raw prediction rows with the model's derived columns, in the column
// layout the fit gave the binned matrix.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// Row-major rows with their width.
struct DerivedRows {
  std::vector<double> values;
  std::size_t width = 0;
};

// Each of the n rows of width w (row r at r * w) followed by its derived values:
// numeric interaction products, then categorical pair codes, in the model's list
// order, then the ordered target statistics, the categorical fold evidence and its
// residual columns replayed from the stored tables. A pair column at or beyond w
// reads as missing (NaN); the callers pass rows of the fitted width (prediction
// refuses any other), since the encodings' tuples name raw columns. Without derived
// columns the result is a copy with width w. The model is only read.
DerivedRows materialize_derived_features(const TarvoltModel& model, std::span<const double> rows,
                                         std::size_t n, std::size_t w);

// The interaction columns alone (products, then pair codes), one vector per column.
std::vector<std::vector<double>> interaction_columns(const TarvoltModel& model,
                                                     std::span<const double> rows, std::size_t n,
                                                     std::size_t w);

// The number of derived columns materialize_derived_features adds to rows of width w
// (at least one row).
std::size_t derived_column_count(const TarvoltModel& model, std::size_t w);

}  // namespace tarvolt
