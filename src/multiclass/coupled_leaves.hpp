// Coupled softmax refit of a multi-output tree: every reached node's K-vector Newton
// step under the full softmax Hessian, with its off-diagonal class couplings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

struct TarvoltModel;

struct CoupledLeafValues {
  std::vector<double> values;             // n_nodes x K, node-major; 0 where no row reached
  std::vector<std::uint32_t> row_counts;  // rows of the list through each node
};

// Accumulates G and the K x K softmax Hessian along every listed row's path (a row
// listed twice counts twice), then per reached node solves (H + lambda_n I) v = -G
// with lambda_n = lambda_reg (1 + 1 / sqrt(count)) floored at 1e-6, centres v and caps
// its Newton decrement at newton_decrement_cap (1 when that is not > 0). A failed
// solve gives zeros. The tree is not modified.
CoupledLeafValues refit_coupled_softmax_leaves(const TarvoltModel& model, const DecisionTree& tree,
                                               const BinnedData& binned,
                                               std::span<const double> labels, double label_smooth,
                                               std::span<const double> probs,
                                               std::span<const std::uint32_t> rows, std::size_t k);

}  // namespace tarvolt
