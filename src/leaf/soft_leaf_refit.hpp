// Re-solving every leaf value of a trained ensemble for soft routing at one bandwidth,
// by backfitting tree by tree, and the per-feature span that scales the bandwidth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

// Per feature f < n: (last edge - first edge) / (number of edges) when f has at least
// two edges and that difference is positive, else 1.0.
std::vector<double> feature_edge_spans(const std::vector<std::vector<double>>& bin_edges,
                                       std::size_t n);

// (node, weight) pairs a raw row reaches under soft routing: leaves, and unplaceable
// nodes without child weights (which take no leaf refit). Reuses `out`.
void soft_route_row(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                    std::span<const double> spans, double bandwidth,
                    std::vector<std::pair<std::uint32_t, double>>& out);

// For max(soft_leaf_passes, 1) passes, each tree in turn: its soft output is taken out
// of the margins (starting scores, else base_score, plus every tree at learning_rate x
// its weight), gradients are computed there (times usable sample weights), and with a
// bandwidth above 0 each leaf reached with H > 0 gets the Newton value of its soft
// shares (lambda_reg, l1_reg, a count term from the weight sum), taken with the terms
// and tables of every leaf in the margins. Where the objective has a row loss
// (objective_row_loss), a tree's new values are kept only as far as they lower the
// training loss (halved up to six times, else the tree keeps its values). x_raw holds
// n_rows rows of n_features values. Returns false when the refitted model's training
// loss under soft routing ends above the hard-routed model's it started from, or with
// `up_to_start` above that of the starting scores alone (the caller then puts the leaves
// back); true otherwise, and always without such a loss.
bool refit_soft_leaves(TarvoltModel& model, const BinnedData& binned, std::span<const double> y,
                       std::size_t n_rows, std::span<const double> x_raw, double bandwidth,
                       std::size_t n_features, std::optional<std::span<const double>> sample_weight,
                       std::optional<std::span<const double>> init_score,
                       std::span<const double> spans, bool up_to_start = false);

}  // namespace tarvolt
