// Shrinkers and scalers of one grown tree's outputs, each driven by one setting:
// count shrinkage, hierarchical shrinkage toward the parent, gradient-variance
// shrinkage, sibling smoothing, sign-confidence scaling and the Newton-decrement cap.
// Scaling by one factor everywhere is scale_tree (model/tree_scaling.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

// Multiplies the ramp, pair and quadratic slopes of node i by f (those that exist).
void scale_node_slopes(DecisionTree& tree, std::size_t node, double f);
// Multiplies the cells and default of node i's lookup table by f, when it has one.
void scale_node_lookup(DecisionTree& tree, std::size_t node, double f);

// Each leaf with node_count n > 0: value, lookup and slopes times n / (x + n) when that
// factor is below 0.999999. Nothing for x <= 0.
void shrink_leaves_by_count(DecisionTree& tree, double x);

// Pre-order walk from `node` moving each node toward its parent's shrunk estimate
// (the start node takes parent_estimate's role only through its children): strength
// c is divided by 1 + min(12, s), s the node's hessian-weighted distance from the
// parent. Leaves carry their lookup cells and slopes along.
void shrink_hierarchical(DecisionTree& tree, std::size_t node, double parent_estimate, double c);

// Per leaf with at least 2 of the rows: value times min(1, m^2 / (s^2 / N + m^2))^power
// from the mean m and variance s^2 of per_row over the leaf's rows. Nothing for
// power <= 0.
void shrink_leaves_by_variance(DecisionTree& tree, const BinnedData& binned,
                               std::span<const double> per_row, std::span<const std::uint32_t> rows,
                               double power);

// Sibling leaves (and their slopes) move toward each other by x / 2 of their gap.
// Nothing for x <= 0.
void smooth_sibling_leaves(DecisionTree& tree, double x);

// Task "binary" with sign_confidence_gamma > 0 only: each leaf's value and slopes times
// c^gamma, c = |#positive - #negative gradients| / #rows over training rows 0..n_rows-1.
void scale_leaves_by_sign_confidence(const TarvoltModel& model, DecisionTree& tree,
                                     const BinnedData& binned, std::span<const double> grad,
                                     std::size_t n_rows);

// Caps each node's Newton decrement |v| sqrt(h + lambda) at `cap` by scaling the node's
// value, lookup and slopes. Nothing for cap <= 0 or without node hessian sums.
void cap_newton_decrement(DecisionTree& tree, double lambda, double cap);

}  // namespace tarvolt
