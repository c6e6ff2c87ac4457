// Settings of one grower call that every single-output split search reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvolt {

struct SplitParams {
  double lambda_reg = 0.0;        // added to every hessian sum in gains and child values
  double l1_reg = 0.0;            // soft threshold of gradient sums in gains when > 0
  double gamma = 0.0;             // subtracted from every gain
  double min_child_weight = 0.0;  // minimum hessian sum of each child
  double random_strength = 0.0;   // strength of the hashed gain jitter; 0 disables
  double cat_smooth = 0.0;        // prior weight of the ratio that orders categories
  std::uint64_t seed = 0;         // seed of all hashed randomness of the search
  std::span<const std::int8_t> monotone_constraints;  // -1/0/+1; beyond the table: 0
  double gain_penalty = 0.0;      // child-variance penalty; <= 0 disables
  bool interval_splits = false;   // also try band splits on unconstrained numeric features
  // Per-feature gain multipliers of the cached driver's comparisons; a feature
  // beyond the table (an empty table included) weighs 1.0.
  std::span<const double> feature_gain_prior;
};

// Monotone sign of feature f: -1, 0 or +1.
inline int monotone_sign(std::span<const std::int8_t> signs, std::uint64_t f) {
  if (f >= signs.size()) return 0;
  const std::int8_t s = signs[static_cast<std::size_t>(f)];
  return s > 0 ? 1 : (s < 0 ? -1 : 0);
}

}  // namespace tarvolt
