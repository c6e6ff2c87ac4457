// Best-split drivers over a feature list and the honest half-sample re-score.
#include "search/split_drivers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"
#include "search/split_reduce.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

constexpr std::size_t HONEST_MIN_NODE_ROWS = 96;
constexpr std::size_t PARALLEL_MIN_FEATURES = 4;
constexpr std::uint64_t PARALLEL_MIN_WORK = 100000;  // features x rows
constexpr std::uint32_t ABSENT_ROW = 0xFFFFFFFFu;

// Re-scores a positive finite gain on hashed halves of the node rows; the result
// can only be lower.
void temper_with_honest(SplitCandidate& c, const BinnedData& b, std::span<const double> grad,
                        std::span<const double> hess, double gp, double hp,
                        const SplitParams& prm, std::span<const std::uint32_t> rows) {
  const double p = b.split_pessimism;
  if (rows.size() < HONEST_MIN_NODE_ROWS || !(p > 0.0) || !(std::isfinite(c.gain) && c.gain > 0.0))
    return;
  const std::uint64_t hseed = prm.seed ^ (c.feature * GOLDEN);
  const auto halves = score_split_honest(b, grad, hess, gp, hp, prm.lambda_reg, prm.l1_reg,
                                         prm.min_child_weight, rows, c, hseed);
  if (!halves) return;
  const double sum = halves->first + halves->second;
  if (!std::isfinite(sum)) return;
  c.gain = blend_honest_gain(c.gain, sum, p);
}

// Feature -> histogram row table of the calling thread, all entries ABSENT_ROW
// between calls; a call marks its build list and clears exactly those entries.
struct FeatureRowMap {
  std::vector<std::uint32_t>& table;
  std::span<const std::uint64_t> marked;
  FeatureRowMap(std::uint64_t n_features, std::span<const std::uint64_t> build_list)
      : table(storage()), marked(build_list) {
    if (table.size() < n_features) table.resize(static_cast<std::size_t>(n_features), ABSENT_ROW);
    for (std::size_t i = 0; i < build_list.size(); ++i)
      if (build_list[i] < n_features) table[build_list[i]] = static_cast<std::uint32_t>(i);
  }
  ~FeatureRowMap() {
    for (const std::uint64_t f : marked)
      if (f < table.size()) table[f] = ABSENT_ROW;
  }
  FeatureRowMap(const FeatureRowMap&) = delete;
  FeatureRowMap& operator=(const FeatureRowMap&) = delete;
  static std::vector<std::uint32_t>& storage() {
    thread_local std::vector<std::uint32_t> t;
    return t;
  }
};

// Parallel body of find_best_split: every worker block gets its own zero-filled
// scratch pair, as long as the caller's, and folds its run of the list in order.
template <class Step>
SplitCandidate par_best_split(std::size_t n_features, std::size_t grad_len, std::size_t hess_len,
                              Step&& step) {
  struct Scratch {
    std::vector<double> grad, hess;
  };
  return split_reduce::best_over_blocks(
      n_features,
      [&] { return Scratch{std::vector<double>(grad_len, 0.0), std::vector<double>(hess_len, 0.0)}; },
      [&](Scratch& s, std::size_t i) {
        return step(std::span<double>(s.grad), std::span<double>(s.hess), i);
      },
      split_reduce::larger_gain);
}

// Parallel body of find_best_split_cached: runs of the list folded with the
// weighted comparison, joined in list order by the same rule.
template <class Step, class Better>
SplitCandidate par_best_split_cached(std::size_t n_features, Step&& step, Better&& better) {
  struct NoState {};
  return split_reduce::best_over_blocks(
      n_features, [] { return NoState{}; }, [&](NoState&, std::size_t i) { return step(i); },
      better);
}

}  // namespace

double blend_honest_gain(double gain, double half_scores, double split_pessimism) {
  const double w = std::min(0.32, 1.6 * split_pessimism + 0.12);
  const double blended = w * half_scores + (1.0 - w) * gain;
  const double lower = std::min(gain, blended);
  return std::isnan(lower) ? gain : lower;
}

SplitCandidate find_best_split(const BinnedData& binned, std::span<const double> grad,
                               std::span<const double> hess, double node_grad,
                               double node_hess, const SplitParams& params,
                               std::span<const std::uint32_t> rows,
                               std::span<const std::uint64_t> features,
                               std::span<double> scratch_grad, std::span<double> scratch_hess) {
  auto step = [&](std::span<double> sg, std::span<double> sh, std::size_t i) {
    SplitCandidate c = find_feature_split(features[i], binned, grad, hess, node_grad, node_hess,
                                          params, rows, sg, sh);
    temper_with_honest(c, binned, grad, hess, node_grad, node_hess, params, rows);
    return c;
  };
  const bool parallel = features.size() >= PARALLEL_MIN_FEATURES &&
                        saturating_mul(features.size(), rows.size()) >= PARALLEL_MIN_WORK;
  if (!parallel) {
    SplitCandidate best = SplitCandidate::empty(0);
    for (std::size_t i = 0; i < features.size(); ++i) {
      SplitCandidate c = step(scratch_grad, scratch_hess, i);
      if (c.gain > best.gain) best = std::move(c);
    }
    return best;
  }
  return par_best_split(features.size(), scratch_grad.size(), scratch_hess.size(), step);
}

