// Row sampling of the single-output loop.
#include "train/training_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "binning/binned_data.hpp"
#include "leaf/expert_admission.hpp"
#include "model/model.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "sample/feature_signal.hpp"

namespace tarvolt {
namespace {

// Clamp to [lo, hi]; a NaN value gives lo.
double clamp_ignoring_nan(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

void shuffle_rows(ChaCha12Rng& rng, std::vector<std::uint32_t>& rows) {
  // A sample of fewer than two rows stays as it is and draws nothing.
  if (rows.size() >= 2) rng.shuffle(std::span<std::uint32_t>(rows));
}

// Scores from 0 to 1 how heavily categorical bins load the sample and maps that to an audit share
// of 0.3, 0.22 or 0. For example, 6 features, 2 of them categorical with 100 edges each, on 1000
// rows give c = 2, t = 200 and widest = 101; the ratio is about 0.77 and q about 0.32, so the
// score is 0.12 + 0.18 + 0.40 + 0.09 = 0.79 and the share 0.3.
double automatic_audit_fraction(const BinnedData& b, std::size_t sample_size) {
  std::uint64_t c = 0, t = 0, widest = 0;
  for (std::size_t f = 0; f < b.n_features; ++f) {
    if (f >= b.is_categorical.size() || !b.is_categorical[f] || f >= b.bin_edges.size()) continue;
    const std::uint64_t e = b.bin_edges[f].size();
    if (e == 0) continue;
    ++c;
    // The cap of 1024 applies to each feature's part of the total only; widest still takes the
    // uncapped edge count.
    t += std::min<std::uint64_t>(e, 1024);
    widest = std::max(widest, e + 1);
  }
  if (c == 0 || t < 64 || (b.n_features < 8 && c < 2)) return 0.0;
  const double n = static_cast<double>(sample_size);
  const double ratio = std::log1p(double(t)) / std::max(std::log1p(n), 1e-12);
  const double q = std::sqrt(double(widest) / n);
  double score = (c >= 2 ? 0.12 : 0.0) + (b.n_features >= c + 4 ? 0.18 : 0.0) +
                 std::min(std::max(ratio, 0.0), 1.2) * 0.52 + std::min(q, 1.0) * 0.28;
  score = std::min(std::max(score, 0.0), 1.0);
  if (score >= 0.68) return 0.3;
  if (score >= 0.56) return 0.22;
  return 0.0;
}

}  // namespace

std::uint64_t round_count(double x) { return saturate_f64_to_u64(std::round(x)); }

void choose_round_members(const LoopState& s, RoundState& r) {
  const TarvoltModel& m = s.model;
  const std::uint64_t most = s.members_per_round;
  r.members = most;
  if (most >= 2 && m.ncl_lambda > 0.0 && s.binned.n_features >= 2) {
    double total = 0.0, squares = 0.0;
    for (std::size_t f = 0; f < s.binned.n_features; ++f) {
      const double score = feature_signal_score(s.binned, f, split_grad(s, r), split_hess(s, r),
                                                m.split_pessimism, r.lambda);
      // A NaN or infinite score is skipped, since adding it would spoil both sums for all the
      // other features.
      if (std::isfinite(score) && score > 0.0) {
        total += score;
        squares += score * score;
      }
    }
    if (total <= 0.0 || squares <= 0.0) {
      r.members = 1;
    } else {
      // The squared sum over the sum of squares is the number of features that effectively share
      // the signal: 8 equal scores give 8, one dominant score gives about 1. The member count is
      // the floored root of half of it, so 8 gives 2 and 32 gives 4, held between 1 and the
      // configured count.
      const double e = std::min(static_cast<double>(s.binned.n_features),
                                std::max(1.0, total * total / squares));
      if (e <= 1.0) {
        r.members = 1;
      } else {
        const std::uint64_t k = saturate_f64_to_u64(std::floor(std::sqrt(e * 0.5)));
        r.members = std::max<std::uint64_t>(1, std::min(most, k));
      }
    }
  }
  // Has to follow the reduction above: the weight averages the members actually grown, and
  // negative correlation needs at least two of them.
  r.member_weight = r.members >= 2 ? 1.0 / static_cast<double>(r.members) : 1.0;
  r.ncl = m.ncl_lambda > 0.0 && r.members >= 2;
}

RowSample goss_sample(const TarvoltModel& m, ChaCha12Rng& rng, std::span<double> grad,
                      std::span<double> hess, std::uint64_t round, std::uint64_t n_rounds,
                      std::vector<double>* factors, double weight_unit) {
  const bool classic = m.goss_mode == "classic";
  const std::size_t n = classic ? grad.size() : std::min(grad.size(), hess.size());
  std::vector<double> score(n);
  const double floor_lambda = std::max(m.lambda_reg, 1e-6 * weight_unit);
  for (std::size_t r = 0; r < n; ++r)
    score[r] = classic ? std::fabs(grad[r]) : grad[r] * grad[r] / (hess[r] + floor_lambda);

  // The annealing bonus falls linearly from the whole of goss_anneal in round 0 to nothing in the
  // last round. With a top rate of 0.2, a bonus of 0.3 and 11 rounds, round 0 uses 0.5, round 5
  // uses 0.35 and round 10 uses 0.2. A single round is left out because it would divide by zero.
  double a = m.goss_top_rate;
  if (n_rounds != 1 && m.goss_anneal > 0.0)
    a += m.goss_anneal * (1.0 - static_cast<double>(round) / static_cast<double>(n_rounds - 1));
  a = clamp_ignoring_nan(a, 0.01, 0.99);
  const double b = clamp_ignoring_nan(m.goss_other_rate, 0.0, 0.99);
  const std::uint64_t n_top = std::max<std::uint64_t>(1, saturate_f64_to_u64(std::floor(double(n) * a)));
  std::uint64_t n_other = saturate_f64_to_u64(std::floor(double(n) * b));

  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Largest score first; equal scores by row id and NaN last, so the order is total.
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const double sx = score[x], sy = score[y];
    const bool nx = std::isnan(sx), ny = std::isnan(sy);
    // NaN is settled before the scores are compared: it compares false with everything, which
    // would break the strict weak ordering std::sort requires.
    if (nx != ny) return ny;
    if (!nx && sx != sy) return sx > sy;
    return x < y;
  });
  const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(n_top, n));
  RowSample sample(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
  if (n_other > 0 && n_top < n) {
    std::vector<std::uint32_t> rest(order.begin() + static_cast<std::ptrdiff_t>(top), order.end());
    const std::uint64_t remaining = rest.size();
    n_other = std::min(n_other, remaining);
    // A partial Fisher-Yates shuffle: only the first n_other places are drawn, so rows are picked
    // without replacement and each is reweighted at most once below.
    for (std::uint64_t i = 0; i < n_other; ++i) {
      const std::uint64_t j = i + rng.gen_range(0, remaining - i);
      std::swap(rest[i], rest[j]);
    }
    // The drawn rows stand in for everything below the top share. With a = 0.25, b = 0.125 and
    // 1000 rows, 250 are kept as they are and 125 get weight 6, which counts for the other 750.
    // The annealed a is used, so the weight changes with the round.
    const double w = b > 0.0 ? (1.0 - a) / b : 1.0;
    // When nothing is drawn, or the weight is 1, the vector stays as the caller passed it.
    if (factors && w > 0.0 && w != 1.0) factors->assign(grad.size(), 1.0);
    for (std::uint64_t i = 0; i < n_other; ++i) {
      const std::uint32_t row = rest[i];
      sample.push_back(row);
      if (w > 0.0 && w != 1.0) {
        grad[row] *= w;
        hess[row] *= w;
        if (factors) (*factors)[row] = w;
      }
    }
  }
  return sample;
}

