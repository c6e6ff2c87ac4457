// Dense symmetric positive-definite solver for the trainers' small ridge systems.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarvolt {

// Cholesky factorisation is used up to this many unknowns; above it, a bounded
// number of preconditioned conjugate-gradient steps.
inline constexpr std::size_t SPD_CHOLESKY_MAX = 64;
inline constexpr int SPD_CG_MAX_ITERATIONS = 12;

// Solves A x = b (A row-major n x n, at least n^2 values; b at least n values). The
// three scratch vectors belong to the caller and are resized to what the call needs,
// so repeated solves reuse their storage; on success `solution` holds x (n entries).
// Failure (n = 0, short inputs, a pivot that is not above 1e-30, or a breakdown of the
// iteration) is reported by the result only; the scratch contents are then undefined.
bool solve_spd(std::size_t n, std::span<const double> a, std::span<const double> b,
               std::vector<double>& work_matrix, std::vector<double>& work_vector,
               std::vector<double>& solution);

// x on success, n zeros on failure.
std::vector<double> solve_spd_or_zeros(std::size_t n, std::span<const double> a,
                                       std::span<const double> b);

}  // namespace tarvolt
