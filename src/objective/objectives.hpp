// Per-row gradients and hessians of the single-output tasks.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "objective/gradient_kernels.hpp"

namespace tarvolt {

struct TarvoltModel;

// The round's derivatives: one gradient and one hessian per training row, row order.
struct GradientBuffers {
  std::vector<double> grad;
  std::vector<double> hess;
};

// Overwrites every entry of grad and hess (n = grad.size() rows; hess, labels and
// margins hold at least n) with the derivatives of the model's task at the margins.
// Reads task, huber_delta, class_weights, rank_mix_alpha, rank_pair_temperature and
// binary_focus_gamma as the model holds them at the call. No sample weights.
void compute_gradients(const TarvoltModel& model, std::span<const double> labels,
                       std::span<const double> margins, std::span<double> grad,
                       std::span<double> hess);

// Partner of each of the first n rows in the "rank" pairwise loss: a row of the other
// class (label > 0.5 or not) picked by a multiplicative hash of the row index, so
// every call pairs the same rows. None when one class is absent.
std::optional<std::vector<std::size_t>> rank_partners(std::span<const double> labels,
                                                      std::size_t n);

// The automatic Huber threshold of the current residuals margin - label (robust scale
// from a strided sample of at most 16,384 rows), or none when it cannot be formed.
std::optional<double> automatic_huber_threshold(std::span<const double> labels,
                                                std::span<const double> margins);

// Negative- and positive-class weights of "binary" from `class_weights`.
LogisticWeights binary_class_weights(const TarvoltModel& model);

// A poisson row's hessian is max(POISSON_HESSIAN_DAMPING mu, y): the damping of e^0.7
// both usual boosting libraries apply by default. A leaf of zero counts has no minimiser
// to stop at and steps down round after round as far as its rows let it split; at the
// plain mu that fitted training zeros far past what held-out rows bear.
inline constexpr double POISSON_HESSIAN_DAMPING = 2.0137527074704766;  // e^0.7

// A poisson row's mu is e^margin, capped here so that no margin makes it overflow.
// Counts lie within 1e100 (the fit checks), so under the cap a row above its count is
// always pulled down and one below it up; a lower cap pulls every row whose count
// passes it up round after round (at 1e15, counts near e^40 ended e^8-e^15 above the
// data). With the sample weights' sum within 1e50, gradient sums stay within 1e151.
inline constexpr double POISSON_MEAN_CAP = 1e101;

// The row's mu from its poisson pair (g, h) = w (mu - y, max(D mu, y)), D the damping;
// the pair may be scaled as a whole (sample weights, Adam).
inline double poisson_pair_mu(double g, double h) {
  return std::fmin(h + g, h / POISSON_HESSIAN_DAMPING);
}

// Sample weight of a row as the gradients use it: max(w, 0) when finite, else 0.
inline double usable_sample_weight(double w) { return std::isfinite(w) && w > 0.0 ? w : 0.0; }

// The mean sample weight of the first n rows as the gradients take it, summed in row
// order: the unit of the floors on child weights and leaf denominators. Exactly 1
// without sample weights; 1 when the mean is not positive and finite. Class weights stay
// out: they weigh the classes against each other, and a floor at their mean would bind
// on every leaf of the light class (weights [1, 1e4] put it near 500).
double fit_weight_unit(std::size_t n, std::optional<std::span<const double>> sample_weight);

// The same unit for a "multiclass" fit, whose only weights are its K class weights: the
// smallest positive one (1 without class weights, or with fewer or more than K). Not their
// mean: no class's rows then meet a floor heavier than their own weight, and scaling every
// class weight by c scales it by c exactly.
double class_weight_unit(std::span<const double> class_weights, std::size_t k);

// log(1 + e^x) without overflow.
inline double softplus(double x) { return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

}  // namespace tarvolt
