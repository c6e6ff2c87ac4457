// Newton scores and projection directions of the multi-output searches.
#include "multi_output_search/multi_output_newton.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"

namespace tarvolt {

namespace {

// A non-positive pivot below this makes the system singular for our purposes.
constexpr double PIVOT_FLOOR = 1e-30;
// Compared with the Euclidean length left after centring, so a vector with equal entries such as
// (3, 3, 3) counts as flat.
constexpr double FLAT = 1e-12;  // a direction no longer than this has no direction

// diag(d) + lambda I - S into a (K x K, row-major).
void coupled_matrix(std::size_t k, std::span<const double> d, std::span<const double> s,
                    double lambda, std::span<double> a) {
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      a[i * k + j] = i == j ? (d[i] + lambda) - s[i * k + i] : -s[i * k + j];
}

// Subtracts the mean so that the entries sum to zero up to rounding: (1, 2, 6) becomes (-2, -1,
// 3).
void centre(std::vector<double>& v) {
  if (v.empty()) return;
  double sum = 0.0;
  for (const double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  for (double& x : v) x -= mean;
}

double norm_of(const std::vector<double>& v) {
  double sq = 0.0;
  for (const double x : v) sq += x * x;
  return std::sqrt(sq);
}

}  // namespace

// Factors A = L L^T one column at a time, then solves L y = b and L^T x = y inside b. Entries
// above the diagonal are neither read nor written. For A = (4 2; 2 5) and b = (8, 12), L is (2 0;
// 1 2), y is (4, 4) and x is (1, 2).
bool cholesky_solve_in_place(std::size_t n, std::span<double> a, std::span<double> b) {
  TV_CHECK(a.size() >= n * n && b.size() >= n, "linear system shorter than its size");
  // Column i of the factor: L_ii from the diagonal, then L_li for every row below.
  for (std::size_t i = 0; i < n; ++i) {
    double sq = 0.0;
    for (std::size_t j = 0; j < i; ++j) sq += a[i * n + j] * a[i * n + j];
    const double s = a[i * n + i] - sq;
    // The negated comparison also catches a NaN pivot, which a plain s <= PIVOT_FLOOR would let
    // through to the square root. On this exit a is left partly factored, so the caller cannot use
    // it again as the matrix.
    if (!(s > PIVOT_FLOOR)) {
      std::fill_n(b.begin(), n, 0.0);
      return false;
    }
    const double lii = std::sqrt(s);
    a[i * n + i] = lii;
    for (std::size_t l = i + 1; l < n; ++l) {
      double dot = 0.0;
      for (std::size_t m = 0; m < i; ++m) dot += a[l * n + m] * a[i * n + m];
      a[l * n + i] = (a[l * n + i] - dot) / lii;
    }
  }
  // Forward substitution: b[0 .. k) already holds y, and b[k] is still the right-hand side until
  // this step overwrites it.
  for (std::size_t k = 0; k < n; ++k) {
    double dot = 0.0;
    for (std::size_t l = 0; l < k; ++l) dot += a[k * n + l] * b[l];
    b[k] = (b[k] - dot) / a[k * n + k];
  }
  // Back substitution reads column g of L as row g of its transpose. The test decrements after
  // comparing, so the unsigned index ends cleanly at 0 and n = 0 runs no step.
  for (std::size_t g = n; g-- > 0;) {
    double dot = 0.0;
    for (std::size_t l = g + 1; l < n; ++l) dot += a[l * n + g] * b[l];
    b[g] = (b[g] - dot) / a[g * n + g];
  }
  return true;
}

std::vector<double> cholesky_solve(std::size_t n, std::span<const double> a,
                                   std::span<const double> b) {
  TV_CHECK(a.size() >= n * n && b.size() >= n, "linear system shorter than its size");
  std::vector<double> factor(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<double> x(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  // The returned flag can be dropped because a failed factorisation has already zeroed x.
  cholesky_solve_in_place(n, factor, x);
  return x;
}

// Solves for w in the scratch buffers and returns G . w. With G = (1, -1), d = (0.5, 0.5), every
// entry of S 0.25 and lambda 1, the matrix is (1.25 -0.25; -0.25 1.25), w is (2/3, -2/3) and the
// score is 4/3.
double newton_score(std::span<const double> grad, std::span<const double> d,
                    std::span<const double> s, double lambda, std::span<double> scratch_matrix,
                    std::span<double> scratch_vector) {
  const std::size_t k = grad.size();
  if (k == 0 || d.size() < k || s.size() < k * k || scratch_matrix.size() < k * k ||
      scratch_vector.size() < k)
    return 0.0;
  coupled_matrix(k, d, s, lambda, scratch_matrix);
  // The solve overwrites its right-hand side, and grad is still needed for the dot product below.
  std::copy(grad.begin(), grad.end(), scratch_vector.begin());
  // A failed solve leaves a zero vector, so for finite gradients the sum below is 0 without a
  // separate check.
  cholesky_solve_in_place(k, scratch_matrix, scratch_vector);
  double score = 0.0;
  for (std::size_t i = 0; i < k; ++i) score += grad[i] * scratch_vector[i];
  if (!std::isfinite(score) || !(score >= 0.0)) return 0.0;
  return score + 0.0;  // a negative zero becomes +0
}

std::vector<double> newton_direction_diag(std::span<const double> grad,
                                          std::span<const double> hess, double lambda,
                                          double weight_unit) {
  const std::size_t k = grad.size();
  if (k == 0) return {};
  if (k == 1) return {1.0};
  TV_CHECK(hess.size() >= k, "hessian sums shorter than the gradient sums");
  std::vector<double> d(k);
  for (std::size_t i = 0; i < k; ++i) d[i] = newton_leaf_value(grad[i], hess[i] + lambda, weight_unit);
  centre(d);
  double norm = norm_of(d);
  // A NaN norm fails this test and the one before the division, so NaN entries skip the fallback
  // and reach the caller unchanged.
  if (norm <= FLAT) {
    // Flat across outputs: point along the strongest output (the last on ties).
    std::size_t j = 0;
    for (std::size_t i = 1; i < k; ++i)
      if (std::abs(grad[i]) >= std::abs(grad[j])) j = i;
    // The fallback axis already sums to zero: for k = 3 and j = 1 it is (-0.5, 1, -0.5), of length
    // sqrt(1.5). It is normalised below with its new norm.
    for (std::size_t i = 0; i < k; ++i) d[i] = i == j ? 1.0 : -1.0 / static_cast<double>(k - 1);
    norm = norm_of(d);
  }
  if (norm > FLAT)
    for (double& x : d) x /= norm;
  return d;
}

std::vector<double> newton_direction_full(std::span<const double> grad,
                                          std::span<const double> d, std::span<const double> s,
                                          double lambda) {
  const std::size_t k = grad.size();
  if (k > 1 && d.size() >= k && s.size() >= k * k) {
    std::vector<double> a(k * k);
    coupled_matrix(k, d, s, lambda, a);
    std::vector<double> w(k);
    // The right-hand side is -G, so w is a descent step, whereas newton_score solves with +G.
    for (std::size_t i = 0; i < k; ++i) w[i] = -grad[i];
    // A failed solve zeroes w, whose norm is then 0, so control falls through to the diagonal
    // direction.
    cholesky_solve_in_place(k, a, w);
    centre(w);
    const double norm = norm_of(w);
    // A NaN step is returned as NaN, like the diagonal direction's.
    if (!(norm <= FLAT)) {
      for (double& x : w) x /= norm;
      return w;
    }
  }
  return newton_direction_diag(grad, d, lambda);
}

// Takes v by value because it is centred and scaled here before being moved into the list.
// Comparing after normalisation makes vectors that differ only by a shift or a positive factor
// count as duplicates.
void push_direction(std::vector<std::vector<double>>& list, std::vector<double> v) {
  if (v.empty()) return;
  centre(v);
  const double norm = norm_of(v);
  if (!std::isfinite(norm) || norm <= FLAT) return;
  for (double& x : v) x /= norm;
  // Only the same sign is matched: v and -v are far apart in L1, so both stay and give opposite
  // orders.
  for (const std::vector<double>& u : list) {
    if (u.size() != v.size()) continue;
    double l1 = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) l1 += std::abs(u[i] - v[i]);
    if (l1 < 1e-8) return;
  }
  list.push_back(std::move(v));
}

// Insertion order matters, since push_direction keeps the earlier of two near-equal directions. At
// most 2 + K + t(t-1)/2 directions come back: 8 for K = 3 and 22 for K = 10. For K = 2 only (1,
// -1) and its negative, both normalised, can remain.
std::vector<std::vector<double>> projection_directions(std::span<const double> base,
                                                       std::span<const double> grad) {
  const std::size_t k = grad.size();
  std::vector<std::vector<double>> list;
  if (k < 2) return list;
  push_direction(list, std::vector<double>(base.begin(), base.end()));
  std::vector<double> neg(k);
  for (std::size_t i = 0; i < k; ++i) neg[i] = -grad[i];
  push_direction(list, std::move(neg));
  // With this value the axis vector sums to zero, so centring changes it only by rounding. The
  // early return for k < 2 keeps the divisor above zero.
  const double off_axis = -1.0 / static_cast<double>(k - 1);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> axis(k, off_axis);
    axis[j] = 1.0;
    push_direction(list, std::move(axis));
  }
  // Outputs by |G|, strongest first; equal magnitudes keep index order and a NaN
  // magnitude is never larger, so those outputs come last.
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = std::abs(grad[a]), y = std::abs(grad[b]);
    if (std::isnan(x)) return false;
    return std::isnan(y) || x > y;
  });
  // Bounds the pairs, which grow quadratically: 8 outputs give 28 differences, 9 outputs give 10.
  const std::size_t t = k <= 8 ? k : 5;
  for (std::size_t a = 0; a < t; ++a)
    for (std::size_t b = a + 1; b < t; ++b) {
      std::vector<double> diff(k, 0.0);
      diff[order[a]] = 1.0;
      diff[order[b]] = -1.0;
      push_direction(list, std::move(diff));
    }
  return list;
}

}  // namespace tarvolt
