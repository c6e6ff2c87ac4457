// Audited split search: each feature's in-sample best split is re-scored on held-out
// audit rows and competes on a combination of the two gains.
#pragma once

#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Everything the audited search of one node reads.
struct AuditedSplitContext {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;  // all training rows
  std::span<const double> hess;
  const NodeHistogram* hist = nullptr;        // the node's in-sample histogram
  std::span<const std::uint32_t> feature_row; // feature -> histogram row, NO_FEATURE = none
  double node_grad = 0.0;                     // in-sample sums
  double node_hess = 0.0;
  std::span<const std::uint32_t> audit_rows;  // audit rows reaching the node
  double audit_grad = 0.0;
  double audit_hess = 0.0;
  // lambda_reg, gamma, min_child_weight, random_strength, cat_smooth, seed,
  // monotone_constraints and gain_penalty are read; L1 and bands are always off.
  SplitParams params;
  std::uint8_t debias_mode = 0;  // 1 geometric mean, 2 minimum, 3 mean, else in-sample
};

// Gain of a threshold or category-set split on the given rows, -inf when a side is
// too light or fewer than 2 rows are given.
double rescore_split_on_rows(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, std::span<const std::uint32_t> rows,
                             double rows_grad, double rows_hess, double lambda, double gamma,
                             double min_child_weight, double gain_penalty, std::uint64_t feature,
                             std::uint16_t split_bin, bool missing_goes_left, bool is_cat_split,
                             std::span<const std::uint64_t> cat_left_mask);

// In-sample gain q combined with audit gain r (clamped at 0 unless positive finite).
double combine_audited_gain(std::uint8_t mode, double q, double r);

SplitCandidate find_feature_split_audited(const AuditedSplitContext& ctx, std::uint64_t f);

// Best audited candidate over the list (strictly larger combined gain; the earlier
// feature wins ties), on the current pool.
SplitCandidate par_best_split_audited_cached(const AuditedSplitContext& ctx,
                                             std::span<const std::uint64_t> features);

}  // namespace tarvolt
