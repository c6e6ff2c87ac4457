// Exact and bucketed pair terms of the rank-mixed "binary" objective.
#include "objective/rank_mixing.hpp"

#include <array>
#include <limits>

#include "platform/errors.hpp"

namespace tarvolt {
namespace {

constexpr int N_BUCKETS = 256;

bool is_positive(double y) { return y > 0.5; }

double floored_curvature(double s) { return std::fmax(s * (1.0 - s), 1e-16); }

// Margin range the buckets cover: at most 8 standard deviations around the mean of
// the finite margins, so a few extreme margins do not squash every other row into
// one bucket.
void bucket_range(std::span<const double> margins, std::size_t n, double& lo, double& hi) {
  std::size_t c = 0;
  double mn = std::numeric_limits<double>::infinity();
  double mx = -std::numeric_limits<double>::infinity();
  double sum = 0.0, sumsq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double m = margins[i];
    if (!std::isfinite(m)) continue;
    ++c;
    if (m < mn) mn = m;
    if (m > mx) mx = m;
    sum += m;
    sumsq += m * m;
  }
  if (c == 0) {
    lo = -1.0;
    hi = 1.0;
    return;
  }
  const double cnt = static_cast<double>(c);
  const double mean = sum / cnt;
  const double sd = std::sqrt(std::fmax(sumsq / cnt - mean * mean, 0.0));
  if (std::isfinite(sd) && sd > 1e-12) {
    lo = std::fmax(mn, mean - 8.0 * sd);
    hi = std::fmin(mx, mean + 8.0 * sd);
  } else {
    lo = mn;
    hi = mx;
  }
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo + 1e-12) {
    lo = mean - 1.0;
    hi = mean + 1.0;
  }
}

// Every pair's term is divided by the same number on both of its rows, so the pair
// gradients of all rows sum to zero: a shift of every margin does not change a
// pairwise loss, and pair terms that did not cancel would hand every round a constant
// step (dividing each class by the other's count, as a per-row mean would, leaves
// t x (sum of pair terms) x (1/P - 1/N) over, and the level drifts on imbalanced
// labels). Half the row count equals either class count when the classes are balanced,
// and keeps a positive's term near its mean over the negatives when positives are rare.
double pair_divisor(std::size_t n_pos, std::size_t n_neg) {
  return (static_cast<double>(n_pos) + static_cast<double>(n_neg)) / 2.0;
}

int bucket_of(double m, double lo, double hi, double scale) {
  if (!std::isfinite(m)) return 128;
  const double c = m < lo ? lo : (m > hi ? hi : m);
  double b = std::round((c - lo) * scale);  // half away from zero
  // Also catches a NaN from a degenerate range, so the index is always in bounds.
  if (!(b >= 0.0)) b = 0.0;
  if (b > 255.0) b = 255.0;
  return static_cast<int>(b);
}

}  // namespace

PairTerms exact_pair_terms(std::span<const double> labels, std::span<const double> margins,
                           std::size_t n_pos, std::size_t n_neg, double t) {
  const std::size_t n = margins.size();
  TV_CHECK(labels.size() >= n && n_pos > 0 && n_neg > 0, "pair terms need both classes");
  PairTerms out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  std::vector<std::size_t> neg_rows;
  neg_rows.reserve(n_neg);
  for (std::size_t i = 0; i < n; ++i)
    if (!is_positive(labels[i])) neg_rows.push_back(i);
  TV_CHECK(neg_rows.size() == n_neg, "negative count does not match the labels");
  const double t2 = t * t;
  const double per_pair = pair_divisor(n_pos, n_neg);
  // out.grad / out.hess of a negative row serve as its accumulators until the end.
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_positive(labels[i])) continue;
    double sum_g = 0.0, sum_h = 0.0;
    const double mi = margins[i];
    for (std::size_t j : neg_rows) {
      const double s = clamped_sigmoid((mi - margins[j]) * t);
      const double h = floored_curvature(s);
      sum_g += s - 1.0;
      sum_h += h;
      out.grad[j] += 1.0 - s;
      out.hess[j] += h;
    }
    out.grad[i] = t * (sum_g / per_pair);
    out.hess[i] = std::fmax(t2 * (sum_h / per_pair), 1e-16);
  }
  for (std::size_t j : neg_rows) {
    out.grad[j] = t * (out.grad[j] / per_pair);
    out.hess[j] = std::fmax(t2 * (out.hess[j] / per_pair), 1e-16);
  }
  return out;
}

