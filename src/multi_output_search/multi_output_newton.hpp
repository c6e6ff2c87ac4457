// Newton scores of K-vector statistics (with the softmax coupling between outputs)
// and the unit directions in output space along which multi-output searches order
// categories.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarvolt {

// Solves A x = b for n x n row-major A (diagonal and lower triangle read) by a
// Cholesky factor computed in place in A's lower triangle; x overwrites b. Returns
// false, with b zeroed, when a pivot is not above 1e-30.
bool cholesky_solve_in_place(std::size_t n, std::span<double> a, std::span<double> b);

// The same on copies: n values, all zero when the factorisation fails.
std::vector<double> cholesky_solve(std::size_t n, std::span<const double> a,
                                   std::span<const double> b);

// G . w with (diag(d) + lambda I - S) w = G, K = |G|: the Newton score of a child or
// node under the coupled Hessian. Finite and >= 0, else 0 (also for a failed
// factorisation, K = 0 or inputs shorter than K, K^2). The scratch matrix (K^2) and
// vector (K) are overwritten; nothing is allocated.
double newton_score(std::span<const double> grad, std::span<const double> d,
                    std::span<const double> s, double lambda, std::span<double> scratch_matrix,
                    std::span<double> scratch_vector);

// Centred unit Newton step newton_leaf_value(G_k, H_k + lambda); a flat step falls back
// to the axis of the strongest output. (1.0) for K = 1, empty for K = 0. NaN
// gradients give a NaN vector. The step's denominator floor counts in `weight_unit`.
std::vector<double> newton_direction_diag(std::span<const double> grad,
                                          std::span<const double> hess, double lambda,
                                          double weight_unit = 1.0);

// Centred unit step w of (diag(d) + lambda I - S) w = -G; falls back to the diagonal
// direction with d as hessians when the sizes do not fit, K = 1 or the step is flat.
std::vector<double> newton_direction_full(std::span<const double> grad,
                                          std::span<const double> d, std::span<const double> s,
                                          double lambda);

// Appends v centred and normalised, unless it is empty, degenerate (length not
// finite or <= 1e-12) or within L1 distance 1e-8 of a listed direction.
void push_direction(std::vector<std::vector<double>>& list, std::vector<double> v);

// Directions tried for a categorical feature: the base direction, -G, each output
// axis, and the differences of the strongest outputs (all of them for K <= 8, the
// five strongest above). Empty for K < 2.
std::vector<std::vector<double>> projection_directions(std::span<const double> base,
                                                       std::span<const double> grad);

}  // namespace tarvolt
