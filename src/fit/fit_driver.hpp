// The fit driver: the body of one `fit` call. It bins the raw training matrix, adds
// derived columns, builds the evaluation set, sets the base score and the starting
// scores, hands everything to the trainer of the task and stores the bins in the
// model. The phases before the trainer are callable on their own (prepare_fit).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "fit/fit_encodings.hpp"
#include "model/setting_kinds.hpp"

namespace tarvolt {

struct TarvoltModel;

// Raw evaluation rows as `fit` received them (present only with both eval_x and eval_y).
struct RawEvalRows {
  std::vector<double> x;  // row-major n_rows x n_features
  std::uint64_t n_rows = 0;
  std::uint64_t n_features = 0;
  std::vector<double> y;
  // Instead of y (left empty): the caller's own labels, read in place as x_in_place.
  std::span<const double> y_in_place;
  // The labels, wherever they are.
  std::span<const double> labels() const { return y.empty() ? y_in_place : std::span<const double>(y); }
};

// Everything `fit` hands over, as owned copies.
struct FitInputs {
  std::vector<double> x;  // row-major n_rows x n_features, NaN = missing
  // Instead of x (left empty): the caller's own row-major matrix, read in place for
  // the whole call, which the caller keeps alive and unchanged until the call returns.
  std::span<const double> x_in_place;
  // The matrix, wherever it is.
  std::span<const double> rows() const { return x.empty() ? x_in_place : std::span<const double>(x); }
  std::uint64_t n_rows = 0;
  std::uint64_t n_features = 0;
  std::vector<double> y;
  // Instead of y (left empty): the caller's own labels, read in place as x_in_place.
  std::span<const double> y_in_place;
  // The labels, wherever they are.
  std::span<const double> labels() const { return y.empty() ? y_in_place : std::span<const double>(y); }
  std::uint64_t n_rounds = 0;
  std::optional<RawEvalRows> eval;
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> sample_weight;
  std::optional<std::vector<double>> eval_init_score;
};

// Every check fit_core needs before any work, each a ValueError, in this order:
// y length against x rows, at least one row, num_bins of at least 2, multiclass label
// sanity, init_score length, sample_weight length, eval_x width and eval_y length,
// eval_init_score without an evaluation set and its length, the labels of y and eval_y
// for the task, the sample weights' values, and finally the task's trainer being
// available. The model is not changed.
void validate_fit_inputs(const TarvoltModel& model, const FitInputs& in);

// Bin counts of a fit: `effective` is the fit's bin count, `build` the count the
// matrix is first binned with (the larger candidate pool under supervised_bins).
struct BinBudget {
  std::uint64_t effective = 0;
  std::uint64_t build = 0;
};
BinBudget fit_bin_budget(std::uint64_t num_bins, std::uint64_t n_rows, bool supervised_bins);

// Centred targets of the supervised regrouping: n_rows x k, row-major.
struct SupervisedTargets {
  std::size_t k = 1;
  std::vector<double> y;
};
SupervisedTargets supervised_bin_targets(TaskKind task, std::span<const double> y, std::uint64_t n_rows);

// Phases 1 and 2: the bins of the raw matrix, regrouped towards budget.effective when
// supervised_bins is set and the pool is larger.
BinnedData bin_training_matrix(const TarvoltModel& model, std::span<const double> x,
                               std::uint64_t n_rows, std::uint64_t n_features,
                               std::span<const double> y, const BinBudget& budget);

// Phase 3: the five split settings copied from the model into the bins.
void copy_split_settings(const TarvoltModel& model, BinnedData& bins);

// Phase 4: the derived-feature state of an earlier fit cleared.
void clear_derived_feature_state(TarvoltModel& model);

// Phase 10 without the raw rows: eval_x (row-major n_eval x n_features) coded with the
// first n_features edges of the bins, then the model's interaction columns and the
// encoded columns (coded with `encoded`), and the lookup-bucket codes when
// cat_lookup_smooth > 0. x_raw is left empty.
EvalSet build_eval_set(const TarvoltModel& model, const BinnedData& bins,
                       std::span<const double> eval_x, std::uint64_t n_eval,
                       std::uint64_t n_features, std::vector<double> eval_y,
                       const EncodedColumnEdges& encoded = {});

// What a fit leaves behind besides the derived-feature and encoding state, cleared so
// that a new fit starts over: trees, tree weights, validation history, best round,
// class layout, vertical prior, category offsets, and the prediction bandwidth back
// at the value the model was built with (undoing set_soft_predict_bandwidth and an
// earlier bandwidth search).
void clear_training_results(TarvoltModel& model);

// Phase 12: model width and clear_training_results.
void reset_for_fit(TarvoltModel& model, const BinnedData& bins);

// Phase 14: a copy of init_score (the prior emptied), else the vertical prior's start.
std::optional<std::vector<double>> fit_starting_scores(
    TarvoltModel& model, std::span<const double> x, std::span<const double> y,
    std::uint64_t n_rows, std::uint64_t n_features,
    const std::optional<std::vector<double>>& init_score,
    std::optional<std::span<const double>> sample_weight);

// State after phases 1 to 14, ready for the trainer.
struct PreparedFit {
  BinBudget budget;
  BinnedData bins;
  std::optional<EvalSet> eval;
  std::optional<std::vector<double>> start_scores;
};

// Phases 1 to 14 on validated inputs. The evaluation rows' raw values move into the
// EvalSet when it keeps them, and also whenever a vertical prior was fitted, so that
// the evaluation rows start from the prior as the training rows do.
PreparedFit prepare_fit(TarvoltModel& model, FitInputs& in);

// The whole `fit` body: validate_fit_inputs, prepare_fit, the trainer, and the bins
// stored in the model. A failed check leaves the model unchanged.
void fit_core(TarvoltModel& model, FitInputs&& in);

}  // namespace tarvolt
