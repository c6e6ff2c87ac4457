// The per-row losses the leaf step rule judges a leaf's step by: the plain objectives,
// the focal loss, and the softmax loss along a class-pair tree.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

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
  // The margin derivative of operator(): the kernel's gradient over 2^gamma.
  double slope(double margin, double y) const;
};

// The rule of the model's current focal strength; none unless the task is "binary",
// binary_focus_gamma > 0, rank_mix_alpha is 0 (the pairwise mix descends another loss)
// and every label is 0 or 1 (a label between them adds a term the rule does not hold).
std::optional<FocalRowLoss> focal_row_loss(const TarvoltModel& m, std::span<const double> y);

// The per-row loss whose margin derivative is the gradient compute_gradients gives:
// squared error, Huber with a fixed threshold, logistic with class weights (a label
// between 0 and 1 is a soft target), or the focal loss above. None for the objectives it
// does not hold (an automatic Huber threshold, the pairwise mix, other tasks, the focal
// loss on labels between 0 and 1).
struct ObjectiveRowLoss {
  enum class Kind { squared, huber, logistic, focal } kind = Kind::squared;
  double huber_threshold = 0.0;
  double pos_weight = 1.0, neg_weight = 1.0;
  FocalRowLoss focal;
  double operator()(double margin, double y) const;
  // The margin derivative of operator(); NaN for the focal loss (whose rules take
  // FocalRowLoss itself).
  double slope(double margin, double y) const;
};
std::optional<ObjectiveRowLoss> objective_row_loss(const TarvoltModel& m, std::span<const double> y);

// The softmax loss of a row along a class-pair tree, which moves class a's score up and
// class b's down by the same step d: log(p_a e^d + p_b e^-d + p_rest) - (t_a - t_b) d,
// from the row's probabilities before the step and its targets. The rule takes log p_a
// as the row's margin and t_a - t_b as its label; log p_b and the log of the other
// classes' share come per row from the spans here.
struct PairRowLoss {
  std::span<const double> log_b, log_rest;
  static double loss(double log_a, double log_b, double log_rest, double gap, double d);
  // The derivative in d: p_a(d) - p_b(d) - (t_a - t_b).
  static double slope(double log_a, double log_b, double log_rest, double gap, double d);
};

// The rank-mixed "binary" loss of row r as the rule reads it, at a move u from the
// margin `base` its pair terms were taken at: (1 - alpha) times the class-weighted
// logistic loss, plus alpha times the pair terms' second-order model g u + h u^2 / 2.
// The pairwise loss couples rows of every leaf, so no leaf's share of it can be read
// alone; the model has the gradient and curvature the tree was grown on. A leaf of rows
// whose pairs still pull keeps its Newton value; one of rows whose pairs are settled
// (curvature near 0) is judged on its logistic part, which the Newton value of the
// settled pairs' vanishing curvature would overshoot by thousands of logits.
struct MixRowLoss {
  ObjectiveRowLoss logistic;
  double alpha = 0.0;
  double pair_factor = 1.0;                  // 1 / temperature, as the kernel takes it
  std::vector<double> pair_grad, pair_hess;  // per row, from take_pair_terms
  double loss(double base, double y, std::size_t r, double u) const;
  double slope(double base, double y, std::size_t r, double u) const;
};

// The "rank" loss of row r as the rule reads it, at a move u from its margin: the
// pairwise logistic loss of every pair that holds the row (its own partner and the rows
// whose partner it is, see rank_partners), each partner held at its margin before the
// step. Its slope and curvature at u = 0 are the gradient and hessian the loop fits, and
// it flattens as the row's pairs settle, as the logistic loss does: a leaf valued on the
// near-zero curvature of rows whose pairs are confidently wrong (or settled) is judged
// where its value takes them.
struct RankRowLoss {
  std::vector<std::size_t> first;    // per row, its first entry in `partner`; n + 1 entries
  std::vector<std::size_t> partner;  // the rows each row is paired with
  double loss(std::span<const double> margins, double y, std::size_t r, double u) const;
  double slope(std::span<const double> margins, double y, std::size_t r, double u) const;
};

// The pairs of the first n rows' labels; none when one class is absent (the loop then
// descends the logistic loss).
std::optional<RankRowLoss> rank_row_loss(std::span<const double> y, std::size_t n);

// Fills the mix's pair terms at `margins` (both classes present in `y`). A pass over
// every pair: taken only for a tree the rule reads.
void take_pair_terms(MixRowLoss& mix, std::span<const double> margins, std::span<const double> y);

// Sum over rows in order of loss(margins[r], y[r]) times the usable sample weight.
double weighted_objective_loss(const ObjectiveRowLoss& loss, std::span<const double> y,
                               std::optional<std::span<const double>> sample_weight,
                               std::span<const double> margins);

}  // namespace tarvolt
