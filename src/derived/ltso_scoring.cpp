// Scoring primitives of the virtual-feature search.
#include "derived/ltso_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/cancel.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Least pairs on each side of a knot, and least pairs for a knot at all.
constexpr std::size_t KNOT_MIN_SIDE = 16;
// Twice KNOT_MIN_SIDE, so with exactly 32 pairs the only position that can qualify is the even 16
// and 16 split.
constexpr std::size_t KNOT_MIN_PAIRS = 32;
// Stump leaves hold at least pairs / 20 rows, clamped to [8, 64].
constexpr std::size_t STUMP_LEAF_DIVISOR = 20;
constexpr std::size_t STUMP_LEAF_MIN = 8;
constexpr std::size_t STUMP_LEAF_MAX = 64;
constexpr double VARIANCE_FLOOR = 1e-12;

using XY = PairScratch::XY;

// Below this many pairs a comparison sort is as quick as the radix passes.
constexpr std::size_t RADIX_MIN_PAIRS = 1024;
constexpr int RADIX_BITS = 11;
constexpr std::uint64_t RADIX_MASK = (std::uint64_t{1} << RADIX_BITS) - 1;

// Unsigned key with the order of a finite double; -0.0 and 0.0 share one key, as they
// compare equal.
inline std::uint64_t order_key(double v) {
  v += 0.0;  // -0.0 becomes 0.0
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  // Among negative doubles a larger magnitude means larger bits, so flipping them all reverses
  // that order and clears the top bit; the others gain the top bit and sort above. For example
  // -1.0 (0xBFF0000000000000) becomes 0x400FFFFFFFFFFFFF, and 1.0 (0x3FF0000000000000) becomes
  // 0xBFF0000000000000.
  return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}

// Stable sort by x: least-significant-digit radix passes over 11-bit digits (few enough
// buckets for the scattered writes to stay in cache), each pass stable, skipping digits
// every key shares. Same order as a stable comparison sort.
void stable_sort_by_x(PairScratch& s) {
  std::vector<XY>& p = s.pairs;
  if (p.size() < RADIX_MIN_PAIRS) {
    std::stable_sort(p.begin(), p.end(), [](const XY& a, const XY& b) { return a.x < b.x; });
    return;
  }
  std::vector<XY>& buf = s.buffer;
  buf.resize(p.size());
  std::vector<std::size_t>& count = s.count;
  count.resize(std::size_t{1} << RADIX_BITS);
  // The shifts run 0, 11, 22, 33, 44, 55: six passes cover the 64-bit key, the last one holding
  // only 9 bits.
  for (int shift = 0; shift < 64; shift += RADIX_BITS) {
    poll_cancel();
    std::fill(count.begin(), count.end(), 0);
    for (const XY& e : p) ++count[(order_key(e.x) >> shift) & RADIX_MASK];
    // If the first pair's bucket holds every pair, the pass would copy them in unchanged order.
    // Skipping it also skips the swap, so p still holds the latest order.
    if (count[(order_key(p[0].x) >> shift) & RADIX_MASK] == p.size()) continue;
    std::size_t at = 0;
    // Turns counts into the start offset of each bucket: 3, 0, 2 become 0, 3, 3.
    for (std::size_t& c : count) {
      const std::size_t k = c;
      c = at;
      at += k;
    }
    // Reading front to back and advancing each bucket's offset keeps pairs with equal digits in
    // their earlier order, which the later passes rely on.
    for (const XY& e : p) buf[count[(order_key(e.x) >> shift) & RADIX_MASK]++] = e;
    // p refers to s.pairs, so the result ends up there however many passes were skipped.
    p.swap(buf);
  }
}

// Usable (x, y) pairs in row order, sorted by x with equal x keeping row order, into
// s.pairs.
void sort_pairs(std::span<const double> x, std::span<const double> y, PairScratch& s) {
  const std::size_t n = std::min(x.size(), y.size());
  s.pairs.clear();
  s.pairs.reserve(n);
  // Dropping non-finite values here also keeps NaN out of the comparison sort, whose ordering
  // requirements it would break.
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i]) && std::isfinite(y[i])) s.pairs.push_back({x[i], y[i]});
  stable_sort_by_x(s);
}

}  // namespace

double CorrelationSums::value() const {
  if (count < 2.0) return 0.0;
  const double mx = sx / count, my = sy / count;
  // Rounding can leave the difference of raw moments slightly negative for a nearly constant
  // column; the floor keeps the square root real and the divisor above zero.
  const double vx = std::max(sxx / count - mx * mx, VARIANCE_FLOOR);
  const double vy = std::max(syy / count - my * my, VARIANCE_FLOOR);
  const double d = std::sqrt(vx * vy);
  if (d < VARIANCE_FLOOR) return 0.0;
  return (sxy / count - mx * my) / d;
}

