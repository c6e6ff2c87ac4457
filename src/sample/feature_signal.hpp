// Gradient-signal scores of single features and feature pairs, for the main-effect
// rounds and the cyclic schedules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct TarvoltModel;

// How much gradient signal the bins of `feature` separate over all training rows (a
// Newton gain of splitting into every bin, bins above 4096 and missing codes left
// out), made pessimistic by two random halves of the rows when pessimism > 0. >= 0.
double feature_signal_score(const BinnedData& binned, std::size_t feature,
                            std::span<const double> grad, std::span<const double> hess,
                            double pessimism, double lambda);

// The clearly dominant feature among (feature, score) entries, or none: the top
// positive finite score must beat max(min_score, 0) and the runner-up by a ratio that
// depends on its share of the total.
std::optional<std::size_t> select_top_features(std::vector<std::pair<std::size_t, double>> scored,
                                               bool exclude, std::size_t excluded_feature,
                                               double min_score);

// Scores every feature and returns select_top_features of the scores.
std::optional<std::size_t> rank_features_by_signal(const BinnedData& binned,
                                                   std::span<const double> grad,
                                                   std::span<const double> hess, bool exclude,
                                                   double min_score, double pessimism,
                                                   double lambda, std::size_t excluded_feature);

// A numeric feature whose interaction with the (numeric) focus feature carries more
// signal than the focus feature alone times `cyclic_partner_min_pressure_ratio`; the
// strongest such feature, the earliest on ties, or none.
std::optional<std::size_t> pick_partner_features(const TarvoltModel& model,
                                                 const BinnedData& binned, std::size_t focus,
                                                 std::span<const double> grad,
                                                 std::span<const double> hess, double lambda);

// Interaction gain of two features over a grid x grid of their bins (0 when either is
// categorical or has fewer than two edges).
double feature_interaction_gain(const BinnedData& binned, std::size_t f, std::size_t i,
                                std::span<const double> grad, std::span<const double> hess,
                                std::size_t grid, double lambda);

}  // namespace tarvolt
