// Checks and sizing rules shared by the training entry points (fit, fit_binned and
// the dataset constructor): class counts from labels, expected score lengths, the
// input checks with their user-visible messages, and the per-call worker count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "model/setting_kinds.hpp"
#include "objective/class_labels.hpp"

namespace tarvolt {

struct TarvoltModel;

// Work units per worker of a fit's pool.
inline constexpr std::uint64_t FIT_WORK_PER_THREAD = 400000;

// Entries an init_score / eval_init_score must hold for `rows` rows: rows, or
// rows x K for task "multiclass" (K from the training labels y; an overflowing
// product gives the largest unsigned value).
std::uint64_t expected_score_length(TaskKind task, std::uint64_t rows, std::span<const double> y);

// Bin count of a fit or dataset: min(num_bins, max(32, floor(n_rows / 4))).
std::uint64_t effective_bin_count(std::uint64_t num_bins, std::uint64_t n_rows);

// Work estimate of a fit: n_features x n_rows x max(n_rounds, 1) x trees_per_round,
// times K (from max_class_label) for "multiclass"; every product saturates.
std::uint64_t fit_work_units(TaskKind task, std::uint64_t n_features,
                             std::uint64_t n_rows, std::uint64_t n_rounds,
                             std::uint64_t trees_per_round, std::span<const double> y);

// Workers of a fit's pool: one per FIT_WORK_PER_THREAD units, at least 1 and at most
// `cpus` (0 = unknown, counted as 1).
std::size_t fit_thread_count(std::uint64_t work, std::size_t cpus);

// ValueError "y length ({}) must equal X rows ({})".
void check_y_length(std::size_t y_len, std::uint64_t n_rows);
// ValueError when there are no training rows (no target mean exists).
void check_has_rows(std::uint64_t n_rows);
// ValueError when X has no columns: nothing to split on, a fit would only learn the
// label mean.
void check_has_columns(std::uint64_t n_features);
// ValueError when num_bins is below 2 (no bin budget can be formed).
void check_num_bins(std::uint64_t num_bins);
// For task "multiclass": ValueError unless every label is finite, non-negative,
// below MAX_MULTICLASS_CLASSES and a whole number. Other tasks pass.
void check_multiclass_labels(TaskKind task, std::span<const double> y);
// Largest label magnitude squared error trains on (see check_labels for the reason).
inline constexpr double SQUARED_ERROR_LABEL_BOUND = 1e100;
// Largest count "poisson" trains on: the mean the gradients use is capped just above it
// (POISSON_MEAN_CAP), and a count beyond the cap would pull its rows up without end.
inline constexpr double POISSON_LABEL_BOUND = 1e100;
// Largest sum of the sample weights (see check_sample_weights for the reason).
inline constexpr double SAMPLE_WEIGHT_SUM_BOUND = 1e50;
// ValueError naming the first row of `y` (the argument called `name`) that no model
// can learn from: a non-finite label for every task, a label outside [0, 1] for
// "binary" and "rank", a negative label or one above POISSON_LABEL_BOUND for "poisson",
// a label beyond ±SQUARED_ERROR_LABEL_BOUND for "regression" (squared error). An empty
// task (a dataset, whose task comes with the model) checks finiteness only; "multiclass"
// labels have their own check.
void check_labels(const TaskSetting& task, std::span<const double> y, const char* name);
// ValueError naming the first sample_weight entry that is non-finite or negative, then
// ValueError when the weights sum to more than SAMPLE_WEIGHT_SUM_BOUND.
void check_sample_weights(std::span<const double> weights);
// ValueError naming the missing array when only one of eval_x and eval_y is given: an
// evaluation set dropped in silence would leave early stopping and the validation
// losses off while the caller believes them on.
void check_eval_pair(bool has_eval_x, bool has_eval_y);
// ValueError "eval_x width ({}) must equal X width ({})", then
// "eval_y length ({}) must equal eval_x rows ({})".
void check_eval_shapes(std::uint64_t eval_width, std::uint64_t width, std::size_t eval_y_len,
                       std::uint64_t eval_rows);
// ValueError "init_score length ({}) must equal expected length ({})".
void check_init_score_length(std::size_t actual, std::uint64_t expected);
// ValueError "sample_weight length ({}) must equal n_rows ({})".
void check_sample_weight_length(std::size_t actual, std::uint64_t n_rows);
// ValueError when sample_weight is given for task "multiclass", whose trainer has no
// row weights: weights it would drop are refused, uniform ones too.
void check_sample_weight_task(TaskKind task, bool has_sample_weight);
// ValueError "eval_init_score requires eval_x/eval_y" without an evaluation set.
void check_eval_init_score_has_eval(bool has_eval);
// ValueError "eval_init_score length ({}) must equal expected length ({})".
void check_eval_init_score_length(std::size_t actual, std::uint64_t expected);
// For task "multiclass": ValueError unless every evaluation label is finite,
// non-negative, a whole number and a class below the training class count K (from the training
// labels y), since each label picks one of its row's K margins. Other tasks pass.
void check_multiclass_eval_labels(TaskKind task, std::span<const double> eval_y,
                                  std::span<const double> y);

// ValueError naming the first entry of the score list `name` (init_score or
// eval_init_score) that is NaN or infinite: every prediction would inherit it.
void check_scores_finite(std::span<const double> scores, const char* name);
[[noreturn]] void throw_list_wider_than_x(const char* name, std::size_t entry, std::uint64_t width,
                                          const char* default_text);
// ValueError when a per-column setting list `name` sets a column the matrix does not
// have (a shorter list leaves the remaining columns at the default). Entries past the
// width that hold the default (false, 0) are allowed: a fit that adds derived columns
// pads the model's own `cat_features` with false, and a second fit of that model, or of
// its saved file, takes the raw matrix again.
template <class List>
void check_list_fits_width(const char* name, const List& list, std::uint64_t width,
                           const char* default_text) {
  for (std::size_t i = width; i < list.size(); ++i)
    if (list[i]) throw_list_wider_than_x(name, i, width, default_text);
}
// ValueError for class_weights that no class count fits: more than 2 entries for
// "binary" (entry 0 weighs class 0, entry 1 class 1; one entry is allowed and
// ignored), or for "multiclass" a length other than 0 or K (K from y), or a
// negative entry (the multiclass gradients use the weights as they are).
void check_class_weights(TaskKind task, std::span<const double> weights, std::span<const double> y);
// Whether the rows' loss weights carry class weights: "binary" with two class weights,
// "multiclass" with any (other tasks read no class weight).
bool class_weights_apply(const TarvoltModel& m);
// The rows' total weight in the loss: each row's sample weight (1 without them) times
// its class's weight when class_weights_apply.
double row_weight_sum(const TarvoltModel& m, std::span<const double> y,
                      std::optional<std::span<const double>> sample_weight);
// ValueError when the rows' weights, each row's sample weight (1 without them) times its
// class's weight, sum to more than SAMPLE_WEIGHT_SUM_BOUND ("binary" with two class
// weights and "multiclass" with any; other tasks read no class weight).
void check_row_weight_sum(const TarvoltModel& m, std::span<const double> y,
                          std::optional<std::span<const double>> sample_weight);

// Shortest round-trip text of a double ("1.5", "nan", "-inf"), for messages.
std::string format_double(double v);

}  // namespace tarvolt
