// Shared pieces of the leaf-model search's stages: the node being searched and the
// running best model. Internal to the search files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "search/lookup_search.hpp"
#include "search/lookup_table.hpp"

namespace tarvolt::lookup_stages {

struct NodeView {
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint32_t> rows;
  double node_grad;
  double node_hess;
  double value;  // a: default of every table, start of every ramp
  const LeafModelSearchParams& params;

  // N of the gain shrinks: the row count, at least 1.
  double n_rows() const { return static_cast<double>(std::max<std::size_t>(rows.size(), 1)); }
  LookupGainParams gain_params() const {
    return {params.lambda, params.gamma, params.min_child_weight};
  }
  // The table's prior strength: adaptive when the search asks for it.
  double prior_strength(const LookupCandidate& c) const {
    return cat_lookup_prior_strength(c.grad_sums, c.hess_sums, params.adaptive, node_grad,
                                     node_hess, params.lambda, params.min_child_weight,
                                     params.strength);
  }
  // Degrees-of-freedom shrink with the search's threshold and L2 term.
  double shrink(double gain, std::span<const double> hess_sums, double strength, double c) const {
    return shrink_lookup_gain(gain, hess_sums, strength, params.lambda, params.min_child_weight, c,
                              n_rows());
  }
};

// The running best model; a missing best counts as gain 0 and a candidate replaces
// it only with a strictly greater gain.
struct RunningBest {
  LeafModelChoice model = NoLeafModel{};
  double gain = 0.0;

  bool beaten_by(double g) const { return g > gain; }
  void take(LeafModelChoice&& m, double g) {
    model = std::move(m);
    gain = g;
  }
};

// A tuple table replaces the running best (gain 0 when missing) only when its gain
// exceeds (1 + margin) x the best's gain.
inline bool tuple_beats(double tuple_gain, double best_gain, double margin) {
  return tuple_gain > (1.0 + margin) * best_gain;
}

// Flagged lookup columns of a node's features in ascending order.
inline bool lookup_flagged(const BinnedData& b, std::uint64_t f) {
  return f < b.cll_is_categorical.size() && b.cll_is_categorical[f];
}

// Features that are neither categorical nor carry a lookup flag (the numeric stages).
inline bool numeric_for_leaf_models(const BinnedData& b, std::uint64_t f) {
  const bool cat = f < b.is_categorical.size() && b.is_categorical[f];
  return !cat && !lookup_flagged(b, f);
}

// Ordinary bin codes of feature f (n_rows of them).
inline std::span<const std::uint16_t> bin_codes(const BinnedData& b, std::uint64_t f) {
  return b.feature_codes(static_cast<std::size_t>(f));
}

// The categorical pair and tuple stages (run when tuple settings are given and s > 0).
void run_tuple_stages(const NodeView& node, const CatTupleSettings& tuple, RunningBest& best);

// The ramp stages (run whatever s).
void run_ramp_stages(const NodeView& node, RunningBest& best);

}  // namespace tarvolt::lookup_stages
