// The base score of a fit: the constant start of every row, by task, from the
// (weighted) targets; and the class priors of "multiclass".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// Weight of a row in target means: the sample weight when finite and positive, else 0.
double mean_weight(double sample_weight);

// Mean of the first n_rows targets, weighted by mean_weight when sample weights are
// given and their total is positive, else the plain mean (sum of y) / n_rows.
// n_rows must be positive.
double fit_target_mean(std::span<const double> y, std::uint64_t n_rows,
                       std::optional<std::span<const double>> sample_weight);

// Centred log class frequencies with one pseudo-count per class: K = 1 + the largest
// class index of the labels (1 without labels); sums to 0. With K class weights each
// class's count (pseudo-count included) is weighed by its class weight, so the start
// is the best constant of the weighted loss the loop fits (unless a weight is 0).
std::vector<double> multiclass_class_priors(std::span<const double> y, std::uint64_t n_rows,
                                            std::span<const double> class_weights = {});

// Writes base_score and class_base_scores for the model's task: "regression" the mean,
// "poisson" its log, "binary" the (class-weighted) log-odds, "multiclass" the class
// priors (base_score kept); any other task keeps both. y and sample_weight hold at
// least n_rows entries, n_rows > 0.
void set_base_score(TarvoltModel& model, std::span<const double> y, std::uint64_t n_rows,
                    std::optional<std::span<const double>> sample_weight);

}  // namespace tarvolt
