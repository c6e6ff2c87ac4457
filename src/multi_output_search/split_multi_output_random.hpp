// Extra-trees style multi-output split search: at most three hashed thresholds (or
// hashed cuts of the ordered categories) per feature, scored by the diagonal K-vector
// Newton gain. No generator state: every choice hashes seed, depth, node, the feature's
// position and the trial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "multi_output_search/split_multi_output.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

struct RandomMultiOutputNode {
  std::span<const std::uint32_t> rows;
  std::span<const double> node_grad;  // K sums over the node rows
  std::span<const double> node_hess;
  std::span<const double> direction;  // the node's diagonal Newton direction
  std::uint64_t depth = 0;
  std::uint64_t node = 0;
  double dispersion = 1.0;  // the unit of the missing-value charge (SplitParams::dispersion)
  double weight_unit = 1.0;  // the unit of the hessian floors (SplitParams::weight_unit)
};

// Gradients output-major (output k of row r at k * n_rows + r). The scratch's bin
// buffers must cover every listed feature's bins. No accepted candidate: gain -inf.
SplitCandidate find_random_multi_output_split(const BinnedData& binned, std::span<const double> grad,
                                              std::span<const double> hess,
                                              const RandomMultiOutputNode& node,
                                              std::span<const std::uint64_t> features, double lambda,
                                              double gamma, double min_child_weight,
                                              double cat_smooth, std::uint64_t seed,
                                              MultiOutputBinScratch& scratch);

}  // namespace tarvolt
