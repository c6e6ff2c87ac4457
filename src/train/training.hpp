// Entry point of the single-output training loop, called by both fit roads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;
struct EvalSet;

// Trains every task but "multiclass" in place: each row starts from its init_score
// entry (base_score when none is given), trees are appended to model.trees and the
// loop's trained state is written; `binned` may gain the self-score column and is
// left to the caller to store. `eval_set` is null without evaluation rows. Callers
// guarantee y, init_score and sample_weight of n_rows entries and x_raw of
// n_rows x n_features_raw values.
void train_single_output(TarvoltModel& model, BinnedData& binned, std::span<const double> y,
                         std::uint64_t n_rows, std::uint64_t n_features, std::uint64_t n_rounds,
                         const EvalSet* eval_set, std::span<const double> x_raw,
                         std::uint64_t n_features_raw,
                         std::optional<std::span<const double>> init_score,
                         std::optional<std::span<const double>> eval_init_score,
                         std::optional<std::span<const double>> sample_weight);

}  // namespace tarvolt