// A configured fraction wins only together with a nonzero debias mode. Otherwise a depthwise,
// non-honest tree without extra trees and with at least 256 rows gets the automatic share, which
// also overrides the configured mode: 2 when the share is positive, else 0.
AuditChoice choose_audit(const TarvoltModel& m, const BinnedData& b, GrowPolicy policy,
                         bool extra_trees, std::size_t sample_size) {
  AuditChoice c;
  c.debias_mode = m.complement_debias_mode;
  c.honest = m.honest;
  if (m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0) {
    c.fraction = m.split_audit_fraction;
  } else if (!m.honest && policy == GrowPolicy::depthwise && sample_size >= 256 && !extra_trees &&
             b.n_features >= 1) {
    c.fraction = automatic_audit_fraction(b, sample_size);
    c.debias_mode = c.fraction > 0.0 ? 2 : 0;
  }
  return c;
}

bool expert_admission_runs(const TarvoltModel& m, const BinnedData& b) {
  return is_expert_admission_eligible(m, b.is_categorical);
}

bool expert_calibration_applies(const TarvoltModel& m, const BinnedData& b, bool goss_round) {
  return expert_admission_runs(m, b) && m.bagging_temperature <= 0.0 && !goss_round;
}

void split_expert_calibration(std::uint64_t seed, std::uint64_t round, std::uint64_t member,
                              std::span<const std::uint32_t> sample,
                              std::vector<std::uint32_t>& fit,
                              std::vector<std::uint32_t>& calibration) {
  // The side of a row depends on the key and its id alone, so the split takes no draws from the
  // loop's generator, does not depend on the sample's order, and puts every copy of a repeated row
  // on the same side.
  const std::uint64_t key = seed + member * SPLITMIX_M1 + round * GOLDEN_GAMMA;
  fit.clear();
  calibration.clear();
  for (const std::uint32_t r : sample) {
    if (splitmix64_finalize(key + r) % 4 == 0) calibration.push_back(r);
    else fit.push_back(r);
  }
}

