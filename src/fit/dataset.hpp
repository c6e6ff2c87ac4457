// TarvoltDataset: a training matrix binned once, with its raw rows, targets and an
// optional evaluation set coded with the same edges, so that many model
// configurations can train against identical bins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"

namespace tarvolt {

// A dataset's training rows, n_rows x n_features_raw row-major: its own copy, or the
// caller's array read in place, which whoever holds the dataset keeps alive as long.
struct DatasetRows {
  DatasetRows() = default;
  DatasetRows(std::vector<double> x) : own(std::move(x)) {}  // NOLINT: implicit, the usual case
  static DatasetRows in_place(std::span<const double> x) {
    DatasetRows r;
    r.borrowed = x;
    r.is_borrowed = true;
    return r;
  }
  std::span<const double> rows() const { return is_borrowed ? borrowed : std::span<const double>(own); }

  std::vector<double> own;
  std::span<const double> borrowed;
  bool is_borrowed = false;
};

// Immutable after construction.
struct TarvoltDataset {
  DatasetRows x;
  // Of borrowed rows, taken when the dataset was built: the caller can still write into
  // its array, and a fit that reads the rows checks first that it did not.
  std::uint64_t x_fingerprint = 0;
  std::vector<double> y;          // n_rows targets
  BinnedData binned;              // its split_pessimism from the constructor
  std::vector<bool> cat_features; // n_features_raw flags
  std::optional<EvalSet> eval;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features_raw = 0;
  std::uint64_t num_bins = 256;    // as given, not the effective count
  std::uint64_t max_cat_bins = 0;  // as given

  std::uint64_t n_features() const { return binned.n_features; }
  std::span<const double> rows() const { return x.rows(); }
  bool has_eval() const { return eval.has_value(); }
};

// split_pessimism as the dataset stores it: the value when greater than 0, else 0.0
// (negative values, -0.0 and NaN).
double normalize_split_pessimism(double split_pessimism);

// The dataset's training part, after argument conversion. Checks in order:
// "y length ({}) must equal X rows ({})", "cat_features length ({}) must equal X width
// ({})", at least one row, num_bins of at least 2, finite labels (all ValueError);
// then bins x with the effective bin count on the
// current pool.
// An empty cat_features becomes n_features_raw false flags. Borrowed rows are
// fingerprinted after the checks.
TarvoltDataset bin_dataset(DatasetRows x, std::uint64_t n_rows, std::uint64_t n_features_raw,
                           std::vector<double> y, std::vector<bool> cat_features,
                           std::uint64_t num_bins, std::uint64_t max_cat_bins,
                           double split_pessimism);

// ValueError "x was changed after the TarvoltDataset was built; build the dataset again"
// when the rows' fingerprint is not `fingerprint`, the one taken when the dataset was
// built. Reads the whole matrix: called only when a fit is about to read the rows.
void check_dataset_rows_unchanged(std::span<const double> rows, std::uint64_t fingerprint);

// ValueError "eval_x and eval_y must be provided together" when exactly one is given.
void check_dataset_eval_pair(bool has_eval_x, bool has_eval_y);

// Adds the evaluation set: checks "eval_x width ({}) must equal X width ({})" and
// "eval_y length ({}) must equal eval_x rows ({})" and finite eval labels (ValueError),
// then codes eval_x (row-major eval_rows x eval_width) against the dataset's edges and
// keeps its raw rows and lookup-bucket codes.
void attach_dataset_eval(TarvoltDataset& ds, std::vector<double> eval_x, std::uint64_t eval_rows,
                         std::uint64_t eval_width, std::vector<double> eval_y);

}  // namespace tarvolt
