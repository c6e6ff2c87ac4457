// Re-estimating a grown tree's leaf values from per-row gradients: the regularised
// Newton step and the robust estimators (MAD clip, median blend, adaptive blend,
// trimming). Only values, node_h_sum and node_count of leaves change.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

// ids[i] = leaf of rows[i] (feature-major training codes). Large row lists are routed
// in parallel; each entry is computed alone, so the result never depends on the pool.
void route_rows_to_leaves(const DecisionTree& tree, const BinnedData& binned,
                          std::span<const std::uint32_t> rows, std::vector<std::uint32_t>& ids);

// What a Newton refit makes of a leaf whose rows all weigh 0 (no gradient, no hessian)
// and so give no value of their own.
enum class WeightlessLeaf : std::uint8_t {
  // The leaf keeps its value and statistics: it is on the model's scale, and a refit
  // that blends with it must not pull it toward 0 on no evidence.
  keep,
  // The leaf's value becomes 0: the refit replaces values that the grower may have
  // found on other gradients (rank split gradients put a poisson leaf of weight 0 at
  // e^44).
  zero,
};

// The honest refit's rule for such leaves: with a prior weight (honest_tau != 0) it
// blends with the structure rows' value and keeps it; without one it replaces it.
inline WeightlessLeaf honest_weightless_leaf(double honest_tau) {
  return honest_tau == 0.0 ? WeightlessLeaf::zero : WeightlessLeaf::keep;
}

// Per leaf over the rows: v = -ST(G, l1) / (H + max(10 / n, 1) * lambda); with
// blend_prior b > 0 the old value keeps weight b / (b + n). Leaves with H <= 0 keep
// value and statistics, except weightless ones (H = G = 0) under WeightlessLeaf::zero.
// A repeated row counts once per occurrence.
void refit_leaves_newton(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, double lambda, double blend_prior,
                         WeightlessLeaf weightless, double l1, std::span<const std::uint32_t> rows,
                         double weight_unit = 1.0);
// The same with the rows' leaves given (ids[i] = route_rows_to_leaves' leaf of rows[i]
// in this tree), for trees of one structure refitted on the same rows.
void refit_leaves_newton_routed(DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                double lambda, double blend_prior, WeightlessLeaf weightless,
                                double l1, std::span<const std::uint32_t> rows,
                                std::span<const std::uint32_t> ids, double weight_unit = 1.0);

// The same, each row's leaf read from leaf_map (one entry per matrix row, as a grower
// writes it) when it holds one for every row given; else the rows are routed.
void refit_leaves_newton_mapped(DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                double lambda, double blend_prior, WeightlessLeaf weightless,
                                double l1, std::span<const std::uint32_t> rows,
                                std::span<const std::uint32_t> leaf_map, double weight_unit = 1.0);

// Internal nodes get the same Newton value over the rows below them (their leaves' sums),
// with node_h_sum and node_count to match; nodes whose rows carry no hessian keep theirs,
// except weightless ones (WeightlessLeaf::zero: their values are the grower's).
// For trees grown on transformed gradients, whose internal values are on the transform's
// scale while their leaves are refitted to the real one.
void refit_internal_nodes_newton(DecisionTree& tree, const BinnedData& binned,
                                 std::span<const double> grad, std::span<const double> hess,
                                 double lambda, double l1, std::span<const std::uint32_t> rows,
                                 double weight_unit = 1.0);

// The robust settings: `leaf_trim_pct`, `leaf_median_blend`, `leaf_mad_clip`,
// `leaf_adaptive_blend_kappa` and `leaf_median`.
struct RobustLeafSettings {
  double trim_pct = 0.0;
  double median_blend = 0.0;
  double mad_clip = 0.0;
  double kappa = 0.0;
  bool median = false;
  // Logistic losses ("binary", "rank", and softmax per class): every row of a leaf wants an unbounded margin of
  // its own (its Newton step is about +-1/p), so a median, clip or trimmed mean of those
  // steps is the majority label's step and has no finite fixed point: leaves keep
  // pushing after the leaf's mean gradient is zero. There a robust value may only damp
  // the leaf's Newton value on the same rows: same sign, never larger. "poisson" too: on
  // zero-inflated counts the median or trimmed step is the zeros' step (about -1) while
  // the leaf's mean gradient is zero, and the leaves drift down round after round.
  bool newton_bound = false;
  // The fit's mean row weight: the unit of the floors on hessians and denominators.
  double weight_unit = 1.0;
};
RobustLeafSettings robust_leaf_settings(const TarvoltModel& model, double weight_unit);

// True when any robust mode is configured (a negative kappa selects the plain Newton
// refit, which counts).
bool any_robust_leaf_mode(const RobustLeafSettings& s);

// The first applicable of MAD clip, median blend (w = 1 with `median`), adaptive blend
// (kappa > 0; kappa < 0 is the Newton refit without L1), trimming, else the Newton
// refit without L1; blended toward the old value by the rows it used / (prior + rows).
// `weightless` applies to the Newton refit; the other modes keep such leaves.
void refit_leaves_robust(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, double lambda, double blend_prior,
                         WeightlessLeaf weightless, const RobustLeafSettings& settings,
                         std::span<const std::uint32_t> rows);

}  // namespace tarvolt
