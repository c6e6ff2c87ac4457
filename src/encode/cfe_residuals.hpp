// The fit driver's steps after the categorical fold evidence: demotion of raw
// high-cardinality categorical columns, and the residual rounds (short out-of-fold
// boosting runs whose residuals are encoded per evidence tuple), with the replay of
// the residual columns on new rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"

namespace tarvolt {

struct TarvoltModel;

// Least training rows for the residual rounds.
inline constexpr std::size_t CFE_RESIDUAL_MIN_ROWS = 80;

// Histogram slots of feature f as the demotion counts them: kept categories + 1 for a
// categorical column, its edges otherwise.
std::uint64_t cfe_feature_bins(const BinnedData& bins, std::size_t f);

// With cfe_demote_raw set and fold evidence fitted: every raw column flagged in
// cat_features with more than cfe_demote_min_card bins, or hashed into lookup
// buckets, loses its information: all its non-missing rows share code 0 under the
// single numeric edge 0.0, so new rows code the same way, and it leaves the lookup
// buckets. Returns the demoted features.
std::vector<std::uint64_t> demote_raw_categorical_columns(const TarvoltModel& model,
                                                          BinnedData& bins,
                                                          std::size_t n_raw_features);

// Empties cfe_resid_tables and sets cfe_resid_prior to 0.
void clear_cfe_residual_state(TarvoltModel& model);

// Clears the residual state; then, with
// cfe_residual_rounds > 0, fitted evidence tuples, at least CFE_RESIDUAL_MIN_ROWS rows
// and task "regression" or "binary", runs the rounds on `bins`, writes both fields and
// returns the residual columns (one per tuple, then their aggregate).
std::vector<std::vector<double>> fit_cfe_residuals(TarvoltModel& model, const BinnedData& bins,
                                                   std::span<const double> x,
                                                   std::span<const double> y, std::size_t n_rows,
                                                   std::size_t n_cols);

// The residual columns of new rows (row-major, n_cols values per row) from the stored
// residual tables; none without them.
std::vector<std::vector<double>> apply_cfe_residuals(const TarvoltModel& model,
                                                     std::span<const double> x,
                                                     std::size_t n_rows, std::size_t n_cols);

// The number of columns apply_cfe_residuals gives for a non-empty row set.
std::size_t cfe_residual_column_count(const TarvoltModel& model);

}  // namespace tarvolt
