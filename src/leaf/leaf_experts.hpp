// Leaf experts: every leaf of a new tree with at least two rows gets the best small
// model the leaf-model search finds for its rows (a lookup table, one or two ramp
// terms with a new intercept, a ramp pair, or nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "search/lookup_search.hpp"

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

// Inputs of fit_leaf_experts besides the tree, the derivatives and the rows.
struct LeafExpertParams {
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double strength = 0.0;  // cat_lookup_smooth
  bool adaptive = false;  // adaptive_cat_lookup_smooth
  // max_delta_step: when > 0, no expert steps further than this on any of its leaf's
  // rows, as no plain node value of the tree does.
  double step_cap = 0.0;
  // The fit's mean row weight, the unit of the ramps' denominator floor.
  double weight_unit = 1.0;
  // One optional fixed table shape per node (the multiclass trainer's joint layouts);
  // empty for every other caller.
  std::span<const std::optional<LookupShape>> layouts;
  const CatTupleSettings* tuple = nullptr;
};

// Sets ramp_k = 2 and sizes the leaf-term columns for two ramp slots and one pair
// term per node; then every leaf with two or more rows loses its previous table and
// terms and takes the search's answer. With a step cap, a table's cells are clipped to
// it, and a ramp model whose intercept or step on one of the leaf's rows passes it is
// scaled as a whole (value and slopes alike) until none does: clipping the intercept
// alone would move every row by the slopes' uncompensated share.
void fit_leaf_experts(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                      std::span<const double> hess, std::span<const std::uint32_t> rows,
                      const LeafExpertParams& params);

// The model's expert settings with the caller's lambda, tuple settings and the fit's
// weight unit (no layouts).
LeafExpertParams leaf_expert_params(const TarvoltModel& model, double lambda,
                                    const std::optional<CatTupleSettings>& tuple, double weight_unit);

// Whether at least two lookup columns are categorical with two or more buckets, which
// tuple lookups need.
bool has_two_lookup_categorical_features(const BinnedData& binned);

// The model's categorical-tuple settings, enabled; the trainers decide when they apply.
CatTupleSettings cat_tuple_settings_of(const TarvoltModel& model);

}  // namespace tarvolt
