// Validation of the multiclass trainer: the round's log-loss with its verbose and
// early-stopping lines, and the best round with the truncation after the loop.
#pragma once

#include <cstdint>
#include <string>

#include "multiclass/multiclass_state.hpp"

namespace tarvolt {

// Records round `round` (0-based)'s validation log-loss when the evaluation set has
// rows, updates the best loss and patience, writes the verbose lines to standard
// error, and returns whether training stops after this round.
bool validate_multiclass_round(MulticlassState& s, std::uint64_t round);

// Sets best_round (a tree count: best round x trees per class x K) and, with early
// stopping, drops the trees after it together with their weights and in-sample sets.
// Nothing is dropped unless some round improved the loss to a finite value.
void finish_multiclass_rounds(MulticlassState& s);

// "[{round}]\tvalid-logloss={loss}\tbest={best}\tbest_trees={trees}\n", losses with six
// digits after the point.
std::string multiclass_validation_line(std::uint64_t round_number, double loss,
                                       double best_loss, std::uint64_t best_trees);

// Best tree count of a best round: round x max(trees per class, 1) x K, saturating.
std::uint64_t multiclass_best_tree_count(std::uint64_t best_round, std::uint64_t trees_per_class,
                                         std::uint64_t n_classes);

}  // namespace tarvolt
