// Best split of a node over a feature list, from per-feature histograms built on
// the fly or read from the node's pooled histogram, sequentially or in parallel;
// and the honest re-score of a split on two hashed halves of the node's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Builds each feature's histogram in the scratch arrays (each at least the largest
// listed slot count long; parallel tasks allocate their own of the same length).
SplitCandidate find_best_split(const SplitParams& params, const SplitNode& node,
                               std::span<const std::uint64_t> features,
                               std::span<double> scratch_grad, std::span<double> scratch_hess);

// Reads row i of `hist` for build_list[i]; features not in the build list are
// skipped. Candidates compete on gain x params.feature_gain_prior[feature] (1.0
// beyond the table); the returned gain is unweighted. The node's rows are read only
// by the honest re-score (none without rows).
SplitCandidate find_best_split_cached(const SplitParams& params, const SplitNode& node,
                                      const NodeHistogram& hist,
                                      std::span<const std::uint64_t> build_list,
                                      std::span<const std::uint64_t> features);

// find_best_split_cached for several nodes searched with the same settings and list
// (the two children of a split, say) in one parallel loop: result j is exactly the
// one-node search's for nodes[j] and *hists[j].
std::vector<SplitCandidate> find_best_splits_cached(const SplitParams& params,
                                                    std::span<const SplitNode> nodes,
                                                    std::span<const NodeHistogram* const> hists,
                                                    std::span<const std::uint64_t> build_list,
                                                    std::span<const std::uint64_t> features);

// Holdout loss reductions (fit on half A scored on B, and the reverse), or nothing
// when the halves are too small or light or a score is not finite. Reads lambda_reg,
// l1_reg and min_child_weight.
std::optional<std::pair<double, double>> score_split_honest(const SplitParams& params,
                                                            const SplitNode& node,
                                                            const SplitCandidate& candidate,
                                                            std::uint64_t hseed);

// Loss reduction on the eval node's rows of the split with leaf values fitted on the
// fit node's rows (each with its own sums); -inf when not computable.
double score_split_on_holdout(const SplitParams& params, const SplitNode& fit,
                              const SplitNode& eval, const SplitCandidate& candidate);

// Blend of a gain with its honest half scores r + t at pessimism p: never raises
// the gain.
double blend_honest_gain(double gain, double half_scores, double split_pessimism);

}  // namespace tarvolt
