// Best-split drivers over a feature list and the honest half-sample re-score.
#include "search/split_drivers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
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
void temper_with_honest(SplitCandidate& c, const SplitParams& prm, const SplitNode& node) {
  const double p = prm.binned->split_pessimism;
  if (node.rows.size() < HONEST_MIN_NODE_ROWS || !(p > 0.0) ||
      !(std::isfinite(c.gain) && c.gain > 0.0))
    return;
  const std::uint64_t hseed = prm.seed ^ (c.feature * GOLDEN);
  const auto halves = score_split_honest(prm, node, c, hseed);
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
  struct Table {
    std::vector<std::uint32_t> rows;
  };
  static std::vector<std::uint32_t>& storage() { return par::thread_scratch<Table>().rows; }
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

// Parallel body of find_best_splits_cached: runs of each node's list folded with the
// weighted comparison, joined in list order by the same rule.
template <class Step, class Better>
std::vector<SplitCandidate> par_best_splits_cached(std::size_t n_nodes, std::size_t n_features,
                                                   Step&& step, Better&& better) {
  struct NoState {};
  return split_reduce::best_over_blocks_each(
      n_nodes, n_features, [] { return NoState{}; },
      [&](NoState&, std::size_t j, std::size_t i) { return step(j, i); }, better);
}

}  // namespace

double blend_honest_gain(double gain, double half_scores, double split_pessimism) {
  const double w = std::min(0.32, 1.6 * split_pessimism + 0.12);
  const double blended = w * half_scores + (1.0 - w) * gain;
  const double lower = std::min(gain, blended);
  return std::isnan(lower) ? gain : lower;
}

SplitCandidate find_best_split(const SplitParams& params, const SplitNode& node,
                               std::span<const std::uint64_t> features,
                               std::span<double> scratch_grad, std::span<double> scratch_hess) {
  auto step = [&](std::span<double> sg, std::span<double> sh, std::size_t i) {
    SplitCandidate c = find_feature_split(features[i], params, node, sg, sh);
    temper_with_honest(c, params, node);
    return c;
  };
  const bool parallel = features.size() >= PARALLEL_MIN_FEATURES &&
                        saturating_mul(features.size(), node.rows.size()) >= PARALLEL_MIN_WORK;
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

std::vector<SplitCandidate> find_best_splits_cached(const SplitParams& params,
                                                    std::span<const SplitNode> nodes,
                                                    std::span<const NodeHistogram* const> hists,
                                                    std::span<const std::uint64_t> build_list,
                                                    std::span<const std::uint64_t> features) {
  TV_CHECK(nodes.size() == hists.size(), "one histogram per searched node");
  const std::uint64_t nf = params.binned->n_features;
  const FeatureRowMap map(nf, build_list);
  auto step = [&](std::size_t j, std::size_t i) {
    const std::uint64_t f = features[i];
    if (f >= nf || map.table[f] == ABSENT_ROW) return SplitCandidate::empty(f);
    SplitCandidate c =
        find_feature_split_cached(f, params, hists[j]->feature_row(map.table[f]), nodes[j]);
    temper_with_honest(c, params, nodes[j]);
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
    std::vector<SplitCandidate> best(nodes.size(), SplitCandidate::empty(0));
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      for (std::size_t i = 0; i < features.size(); ++i) {
        SplitCandidate c = step(j, i);
        if (better(c, best[j])) best[j] = std::move(c);
      }
    }
    return best;
  }
  return par_best_splits_cached(nodes.size(), features.size(), step, better);
}

SplitCandidate find_best_split_cached(const SplitParams& params, const SplitNode& node,
                                      const NodeHistogram& hist,
                                      std::span<const std::uint64_t> build_list,
                                      std::span<const std::uint64_t> features) {
  const NodeHistogram* h = &hist;
  return std::move(find_best_splits_cached(params, {&node, 1}, {&h, 1}, build_list, features)[0]);
}

std::optional<std::pair<double, double>> score_split_honest(const SplitParams& params,
                                                            const SplitNode& node,
                                                            const SplitCandidate& candidate,
                                                            std::uint64_t hseed) {
  if (node.rows.size() < 64) return std::nullopt;
  struct Halves {
    std::vector<std::uint32_t> a, b;
  };
  Halves& halves = par::thread_scratch<Halves>();
  std::vector<std::uint32_t>& half_a = halves.a;
  std::vector<std::uint32_t>& half_b = halves.b;
  half_a.clear();
  half_b.clear();
  for (const std::uint32_t m : node.rows) {
    const std::uint64_t x = (std::uint64_t{m} * 0xD6E8FD9D50D51735ull) ^ hseed;
    const std::uint64_t y = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    ((y ^ (y >> 33)) & 1u ? half_b : half_a).push_back(m);
  }
  if (half_a.size() < 24 || half_b.size() < 24) return std::nullopt;
  const GradHessSum a = sum_grad_hess(params.grad, params.hess, half_a);
  const SplitNode fit_a{half_a, a.grad, a.hess};
  const SplitNode fit_b{half_b, node.grad - a.grad, node.hess - a.hess};
  const double mcw = params.min_child_weight;
  if (mcw > fit_a.hess || mcw > fit_b.hess) return std::nullopt;
  const double r = score_split_on_holdout(params, fit_a, fit_b, candidate);
  const double t = score_split_on_holdout(params, fit_b, fit_a, candidate);
  if (!std::isfinite(r) || !std::isfinite(t)) return std::nullopt;
  return std::make_pair(r, t);
}

double score_split_on_holdout(const SplitParams& params, const SplitNode& fit,
                              const SplitNode& eval, const SplitCandidate& candidate) {
  const double mcw = params.min_child_weight, lambda = params.lambda_reg, l1 = params.l1_reg;
  if (eval.rows.empty() || fit.hess < mcw) return NEG_INF;
  const std::span<const double> grad = params.grad, hess = params.hess;
  const std::size_t limit = std::min(grad.size(), hess.size());
  auto left_sums = [&](std::span<const std::uint32_t> rows) {
    GradHessSum s;
    for (const std::uint32_t r : rows) {
      TV_CHECK(r < limit, "row index beyond the gradient slices");
      if (!goes_left(candidate, *params.binned, r)) continue;
      s.grad += grad[r];
      s.hess += hess[r];
    }
    return s;
  };
  const GradHessSum fl = left_sums(fit.rows);
  if (fl.hess < mcw || fit.hess - fl.hess < mcw) return NEG_INF;
  const double vl = -soft_threshold(fl.grad, l1) / (fl.hess + lambda);
  const double vp = -soft_threshold(fit.grad, l1) / (fit.hess + lambda);
  const double vr = -soft_threshold(fit.grad - fl.grad, l1) / ((fit.hess - fl.hess) + lambda);
  if (!std::isfinite(vl) || !std::isfinite(vp) || !std::isfinite(vr)) return NEG_INF;
  const GradHessSum el = left_sums(eval.rows);
  auto loss = [](double v, double g, double h) { return 0.5 * h * v * v + g * v; };
  return loss(vp, eval.grad, eval.hess) -
         (loss(vl, el.grad, el.hess) + loss(vr, eval.grad - el.grad, eval.hess - el.hess));
}

}  // namespace tarvolt
