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

double rescore_split_on_rows(const SplitParams& params, const SplitNode& rows,
                             const SplitCandidate& split) {
  const BinnedData& binned = *params.binned;
  const std::span<const double> grad = params.grad, hess = params.hess;
  const double lambda = params.lambda_reg, mcw = params.min_child_weight;
  const double ga = rows.grad, ha = rows.hess;
  const std::uint64_t feature = split.feature;
  if (rows.rows.size() < 2 || ha < mcw) return NEG_INF;
  const std::span<const std::uint16_t> codes = binned.feature_codes(feature);
  const std::size_t limit = std::min(grad.size(), hess.size());
  double gl = 0.0, hl = 0.0, h_miss = 0.0;
  for (const std::uint32_t r : rows.rows) {
    TV_CHECK(r < codes.size() && r < limit, "audit row beyond the matrix");
    const std::uint16_t b = codes[r];
    bool left;
    if (b == MISSING_BIN) {
      h_miss += hess[r];
      left = split.missing_goes_left;
    } else if (split.is_cat_split) {
      const std::size_t word = b / 64;
      left = word < split.cat_left_mask.size() && ((split.cat_left_mask[word] >> (b % 64)) & 1u);
    } else {
      left = b <= split.split_bin;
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
  const GainRule rule{lambda, 0.0, params.gamma, params.gain_penalty, p,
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

SplitCandidate find_feature_split_audited(const SplitParams& params, const AuditedNode& node,
                                          std::uint64_t f) {
  if (f >= node.feature_row.size() || node.feature_row[f] == NO_FEATURE)
    return SplitCandidate::empty(f);
  TV_CHECK(params.binned != nullptr && node.hist != nullptr,
           "audited search without its node data");
  SplitParams prm = params;
  prm.l1_reg = 0.0;
  prm.interval_splits = false;
  settle_scan_switches(prm);
  SplitCandidate c =
      find_feature_split_cached(f, prm, node.hist->feature_row(node.feature_row[f]), node.node);
  if (!(std::isfinite(c.gain) && c.gain > 0.0)) return SplitCandidate::empty(f);
  const double r = rescore_split_on_rows(prm, node.audit, c);
  c.gain = combine_audited_gain(node.debias_mode, c.gain, r);
  return c;
}

SplitCandidate par_best_split_audited_cached(const SplitParams& params, const AuditedNode& node,
                                             std::span<const std::uint64_t> features) {
  struct NoState {};
  return split_reduce::best_over_blocks(
      features.size(), [] { return NoState{}; },
      [&](NoState&, std::size_t i) {
        return find_feature_split_audited(params, node, features[i]);
      },
      split_reduce::larger_gain);
}

}  // namespace tarvolt
