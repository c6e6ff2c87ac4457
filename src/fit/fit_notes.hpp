// What a fit tells its caller beside training: the note on a fit that learned nothing
// because no split could leave min_child_weight on both of its sides.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// What the note reads from a fit's inputs, taken before training consumes them.
struct FitRowFacts {
  double weight_sum = 0.0;      // row_weight_sum of the training rows
  bool weighted = false;        // sample weights given, or class weights in effect
  bool labels_explain = false;  // the labels alone make a constant model the best one
};

// Facts of the rows (y, the sample weights, whether an init_score was given) under the
// model's settings.
FitRowFacts fit_row_facts(const TarvoltModel& m, std::span<const double> y,
                          const std::optional<std::vector<double>>& sample_weight, bool has_init_score);

// The text of the warning owed after a fit that left `m` with at least one tree and every
// tree a single leaf while the rows' total weight is below twice min_child_weight (so no
// split could give both sides min_child_weight), unless the caller asked for single
// leaves (max_depth 0, max_leaves 1) or the labels alone explain them. Otherwise none.
std::optional<std::string> single_leaf_warning(const TarvoltModel& m, const FitRowFacts& facts);

}  // namespace tarvolt
