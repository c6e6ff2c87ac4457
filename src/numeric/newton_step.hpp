// The denominator floor shared by every Newton leaf value, refit, refinement and leaf
// model coefficient.
#pragma once

namespace tarvolt {

// Smallest denominator (hessian sum plus its L2 terms) a Newton leaf value divides by.
// With lambda_reg = 0 a leaf whose rows are all predicted with confidence has a hessian
// sum near the 1e-16 per-row floor, and -G / H turns a handful of misfit rows into a
// step of 1e10 or more, which later rounds only amplify. Below the floor such a leaf
// steps as if lambda_reg were 0.1: at most |G| / 0.1, a step the loop recovers from
// (0.01 still lets margins reach the hundreds). Every denominator that carries a
// lambda_reg of 0.1 or more is above the floor already, and so is any leaf with a unit
// weight row of squared error, so those fits never see it.
inline constexpr double NEWTON_DENOMINATOR_FLOOR = 0.1;

// The denominator itself, or the floor when it is smaller (NaN passes through).
inline double floored_newton_denominator(double d) {
  return d < NEWTON_DENOMINATOR_FLOOR ? NEWTON_DENOMINATOR_FLOOR : d;
}

// -numerator / denominator with the floor applied.
inline double newton_leaf_value(double numerator, double denominator) {
  return -numerator / floored_newton_denominator(denominator);
}

// The same floor counted in a fit's own weights: 0.1 of its mean row weight
// (`weight_unit`, 1 without weights, where it is the floor above exactly). Weights and
// the hessian settings scaled together scale it too, so a fit on weights of 1e-40 meets
// it exactly where the same fit on weights of 1 does.
inline double floored_newton_denominator(double d, double weight_unit) {
  const double floor = NEWTON_DENOMINATOR_FLOOR * weight_unit;
  return d < floor ? floor : d;
}

inline double newton_leaf_value(double numerator, double denominator, double weight_unit) {
  return -numerator / floored_newton_denominator(denominator, weight_unit);
}

}  // namespace tarvolt
