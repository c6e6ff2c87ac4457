// The multiclass trainer's per-tree shrink sequence.
#include "leaf/multiclass_postprocess.hpp"

#include <algorithm>

#include "leaf/leaf_shrinkers.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

void postprocess_multiclass_tree(const TarvoltModel& m, DecisionTree& tree, std::uint64_t t,
                                 std::uint64_t T, std::uint64_t count, double rate, double x) {
  // The first round keeps its trees whole, the last is scaled by lr_decay, linearly between.
  if (T >= 2 && m.lr_decay < 1.0)
    scale_tree(tree, 1.0 - static_cast<double>(t) * (1.0 - m.lr_decay) / static_cast<double>(T - 1));
  if (const double d = m.max_delta_step; d > 0.0)
    for (double& v : tree.values) v = std::min(d, std::max(-d, v));
  if (count > 1) scale_tree(tree, rate);
  if (x > 0.0) shrink_leaves_by_count(tree, x);
  if (m.hierarchical_shrinkage > 0.0 && tree.n_nodes() > 0)
    shrink_hierarchical(tree, 0, tree.values[0], m.hierarchical_shrinkage);
}

}  // namespace tarvolt
