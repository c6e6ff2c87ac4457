// Soft and pruned walks on raw rows.
#include "tree/predict_soft.hpp"

#include <cmath>

#include "tree/raw_walk.hpp"

namespace tarvolt {

double predict_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                    std::span<const double> scales, double bandwidth) {
  double total = 0.0;
  soft_walk(t, b, row, scales, bandwidth, [&](std::uint32_t n, double weight) {
    total += t.split_features[n] == NO_FEATURE
                 ? weight * (t.values[n] + raw::ramp_sum_raw(t, n, b, row))
                 : weight * t.values[n];
  });
  return total;
}

namespace {

double pruned_from(const DecisionTree& t, std::uint32_t n, const BinnedData& b,
                   std::span<const double> row, std::uint64_t depth, double tau,
                   std::size_t budget) {
  TV_CHECK(budget > 0, "tree walk left the tree");
  const std::uint32_t f = t.split_features[n];
  if (f == NO_FEATURE) return t.values[n];
  const double H = n < t.node_h_sum.size() ? t.node_h_sum[n] : 0.0;
  const double D = std::ldexp(1.0, static_cast<int>(depth < 20 ? depth : 20)) * tau + H;
  const double alpha = D > 0.0 ? H / D : 1.0;
  const raw::Place p = raw::place_node(t, n, f, b, row, nullptr);
  double c;
  if (raw::is_placed(p)) {
    c = pruned_from(t, raw::child(t, n, p), b, row, depth + 1, tau, budget - 1);
  } else {
    const auto w = raw::child_weights(t, n);
    if (!w) return t.values[n];
    c = w->first * pruned_from(t, raw::child(t, n, raw::Place::Left), b, row, depth + 1, tau,
                               budget - 1) +
        w->second * pruned_from(t, raw::child(t, n, raw::Place::Right), b, row, depth + 1, tau,
                                budget - 1);
  }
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
