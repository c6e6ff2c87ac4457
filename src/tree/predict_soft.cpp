// Soft and pruned walks on raw rows.
#include "tree/predict_soft.hpp"

#include <cmath>

#include "tree/predict_raw.hpp"
#include "tree/raw_walk.hpp"

namespace tarvolt {

// Gives two smoothed outputs of a tree on one raw row. The soft form spreads the row's weight over
// several leaves and sums their full outputs, lookup tables and leaf terms included. The pruned
// form follows one hard path and, as the recursion returns, blends stored node values from the
// leaf upward.
double predict_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                    std::span<const double> scales, double bandwidth,
                    std::uint64_t soft_columns) {
  double total = 0.0;
  soft_walk(
      t, b, row, scales, bandwidth,
      [&](std::uint32_t leaf, double weight) { total += weight * leaf_value_raw(t, leaf, b, row); },
      soft_columns);
  // Weight on paths that soft_walk drops is not redistributed, so the weights may sum to less than
  // 1.
  return total;
}

namespace {

double pruned_from(const DecisionTree& t, std::uint32_t n, const BinnedData& b,
                   std::span<const double> row, std::uint64_t depth, double tau,
                   std::size_t budget) {
  // The budget starts at the node count and falls by one per level, which bounds the recursion if
  // children form a cycle.
  TV_CHECK(budget > 0, "tree walk left the tree");
  const std::uint32_t f = t.split_features[n];
  if (f == NO_FEATURE) return t.values[n];
  const double H = n < t.node_h_sum.size() ? t.node_h_sum[n] : 0.0;
  const double D = std::ldexp(1.0, static_cast<int>(depth < 20 ? depth : 20)) * tau + H;
  // At depth 2 with tau 1 and H 4, D is 8 and alpha 0.5. When D is 0, alpha 1 avoids 0 / 0 and
  // passes the child's output through.
  const double alpha = D > 0.0 ? H / D : 1.0;
  const double c = pruned_from(t, raw::child(t, n, raw::goes_left(t, n, f, b, row, nullptr)), b,
                               row, depth + 1, tau, budget - 1);
  return (1.0 - alpha) * t.values[n] + alpha * c;
}

}  // namespace

double predict_pruned_node(const DecisionTree& t, std::size_t node, const BinnedData& b,
                           std::span<const double> row, std::uint64_t depth, double tau) {
  walk::check_walk_columns(t);
  TV_CHECK(node < t.split_features.size(), "start node beyond the tree");
  return pruned_from(t, static_cast<std::uint32_t>(node), b, row, depth, tau,
                     t.split_features.size());
}

}  // namespace tarvolt