bool honest_out_of_bag_form(const TarvoltModel& m) {
  return m.honest_fraction <= 0.0 && m.subsample_rate < 1.0;
}

// Tries the forms in order and returns at the first that applies: honest out-of-bag, shuffled
// honest or audited, expert calibration, then the undivided sample. Both lists are cleared first,
// so holdout_rows and calibration_rows are never filled together.
void split_member_rows(const TarvoltModel& m, const BinnedData& b, ChaCha12Rng& rng,
                       GrowPolicy policy, bool extra_trees, std::uint64_t n_rows,
                       std::uint64_t round, std::uint64_t member, bool allow_expert,
                       bool goss_round, MemberRows& rows) {
  const std::size_t size = rows.sample.size();
  const AuditChoice audit = choose_audit(m, b, policy, extra_trees, size);
  rows.debias_mode = audit.debias_mode;
  rows.use_audited_grower = policy == GrowPolicy::depthwise && audit.fraction > 0.0 && !audit.honest &&
                            audit.debias_mode != 0 && !extra_trees && size >= 32;
  rows.holdout_rows.clear();
  rows.calibration_rows.clear();
  rows.structure_is_sample = false;

  // The structure keeps the sample as listed, repeats included, and the held-out rows come out in
  // ascending order. This form leaves the generator untouched.
  if (audit.honest && honest_out_of_bag_form(m)) {
    rows.structure_rows = rows.sample;
    const std::vector<std::uint64_t> in = sample_bitmap(rows.sample, n_rows);
    for (std::uint64_t r = 0; r < n_rows; ++r)
      if (!bitmap_has(in, static_cast<std::size_t>(r))) rows.holdout_rows.push_back(static_cast<std::uint32_t>(r));
    return;
  }
  if (audit.honest || rows.use_audited_grower) {
    // Shuffles a copy, because rows.sample has to keep its own order.
    std::vector<std::uint32_t> shuffled = rows.sample;
    shuffle_rows(rng, shuffled);
    std::uint64_t k = 0;
    if (audit.honest) {
      // A fraction of 0 gets here when subsample_rate is not below 1, and the clamp lifts it to
      // 0.1. With 0.5 and 101 rows, 50.5 rounds to 51 held out and 50 are left for the structure.
      k = std::min<std::uint64_t>(round_count(clamp_ignoring_nan(m.honest_fraction, 0.1, 0.9) * double(size)), size);
    } else {
      k = round_count(double(size) * clamp_ignoring_nan(audit.fraction, 0.1, 0.5));
      // Leaves at least 8 rows on both sides; the 32-row minimum of use_audited_grower keeps size
      // - 8 from wrapping. With 32 rows and a share of 0.1, 3 is raised to 8 and 24 stay for the
      // structure.
      k = std::min<std::uint64_t>(std::max<std::uint64_t>(k, 8), size - 8);
    }
    const std::size_t cut = size - static_cast<std::size_t>(k);
    rows.structure_rows.assign(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(cut));
    rows.holdout_rows.assign(shuffled.begin() + static_cast<std::ptrdiff_t>(cut), shuffled.end());
    return;
  }
  if (allow_expert && expert_calibration_applies(m, b, goss_round)) {
    std::vector<std::uint32_t> fit, cal;
    split_expert_calibration(m.seed, round, member, rows.sample, fit, cal);
    // If either side is too small the split is dropped and the tree falls through to the whole
    // sample.
    if (fit.size() >= m.expert_min_leaf && cal.size() >= m.expert_min_cal) {
      rows.structure_rows = std::move(fit);
      rows.calibration_rows = std::move(cal);
      return;
    }
  }
  // An empty structure_rows here means the whole sample, not no rows; structure_is_sample tells
  // the two apart and spares a copy.
  rows.structure_rows.clear();
  rows.structure_is_sample = true;
}

