// Multi-output depthwise grower: one tree whose splits are chosen on K outputs at once
// (the classes of a multiclass fit); the trainer supplies the per-class leaf values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "search/split_cat_pair.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// The inputs every multi-output grower shares. Gradients and hessians are output-major
// (output k of training row r at k * n_rows + r), probabilities row-major (r * K + k)
// and may be empty.
struct MultiOutputGrowParams {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double colsample_bylevel = 1.0;
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double gain_penalty = 0.0;
  // The unit of the floors on child weights and denominators: the fit's mean row weight.
  double weight_unit = 1.0;
  std::span<const double> probs;
  std::size_t n_outputs = 1;
  std::span<const std::uint32_t> rows;
  std::uint64_t max_depth = 0;
  std::span<const std::uint8_t> feature_mask;
  std::uint64_t seed = 0;
  bool extra_trees = false;
  bool coupled = false;
  JitCatPairSettings cat_pairs;
  bool adaptive = false;
  // Oblivious level search: histogram values held at once (see grow_multi_output_oblivious).
  std::size_t level_histogram_budget = std::size_t{1} << 22;
};

// Depth-first, depth-limited growth. Every node's value is computed from output 0
// only: -G0 / (H0 + lambda + lambda / sqrt(max(n, 1))); node_h_sum is the hessian
// summed over all outputs.
DecisionTree grow_multi_output_tree(const MultiOutputGrowParams& p);

// The growers' preconditions: bins, K >= 1, K x n_rows gradients, a full feature mask
// and row ids below n_rows; a broken one is an internal error.
void check_multi_output_grow_inputs(const MultiOutputGrowParams& p);

// Value of a node with gradient sum g, hessian sum h and n rows under the multi-output
// growers' rule (no L1 term); the denominator's floor counts in `weight_unit`.
double multi_output_node_value(double g, double h, double lambda, std::uint64_t n, double weight_unit);

}  // namespace tarvolt
