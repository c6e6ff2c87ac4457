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
// One training row's share of a coupled softmax system: with y the row's class
// (saturating), w its class weight (when there are exactly K weights and y < K, else 1),
// t its targets (smoothed by label_smooth) and p its probabilities of the round, the
// gradient w (p - t) and the Hessian w (diag(p) - p p^T).
struct SoftmaxRowTerms {
  SoftmaxRowTerms(const TarvoltModel& model, std::span<const double> labels, double label_smooth,
                  std::span<const double> probs, std::size_t k);
  // Fills grad (K) and hess (K x K, row-major) for row i; returns the Hessian's trace.
  double read(std::uint32_t i);

  std::vector<double> grad, hess;

 private:
  std::span<const double> labels_, probs_, weights_;
  double label_smooth_;
  std::size_t k_;
  std::vector<double> target_;
};

// The centred Newton step of one K-class system: v solves (H + lambda I) v = -G
// (zeros when the solve fails), has its mean removed, and is scaled to Newton
// decrement cap^2 when -G.v is finite and larger than that.
std::vector<double> coupled_newton_step(std::size_t k, std::span<const double> hess,
                                        std::span<const double> grad, double lambda, double cap);

// The ridge of a coupled system over `count` rows: lambda (1 + 1 / sqrt(count)), count
// at least 1, floored at 1e-6.
double coupled_ridge(double lambda, std::uint64_t count);

CoupledLeafValues refit_coupled_softmax_leaves(const TarvoltModel& model, const DecisionTree& tree,
                                               const BinnedData& binned,
                                               std::span<const double> labels, double label_smooth,
                                               std::span<const double> probs,
                                               std::span<const std::uint32_t> rows, std::size_t k);

}  // namespace tarvolt