void apply_bagging_weights(ChaCha12Rng& rng, double temperature,
                           std::span<const std::uint32_t> rows, std::span<double> grad,
                           std::span<double> hess) {
  // One draw per listing, in listing order. The growers count a row once per listing, so
  // a row drawn k times (a bootstrap sample) takes the mean of its k draws: its copies
  // then weigh the sum of their draws together. Multiplying the buffers by every draw
  // would weight each copy by the product of all of them, k times over.
  std::vector<double> sum(grad.size(), 0.0);
  std::vector<std::uint32_t> count(grad.size(), 0);
  for (const std::uint32_t r : rows) {
    const double u = rng.next_f64();
    // The inner floor keeps the logarithm finite when the draw is 0, which limits a weight to
    // about 691 times the temperature. The outer one keeps a draw near 1 from wiping the row out.
    sum[r] += std::max(-std::log(std::max(u, 1e-300)) * temperature, 0.001);
    ++count[r];
  }
  for (const std::uint32_t r : rows) {
    if (count[r] == 0) continue;  // already weighted
    const double w = count[r] == 1 ? sum[r] : sum[r] / static_cast<double>(count[r]);
    grad[r] *= w;
    hess[r] *= w;
    count[r] = 0;
  }
}

std::vector<std::uint64_t> sample_bitmap(std::span<const std::uint32_t> sample, std::uint64_t n_rows) {
  // Rounds up to whole 64-bit words: 100 rows take 2, and row 70 is bit 6 of the second. Ids at or
  // past n_rows are skipped, as they could fall outside the words.
  std::vector<std::uint64_t> bits(static_cast<std::size_t>((n_rows + 63) / 64), 0);
  for (const std::uint32_t r : sample)
    if (r < n_rows) bits[r / 64] |= std::uint64_t{1} << (r % 64);
  return bits;
}

}  // namespace tarvolt
