// Class-pair rounds of the multiclass trainer: each round grows one tree on the two
// classes the model confuses most, stored as one tree per class (the tree, its
// negation, and zero trees for the other classes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "objective/softmax.hpp"

namespace tarvolt {

struct TarvoltModel;
struct DecisionTree;
struct MulticlassState;

// Whether every round of the fit is a pair round: multi_output_tree and honest off,
// n_trees_per_round = 1, K >= 2 and multiclass_pair_sequence on.
bool pair_rounds_apply(const TarvoltModel& m, std::size_t n_classes);

struct ClassPair {
  std::size_t a = 0;
  std::size_t b = 1;
};

// The pair a < b with the largest C[a][b] / max(n_a, 1) + C[b][a] / max(n_b, 1), C[y][c]
// summing the probability of class c over the rows of class y (rows of a class >= k
// skipped). Earlier pairs win ties; NaN scores never win; (0, 1) when none scores.
ClassPair most_confused_pair(std::span<const double> probs, std::span<const double> labels,
                             std::size_t n_rows, std::size_t k);

// Gradient and hessian of the score difference a - b for every row r < grad.size():
// g = w (p_a - t_a) - w (p_b - t_b), h = w (p_a + p_b - (p_a - p_b)^2) floored at 1e-16,
// with the weights and targets of the class gradients.
void pair_gradients(std::span<const double> probs, std::span<const double> labels, std::size_t k,
                    ClassPair pair, const ClassTargetRule& rule, std::span<double> grad,
                    std::span<double> hess);

// A copy of the tree with every output times `sign` (+1, -1 or 0); a zero copy holds
// 0.0 in every output, whatever the source value (an infinite or NaN leaf included).
DecisionTree scaled_tree_copy(const DecisionTree& tree, double sign);

// One pair round from the round's probabilities (s.probs): chooses the pair, grows and
// finishes its tree, moves the training and evaluation scores of both classes and
// stores K trees in class order.
void grow_pair_round(MulticlassState& s, std::uint64_t round);

}  // namespace tarvolt
