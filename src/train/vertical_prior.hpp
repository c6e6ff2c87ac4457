// The vertical prior: one bucketed additive term per raw feature, fitted by
// backfitting before any tree is grown ("binary" on the logit scale, "regression"
// on the target scale), and the per-row start score it gives new rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/records.hpp"

namespace tarvolt {

struct TarvoltModel;

// Bucket of a value among ascending edges: the first edge >= v, edges.size() when v
// is above every edge, edges.size() + 1 for a non-finite value.
std::size_t vertical_prior_bucket(std::span<const double> edges, double v);

// True when the prior carries terms (a model without a fitted prior holds none).
inline bool vertical_prior_has_effects(const VerticalPrior& p) { return !p.effects.empty(); }

// Start score of one raw row (its input columns, before derived columns): mean plus
// each feature's effect for the row's bucket, over the features below both list
// counts and the row's width; single-entry effect lists and buckets beyond a list
// add nothing.
double vertical_prior_row_score(const VerticalPrior& prior, std::span<const double> row);

// Start scores of n_rows row-major rows of the given width.
std::vector<double> vertical_prior_start_scores(const VerticalPrior& prior,
                                                std::span<const double> rows,
                                                std::uint64_t n_rows, std::uint64_t width);

// Fits model.vertical_prior when vertical_init is set and the task is "binary" or
// "regression" (and the inputs are well formed) and returns one start score per row;
// otherwise, or when no term survives, leaves the empty prior and returns none.
// "binary" reads model.base_score, which the caller has set for this fit. A row's
// sample weight counts as given when finite and positive, as 0 when it is 0, and as
// 1 otherwise; when every row would count 0, every row counts 1.
std::optional<std::vector<double>> fit_vertical_prior(
    TarvoltModel& model, std::span<const double> x_raw, std::span<const double> y,
    std::uint64_t n_rows, std::uint64_t n_features,
    std::optional<std::span<const double>> sample_weight);

}  // namespace tarvolt
