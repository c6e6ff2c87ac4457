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

void scale_leaf(DecisionTree& tree, std::size_t v, double f) {
  if (v < tree.values.size()) tree.values[v] *= f;
  if (LeafTerms* terms = tree.held_terms()) {
    auto scale_block = [&](std::vector<double>& slopes, std::size_t width) {
      for (std::size_t i = v * width; i < (v + 1) * width && i < slopes.size(); ++i) slopes[i] *= f;
    };
    scale_block(terms->ramp_slopes, static_cast<std::size_t>(terms->ramp_k));
    scale_block(terms->leaf_pair_slopes, 1);
    scale_block(terms->quad_slopes, static_cast<std::size_t>(terms->quad_n_interactions));
  }
  if (v < tree.cat_lookups.size() && tree.cat_lookups[v]) {
    for (double& c : tree.cat_lookups[v]->bin_values) c *= f;
    tree.cat_lookups[v]->default_value *= f;
  }
}

}  // namespace tarvolt
