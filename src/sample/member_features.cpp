// Feature choices of the trees of a round.
#include "sample/member_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "binning/binned_data.hpp"
#include "model/model.hpp"
#include "platform/parallel.hpp"
#include "sample/feature_signal.hpp"

namespace tarvolt {
namespace {

// Decides which features each tree of a round may split on. `plan_round_features` runs first in a
// round and sets up the shared state: a pool of unused focus features and several use counters.
// `choose_member_features` then runs once per member and changes that plan as it goes, so members
// must be handled in order, one at a time. Without cyclic features a member gets an optional root
// anchor and a mask, adaptive or sampled; with them it gets one focus feature and perhaps a
// partner. Adaptive choices score the features afresh on the member's own derivatives and divide
// by past use.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Revisits of a feature cost 0.65 per earlier focus this round, and the focus just
// used costs 1.35 more, so a round spreads its revisit trees.
constexpr double REVISIT_PENALTY = 0.65;
// The two penalties multiply. A feature of score 10 with one earlier focus that was also the last
// one counts 10 / (1.65 * 1.35), about 4.49, so a feature of score 8 with one earlier focus, at 8
// / 1.65 or about 4.85, goes first.
constexpr double REPEAT_PENALTY = 1.35;

std::vector<double> scores_of(const TarvoltModel& m, const BinnedData& b, const SignalInputs& s) {
  return feature_signal_scores(b, s.grad, s.hess, m.split_pessimism, s.lambda);
}

double peak_of(std::span<const double> scores) {
  // Starting at zero makes an empty list, or one with no positive score, peak at 0; NaN fails the
  // comparison and is passed over.
  double peak = 0.0;
  for (const double v : scores)
    if (v > peak) peak = v;
  return peak;
}

// With a constant member count each round goes on where the last one ended: with 4 members and 10
// features, round 2 gives member 1 feature (8 + 1) % 10 = 9 and member 2 feature 0. `n_features`
// must not be zero, which the callers rule out beforehand.
std::uint64_t round_robin_focus(std::uint64_t round_members, std::uint64_t round,
                                std::uint64_t member, std::uint64_t n_features) {
  return (round_members * round + member) % n_features;
}

// The feature with the strictly largest adjusted score (first wins ties, NaN never
// wins), or none.
template <class Adjust>
std::optional<std::uint64_t> best_adjusted(std::size_t n, std::span<const double> scores,
                                           Adjust&& adjust) {
  std::optional<std::uint64_t> best;
  // The comparison below is strict, so an `adjust` that returns NEG_INF bars a feature, and if all
  // are barred the result is none.
  double best_score = NEG_INF;
  for (std::size_t f = 0; f < n && f < scores.size(); ++f) {
    const double v = adjust(f, scores[f]);
    if (v > best_score) {
      best_score = v;
      best = f;
    }
  }
  return best;
}

std::optional<std::uint64_t> choose_root_anchor(const TarvoltModel& m, std::span<const double> scores,
                                                std::vector<std::uint64_t>& uses) {
  const double penalty = m.adaptive_root_anchor_penalty;
  const auto best = best_adjusted(uses.size(), scores, [&](std::size_t f, double s) {
    // Zero, negative and non-finite scores can't become an anchor. When no feature qualifies, no
    // counter moves and the member has no adaptive anchor.
    if (!(std::isfinite(s) && s > 0.0)) return NEG_INF;
    // With a penalty of 1 and scores 6 and 4, the first member takes feature 0; that then counts 6
    // / 2 = 3, so the second member takes feature 1, and the third returns to feature 0 (3 against
    // 2).
    return s / (static_cast<double>(uses[f]) * penalty + 1.0);
  });
  if (best) ++uses[static_cast<std::size_t>(*best)];
  return best;
}

FeatureMask adaptive_mask(const TarvoltModel& m, std::span<const double> scores,
                          std::vector<std::uint64_t>& uses, std::size_t n) {
  FeatureMask mask(n, 0);
  if (n == 0) return mask;
  // fmax and fmin drop a NaN operand, so a NaN rate becomes share 0 and ends as a mask of one
  // feature.
  const double share = std::fmin(std::fmax(m.colsample_bytree, 0.0), 1.0);
  const double want = std::ceil(share * static_cast<double>(n));
  // Rounds up and keeps k within 1 to n: a share of 0.25 of 10 features gives ceil(2.5) = 3. The
  // indexing of `order` below relies on k <= n.
  std::size_t k = want >= static_cast<double>(n) ? n : (want >= 1.0 ? static_cast<std::size_t>(want) : 1);
  k = std::max<std::size_t>(k, 1);
  const double penalty = m.adaptive_feature_mask_penalty;
  std::vector<double> adjusted(n);
  for (std::size_t f = 0; f < n; ++f) {
    const double s = f < scores.size() ? scores[f] : 0.0;
    const double u = f < uses.size() ? static_cast<double>(uses[f]) : 0.0;
    adjusted[f] = s / (u * penalty + 1.0);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Highest first, ties by lower id; features whose adjusted score is NaN go last.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = adjusted[a], y = adjusted[b];
    // NaN needs its own branch because a plain > would make it equivalent to every number, which
    // breaks the strict weak ordering the sort requires.
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x > y;
  });
  for (std::size_t i = 0; i < k; ++i) {
    mask[order[i]] = 1;
    // Counted per chosen feature, so the next member's mask leans towards features that earlier
    // members of the round did not get.
    if (order[i] < uses.size()) ++uses[order[i]];
  }
  return mask;
}

// The cyclic focus of a member with the adaptive order; none means the round stops.
struct FocusChoice {
  std::uint64_t focus = 0;
  // When set, `focus` holds no choice and must not be used.
  bool stop = false;
};

// Works in two phases. While the pool has entries, each call removes the best scoring one, so no
// feature is repeated before all have had a turn; with 3 features and 5 members, members 0 to 2
// drain the pool. After that, members 3 and 4 revisit features by penalised score if reuse is on,
// and otherwise go round robin.
FocusChoice adaptive_focus(const TarvoltModel& m, const BinnedData& b, RoundFeaturePlan& plan,
                           const SignalInputs& signal, std::uint64_t n_features,
                           std::uint64_t round, std::uint64_t round_members, std::uint64_t member) {
  FocusChoice out;
  if (m.cyclic_feature_reuse && plan.cyclic_pool.empty()) {
    const std::vector<double> scores = scores_of(m, b, signal);
    const double rho = m.cyclic_revisit_min_pressure_ratio;
    // Ends the round once the best signal left is below a share of the peak measured at its start:
    // with a ratio of 0.2 and a peak of 50, below 10. Stopping leaves the counters and the last
    // focus untouched.
    if (plan.round_peak_signal && *plan.round_peak_signal > 0.0 && rho > 0.0 &&
        peak_of(scores) < rho * *plan.round_peak_signal) {
      out.stop = true;
      return out;
    }
    std::optional<std::uint64_t> pick;
    if (plan.revisit_counts) {
      std::vector<std::uint64_t>& counts = *plan.revisit_counts;
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(n_features), counts.size());
      // Draining the pool has already counted each feature once, so at the first revisit the
      // counts are level and only the score and the repeat penalty decide.
      pick = best_adjusted(n, scores, [&](std::size_t f, double s) {
        const double p = plan.last_focus && *plan.last_focus == f ? REPEAT_PENALTY : 1.0;
        return s / ((static_cast<double>(counts[f]) * REVISIT_PENALTY + 1.0) * p);
      });
      if (pick) ++counts[static_cast<std::size_t>(*pick)];
    }
    // Without counts, or when every score is NaN, the member takes its turn in order.
    out.focus = pick ? *pick : round_robin_focus(round_members, round, member, n_features);
    plan.last_focus = out.focus;
    return out;
  }
  if (!plan.cyclic_pool.empty()) {
    const std::vector<double> scores = scores_of(m, b, signal);
    // Position 0 stands when no score beats NEG_INF, for example when all are NaN; the lowest id
    // left in the pool is then taken.
    std::size_t best = 0;
    double best_score = NEG_INF;
    for (std::size_t i = 0; i < plan.cyclic_pool.size(); ++i) {
      const std::uint64_t f = plan.cyclic_pool[i];
      const double s = f < scores.size() ? scores[f] : NEG_INF;
      if (s > best_score) {
        best_score = s;
        best = i;
      }
    }
    out.focus = plan.cyclic_pool[best];
    // Erasing in place keeps the pool ascending, which is what gives equal scores to the lower id;
    // swapping with the last entry would lose that.
    plan.cyclic_pool.erase(plan.cyclic_pool.begin() + static_cast<std::ptrdiff_t>(best));
    // The revisit phase reads both records, so they have to be kept from the first focus on.
    if (m.cyclic_feature_reuse) {
      if (plan.revisit_counts && out.focus < plan.revisit_counts->size())
        ++(*plan.revisit_counts)[static_cast<std::size_t>(out.focus)];
      plan.last_focus = out.focus;
    }
    return out;
  }
  out.focus = round_robin_focus(round_members, round, member, n_features);
  return out;
}

}  // namespace