FiniteMean finite_mean(std::span<const double> x) {
  double sum = 0.0;
  std::size_t count = 0;
  for (double v : x)
    if (std::isfinite(v)) {
      sum += v;
      ++count;
    }
  return {count == 0 ? 0.0 : sum / static_cast<double>(count), count};
}

double ltso_correlation(std::span<const double> x, std::span<const double> y) {
  CorrelationSums s;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i]) && std::isfinite(y[i])) s.add(x[i], y[i]);
  return s.value();
}

void winsorize_in_place(std::vector<double>& x, std::vector<double>& scratch) {
  scratch.clear();
  for (double v : x)
    if (std::isfinite(v)) scratch.push_back(v);
  const std::size_t m = scratch.size();
  // Leaving early also keeps the unsigned m - 1 below from wrapping around when there is no finite
  // value.
  if (m < 2) {
    for (double& v : x)
      if (!std::isfinite(v)) v = 0.0;
    return;
  }
  // The two order statistics a full sort would give.
  const auto lo_at = static_cast<std::size_t>(0.001 * static_cast<double>(m - 1));
  // Both positions are truncated downwards. With 501 finite values they are 0 and 499, so the
  // minimum stays and the largest value is pulled to the second largest.
  const auto hi_at = static_cast<std::size_t>(0.999 * static_cast<double>(m - 1));
  std::nth_element(scratch.begin(), scratch.begin() + hi_at, scratch.end());
  const double hi = scratch[hi_at];
  // The first selection left nothing above hi in positions 0 to hi_at, so the lower statistic is
  // found within that prefix. This call may reorder the prefix, which is why hi is read
  // beforehand.
  std::nth_element(scratch.begin(), scratch.begin() + lo_at, scratch.begin() + hi_at + 1);
  const double lo = scratch[lo_at];
  for (double& v : x) {
    // Tested first, because an infinity would otherwise be clamped to lo or hi, and a NaN would
    // fail both comparisons and stay.
    if (!std::isfinite(v)) v = 0.0;
    else if (v < lo) v = lo;
    else if (v > hi) v = hi;
  }
}

std::vector<double> winsorize_column(std::span<const double> x) {
  std::vector<double> out(x.begin(), x.end());
  std::vector<double> scratch;
  winsorize_in_place(out, scratch);
  return out;
}

std::optional<double> find_feature_knot(std::span<const double> x, std::span<const double> y) {
  PairScratch scratch;
  sort_pairs(x, y, scratch);
  const std::vector<XY>& p = scratch.pairs;
  const std::size_t n = p.size();
  if (n < KNOT_MIN_PAIRS) return std::nullopt;
  double total = 0.0;
  for (const XY& q : p) total += q.y;
  double best = 0.0;
  std::optional<double> knot;
  double left = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Added before the checks below, so positions that cannot be split still count towards the
    // left sum.
    left += p[i].y;
    const std::size_t nl = i + 1, nr = n - 1 - i;
    if (nl < KNOT_MIN_SIDE || nr < KNOT_MIN_SIDE || p[i].x == p[i + 1].x) continue;
    const double right = total - left;
    // The full between-group sum of squares also subtracts total * total / n, which is the same at
    // every position and so does not change which one wins.
    const double crit = left * left / static_cast<double>(nl) + right * right / static_cast<double>(nr);
    // The strict comparison keeps the lowest x among equally good positions.
    if (crit > best) {
      best = crit;
      knot = (p[i].x + p[i + 1].x) * 0.5;
    }
  }
  return knot;
}

std::optional<SignCandidate> next_sign_candidate(SignCandidateIterator& it) {
  while (it.position < it.remaining.size()) {
    poll_cancel();
    // The position advances before any skip, so a rejected feature is not tried again and the next
    // call resumes after the one returned.
    const std::uint64_t f = it.remaining[it.position++];
    TV_CHECK(f < it.columns.size(), "sign candidate of a feature outside the columns");
    const std::vector<double>& x = it.columns[f];
    std::optional<double> t = find_feature_knot(x, it.residual);
    if (!t) {
      std::vector<double> finite;
      for (double v : x)
        if (std::isfinite(v)) finite.push_back(v);
      if (finite.size() < 2) continue;
      std::sort(finite.begin(), finite.end());
      const std::size_t m = finite.size();
      const double median = m % 2 == 1 ? finite[m / 2] : (finite[m / 2 - 1] + finite[m / 2]) * 0.5;
      // Adding two huge finite middle values can overflow to infinity.
      if (!std::isfinite(median)) continue;
      t = median;
    }
    SignCandidate c;
    c.feature = f;
    c.threshold = *t;
    c.signs.resize(x.size());
    for (std::size_t r = 0; r < x.size(); ++r)
      c.signs[r] = !std::isfinite(x[r]) ? std::nan("") : (x[r] > *t ? 1.0 : -1.0);
    return c;
  }
  return std::nullopt;
}

