// The pre-binned fit: training a model on a copy of a TarvoltDataset's bins, without
// the fit driver's binning and derived-feature phases.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "fit/dataset.hpp"

namespace tarvolt {

struct TarvoltModel;

// What fit_binned hands to its core, as owned copies.
struct FitBinnedInputs {
  // A clone of the dataset's bins with the model's split settings; the per-row arrays
  // stay the dataset's (nothing in this road writes them), and the trained model keeps
  // them so.
  BinnedData bins;
  // The dataset's labels, read in place like its rows (a copy cost the dataset road 8
  // bytes a row of peak memory that fit() does not spend).
  std::span<const double> y;
  std::uint64_t n_rows = 0;
  // n_rows x n_features_raw, row-major: the dataset's rows, read in place (the dataset
  // stays borrowed for the whole call).
  std::span<const double> x_raw;
  // The fingerprint the rows had when the dataset was built, when they are the caller's
  // array rather than the dataset's own copy: the caller may have written into it since.
  std::optional<std::uint64_t> x_fingerprint;
  std::uint64_t n_features_raw = 0;
  std::uint64_t n_rounds = 0;
  std::optional<EvalSet> eval;
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> sample_weight;
  std::vector<bool> cat_features;  // the dataset's flags, recorded in the model by the core
};

// The model settings that must agree with the dataset, in this order (ValueError):
// no derived-feature setting active, equal num_bins, equal max_cat_bins, and equal
// cat_features unless the model's list is empty.
void check_fit_binned_settings(const TarvoltModel& model, const TarvoltDataset& ds);

// Copies of the dataset's bins (split settings overwritten from the model; the per-row
// arrays shared), targets, evaluation set and flags; its raw rows are referenced. Optional
// arrays are left for the caller.
FitBinnedInputs copy_dataset_for_fit(const TarvoltModel& model, const TarvoltDataset& ds,
                                     std::uint64_t n_rounds);

// Whether training will read the raw training rows. Their readers are the vertical
// prior's start, the soft-leaf refit, the categorical offsets after the rounds and the
// corrective block refit (none for "multiclass"); each term is a condition that its
// reader needs, so false means none of them runs. A new reader of x_raw belongs here.
bool fit_reads_raw_rows(const TarvoltModel& model, const FitBinnedInputs& in);

// Checks before any work, each a ValueError, in this order: at least one row,
// multiclass label sanity, init_score length, sample_weight length, the labels of y
// and of the evaluation set for the task, the sample weights' values, the task's
// trainer being available; last, when training reads rows the dataset does not own,
// that they are unchanged since it was built. The model is not changed.
void validate_fit_binned_inputs(const TarvoltModel& model, const FitBinnedInputs& in);

// Every piece of trained state emptied or set to its fresh value; n_features from
// the bins.
void reset_trained_state(TarvoltModel& model, const BinnedData& bins);

// Steps before the trainer: the dataset's flags recorded as cat_features, the reset,
// the base score and the starting scores (a copy of init_score, else the vertical
// prior's start, else none).
std::optional<std::vector<double>> prepare_fit_binned(TarvoltModel& model, FitBinnedInputs& in);

// The whole fit_binned body: validate, prepare, train, store the bins. A failed check
// leaves the model unchanged.
void fit_binned_core(TarvoltModel& model, FitBinnedInputs&& in);

}  // namespace tarvolt
