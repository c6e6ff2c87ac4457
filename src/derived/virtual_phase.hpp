// The fit's virtual-feature phase: it runs the search on the raw columns (with the
// evaluation rows, or a hashed holdout of the training rows, as honest data) and
// registers each accepted formula as a new column of the binned matrix and of the
// evaluation set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "derived/ltso_search.hpp"

namespace tarvolt {

struct TarvoltModel;

// With jit_ltso_enabled, at least two raw features, at least one numeric and task
// "binary" or "regression": searches and registers. When something was registered,
// the model's cat_features grows (false) to the new width and the evaluation set gets
// the new columns. Returns the number registered.
std::size_t add_virtual_features(TarvoltModel& model, BinnedData& bins, EvalSet* eval,
                                 std::span<const double> x, std::uint64_t n_rows,
                                 std::uint64_t n_features, std::span<const double> y);

// --- Pieces of the phase, exposed for its tests ---

// The search settings the fit uses; max_accept from TARVOLT_LTSO_MIXED_MAX_ACCEPT
// (default 1) when there are categorical features, else TARVOLT_LTSO_NUMERIC_MAX_ACCEPT
// (default 3).
LtsoSettings fit_ltso_settings(bool has_categorical);

// Whether training row i goes to the holdout: the upper 32 bits of
// seed + i * 0x5851F42D4C957F2D (wrapping), as a number, divisible by 5.
bool ltso_holdout_row(std::uint64_t seed, std::uint64_t i);

// Per-column lists of a row-major rows x width matrix (only the listed rows, in list
// order, when `rows` is given); nothing when the matrix is not rows x width long.
std::optional<std::vector<std::vector<double>>> split_columns(
    std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
    std::optional<std::span<const std::uint32_t>> rows = std::nullopt);

// The training column of a virtual feature: its value on each raw row, as prediction
// and the evaluation rows compute it (infinite inputs go through the formula; NaN
// stays NaN).
std::vector<double> virtual_feature_row_values(const VirtualFeatureDef& def,
                                               std::span<const double> x, std::uint64_t n_rows,
                                               std::uint64_t width);

// Appends `column` as a virtual feature: up to 31 quantile edges of its finite values
// (or [0.0] with fewer than 2, every row then coded 0), non-finite values coded
// missing; the lookup-bucket columns get a zero column; `def` joins virtual_defs, and
// virtual_first_id is set on the first registration. n_raw_features is unchanged.
void append_virtual_feature(BinnedData& bins, std::span<const double> column,
                            VirtualFeatureDef def);

}  // namespace tarvolt
