// Audited split search: in-sample split, audit-row re-score and their combination.
#include "search/split_audited.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Rows ahead of the current one whose code a re-score asks for.
constexpr std::size_t CODE_PREFETCH_AHEAD = 16;

// x when keep, else +0.0, by masking its bits.
inline double kept_or_zero(double x, bool keep) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - keep));
}

// Fewer than two rows, or too light a node: no re-score (-inf), whatever the split.
bool too_few_to_rescore(const SplitParams& params, const SplitNode& rows) {
  return rows.rows.size() < 2 || rows.hess < params.min_child_weight;
}

// The re-score of rows.rows in order, row k's code given by code_of(k, row) and its
// gradient and hessian by grad_of(k, row): the left side's sums and the missing rows'
// hessian, then the gain.
// The rows must not be too_few_to_rescore.
template <class CodeOf, class GradOf>
double rescore_rows(const SplitParams& params, const SplitNode& rows, const SplitCandidate& split,
                    CodeOf&& code_of, GradOf&& grad_of) {
  const BinnedData& binned = *params.binned;
  const double lambda = params.lambda_reg, mcw = params.min_child_weight;
  const double ga = rows.grad, ha = rows.hess;
  const std::uint64_t feature = split.feature;
  const std::span<const std::uint64_t> mask = split.cat_left_mask;
  const bool cat = split.is_cat_split, missing_left = split.missing_goes_left;
  const std::uint16_t bin = split.split_bin;
  // The sums start at +0.0 and so never hold -0.0 (an exact zero sum is +0.0): adding
  // +0.0 leaves them exactly as they were. The rows a side does not take add that, a
  // gradient masked to +0.0, instead of branching on the side: the same sums in the
  // same order without a mispredicted branch per row.
  double gl = 0.0, hl = 0.0, h_miss = 0.0;
  for (std::size_t k = 0; k < rows.rows.size(); ++k) {
    const std::uint32_t r = rows.rows[k];
    const std::uint16_t b = code_of(k, r);
    const bool missing = b == MISSING_BIN;
    const std::size_t word = b / 64;
    const bool left = missing ? missing_left
                      : cat   ? word < mask.size() && ((mask[word] >> (b % 64)) & 1u)
                              : b <= bin;
    const auto [g, h] = grad_of(k, r);
    h_miss += kept_or_zero(h, missing);
    gl += kept_or_zero(g, left);
    hl += kept_or_zero(h, left);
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
  return penalised_gain(rule, gl, hl, gr, hr, ga, ha) -
         missing_penalty(h_miss, ha - h_miss, params.dispersion);
}

// Row r's code of the feature, read in place: the rows come in random order, so each
// code is asked for some rows ahead.
struct CodeInPlace {
  std::span<const std::uint16_t> codes;
  std::span<const std::uint32_t> rows;
  std::uint16_t operator()(std::size_t k, std::uint32_t r) const {
    TV_CHECK(r < codes.size(), "audit row beyond the matrix");
    if (k + CODE_PREFETCH_AHEAD < rows.size()) {
      const std::uint32_t ahead = rows[k + CODE_PREFETCH_AHEAD];
      if (ahead < codes.size()) __builtin_prefetch(codes.data() + ahead);
    }
    return codes[r];
  }
};

// The node's re-score: from its gathered audit gradients (and codes) when it has them.
double rescore_node(const SplitParams& prm, const AuditedNode& node, const SplitCandidate& split) {
  if (node.audit_grad.empty()) return rescore_split_on_rows(prm, node.audit, split);
  if (too_few_to_rescore(prm, node.audit)) return NEG_INF;
  const std::size_t m = node.audit.rows.size();
  TV_CHECK(node.audit_grad.size() == m && node.audit_hess.size() == m,
           "gathered audit gradients do not match the audit rows");
  const double* g = node.audit_grad.data();
  const double* h = node.audit_hess.data();
  auto grad_of = [g, h](std::size_t k, std::uint32_t) {
    return std::pair<double, double>{g[k], h[k]};
  };
  const std::uint64_t f = split.feature;
  if (node.audit_codes != nullptr && f < node.feature_row.size() &&
      node.feature_row[f] != NO_FEATURE) {
    const std::uint16_t* codes = node.audit_codes + node.feature_row[f] * node.audit_codes_stride;
    return rescore_rows(prm, node.audit, split,
                        [codes](std::size_t k, std::uint32_t) { return codes[k]; }, grad_of);
  }
  const CodeInPlace in_place{prm.binned->feature_codes(f), node.audit.rows};
  return rescore_rows(prm, node.audit, split, in_place, grad_of);
}

// The in-sample search's settings: the call's, with L1 and bands off.
SplitParams in_sample_params(const SplitParams& params) {
  SplitParams prm = params;
  prm.l1_reg = 0.0;
  prm.interval_splits = false;
  settle_scan_switches(prm);
  return prm;
}

// Feature f's in-sample best split on the node's histogram, or the empty candidate
// when it has no histogram row or no positive finite gain.
SplitCandidate in_sample_split(const SplitParams& prm, const AuditedNode& node, std::uint64_t f) {
  if (f >= node.feature_row.size() || node.feature_row[f] == NO_FEATURE)
    return SplitCandidate::empty(f);
  TV_CHECK(prm.binned != nullptr && node.hist != nullptr, "audited search without its node data");
  SplitCandidate c =
      find_feature_split_cached(f, prm, node.hist->feature_row(node.feature_row[f]), node.node);
  if (!(std::isfinite(c.gain) && c.gain > 0.0)) return SplitCandidate::empty(f);
  return c;
}

// The combined gains of the found candidates, best first: the largest combined gain,
// the earlier list position on ties, as a fold over the list in order would keep.
// Each candidate's audit rows are re-scored in order of in-sample gain; under the
// minimum (mode 2) a combined gain never exceeds the in-sample one, so once that
// cannot beat the best so far no later candidate can, and their re-scores are skipped.
SplitCandidate best_of_found(const SplitParams& prm, const AuditedNode& node,
                             std::vector<SplitCandidate>& found) {
  std::vector<std::size_t> by_gain;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (found[i].gain > 0.0 && std::isfinite(found[i].gain)) by_gain.push_back(i);
  std::stable_sort(by_gain.begin(), by_gain.end(),
                   [&](std::size_t a, std::size_t b) { return found[a].gain > found[b].gain; });
  const bool bounded = node.debias_mode == 2;
  SplitCandidate best = SplitCandidate::empty(0);
  std::size_t best_at = found.size();
  for (const std::size_t i : by_gain) {
    SplitCandidate& c = found[i];
    if (bounded && best_at < found.size() &&
        (c.gain < best.gain || (c.gain == best.gain && i > best_at)))
      break;
    c.gain = combine_audited_gain(node.debias_mode, c.gain, rescore_node(prm, node, c));
    if (c.gain > best.gain || (c.gain == best.gain && i < best_at)) {
      best = std::move(c);
      best_at = i;
    }
  }
  return best;
}

}  // namespace

