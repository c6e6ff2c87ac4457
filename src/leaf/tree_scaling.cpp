// Scaling every output of a tree by one factor.
#include "leaf/tree_scaling.hpp"

#include "tree/decision_tree.hpp"

namespace tarvolt {

void scale_tree(DecisionTree& tree, double f) {
  for (double& v : tree.values) v *= f;
  if (LeafTerms* terms = tree.held_terms()) {
    for (double& v : terms->ramp_slopes) v *= f;
    for (double& v : terms->leaf_pair_slopes) v *= f;
    for (double& v : terms->quad_slopes) v *= f;
  }
  for (auto& lookup : tree.cat_lookups) {
    if (!lookup) continue;
    for (double& v : lookup->bin_values) v *= f;
    lookup->default_value *= f;
  }
}

}  // namespace tarvolt
