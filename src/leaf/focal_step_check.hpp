// The step check: each leaf's step is kept only as far as it lowers its rows' loss
// (the focal loss, or the plain objective under gradients that follow no loss).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;
struct DecisionTree;

// The loss whose margin derivative is the focal kernel's gradient (class weight times
// (p - y)(2q)^gamma, q the probability of the wrong class): per row, for labels 0 and 1,
//   class weight x 2^gamma x (-log(1 - q) - J(q)),  J(q) = integral_0^q (1 - s^g)/(1 - s) ds.
// The loss is convex in the margin, but its curvature is up to gamma + 1 times the
// kernel's hessian and grows as rows cross to the wrong side, so a leaf valued on the
// kernel's hessian can overshoot far past the loss's minimum. J comes from a 16-node
// Gauss-Legendre rule (its integrand is smooth; the error is below 1e-4 for gamma < 1
// and below 1e-9 from gamma 1 on), the same rule for every margin compared.
struct FocalRowLoss {
  double gamma = 0.0;
  double pos_weight = 1.0, neg_weight = 1.0;
  std::array<double, 16> node_pow{};  // node^gamma of the rule's nodes
  double operator()(double margin, double y) const;
  // No margin derivative is kept: every node gets the exact check.
  double slope(double, double) const;
};

// The rule of the model's current focal strength; none unless the task is "binary",
// binary_focus_gamma > 0, rank_mix_alpha is 0 (the pairwise mix descends another loss)
// and every label is 0 or 1 (a label between them adds a term the rule does not hold).
std::optional<FocalRowLoss> focal_row_loss(const TarvoltModel& m, std::span<const double> y);

// Per node of a tree whose rows land in nodes `ids`: the share of the rows' steps kept.
// Rows sit at `base` before the step and move by `step`; a node keeps 1 when its rows'
// loss (times the sample weights when given) does not rise at the full step, else the
// largest of 1/2, 1/4, ..., 1/64 at which it does not, else 0. Nodes without rows keep
// 1. A convex loss cannot rise over a step whose end still slopes down along it, so a
// node whose rows' derivatives at the full step, times the step, sum to at most 0 keeps
// 1 without its losses being evaluated. Sums run over fixed chunks of rows added in
// order, so the result is the same on any thread count.
std::vector<double> focal_leaf_step_shares(const FocalRowLoss& loss, std::span<const double> y,
                                           std::optional<std::span<const double>> sample_weight,
                                           std::span<const double> base,
                                           std::span<const double> step,
                                           std::span<const std::uint32_t> ids, std::size_t n_nodes);

// The per-row loss whose margin derivative is the gradient compute_gradients gives:
// squared error, Huber with a fixed threshold, logistic with class weights, or the focal
// loss above. None for the objectives it does not hold (an automatic Huber threshold,
// the pairwise mix, other tasks, the focal loss on labels between 0 and 1).
struct ObjectiveRowLoss {
  enum class Kind { squared, huber, logistic, focal } kind = Kind::squared;
  double huber_threshold = 0.0;
  double pos_weight = 1.0, neg_weight = 1.0;
  FocalRowLoss focal;
  double operator()(double margin, double y) const;
  // The margin derivative of operator(); NaN for the focal loss.
  double slope(double margin, double y) const;
};
std::optional<ObjectiveRowLoss> objective_row_loss(const TarvoltModel& m, std::span<const double> y);

// The same per-node step shares for the loss of `objective_row_loss`.
// With `candidates` (one flag per node), only the flagged nodes are checked; the others
// keep 1.
std::vector<double> leaf_step_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight,
                                     std::span<const double> base, std::span<const double> step,
                                     std::span<const std::uint32_t> ids, std::size_t n_nodes,
                                     std::span<const std::uint8_t> candidates = {});

// Per node: the share of its value kept as a damped Newton step on its rows' loss
// regularised by lambda: node v's rows sit at `base` and its value `node_values[v]`
// moves each of them by value[r] (the node's value, or its output for the row). A node
// keeps the first of 1, 1/2, ..., 1/64 at which the rows' loss plus lambda / 2 times
// the kept value squared falls by at least a quarter of what the loss's slope along the
// value promises, else 0. Only flagged nodes are checked when `candidates` is given.
// Sums run over fixed chunks of rows added in order, as in the step shares.
std::vector<double> newton_value_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                        std::optional<std::span<const double>> sample_weight,
                                        std::span<const double> base, std::span<const double> value,
                                        std::span<const std::uint32_t> ids,
                                        std::span<const double> node_values, double lambda,
                                        std::span<const std::uint8_t> candidates = {});

// Sum over rows in order of loss(margins[r], y[r]) times the usable sample weight.
double weighted_objective_loss(const ObjectiveRowLoss& loss, std::span<const double> y,
                               std::optional<std::span<const double>> sample_weight,
                               std::span<const double> margins);

// Whether any share is below 1.
bool any_step_cut(std::span<const double> shares);

}  // namespace tarvolt
