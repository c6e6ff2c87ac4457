// Audited split search: in-sample split, audit-row re-score and their combination.
#include "search/split_audited.hpp"

#include <algorithm>
#include <cmath>

#include "platform/errors.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"
#include "search/split_reduce.hpp"

namespace tarvolt {

namespace {
using namespace split_math;
}  // namespace

double rescore_split_on_rows(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, std::span<const std::uint32_t> rows,
                             double rows_grad, double rows_hess, double lambda, double gamma,
                             double min_child_weight, double gain_penalty, std::uint64_t feature,
                             std::uint16_t split_bin, bool missing_goes_left, bool is_cat_split,
                             std::span<const std::uint64_t> cat_left_mask) {
  const double mcw = min_child_weight, ga = rows_grad, ha = rows_hess;
  if (rows.size() < 2 || ha < mcw) return NEG_INF;
  const std::span<const std::uint16_t> codes = binned.feature_codes(feature);
  const std::size_t limit = std::min(grad.size(), hess.size());
  double gl = 0.0, hl = 0.0, h_miss = 0.0;
  for (const std::uint32_t r : rows) {
    TV_CHECK(r < codes.size() && r < limit, "audit row beyond the matrix");
    const std::uint16_t b = codes[r];
    bool left;
    if (b == MISSING_BIN) {
      h_miss += hess[r];
      left = missing_goes_left;
    } else if (is_cat_split) {
      const std::size_t word = b / 64;
      left = word < cat_left_mask.size() && ((cat_left_mask[word] >> (b % 64)) & 1u);
    } else {
      left = b <= split_bin;
    }
    if (left) {
      gl += grad[r];
      hl += hess[r];
    }
  }
  const double hr = ha - hl;
  if (hl < mcw || hr < mcw) return NEG_INF;
  const double gr = ga - gl;
  // K from the slot count, also for category sets; at least 1 (a feature with no
  // slots must not wrap around to a huge count). No L1 on the audit rows.
  const std::size_t slots = binned.slot_count(feature);
  const std::uint64_t k = slots > 1 ? slots - 1 : 1;
  const double p = binned.split_pessimism;
  const GainRule rule{lambda, 0.0, gamma, gain_penalty, p,
                      pessimism_weight(p, binned.n_features, k)};
  return penalised_gain(rule, gl, hl, gr, hr, ga, ha) - missing_penalty(h_miss, ha - h_miss, ha);
}

double combine_audited_gain(std::uint8_t mode, double q, double r) {
  const double rr = std::isfinite(r) && r > 0.0 ? r : 0.0;
  switch (mode) {
    case 1: return std::sqrt(q * rr);
    case 2: return std::min(q, rr);
    case 3: return (q + rr) / 2.0;
    default: return q;
  }
}

SplitCandidate find_feature_split_audited(const AuditedSplitContext& ctx, std::uint64_t f) {
  if (f >= ctx.feature_row.size() || ctx.feature_row[f] == NO_FEATURE)
    return SplitCandidate::empty(f);
  TV_CHECK(ctx.binned != nullptr && ctx.hist != nullptr, "audited search without its node data");
  const BinnedData& b = *ctx.binned;
  const NodeHistogram& hist = *ctx.hist;
  const std::size_t row = ctx.feature_row[f];
  const std::size_t stride = static_cast<std::size_t>(hist.stride);
  TV_CHECK((row + 1) * stride <= hist.grad.size() && (row + 1) * stride <= hist.hess.size() &&
               row < hist.missing_grad.size() && row < hist.missing_hess.size(),
           "histogram row outside the node histogram");
  SplitParams prm = ctx.params;
  prm.l1_reg = 0.0;
  prm.interval_splits = false;
  SplitCandidate c = find_feature_split_cached(
      f, b, std::span<const double>(hist.grad.data() + row * stride, stride),
      std::span<const double>(hist.hess.data() + row * stride, stride), hist.missing_grad[row],
      hist.missing_hess[row], ctx.node_grad, ctx.node_hess, prm);
  if (!(std::isfinite(c.gain) && c.gain > 0.0)) return SplitCandidate::empty(f);
  const double r = rescore_split_on_rows(b, ctx.grad, ctx.hess, ctx.audit_rows, ctx.audit_grad,
                                         ctx.audit_hess, prm.lambda_reg, prm.gamma,
                                         prm.min_child_weight, prm.gain_penalty, c.feature,
                                         c.split_bin, c.missing_goes_left, c.is_cat_split,
                                         c.cat_left_mask);
  c.gain = combine_audited_gain(ctx.debias_mode, c.gain, r);
  return c;
}

SplitCandidate par_best_split_audited_cached(const AuditedSplitContext& ctx,
                                             std::span<const std::uint64_t> features) {
  struct NoState {};
  return split_reduce::best_over_blocks(
      features.size(), [] { return NoState{}; },
      [&](NoState&, std::size_t i) { return find_feature_split_audited(ctx, features[i]); },
      split_reduce::larger_gain);
}

}  // namespace tarvolt
