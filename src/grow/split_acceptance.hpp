// The acceptance test a grower applies to a node's best split before making it:
// the in-sample gain shrunk by tests against over-fitting (complexity penalty, path
// evidence, variance attenuation, random-bin null, half agreement, cross-fit,
// permutation gate), or -inf to reject.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// (feature, weight) pairs carried down a path of an adaptive depthwise tree; weights
// in [0, 4], at most one entry per feature, empty at the root.
using path_evidence = std::vector<std::pair<std::uint64_t, double>>;

// The weight of `feature` in the list, 0 when absent.
double evidence_weight(const path_evidence& evidence, std::uint64_t feature);

// One node as the tests see it. The tree's split settings supply the matrix (with
// split_pessimism and signal_gate), the slices, lambda_reg, l1_reg, the floored
// min_child_weight and the tree's seed.
struct SplitAssessContext {
  const SplitParams* search = nullptr;
  double root_hess = 0.0;
  std::uint64_t max_depth = 0;
  SplitNode node;                           // the node's rows and sums
  std::uint64_t depth = 0;
  std::span<const std::uint64_t> features;  // the node's candidate list
  std::uint64_t node_id = 0;
};

// Adjusted gain of the candidate; -inf rejects, and growers treat any result <= 0 as
// a rejection. `power` is leaf_var_shrink.
double assess_split_candidate(bool adaptive, const SplitAssessContext& ctx,
                              double evidence_weight, double power,
                              const SplitCandidate& candidate);

// Gradient moments of a row set: sums of g, h and g^2, and the row count.
struct GradMoments {
  double grad = 0.0;
  double hess = 0.0;
  double grad_sq = 0.0;
  double count = 0.0;
};

// Share of the split gain that survives shrinking each child (and the parent)
// towards 0 by how noisy its mean gradient is; nothing when not applicable.
std::optional<double> attenuated_gain_fraction(const GradMoments& node, const GradMoments& left,
                                               const GradMoments& right, double lambda_reg,
                                               double l1_reg, double min_child_weight,
                                               double power);

// Balance of a split: 1 for an even split, towards 1e-4 for a lopsided one.
double split_balance(double node_hess, double left_hess, double right_hess);

// Over-fitting risk of a split, in [0, 0.6].
double score_split_risk(std::uint64_t depth, std::uint64_t max_depth,
                        const SplitCandidate& candidate, double node_hess, double root_hess,
                        double left_hess, double right_hess);

// Sum of the two cross-fitted holdout scores on hashed folds, or nothing.
std::optional<double> crossfit_split_gain(const SplitAssessContext& ctx,
                                          const SplitCandidate& candidate);

// K shrunk when two hashed halves of the rows disagree on the split's direction;
// unchanged unless `run`, K > 0, at least 64 rows and split_pessimism > 0.
double half_agreement_factor(const SplitAssessContext& ctx, double k,
                             const SplitCandidate& candidate, bool run);

// Largest finite gain of a split of the rows into 32 hashed random bins (two
// passes), at least 0: the gain pure noise reaches on this node.
double random_bin_null_gain(const SplitAssessContext& ctx);

// Best gain found on the node after shuffling its gradients among its rows, at
// least 0.
double permuted_null_gain(const SplitAssessContext& ctx);

// Complexity penalty of the adaptive policy, >= 0, in the gains' unit `gain_unit` (the
// tree's sum g^2 / sum h, which an adaptive tree's SplitParams::dispersion holds).
double split_complexity_penalty(std::uint64_t depth, std::uint64_t max_depth, std::uint64_t n_rows,
                                std::uint64_t n_candidates, const SplitCandidate& candidate,
                                double node_hess, double root_hess, double left_hess,
                                double right_hess, double evidence_weight, double gain_unit);

// The children's evidence after a split on `feature` with adjusted gain `gain` and
// penalty `penalty`.
path_evidence update_path_evidence(const path_evidence& evidence, std::uint64_t feature,
                                   double gain, double penalty);

}  // namespace tarvolt
