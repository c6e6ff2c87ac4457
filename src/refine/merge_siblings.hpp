// Sibling-leaf merging: the last step of training when refinement ran. An internal
// node whose two children are leaves with barely different values becomes a leaf.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "refine/ensemble_margins.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

struct TarvoltModel;

// The merge test's ridge a = max(lambda_reg, 0) (NaN gives 0) and threshold
// t = min(max(gamma, 0) + 4 x split_pessimism + 0.75 u, 4 u) (NaN gamma counts as 0, a
// NaN split_pessimism gives 4 u), u the gains' unit (sum g^2 / sum h of the training
// rows at the final margins; a unit that is negative or not finite counts as 1).
struct MergeThresholds {
  double ridge = 0.0;
  double threshold = 0.75;
};
MergeThresholds merge_thresholds(const TarvoltModel& model, double gain_unit);

// Bottom-up from `node`: both subtrees are pruned first, then the node merges when
// both children are plain leaves (no lookup table, no non-zero leaf term) with
// positive finite hessian sums hL, hR and finite values vL, vR, and
// (vL - vR)^2 / (1/(a + hL) + 1/(a + hR)) <= t. The merged node takes the
// hessian-weighted mean value, the summed statistics, and no split, lookup table or
// leaf term; its former children stay in the columns, unreachable. Returns whether
// the subtree under `node` is a leaf after the call.
bool merge_sibling_leaves(DecisionTree& tree, std::size_t node, double a, double t);

// merge_sibling_leaves from the root of every tree with nodes, at merge_thresholds.
// Returns, per tree and node, whether the merge made the node a leaf: a merged leaf's
// value is one the step rule has not seen.
std::vector<std::vector<std::uint8_t>> merge_sibling_leaves_of_all_trees(TarvoltModel& model, double gain_unit);

// body(t, tree, merged, rate) for every tree t the merge changed (a leaf flagged in
// merged_leaves[t]) whose rate rate_of(t) moves the scores, in order: the trees whose
// merged leaves the step rule judges.
template <class RateOf, class Body>
void for_each_merged_tree(std::vector<DecisionTree>& trees,
                          const std::vector<std::vector<std::uint8_t>>& merged_leaves, RateOf&& rate_of,
                          Body&& body) {
  for (std::size_t t = 0; t < trees.size() && t < merged_leaves.size(); ++t) {
    DecisionTree& tree = trees[t];
    const std::vector<std::uint8_t>& merged = merged_leaves[t];
    TV_CHECK(merged.size() == tree.n_nodes(), "merged-leaf flags unlike their tree");
    if (std::find(merged.begin(), merged.end(), std::uint8_t{1}) == merged.end()) continue;
    const double rate = rate_of(t);
    if (!rate_moves_scores(rate)) continue;
    poll_cancel();
    body(t, tree, merged, rate);
  }
}

}  // namespace tarvolt
