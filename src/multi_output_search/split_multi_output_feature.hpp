// One node of a multi-output (vector-leaf) tree as the split searches see it, and
// the best split of one feature of it: thresholds of a numeric feature, category
// subsets of a categorical one, all scored by one candidate-gain pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "multi_output_search/split_multi_output.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Regularisation and jitter of the multi-output searches.
struct MultiOutputSettings {
  double lambda_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double gain_penalty = 0.0;
  double dispersion = 1.0;  // the unit of the missing-value charge (SplitParams::dispersion)
  double weight_unit = 1.0;  // the unit of the hessian floors (SplitParams::weight_unit)
};

// What the caller hands over for one node. Gradients and hessians are output-major
// (output k of training row r at k * stride + r, stride = the matrix's n_rows);
// probabilities row-major (r * K + k) and read only by the coupled mode.
struct MultiOutputInputs {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const double> probs;
  std::size_t n_outputs = 0;
  std::size_t stride = 0;
  std::span<const std::uint32_t> rows;
  std::span<const double> node_grad;  // K sums over every node row
  std::span<const double> node_hess;
};

// Per-node state shared read-only by every feature's scan.
struct MultiOutputNode {
  MultiOutputInputs in;
  MultiOutputSettings settings;
  std::uint64_t seed = 0;
  bool coupled = false;  // softmax-coupled Hessian (K >= 3 and enough probabilities)
  double parent_score = 0.0;       // coupled: Newton score of the node; else 0
  double diagonal_parent = 0.0;    // sum_k G_k^2 / (H_k + lambda)
  std::vector<double> direction;   // the node's Newton direction u
  std::vector<double> prob_sum;    // P (K) over the node rows; zeros unless coupled
  std::vector<double> prob_outer;  // S = sum p p^T (K x K); zeros unless coupled
  // The node rows' statistics gathered once, row-major, so every feature's pass
  // streams them: output k of the i-th listed row at i * K + k. Made uninitialised:
  // the gather writes every entry across the pool, where zeroing them first took a
  // pass over 2 x rows x K doubles on the calling thread per node.
  std::unique_ptr<double[]> row_grad;
  std::unique_ptr<double[]> row_hess;
};

// Validates the inputs, decides the coupled mode (`coupled_hessian`, K >= 3 and at
// least n * K probabilities), sums P and S, the parent scores and the Newton
// direction, and gathers the node rows. Inconsistent inputs are a broken invariant.
MultiOutputNode prepare_multi_output_node(const MultiOutputInputs& in,
                                          const MultiOutputSettings& settings,
                                          std::uint64_t seed, bool coupled_hessian);

// Best split of feature f (threshold or category subset) for the node, with its
// per-bin sums built in the scratch (capacity = bin_grad.size() / K must cover the
// feature's bins; probability buffers too short, or a node not coupled, score the
// feature diagonally). No candidate: gain -inf with feature f.
SplitCandidate multi_output_feature_split(std::uint64_t f, const MultiOutputNode& node,
                                          MultiOutputBinScratch& scratch);

// Codes of a node's rows for a feature list, feature-major (list entry j, node row i
// at j * n_rows + i), a missing value coded as its feature's slot past the bins.
struct MultiOutputNodeCodes {
  std::vector<std::uint16_t> codes;
  std::size_t n_rows = 0;
};

// Gathers `out` for the node from the matrix's row-major cache, one cache line a row
// for the whole list, when the node is small against the matrix (its rows then lie
// far apart in every column); false (and `out` untouched) when it is larger or there
// is no cache, and the columns serve it better.
bool gather_multi_output_node_codes(const MultiOutputNode& node,
                                    std::span<const std::uint64_t> features,
                                    MultiOutputNodeCodes& out);

// Best split (list order wins ties, as a fold from the no-split result) of a group
// of features of a node scored diagonally, their per-bin sums built in one pass over
// the node rows in chunks, so each chunk's gathered statistics are read from cache by
// every feature of the group. Each bin still sums its rows in node order: the result
// is multi_output_feature_split's for each feature. `capacity` bounds every feature's
// bins; the node must not be coupled. `codes`, when given, holds the group's rows of
// a node's gathered codes (entry j at codes + j * node rows); else each feature's
// codes are read from its column.
SplitCandidate best_multi_output_split_of_group(std::span<const std::uint64_t> group,
                                                const MultiOutputNode& node,
                                                std::size_t capacity,
                                                const std::uint16_t* codes = nullptr);

// Sums of one feature read from elsewhere (a node histogram): B bins of K-vectors,
// bin-major, and the K missing sums. Scored diagonally.
struct MultiOutputFeatureSums {
  std::span<const double> bin_grad;
  std::span<const double> bin_hess;
  std::span<const double> missing_grad;
  std::span<const double> missing_hess;
};
SplitCandidate multi_output_feature_split_from_sums(std::uint64_t f, const MultiOutputNode& node,
                                                    const MultiOutputFeatureSums& sums);

// Bin count of feature f in the multi-output scans: its edges, plus the
// other-categories bin for a categorical feature.
std::size_t multi_output_bin_count(const BinnedData& binned, std::uint64_t f);

}  // namespace tarvolt