double rescore_split_on_rows(const SplitParams& params, const SplitNode& rows,
                             const SplitCandidate& split) {
  if (too_few_to_rescore(params, rows)) return NEG_INF;
  const std::span<const double> grad = params.grad, hess = params.hess;
  const std::size_t limit = std::min(grad.size(), hess.size());
  const CodeInPlace in_place{params.binned->feature_codes(split.feature), rows.rows};
  return rescore_rows(params, rows, split, in_place, [&](std::size_t, std::uint32_t r) {
    TV_CHECK(r < limit, "audit row beyond the matrix");
    return std::pair<double, double>{grad[r], hess[r]};
  });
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
  const SplitParams prm = in_sample_params(params);
  SplitCandidate c = in_sample_split(prm, node, f);
  if (c.gain == NEG_INF) return c;
  c.gain = combine_audited_gain(node.debias_mode, c.gain, rescore_node(prm, node, c));
  return c;
}

SplitCandidate best_split_audited_cached(const SplitParams& params, const AuditedNode& node,
                                         std::span<const std::uint64_t> features, bool on_pool) {
  const SplitParams prm = in_sample_params(params);
  std::vector<SplitCandidate> found;
  if (on_pool) {
    found = par::parallel_map<SplitCandidate>(
        features.size(), [&](std::size_t i) { return in_sample_split(prm, node, features[i]); });
  } else {
    found.reserve(features.size());
    for (const std::uint64_t f : features) found.push_back(in_sample_split(prm, node, f));
  }
  return best_of_found(prm, node, found);
}

SplitCandidate par_best_split_audited_cached(const SplitParams& params, const AuditedNode& node,
                                             std::span<const std::uint64_t> features) {
  return best_split_audited_cached(params, node, features, /*on_pool=*/true);
}

}  // namespace tarvolt