SplitCandidate find_best_split_cached(const NodeHistogram& hist,
                                      std::span<const std::uint64_t> build_list,
                                      std::span<const std::uint64_t> features, double node_grad,
                                      double node_hess, const SplitParams& params,
                                      const BinnedData& binned,
                                      const std::optional<HonestInputs>& honest) {
  const std::uint64_t nf = binned.n_features;
  const FeatureRowMap map(nf, build_list);
  const std::size_t stride = static_cast<std::size_t>(hist.stride);
  auto step = [&](std::size_t i) {
    const std::uint64_t f = features[i];
    if (f >= nf || map.table[f] == ABSENT_ROW) return SplitCandidate::empty(f);
    const std::size_t row = map.table[f];
    TV_CHECK((row + 1) * stride <= hist.grad.size() && (row + 1) * stride <= hist.hess.size() &&
                 row < hist.missing_grad.size() && row < hist.missing_hess.size(),
             "histogram row outside the node histogram");
    SplitCandidate c = find_feature_split_cached(
        f, binned, std::span<const double>(hist.grad.data() + row * stride, stride),
        std::span<const double>(hist.hess.data() + row * stride, stride),
        hist.missing_grad[row], hist.missing_hess[row], node_grad, node_hess, params);
    if (honest)
      temper_with_honest(c, binned, honest->grad, honest->hess, node_grad, node_hess, params,
                         honest->rows);
    return c;
  };
  const std::span<const double> prior = params.feature_gain_prior;
  auto weighted = [&](const SplitCandidate& c) {
    if (c.gain == NEG_INF) return NEG_INF;
    const double w = c.feature < prior.size() ? prior[c.feature] : 1.0;
    return w * c.gain;
  };
  auto better = [&](const SplitCandidate& a, const SplitCandidate& b) {
    return weighted(a) > weighted(b);
  };
  if (features.size() < PARALLEL_MIN_FEATURES) {
    SplitCandidate best = SplitCandidate::empty(0);
    for (std::size_t i = 0; i < features.size(); ++i) {
      SplitCandidate c = step(i);
      if (better(c, best)) best = std::move(c);
    }
    return best;
  }
  return par_best_split_cached(features.size(), step, better);
}

std::optional<std::pair<double, double>> score_split_honest(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    double node_grad, double node_hess, double lambda, double l1, double min_child_weight,
    std::span<const std::uint32_t> rows, const SplitCandidate& candidate, std::uint64_t hseed) {
  if (rows.size() < 64) return std::nullopt;
  thread_local std::vector<std::uint32_t> half_a, half_b;
  half_a.clear();
  half_b.clear();
  for (const std::uint32_t m : rows) {
    const std::uint64_t x = (std::uint64_t{m} * 0xD6E8FD9D50D51735ull) ^ hseed;
    const std::uint64_t y = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    ((y ^ (y >> 33)) & 1u ? half_b : half_a).push_back(m);
  }
  if (half_a.size() < 24 || half_b.size() < 24) return std::nullopt;
  const GradHessSum a = sum_grad_hess(grad, hess, half_a);
  const double gb = node_grad - a.grad, hb = node_hess - a.hess;
  if (min_child_weight > a.hess || min_child_weight > hb) return std::nullopt;
  const double r = score_split_on_holdout(binned, grad, hess, half_a, a.grad, a.hess, gb, hb,
                                          lambda, l1, min_child_weight, half_b, candidate);
  const double t = score_split_on_holdout(binned, grad, hess, half_b, gb, hb, a.grad, a.hess,
                                          lambda, l1, min_child_weight, half_a, candidate);
  if (!std::isfinite(r) || !std::isfinite(t)) return std::nullopt;
  return std::make_pair(r, t);
}

double score_split_on_holdout(const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess,
                              std::span<const std::uint32_t> fit_rows, double fit_grad,
                              double fit_hess, double eval_grad, double eval_hess, double lambda,
                              double l1, double min_child_weight,
                              std::span<const std::uint32_t> eval_rows,
                              const SplitCandidate& candidate) {
  if (eval_rows.empty() || fit_hess < min_child_weight) return NEG_INF;
  const std::size_t limit = std::min(grad.size(), hess.size());
  auto left_sums = [&](std::span<const std::uint32_t> rows) {
    GradHessSum s;
    for (const std::uint32_t r : rows) {
      TV_CHECK(r < limit, "row index beyond the gradient slices");
      if (!goes_left(candidate, binned, r)) continue;
      s.grad += grad[r];
      s.hess += hess[r];
    }
    return s;
  };
  const GradHessSum fl = left_sums(fit_rows);
  if (fl.hess < min_child_weight || fit_hess - fl.hess < min_child_weight) return NEG_INF;
  const double vl = -soft_threshold(fl.grad, l1) / (fl.hess + lambda);
  const double vp = -soft_threshold(fit_grad, l1) / (fit_hess + lambda);
  const double vr = -soft_threshold(fit_grad - fl.grad, l1) / ((fit_hess - fl.hess) + lambda);
  if (!std::isfinite(vl) || !std::isfinite(vp) || !std::isfinite(vr)) return NEG_INF;
  const GradHessSum el = left_sums(eval_rows);
  auto loss = [](double v, double g, double h) { return 0.5 * h * v * v + g * v; };
  return loss(vp, eval_grad, eval_hess) -
         (loss(vl, el.grad, el.hess) + loss(vr, eval_grad - el.grad, eval_hess - el.hess));
}

}  // namespace tarvolt
