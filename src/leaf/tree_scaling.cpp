// Scaling every output of a tree by one factor, and blending a tree with an earlier copy.
#include "leaf/tree_scaling.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tree/decision_tree.hpp"

namespace tarvolt {
namespace {

// Scales or blends a tree's stored outputs in place, in the three homes they can have: node
// values, slopes of leaf terms, and lookup cells with their default. Each public function walks
// these in turn and skips the ones a tree or node does not hold. Blending also needs the earlier
// copy to match in shape and features, because entries are paired by position alone; this helper
// leaves a list of another size as it is. A weight of 0 gives the earlier value and 1 the current
// one, up to rounding: 2.0 before, 3.0 now and w = 0.25 give 2.25.
void blend_values(std::vector<double>& now, const std::vector<double>& before, double w) {
  if (now.size() != before.size()) return;
  for (std::size_t i = 0; i < now.size(); ++i) now[i] = before[i] + (now[i] - before[i]) * w;
}

// Tells whether cell i means the same in both tables, so that their cells can be mixed by index.
// The values and the default are not compared, since those are what the blend changes.
bool same_cells(const CatLookup& a, const CatLookup& b) {
  return a.feature == b.feature && a.feature2 == b.feature2 && a.feature3 == b.feature3 &&
         a.is_numeric == b.is_numeric && a.n_coarse_bins == b.n_coarse_bins &&
         a.pair_stride == b.pair_stride && a.triple_stride == b.triple_stride &&
         a.bin_values.size() == b.bin_values.size();
}

}  // namespace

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
      // Node v owns the slots from v x width up to (v + 1) x width: node 2 at width 3 owns 6 to 8.
      // The size test makes an empty or short slope list a no-op.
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

void blend_tree_outputs(DecisionTree& tree, const DecisionTree& before, double w) {
  // Nodes past the shorter list have no earlier value to move towards and keep their current one.
  const std::size_t n = std::min(tree.values.size(), before.values.size());
  for (std::size_t v = 0; v < n; ++v)
    tree.values[v] = before.values[v] + (tree.values[v] - before.values[v]) * w;
  if (LeafTerms* terms = tree.held_terms()) {
    const LeafTerms& old = before.terms();
    if (terms->ramp_features == old.ramp_features && terms->ramp_k == old.ramp_k)
      blend_values(terms->ramp_slopes, old.ramp_slopes, w);
    if (terms->leaf_pair_features == old.leaf_pair_features)
      blend_values(terms->leaf_pair_slopes, old.leaf_pair_slopes, w);
    if (terms->quad_pairs == old.quad_pairs && terms->quad_n_interactions == old.quad_n_interactions)
      blend_values(terms->quad_slopes, old.quad_slopes, w);
  }
  const std::size_t n_lookups = std::min(tree.cat_lookups.size(), before.cat_lookups.size());
  for (std::size_t v = 0; v < n_lookups; ++v) {
    std::optional<CatLookup>& now = tree.cat_lookups[v];
    const std::optional<CatLookup>& old = before.cat_lookups[v];
    if (!now || !old || !same_cells(*now, *old)) continue;
    blend_values(now->bin_values, old->bin_values, w);
    now->default_value = old->default_value + (now->default_value - old->default_value) * w;
  }
}

}  // namespace tarvolt
