// Reports on a model's ensemble (shape, weights, split and lookup kinds, feature use,
// validation history) and the edits allowed after training (tree weights, leaf
// corrections, soft-routing bandwidth). None refuses an untrained model.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// Internal nodes by kind, in report order.
struct SplitOpCounts {
  std::uint64_t numeric = 0;               // threshold splits (score splits included)
  std::uint64_t categorical_subset = 0;    // bitset split on a categorical feature
  std::uint64_t band = 0;                  // bitset split on a numeric feature
  std::uint64_t oblique = 0;
  std::uint64_t categorical_pair = 0;
};

// Lookup tables by kind, in report order, and their total cell count.
struct LookupOpCounts {
  std::uint64_t single = 0;
  std::uint64_t pair = 0;
  std::uint64_t triple = 0;
  std::uint64_t numeric = 0;
  std::uint64_t total_bin_values = 0;
};

// Leaves and internal nodes of one tree.
struct TreeShape {
  std::uint64_t leaves = 0;
  std::uint64_t internal_nodes = 0;
};

std::uint64_t n_trees(const TarvoltModel& model);
std::uint64_t n_classes(const TarvoltModel& model);
const std::string& task_name(const TarvoltModel& model);
std::vector<TreeShape> tree_info(const TarvoltModel& model);
std::vector<double> tree_weights(const TarvoltModel& model);
std::uint64_t best_tree_count(const TarvoltModel& model);
std::vector<double> val_loss_history(const TarvoltModel& model);
// All zeros without `binned`.
SplitOpCounts split_op_counts(const TarvoltModel& model);
// Counted whether or not the model is trained.
LookupOpCounts lookup_op_counts(const TarvoltModel& model);
// max(n_features, 1) counters; ids at or beyond that (score splits) are not counted.
std::vector<double> feature_split_counts(const TarvoltModel& model);

// Replaces dart_tree_weights. Empty weights reset every tree to 1.0. Otherwise, in
// order: ValueError "tree weight length ({}) must equal number of trees ({})", then
// ValueError "tree weights must be finite and non-negative" (-0.0 accepted), then
// ValueError when the weights scale the trees' outputs beyond the float64 range (the
// bound of the fit's overflow guard). Nothing is stored when a check fails.
void set_tree_weights(TarvoltModel& model, std::span<const double> weights);

// Adds delta[i] to values[node_idx[i]] of tree tree_idx[i]. Every entry is checked
// before any is applied, so a failing call changes nothing. Checks: ValueError
// "tree_idx, node_idx and delta must have equal lengths"; then per entry in order
// "tree_idx {} out of range ({} trees)", "node_idx {} out of range for tree {}",
// "node {} of tree {} is not a leaf", "node {} of tree {} is a lookup-table leaf".
// Several entries for one leaf add up. A sum that makes a leaf, or the trees' bound
// of the fit's overflow guard, non-finite is undone whole with a ValueError.
void add_leaf_corrections(TarvoltModel& model, std::span<const std::uint32_t> tree_idx,
                          std::span<const std::uint32_t> node_idx, std::span<const double> delta);

// Stores min(10, max(0, bw)); ValueError naming bw for NaN.
void set_soft_predict_bandwidth(TarvoltModel& model, double bw);

}  // namespace tarvolt
