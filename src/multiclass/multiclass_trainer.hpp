// Entry point of the multiclass trainer, called by both fit roads for task "multiclass".
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;
struct EvalSet;

// Trains task "multiclass" in place with K = 1 + the largest class label (1 without
// labels): softmax rounds of `n_trees_per_round` single-output trees per class, stored
// round-major then class-major, each with a tree weight of 1.0. Scores start from
// init_score (n_rows x K, row-major) when it holds exactly n_rows x K values, else
// zeros when it is given, else from class_base_scores when it has K entries. With an
// evaluation set of at least one row, appends one validation log-loss per round to
// val_losses, prints the verbose lines, stops early and truncates to the best round.
// Writes n_classes, multiclass_trees_per_class, multiclass_tree_lr_scale, trees,
// dart_tree_weights, tree_in_sample, val_losses, best_round and feature_usage_ema.
// Callers guarantee labels of n_rows entries and, with an evaluation set, evaluation
// labels that are classes below K.
void train_multiclass(TarvoltModel& model, BinnedData& binned, std::span<const double> labels,
                      std::uint64_t n_rows, std::uint64_t n_features, std::uint64_t n_rounds,
                      const EvalSet* eval_set, std::optional<std::span<const double>> init_score,
                      std::optional<std::span<const double>> eval_init_score);

}  // namespace tarvolt
