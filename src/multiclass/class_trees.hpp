// The per-class trees of a multiclass round: for each class its gradients, row samples
// and member trees, each grown by the single-output growers, passed through the leaf
// stage, added to the training and evaluation scores and stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "leaf/step_gate.hpp"
#include "leaf/step_routes.hpp"
#include "multiclass/multiclass_state.hpp"
#include "sample/row_sampling.hpp"
#include "tree/class_scores.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// Grows the round's trees for classes 0 .. K - 1 from the round's probabilities
// (s.probs), appending them to the model in class order. Every random draw is made in
// class and member order first; classes may then grow side by side on the current
// pool, each on its own thread, with the same trees as one after another.
void grow_class_trees(MulticlassState& s, std::uint64_t round);

// A member's rows after the honest split: the rows the tree is grown (and, outside
// honest mode, leave-one-out scored) on, and the held-out rows its leaves are refitted on.
struct ClassMemberRows {
  std::vector<std::uint32_t> grow_rows;
  std::vector<std::uint32_t> honest_rows;
};

// The honest split of one member's sample (draws the fraction form's shuffle from
// `rng`); without `honest` every row of the sample grows the tree (and is scored
// leave-one-out). The out-of-bag form appends the sample's bitset to tree_in_sample
// when n_refine is not 0.
ClassMemberRows split_honest_rows(TarvoltModel& model, ChaCha12Rng& rng, RowSample sample,
                                  std::uint64_t n_rows);

// The grower the policy selects ("leafwise" and "trunk1_balanced": best-first,
// "oblivious", anything else depthwise), with the per-class trees' arguments. A
// main-effect member is grown depthwise to min(max_depth, main_effect_depth) on its
// one feature, without oblique, adaptive or categorical-pair splits.
DecisionTree grow_class_tree(const MulticlassState& s, GrowPolicy policy,
                             bool main_effect, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> feature_mask, std::uint64_t seed,
                             std::span<const double> grad, std::span<const double> hess);

// The leaf stage of a per-class member tree grown with `policy`, up to the point its
// outputs enter the scores, on the given gradients and hessians.
void run_member_leaf_stage(const MulticlassState& s, std::vector<double>& grad,
                           std::vector<double>& hess, DecisionTree& tree, std::uint64_t round,
                           const ClassMemberRows& rows, GrowPolicy policy);

// The rate every class tree moves the training scores by (honest trees, members and
// class-pair trees alike): learning_rate x multiclass_tree_lr_scale.
double class_tree_rate(const TarvoltModel& m);

// One class's column of scores: entry i at data[i * stride + offset].
struct ScoreColumn {
  std::span<const double> data;
  std::size_t stride = 1, offset = 0;
  double operator[](std::size_t i) const { return data[i * stride + offset]; }
};

// The gate of every tree that moves the multiclass training scores: the leaf step rule
// of `route` (route_step_rule) for a tree about to move class `cls`'s scores by its
// output times `rate`. On the class's own column the softmax loss is a logistic loss
// (weight: the row's class weight; label: the row's target for the class, smoothed
// under label_smooth) on the margin less the log of the other classes' total, taken at
// `at.probs` (empty: the round's probabilities, of the training scores under
// fold_ordered) plus the column's move since then (`at.now` less `at.start`, when both
// are given). The class columns damp their outputs past the gate; a grown tree on a row
// sample or an honest one, and every refitted tree, take the descent test too. Judged on
// every training row, as the tree moves every one, and on the model's scale under a
// training temperature.
struct ClassStepBase {
  std::span<const double> probs;
  std::optional<ScoreColumn> now, start;
};
// `finish`: what the caller does to the tree after the rule and before the gate (a move
// back toward its old values, the walk of its outputs), handing back the outputs the
// step carries (empty: none, see GatedTree).
using ClassGateFinish = std::function<std::span<const double>()>;
GatedTree gate_class_tree(const MulticlassState& s, std::size_t cls, DecisionTree& tree, double rate,
                          StepRoute route, const ClassStepBase& at, const ClassGateFinish& finish = {});

// The same for a class-pair tree, which moves class `a` up and class `b` down by its
// output times `rate`, on the softmax loss along that move (PairRowLoss).
GatedTree gate_pair_tree(const MulticlassState& s, std::size_t a, std::size_t b, DecisionTree& tree, double rate);

// The factor from the loop's scores to the loss's (1 / T under a training temperature).
double class_score_unit(const MulticlassState& s);
// A row of class y's target for class c of k, as the gradients take it.
double class_target(const TarvoltModel& m, std::uint64_t y, std::size_t c, std::size_t k);
// A row of class y's class weight (1 without class weights).
double row_class_weight(const TarvoltModel& m, std::uint64_t y, std::size_t k);

}  // namespace tarvolt
