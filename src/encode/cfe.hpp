// Categorical fold evidence: per categorical feature and small tuple of them, how far
// a key's smoothed target mean lies from the prior, out of fold for the training rows
// and from the full stored tables for new rows; and the aggregate columns over tuples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "model/setting_kinds.hpp"

namespace tarvolt {

struct TarvoltModel;

// Least training rows for which the evidence is fitted.
inline constexpr std::size_t CFE_MIN_ROWS = 40;

// Targets of the evidence: K outputs per row. K = 1 holds the raw y; K >= 2 holds a
// class per row (the one-hot matrix without storing it); NO_CLASS marks a row with
// no target (all outputs 0).
struct CfeTargets {
  static constexpr std::uint32_t NO_CLASS = 0xFFFFFFFFu;
  std::size_t k = 1;
  std::vector<double> y;          // K = 1
  std::vector<std::uint32_t> cls; // K >= 2
  // sums[j] += T[row, j] for every output j.
  void add_row(std::size_t row, double* sums) const {
    if (k == 1) {
      sums[0] += y[row];
    } else if (cls[row] != NO_CLASS) {
      sums[cls[row]] += 1.0;
    }
  }
};

// How evidence is measured: target units, or logit units with a clip (tasks
// "binary" and "multiclass").
enum class CfeMode : std::uint8_t { raw, logit };
CfeMode cfe_mode_of(TaskKind task);

// Per-tuple columns: evidence and dual-prior evidence (n_rows x K, row-major) and
// ln(1 + count) per row; the tuple's full table when fitted.
struct CfeTupleColumns {
  std::vector<double> evidence;
  std::vector<double> dual_evidence;
  std::vector<double> counts;
  CfeTable table;
  std::uint64_t size = 0;
  std::uint64_t n_outputs = 0;
};

// Fold numbers: rows dealt into F = min(max(min(max(folds, 2), n_rows / 8), 2), 16)
// folds by one shuffle of 0..n_rows-1 from a generator seeded with `seed`.
std::vector<std::uint8_t> cfe_fold_ids(std::size_t n_rows, std::uint64_t folds,
                                       std::uint64_t seed, std::size_t& n_folds);

// Smoothed between-category sum of squares of the non-missing keys, damped by
// (ln D + 1)^0.539 for D distinct keys; 0 with at most one key.
double score_cfe_tuple(std::span<const std::int64_t> keys, const CfeTargets& targets,
                       std::span<const double> prior, double t);

// Which optional per-tuple columns to fill; unfilled ones stay empty (they would
// only be dropped by the column assembly).
struct CfeWanted {
  bool dual = true;
  bool counts = true;
};

// Out-of-fold columns of one tuple over the training rows (fold ids in 0..n_folds-1),
// with its full table.
CfeTupleColumns fit_cfe_tuple_columns(std::span<const std::uint64_t> tuple,
                                      std::span<const double> x, std::size_t n_rows,
                                      std::size_t n_cols, const CfeTargets& targets,
                                      std::span<const double> prior, double t,
                                      std::span<const std::uint8_t> fold_ids,
                                      std::size_t n_folds, CfeMode mode, CfeWanted wanted = {});

// The same columns for new rows from a stored table (no table in the result). Every
// table entry must hold at least k sums and the prior k values.
CfeTupleColumns encode_cfe_tuple_columns(std::span<const std::uint64_t> tuple,
                                         const CfeTable& table, std::span<const double> x,
                                         std::size_t n_rows, std::size_t n_cols, std::size_t k,
                                         std::span<const double> prior, double t, CfeMode mode,
                                         CfeWanted wanted = {});

// Empties cfe_tuples, cfe_tables and cfe_prior and sets cfe_n_out to 0.
void clear_cfe_state(TarvoltModel& model);

// Fits the evidence when cat_fold_evidence is set, there are categorical features and
// at least CFE_MIN_ROWS rows; writes cfe_tuples, cfe_tables, cfe_prior and cfe_n_out
// (reset first) and returns the training columns.
std::vector<std::vector<double>> fit_cfe(TarvoltModel& model, std::span<const double> x,
                                         std::span<const double> y, std::size_t n_rows,
                                         std::size_t n_cols);

// The fit's columns for new rows (row-major, n_cols values per row).
std::vector<std::vector<double>> apply_cfe(const TarvoltModel& model, std::span<const double> x,
                                           std::size_t n_rows, std::size_t n_cols);

// The number of columns apply_cfe gives for a non-empty row set.
std::size_t cfe_column_count(const TarvoltModel& model);

// Settings and results that the column layout depends on.
struct CfeLayout {
  std::size_t n_rows = 0;
  std::size_t k = 1;
  std::span<const double> prior;
  CfeMode mode = CfeMode::raw;
  bool dual_prior = false;
  bool counter = false;
  bool aggmax = true;
};

// The optional columns the layout emits.
CfeWanted cfe_wanted(const CfeLayout& layout);

// Column assembly shared by the fit and the replay: per-tuple columns (K = 1 only),
// then the aggregates. The per-tuple columns are moved out of `tuples`.
std::vector<std::vector<double>> assemble_cfe_columns(std::vector<CfeTupleColumns>& tuples,
                                                      const CfeLayout& layout);

// The prior weight max(cfe_smooth, 1e-6); NaN gives 1e-6.
double cfe_prior_weight(double cfe_smooth);

}  // namespace tarvolt
