// Soft and pruned walks on raw rows.
#include "tree/predict_soft.hpp"

#include <cmath>

#include "tree/raw_walk.hpp"

namespace tarvolt {

double predict_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                    std::span<const double> scales, double bandwidth) {
  walk::check_walk_columns(t);
  const std::size_t n_nodes = t.split_features.size();
  struct Entry {
    std::uint64_t node;
    double weight;
  };
  Entry stack[SOFT_STACK_LIMIT + 1];
  std::size_t top = 0;
  stack[top++] = Entry{0, 1.0};
  double total = 0.0;
  // Each visit either ends an entry or moves it one level down; a path longer than the
  // node count can only come from a damaged tree with a cycle.
  std::size_t visits = 0;
  const std::size_t max_visits = n_nodes * (SOFT_STACK_LIMIT + 1) * 2 + 1;
  while (top > 0) {
    TV_CHECK(++visits <= max_visits, "tree walk left the tree");
    const Entry e = stack[top - 1];
    if (e.weight < SOFT_MIN_WEIGHT) {
      --top;
      continue;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(e.node);
    const std::uint32_t f = t.split_features[n];
    if (f == NO_FEATURE) {
      total += e.weight * (t.values[n] + raw::ramp_sum_raw(t, n, b, row));
      --top;
      continue;
    }
    double wL = 0.0, wR = 0.0;
    const bool numeric = !t.is_oblique_split[n] && !walk::is_pair_node(t, n) && !t.is_cat_split[n];
    const double x = numeric ? raw::feature_value(b, row, f) : 0.0;
    if (numeric && !std::isnan(x)) {
      TV_CHECK(f < b.bin_edges.size(), "split feature without bin definition");
      const std::vector<double>& edges = b.bin_edges[f];
      const std::size_t s = t.split_bins[n];
      if (s >= edges.size()) {  // every row goes left: placed, weight kept
        stack[top - 1].node = raw::child(t, n, raw::Place::Left);
        continue;
      }
      const double scale = f < scales.size() && scales[f] > 0.0 ? scales[f] : 1.0;
      const double pL = 1.0 / (1.0 + std::exp((x - edges[s]) / (scale * bandwidth)));
      wL = pL * e.weight;
      wR = e.weight - wL;
    } else {
      const raw::Place p = raw::place_node(t, n, f, b, row, nullptr);
      if (p != raw::Place::Unplaced) {
        stack[top - 1].node = raw::child(t, n, p);
        continue;
      }
      const auto w = raw::child_weights(t, n);
      if (!w) {
        total += e.weight * t.values[n];
        --top;
        continue;
      }
      wL = e.weight * w->first;
      wR = e.weight * w->second;
    }
    const std::uint32_t L = raw::child(t, n, raw::Place::Left);
    const std::uint32_t R = raw::child(t, n, raw::Place::Right);
    --top;
    if (wR > SOFT_MIN_WEIGHT) stack[top++] = Entry{R, wR};
    if (wL > SOFT_MIN_WEIGHT && top < SOFT_STACK_LIMIT) stack[top++] = Entry{L, wL};
  }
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
  if (p != raw::Place::Unplaced) {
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
