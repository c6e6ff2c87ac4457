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

// Inputs of fit_leaf_experts besides the tree, the derivatives and the rows.
struct LeafExpertParams {
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double strength = 0.0;  // cat_lookup_smooth
  bool adaptive = false;  // adaptive_cat_lookup_smooth
  // One optional fixed table shape per node (the multiclass trainer's joint layouts);
  // empty for every other caller.
  std::span<const std::optional<LookupShape>> layouts;
  const CatTupleSettings* tuple = nullptr;
};

// Sets ramp_k = 2 and sizes the leaf-term columns for two ramp slots and one pair
// term per node; then every leaf with two or more rows loses its previous table and
// terms and takes the search's answer.
void fit_leaf_experts(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                      std::span<const double> hess, std::span<const std::uint32_t> rows,
                      const LeafExpertParams& params);

}  // namespace tarvolt