std::vector<double> feature_signal_scores(const BinnedData& binned, std::span<const double> grad,
                                          std::span<const double> hess, double pessimism,
                                          double lambda) {
  // Each feature is scored alone, so the scores do not depend on the thread count.
  return par::parallel_map<double>(binned.n_features, [&](std::size_t f) {
    return feature_signal_score(binned, f, grad, hess, pessimism, lambda);
  });
}

std::vector<std::uint64_t> order_features_by_signal(std::span<const double> scores) {
  std::vector<std::uint64_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  // The sort must be stable: equal scores, and NaN scores among themselves, keep the ascending id
  // order set up above.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const double x = scores[a], y = scores[b];
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x > y;
  });
  return order;
}

FeatureMask main_effect_mask(std::uint64_t n_features, std::uint64_t feature) {
  FeatureMask mask(static_cast<std::size_t>(n_features), 0);
  if (feature < n_features) mask[static_cast<std::size_t>(feature)] = 1;
  return mask;
}

RoundFeaturePlan plan_round_features(const TarvoltModel& m, const BinnedData& b,
                                     const RoundFeatureInputs& in) {
  RoundFeaturePlan plan;
  const std::uint64_t nf = b.n_features;
  const bool cyclic_adaptive = m.cyclic_features && m.adaptive_cyclic_order && nf != 0;
  if (cyclic_adaptive && !in.ncl_round)
    plan.signal_order = order_features_by_signal(scores_of(m, b, in.loop));
  // Rounds count from 0, so an interval of 5 picks rounds 4, 9, 14. The zero test must come before
  // the modulo.
  if (!m.cyclic_features && nf != 0 && m.main_effect_interval != 0 &&
      (in.round + 1) % m.main_effect_interval == 0) {
    if (auto f = rank_features_by_signal(b, in.split.grad, in.split.hess, in.skip_score_column,
                                         m.gamma, m.split_pessimism, in.split.lambda,
                                         static_cast<std::size_t>(in.score_column)))
      plan.main_effect_feature = *f;
  }
  if (cyclic_adaptive) {
    plan.cyclic_adaptive = true;
    plan.cyclic_pool.resize(static_cast<std::size_t>(nf));
    std::iota(plan.cyclic_pool.begin(), plan.cyclic_pool.end(), std::uint64_t{0});
    if (m.cyclic_feature_reuse) {
      plan.revisit_counts.emplace(static_cast<std::size_t>(nf), 0);
      // The peak is needed only for the stop test, so the extra scoring pass is skipped when the
      // ratio is off.
      if (m.cyclic_revisit_min_pressure_ratio > 0.0)
        plan.round_peak_signal = peak_of(scores_of(m, b, in.loop));
    }
  }
  // Having a counter is itself the switch: `choose_member_features` takes the adaptive path for
  // the anchor or the mask exactly when its counter exists.
  if (!m.cyclic_features && in.ncl_round && nf != 0) {
    if (m.adaptive_feature_mask) plan.mask_use_counts.emplace(static_cast<std::size_t>(nf), 0);
    if (m.adaptive_root_anchor) plan.anchor_use_counts.emplace(static_cast<std::size_t>(nf), 0);
  }
  return plan;
}

