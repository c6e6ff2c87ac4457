// Pairwise (AUC-style) gradient terms that "binary" mixes into its logistic terms.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace tarvolt {

// Above this many positive x negative pairs the pair terms come from 256 margin
// buckets instead of every pair.
inline constexpr unsigned long long RANK_MIX_EXACT_MAX_PAIRS = 2'000'000ull;

// Logistic clamped for the pair terms: exactly 1 above 50, argument floored at -50.
inline double clamped_sigmoid(double z) {
  if (z > 50.0) return 1.0;
  return 1.0 / (1.0 + std::exp(-std::fmax(z, -50.0)));
}

// Per-row pair gradient and hessian of every row against the rows of the other class.
struct PairTerms {
  std::vector<double> grad;
  std::vector<double> hess;
};

// Both classes must be present (n_pos, n_neg > 0); `temperature` is the factor
// t = 1 / max(rank_pair_temperature, 0.05). Chooses exact or bucketed terms by the
// pair count.
PairTerms compute_pair_terms(std::span<const double> labels, std::span<const double> margins,
                             std::size_t n_pos, std::size_t n_neg, double temperature);

// The two forms, exposed so both can be checked on the same rows.
PairTerms exact_pair_terms(std::span<const double> labels, std::span<const double> margins,
                           std::size_t n_pos, std::size_t n_neg, double temperature);
PairTerms bucketed_pair_terms(std::span<const double> labels, std::span<const double> margins,
                              std::size_t n_pos, std::size_t n_neg, double temperature);

}  // namespace tarvolt
