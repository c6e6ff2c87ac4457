// Cholesky for small systems, Jacobi-preconditioned conjugate gradients above.
#include "numeric/solve_spd.hpp"

#include <cmath>

namespace tarvolt {
namespace {

// Solves A x = b for a dense row-major symmetric matrix, by factorisation for small n and by
// bounded iteration above that. Both routes resize and overwrite the caller's buffers, so these
// can be reused between calls without clearing. After a false return the solution may be stale or
// partly filled and must not be read; solve_spd_or_zeros returns zeros instead.
bool solve_cholesky(std::size_t n, std::span<const double> a, std::span<const double> b,
                    std::vector<double>& l, std::vector<double>& z, std::vector<double>& x) {
  l.assign(n * n, 0.0);
  z.assign(n, 0.0);
  x.assign(n, 0.0);
  // Only the lower triangle of A is read.
  for (std::size_t i = 0; i < n; ++i) {
    // For A = [4 2; 2 5] the first column of L is 2, 1, the second pivot is 5 - 1 = 4, and its
    // root is 2.
    double d = a[i * n + i];
    for (std::size_t k = 0; k < i; ++k) d -= l[i * n + k] * l[i * n + k];
    // Written as "not above" so that a NaN pivot (a NaN anywhere in the lower
    // triangle ends up in one) fails like a zero pivot instead of yielding NaN.
    if (!(d > 1e-30)) return false;
    const double lii = std::sqrt(d);
    l[i * n + i] = lii;
    for (std::size_t j = i + 1; j < n; ++j) {
      double s = a[j * n + i];
      for (std::size_t k = 0; k < i; ++k) s -= l[j * n + k] * l[i * n + k];
      l[j * n + i] = s / lii;
    }
  }
  // Forward substitution solves L z = b; with b = (8, 8) the example gives z = (4, 2).
  for (std::size_t j = 0; j < n; ++j) {
    double s = b[j];
    for (std::size_t k = 0; k < j; ++k) s -= l[j * n + k] * z[k];
    z[j] = s / l[j * n + j];
  }
  // Back substitution solves with the transpose of L, so it reads down column jj: x1 = 2 / 2 = 1,
  // then x0 = (4 - 1) / 2 = 1.5.
  for (std::size_t jj = n; jj-- > 0;) {
    double s = z[jj];
    for (std::size_t k = jj + 1; k < n; ++k) s -= l[k * n + jj] * x[k];
    x[jj] = s / l[jj * n + jj];
  }
  return true;
}

double dot(const double* u, const double* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += u[i] * v[i];
  return s;
}

// Unlike the factorisation, this reads whole rows of A, so both triangles must be filled in. The
// buffer work holds p, z and q one after another.
bool solve_conjugate_gradient(std::size_t n, std::span<const double> a, std::span<const double> b,
                              std::vector<double>& work, std::vector<double>& r,
                              std::vector<double>& x) {
  work.assign(3 * n, 0.0);
  r.assign(n, 0.0);
  x.assign(n, 0.0);
  double* p = work.data();
  double* z = work.data() + n;
  double* q = work.data() + 2 * n;
  // The absolute value and the floor keep the preconditioner positive; fmax also turns a NaN
  // diagonal into the floor.
  auto diag = [&](std::size_t i) { return std::fmax(std::fabs(a[i * n + i]), 1e-18); };

  double bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i])) return false;
    r[i] = b[i];
    z[i] = b[i] / diag(i);
    p[i] = z[i];
    bb += b[i] * b[i];
  }
  double rho = dot(r.data(), z, n);
  if (!std::isfinite(rho)) return false;
  if (std::fabs(rho) <= 1e-30 || bb <= 1e-30) return true;  // x = 0 solves it

  // This bounds the squared residual: |b| = 10 gives 1e-14, a residual norm of 1e-7. For |b| below
  // 1 the bound stays at 1e-16.
  const double tolerance = std::fmax(bb, 1.0) * 1e-16;
  for (int it = 0; it < SPD_CG_MAX_ITERATIONS; ++it) {
    for (std::size_t i = 0; i < n; ++i) q[i] = dot(a.data() + i * n, p, n);
    const double pi = dot(p, q, n);
    // A curvature that is not positive means A is not positive definite along p, or p has
    // vanished, and the division below would give a useless step.
    if (!(pi > 1e-30) || !std::isfinite(pi)) return false;
    const double step = rho / pi;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += step * p[i];
      r[i] -= step * q[i];
    }
    const double rr = dot(r.data(), r.data(), n);
    if (!std::isfinite(rr)) return false;
    if (rr <= tolerance) return true;
    for (std::size_t i = 0; i < n; ++i) z[i] = r[i] / diag(i);
    const double rho_next = dot(r.data(), z, n);
    if (!std::isfinite(rho_next)) return false;
    const double beta = rho_next / std::fmax(rho, 1e-30);
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rho = rho_next;
  }
  // Bounded work: the approximate solution after the last step is accepted.
  return true;
}

}  // namespace

bool solve_spd(std::size_t n, std::span<const double> a, std::span<const double> b,
               std::vector<double>& work_matrix, std::vector<double>& work_vector,
               std::vector<double>& solution) {
  if (n == 0 || b.size() < n) return false;
  unsigned long long cells = 0;
  // Without the overflow test, a wrapped n * n could pass the size check and let the solvers read
  // past the end of a.
  if (__builtin_mul_overflow(static_cast<unsigned long long>(n),
                             static_cast<unsigned long long>(n), &cells) ||
      a.size() < cells)
    return false;
  if (n <= SPD_CHOLESKY_MAX) return solve_cholesky(n, a, b, work_matrix, work_vector, solution);
  return solve_conjugate_gradient(n, a, b, work_matrix, work_vector, solution);
}

std::vector<double> solve_spd_or_zeros(std::size_t n, std::span<const double> a,
                                       std::span<const double> b) {
  std::vector<double> work_matrix, work_vector, solution;
  if (solve_spd(n, a, b, work_matrix, work_vector, solution)) {
    solution.resize(n);
    return solution;
  }
  // The caller cannot tell a failed solve from a true zero solution.
  return std::vector<double>(n, 0.0);
}

}  // namespace tarvolt
