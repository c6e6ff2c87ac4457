// Shrinkage of a freshly grown tree's outputs: James-Stein toward the pooled leaf
// value or per level, and the empirical-Bayes factor from the model's earlier trees.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

// James-Stein shrinkage of the leaf values from the per-leaf sums of the sample's
// gradients and hessians. `clamp_noise` bounds the noise estimate to [0.02, 2] (every
// task but "regression"); `levels` shrinks each level's child-minus-parent steps
// instead of the leaves toward their pooled value. A tree that splits on the running
// score cannot be routed over bin codes and is left as it is. The noise's bounds and the
// floors on hessian and gain sums count in `weight_unit` (the fit's mean row weight).
void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, double lambda,
                         std::span<const std::uint32_t> rows, bool clamp_noise, bool levels,
                         double weight_unit = 1.0);

// With `leaf_eb` and at least `leaf_eb_min_trees` trees in the model, multiplies every
// output of `tree` by tau^2 / (noise + tau^2), tau^2 the scaled variance of the finite node
// values of the model's trees and `noise` the variance of a value's noise in the values'
// units (1 for values in logits; for a regression, the loss's dispersion per unit of
// weight, so that labels on another scale shrink alike). Returns (factor, mean of those
// values); (1, mean) when nothing changes, (1, 0) when the shrinkage does not apply.
std::pair<double, double> shrink_leaves_empirical_bayes(const TarvoltModel& model,
                                                        DecisionTree& tree, double noise = 1.0);

}  // namespace tarvolt
