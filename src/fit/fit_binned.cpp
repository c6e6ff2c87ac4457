// Checks, copies, reset and starting scores of the pre-binned fit.
#include "fit/fit_binned.hpp"
#include "fit/monotone_checks.hpp"

#include <algorithm>

#include "encode/cfe.hpp"
#include "encode/cfe_residuals.hpp"
#include "encode/ordered_ctr.hpp"
#include "fit/base_score.hpp"
#include "fit/fit_checks.hpp"
#include "fit/fit_driver.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {

// Prepares training on bins that a dataset has already computed. The settings check runs against
// the dataset first, then the copy builds the input struct, whose optional score and weight arrays
// stay unset until the caller fills them. Validation reads the model and those inputs without
// changing either, so a throw there leaves the earlier trained state intact. Preparation is the
// first step that writes to the model: it records the flags, clears old results, and then derives
// the base and starting scores.
void check_fit_binned_settings(const TarvoltModel& m, const TarvoltDataset& ds) {
  if (m.auto_interactions || m.auto_cat_interactions || m.ordered_ctr || m.jit_ltso_enabled)
    throw ValueError(
        "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
        "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs");
  if (m.num_bins != ds.num_bins)
    throw ValueError("model num_bins (" + std::to_string(m.num_bins) +
                     ") must match TarvoltDataset num_bins (" + std::to_string(ds.num_bins) + ")");
  if (m.max_cat_bins != ds.max_cat_bins)
    throw ValueError("model max_cat_bins (" + std::to_string(m.max_cat_bins) +
                     ") must match TarvoltDataset max_cat_bins (" +
                     std::to_string(ds.max_cat_bins) + ")");
  // The comparison covers length as well as values, so a model list of one true flag does not
  // match a dataset list of true, false.
  if (!m.cat_features.empty() && m.cat_features != ds.cat_features)
    throw ValueError("model cat_features must match TarvoltDataset cat_features");
}

// The label and row spans point into the dataset, so it must outlive the returned struct.
FitBinnedInputs copy_dataset_for_fit(const TarvoltModel& m, const TarvoltDataset& ds,
                                     std::uint64_t n_rounds) {
  FitBinnedInputs in;
  in.bins = ds.binned.clone();
  copy_split_settings(m, in.bins);
  in.y = ds.y;
  in.n_rows = ds.n_rows;
  in.x_raw = ds.rows();
  // Left unset when the dataset owns its rows, which makes validation skip the comparison for
  // them.
  if (ds.x.is_borrowed) in.x_fingerprint = ds.x_fingerprint;
  in.n_features_raw = ds.n_features_raw;
  in.n_rounds = n_rounds;
  in.eval = ds.eval;
  in.cat_features = ds.cat_features;
  return in;
}

bool fit_reads_raw_rows(const TarvoltModel& m, const FitBinnedInputs& in) {
  const TaskKind task = m.task.kind();
  if (task != TaskKind::regression && task != TaskKind::binary) return false;
  // A given init_score replaces the prior's start, so init_score must be filled in before this is
  // asked.
  const bool prior = m.vertical_init && !in.init_score;
  // Both settings count NaN as set, as their readers do.
  const bool soft_leaves = m.soft_leaf_bandwidth != 0.0;
  // Taken from the inputs because the model's own list may still be empty during validation.
  const bool any_categorical =
      std::find(in.cat_features.begin(), in.cat_features.end(), true) != in.cat_features.end();
  const bool offsets = task == TaskKind::binary && !(m.cat_offset_smooth <= 0.0) &&
                       m.cat_offset_passes > 0 && any_categorical;
  return prior || soft_leaves || offsets || m.corrective_block_refit;
}

void validate_fit_binned_inputs(const TarvoltModel& m, const FitBinnedInputs& in) {
  TV_CHECK(in.y.size() == in.n_rows && in.bins.n_rows == in.n_rows,
           "dataset targets or bins differ from its row count");
  check_has_rows(in.n_rows);
  // Runs before the length check, which derives the class count from these labels: 100 rows with
  // labels 0, 1 and 2 need 300 scores.
  check_multiclass_labels(m.task.kind(), in.y);
  if (in.init_score)
    check_init_score_length(in.init_score->size(), expected_score_length(m.task.kind(), in.n_rows, in.y));
  check_sample_weight_task(m.task.kind(), in.sample_weight.has_value());
  if (in.sample_weight) check_sample_weight_length(in.sample_weight->size(), in.n_rows);
  // The dataset refused non-finite labels; the task's range is known only now.
  check_labels(m.task, in.y, "y");
  if (in.eval) check_labels(m.task, in.eval->y, "eval_y");
  if (in.sample_weight) check_sample_weights(*in.sample_weight);
  if (in.eval) check_multiclass_eval_labels(m.task.kind(), in.eval->y, in.y);
  if (in.init_score) check_scores_finite(*in.init_score, "init_score");
  check_list_fits_width("monotone_constraints", m.monotone_constraints, in.n_features_raw, "0");
  // Uses the flags that preparation will record later, falling back to the model's list when the
  // dataset has none.
  check_monotone_combinations(m, in.cat_features.empty() ? m.cat_features : in.cat_features);
  check_class_weights(m.task.kind(), m.class_weights, in.y);
  // Sample weights summing to 1e49 pass on their own, but a class weight of 100 on every row lifts
  // the total to 1e51, above the 1e50 bound.
  check_row_weight_sum(m, in.y,
                       in.sample_weight ? std::optional<std::span<const double>>(*in.sample_weight) : std::nullopt);
  if (in.x_fingerprint && fit_reads_raw_rows(m, in))
    check_dataset_rows_unchanged(in.x_raw, *in.x_fingerprint);
}

void reset_trained_state(TarvoltModel& m, const BinnedData& bins) {
  m.n_features = bins.n_features;
  clear_training_results(m);
  clear_derived_feature_state(m);
  clear_ordered_ctr_state(m);
  clear_cfe_state(m);
  clear_cfe_residual_state(m);
}

std::optional<std::vector<double>> prepare_fit_binned(TarvoltModel& m, FitBinnedInputs& in) {
  // Recorded only now, after every check: the trained model holds the flags its
  // bins were built with.
  m.cat_features = in.cat_features;
  reset_trained_state(m, in.bins);
  std::optional<std::span<const double>> sw;
  // A view into the input's own vector, so that vector must stay unchanged until the starting
  // scores are computed.
  if (in.sample_weight) sw = std::span<const double>(*in.sample_weight);
  set_base_score(m, in.y, in.n_rows, sw);
  return fit_starting_scores(m, in.x_raw, in.y, in.n_rows, in.n_features_raw, in.init_score, sw);
}

}  // namespace tarvolt
