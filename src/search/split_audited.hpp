// Audited split search: each feature's in-sample best split is re-scored on held-out
// audit rows and competes on a combination of the two gains.
#pragma once

#include <cstdint>
#include <span>

#include "search/histogram.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// One node of the audited search: its in-sample histogram and sums, and the audit
// rows that reach it with their sums.
struct AuditedNode {
  const NodeHistogram* hist = nullptr;         // the node's in-sample histogram
  std::span<const std::uint32_t> feature_row;  // feature -> histogram row, NO_FEATURE = none
  SplitNode node;                              // in-sample sums (its rows are not read)
  SplitNode audit;                             // audit rows reaching the node and their sums
  // The audit rows' gradients and hessians in the order of audit.rows, gathered for
  // every feature's re-score; empty: read through the rows.
  std::span<const double> audit_grad, audit_hess;
  // With the gathered gradients, the codes too when not null: histogram row i's
  // feature's codes of the audit rows, in order, start at audit_codes + i * stride.
  const std::uint16_t* audit_codes = nullptr;
  std::size_t audit_codes_stride = 0;
  std::uint8_t debias_mode = 0;  // 1 geometric mean, 2 minimum, 3 mean, else in-sample
};

// Gain of a threshold or category-set split (its feature, split_bin, missing side,
// is_cat_split and cat_left_mask) on the given rows, -inf when a side is too light or
// fewer than 2 rows are given. Reads lambda_reg, gamma, min_child_weight and
// gain_penalty; no L1.
double rescore_split_on_rows(const SplitParams& params, const SplitNode& rows,
                             const SplitCandidate& split);

// In-sample gain q combined with audit gain r (clamped at 0 unless positive finite).
double combine_audited_gain(std::uint8_t mode, double q, double r);

// The in-sample search reads lambda_reg, gamma, min_child_weight, random_strength,
// cat_smooth, seed, monotone_constraints and gain_penalty; L1 and bands are always off.
SplitCandidate find_feature_split_audited(const SplitParams& params, const AuditedNode& node,
                                          std::uint64_t f);

// Best audited candidate over the list: the largest combined gain, the earlier list
// position on ties (the empty candidate of feature 0 when none has a positive
// in-sample gain). With on_pool the in-sample searches run on the current pool; the
// result is the same either way and on any thread count.
SplitCandidate best_split_audited_cached(const SplitParams& params, const AuditedNode& node,
                                         std::span<const std::uint64_t> features, bool on_pool);
// The same, on the current pool.
SplitCandidate par_best_split_audited_cached(const SplitParams& params, const AuditedNode& node,
                                             std::span<const std::uint64_t> features);

}  // namespace tarvolt