MemberFeatureChoice choose_member_features(const TarvoltModel& m, const BinnedData& b,
                                           ChaCha12Rng& rng, RoundFeaturePlan& plan,
                                           const SignalInputs& signal, std::uint64_t n_features,
                                           std::uint64_t round, std::uint64_t round_members,
                                           std::uint64_t member) {
  MemberFeatureChoice out;
  const std::size_t nf = static_cast<std::size_t>(n_features);
  if (!m.cyclic_features) {
    // The anchor and the mask keep separate counters, so being an anchor does not lower a
    // feature's rank for later masks.
    if (plan.anchor_use_counts)
      out.root_anchor = choose_root_anchor(m, scores_of(m, b, signal), *plan.anchor_use_counts);
    if (plan.mask_use_counts)
      out.mask = adaptive_mask(m, scores_of(m, b, signal), *plan.mask_use_counts, nf);
    else
      out.mask = sample_features_for_round(m, rng, nf, round, member);
    // The mask is picked without regard to the anchor, so the anchor is added afterwards; the mask
    // may then hold one feature more than its share.
    if (out.root_anchor && *out.root_anchor < out.mask.size())
      out.mask[static_cast<std::size_t>(*out.root_anchor)] = 1;
    return out;
  }

  out.mask.assign(nf, 0);
  if (nf == 0) return out;
  std::uint64_t focus = 0;
  if (plan.cyclic_adaptive) {
    const FocusChoice c = adaptive_focus(m, b, plan, signal, n_features, round, round_members, member);
    if (c.stop) {
      // The mask is still all zero here, so the caller has to test `stop_round` before growing a
      // tree with it.
      out.stop_round = true;
      return out;
    }
    focus = c.focus;
  } else {
    focus = round_robin_focus(round_members, round, member, n_features);
  }
  if (focus < nf) out.mask[static_cast<std::size_t>(focus)] = 1;
  if (m.cyclic_partner_features) {
    // The focus is anchored at the root even if no partner is found; without partner features the
    // mask holds the focus alone and no anchor is set.
    out.root_anchor = focus;
    if (auto partner = pick_partner_features(m, b, static_cast<std::size_t>(focus), signal.grad,
                                             signal.hess, signal.lambda);
        partner && *partner < nf)
      out.mask[*partner] = 1;
  }
  return out;
}

}  // namespace tarvolt
