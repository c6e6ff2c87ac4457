// Hand-off from both fit roads to the trainer of the task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;
struct EvalSet;

// Everything a trainer receives. `eval` is null without evaluation rows; x_raw holds
// n_rows x n_features_raw raw training values.
struct TrainerCall {
  BinnedData* bins = nullptr;
  std::span<const double> y;
  std::uint64_t n_rows = 0;
  std::uint64_t n_rounds = 0;
  const EvalSet* eval = nullptr;
  // The evaluation rows' raw values (eval rows x n_features_raw), for the corrective
  // block refit; empty when the fit has none.
  std::span<const double> eval_x_raw;
  // Read only where fit_reads_raw_rows (fit_binned.hpp) says so: fit_binned checks rows
  // it does not own for changes only then.
  std::span<const double> x_raw;
  std::uint64_t n_features_raw = 0;
  std::optional<std::span<const double>> start_scores;     // single-output start per row
  std::optional<std::span<const double>> init_score;       // the user's, for "multiclass"
  std::optional<std::span<const double>> eval_init_score;
  std::optional<std::span<const double>> sample_weight;
};

// "multiclass" goes to the multiclass trainer; every other task to the single-output
// loop, followed by the corrective block refit.
void dispatch_trainer(TarvoltModel& model, const TrainerCall& call);

// Every trained tree without spare room (DecisionTree::compact), once training and its
// passes over the trees are done.
void compact_trained_trees(TarvoltModel& model);

}  // namespace tarvolt
