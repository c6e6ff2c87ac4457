// End-of-round checks of the single-output loop: the validation loss with its
// verbose lines and early stopping, and the out-of-bag plateau check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "train/training_state.hpp"

namespace tarvolt {

// Records the round's validation loss (with an evaluation set) and returns whether
// the loop stops after this round. Writes the verbose lines to standard error.
bool validate_round(LoopState& s, std::uint64_t round);

// Lowers the out-of-bag tree scale when the out-of-bag loss stops improving.
void check_out_of_bag_plateau(LoopState& s);

// "{:.6}" of a loss: six digits after the point, "NaN", "inf" or "-inf".
std::string format_loss(double v);

// The two verbose lines, newline included. `metric` names the loss ("valid-loss"; the
// multiclass trainer's "valid-logloss").
std::string validation_line(std::uint64_t round_number, double loss, double best_loss,
                            std::uint64_t best_trees, std::string_view metric = "valid-loss");
std::string early_stopping_line(std::uint64_t round_number, std::uint64_t best_trees);

// Writes one line to standard error in a single write.
void write_stderr_line(const std::string& line);

}  // namespace tarvolt