PairTerms bucketed_pair_terms(std::span<const double> labels, std::span<const double> margins,
                              std::size_t n_pos, std::size_t n_neg, double t) {
  const std::size_t n = margins.size();
  TV_CHECK(labels.size() >= n && n_pos > 0 && n_neg > 0, "pair terms need both classes");
  double lo = 0.0, hi = 0.0;
  bucket_range(margins, n, lo, hi);
  const double scale = 255.0 / std::fmax(hi - lo, 1e-12);

  std::vector<std::uint8_t> bucket(n);
  std::array<double, N_BUCKETS> pos_count{}, neg_count{};
  for (std::size_t i = 0; i < n; ++i) {
    const int b = bucket_of(margins[i], lo, hi, scale);
    bucket[i] = static_cast<std::uint8_t>(b);
    if (is_positive(labels[i])) pos_count[b] += 1.0;
    else neg_count[b] += 1.0;
  }

  const double t2 = t * t;
  const double per_pair = pair_divisor(n_pos, n_neg);
  const double count_neg = static_cast<double>(n_neg);
  std::array<double, N_BUCKETS> pos_g{}, pos_h{}, neg_g{}, neg_h{};
  for (int b = 0; b < N_BUCKETS; ++b) {
    if (pos_count[b] == 0.0 && neg_count[b] == 0.0) continue;  // no row reads this entry
    const double cb = lo + b / scale;
    double s_neg = 0.0, h_neg = 0.0, s_pos = 0.0, h_pos = 0.0;
    for (int z = 0; z < N_BUCKETS; ++z) {
      if (pos_count[z] == 0.0 && neg_count[z] == 0.0) continue;
      const double cz = lo + z / scale;
      const double s = clamped_sigmoid((cb - cz) * t);
      const double h = floored_curvature(s);
      s_neg += s * neg_count[z];
      h_neg += h * neg_count[z];
      s_pos += s * pos_count[z];
      h_pos += h * pos_count[z];
    }
    // A positive's pair terms s - 1 summed over the negatives: s·neg - N (written so
    // that balanced classes, where the divisor is N, give s·neg / N - 1 to the bit).
    pos_g[b] = t * (s_neg / per_pair - count_neg / per_pair);
    pos_h[b] = std::fmax(t2 * (h_neg / per_pair), 1e-16);
    neg_g[b] = t * (s_pos / per_pair);
    neg_h[b] = std::fmax(t2 * (h_pos / per_pair), 1e-16);
  }

  PairTerms out{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const int b = bucket[i];
    const bool pos = is_positive(labels[i]);
    out.grad[i] = pos ? pos_g[b] : neg_g[b];
    out.hess[i] = pos ? pos_h[b] : neg_h[b];
  }
  return out;
}

PairTerms compute_pair_terms(std::span<const double> labels, std::span<const double> margins,
                             std::size_t n_pos, std::size_t n_neg, double t) {
  unsigned long long pairs = 0;
  const bool overflow = __builtin_mul_overflow(static_cast<unsigned long long>(n_pos),
                                               static_cast<unsigned long long>(n_neg), &pairs);
  if (!overflow && pairs <= RANK_MIX_EXACT_MAX_PAIRS)
    return exact_pair_terms(labels, margins, n_pos, n_neg, t);
  return bucketed_pair_terms(labels, margins, n_pos, n_neg, t);
}

}  // namespace tarvolt