std::optional<VirtualStump> fit_virtual_stump(std::span<const double> x, std::span<const double> y) {
  PairScratch scratch;
  return fit_virtual_stump(x, y, scratch);
}

std::optional<VirtualStump> fit_virtual_stump(std::span<const double> x, std::span<const double> y,
                                              PairScratch& scratch) {
  sort_pairs(x, y, scratch);
  const std::vector<XY>& p = scratch.pairs;
  const std::size_t k = p.size();
  // 100 pairs give 5, raised to 8; 400 give 20; 2000 give 100, cut to 64. Since the leaf is at
  // least 8, fewer than 16 pairs yield no stump.
  const std::size_t leaf = std::min(std::max(k / STUMP_LEAF_DIVISOR, STUMP_LEAF_MIN), STUMP_LEAF_MAX);
  if (k < std::max<std::size_t>(2 * leaf, 2)) return std::nullopt;
  double s = 0.0, q = 0.0;
  for (const XY& e : p) {
    s += e.y;
    q += e.y * e.y;
  }
  const double kd = static_cast<double>(k);
  const double sst = q - s * s / kd;
  if (sst <= VARIANCE_FLOOR) return std::nullopt;
  double best = 0.0;
  std::optional<VirtualStump> out;
  double left = 0.0;
  for (std::size_t i = 0; i + 1 < k; ++i) {
    left += p[i].y;
    const std::size_t nl = i + 1, nr = k - 1 - i;
    if (nl < leaf || nr < leaf || p[i].x == p[i + 1].x) continue;
    const double right = s - left;
    const double dl = static_cast<double>(nl), dr = static_cast<double>(nr);
    // The drop in squared error when one mean is replaced by two. Leaf limits aside, targets 1, 1,
    // 3, 3 split in the middle have sst 4 and q 20, so g = 4 + 2 + 18 - 20 = 4, the whole spread.
    const double g = sst + left * left / dl + right * right / dr - q;
    if (g > best) {
      best = g;
      out = VirtualStump{(p[i].x + p[i + 1].x) * 0.5, left / dl, right / dr, 0.0};
    }
  }
  if (out) out->train_gain = best / sst;
  return out;
}

std::optional<double> stump_eval_gain(const VirtualStump& stump, std::span<const double> x_eval,
                                      std::span<const double> y_eval) {
  const std::size_t n = std::min(x_eval.size(), y_eval.size());
  double err = 0.0, total = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double y = y_eval[i];
    if (!std::isfinite(y)) continue;
    const double x = x_eval[i];
    // A value equal to the threshold goes left, matching the fit. A prediction of 0 adds the same
    // y * y to err and total, so rows with a missing x neither earn nor lose gain.
    const double pred = !std::isfinite(x) ? 0.0 : (x <= stump.threshold ? stump.left_mean : stump.right_mean);
    err += (y - pred) * (y - pred);
    total += y * y;
    ++count;
  }
  if (count < 2 || total <= VARIANCE_FLOOR) return std::nullopt;
  // The baseline is a prediction of 0, not the mean of y_eval, and the gain turns negative when
  // the stump does worse than that: targets 1, -1 predicted as -1, 1 give (2 - 8) / 2 = -3.
  return (total - err) / total;
}

std::optional<StumpGains> score_virtual_stump(std::span<const double> x_train,
                                              std::span<const double> y_train,
                                              std::span<const double> x_eval,
                                              std::span<const double> y_eval) {
  const std::optional<VirtualStump> st = fit_virtual_stump(x_train, y_train);
  if (!st) return std::nullopt;
  const std::optional<double> eval = stump_eval_gain(*st, x_eval, y_eval);
  if (!eval) return std::nullopt;
  // The two gains have different baselines: the training one is measured against the spread around
  // the mean, the evaluation one against the raw sum of squares.
  return StumpGains{st->train_gain, *eval};
}

}  // namespace tarvolt
