// Set-up of the single-output training loop: margins, buffers, generator and every
// part of the loop state, in the order the later draws and updates rely on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "train/training_state.hpp"

namespace tarvolt {

struct VerticalPrior;

// Fills every field of `s` from its model, bins and inputs (which the caller has
// set); may append the self-score column to the bins and builds their row-major
// cache. Draws nothing from `s.rng`.
void set_up_training_loop(LoopState& s);

// Starting scores of the evaluation rows: eval_init_score when it holds one entry
// per row, else the vertical prior on the raw rows when it applies, else base_score.
std::vector<double> initial_eval_margins(const TarvoltModel& model, const EvalSet& eval,
                                         std::optional<std::span<const double>> eval_init_score,
                                         std::uint64_t n_features_raw);

// Whether the self-score column is added for this model and these bins.
bool self_score_column_applies(const TarvoltModel& model, const BinnedData& binned);

// Fold of every row for fold-ordered margins: a permutation shuffled by a generator
// seeded from seed + 77178 deals rows to folds in turn.
std::vector<std::uint8_t> deal_rows_to_folds(std::uint64_t seed, std::uint64_t n_rows,
                                             std::uint64_t n_folds);
// The same dealing from a generator seeded with `generator_seed` itself.
std::vector<std::uint8_t> deal_rows_by_generator(std::uint64_t generator_seed, std::uint64_t n_rows,
                                                 std::uint64_t n_folds);

}  // namespace tarvolt
