// The joint step of class trees on the softmax loss: each class tree passes the step rule
// on its own column, but the K of them move every row's scores at once, and the softmax
// loss they raise together is judged here (the K trees of a multi-output member leaf by
// leaf, the per-class trees of a round as a whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "multiclass/multiclass_state.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// `trees[c]` moves class c's training scores by its output times `rate`; every one is a
// clone of `shape` (the same leaves, whatever tables or terms each holds). `base`: the
// n x k scores before the member. Each leaf of `shape` keeps the first share of 1, 1/2,
// ..., 1/64 of its K outputs at which its rows' softmax loss (class-weighted, smoothed
// targets, on the model's scale) does not rise, else 0; its outputs in every class tree
// are scaled by that share. Sums run over fixed chunks of rows added in order. Returns
// whether any output changed.
bool keep_joint_descent(const MulticlassState& s, std::span<DecisionTree* const> trees, const DecisionTree& shape,
                        std::span<const double> base, double rate);

// The class-weighted softmax loss (as above) summed over the training rows at `scores`
// (n x k), read from `probs`, their probabilities (softmax of the scores / T), where one
// log does; summed as round_descent_share sums.
double round_loss_sum(const MulticlassState& s, std::span<const double> scores, std::span<const double> probs);

// The share of a round's move that its trees keep: 1 when the softmax loss over the
// training rows (as above) at s.scores is not above its value at `round_start` (the
// n x k scores before the round), else the first of 1/2, ..., 1/64 of the move from
// `round_start` to s.scores at which it is not, else 0. `end_probs`, when given, are the
// probabilities of s.scores, from which the loss after the round is read. `loss_sums`,
// when given and not empty, holds the loss before the round (round_loss_sum at
// `round_start`); it is left holding the loss at s.scores. At most one log-sum-exp per
// row and share tried.
double round_descent_share(const MulticlassState& s, std::span<const double> round_start,
                           std::span<const double> end_probs, std::vector<double>* loss_sums = nullptr);

// The per-class trees of a round (the last K x members trees of the model, class-major,
// each of class c moving column c by its output times `rate`; s.probs, or under
// fold_ordered s.folds.model_probs, the probabilities of `round_start`), judged together: every
// tree is scaled by round_descent_share, and when that is below 1 the training and
// evaluation scores (`eval_start`: the evaluation margins before the round) are built
// again from the round's start with the scaled trees. The round's probabilities are
// not read again once it is judged: they become those of s.scores, and when the round
// keeps its trees whole, the next round takes them and their loss (next_probs_ready,
// next_probs_loss); a round started from such probabilities (s.probs_loss) does not sum
// their loss again. Returns the share kept.
double keep_round_descent(MulticlassState& s, const TrainingScores::Saved& round_start,
                          std::span<const double> eval_start, double rate);

// A merged leaf of a class tree (the sibling merge of n_refine) takes its siblings'
// hessian-weighted mean, a value neither leaf was fitted to, which the step rule has not
// seen. Tree t's leaves flagged in `merged_leaves[t]` (as the merge returns them) each
// keep the first share of 1, 1/2, ..., 1/64 of their step at which their rows' softmax
// loss (as above) against the scores without the tree does not rise, else 0; the other
// leaves keep their values. `scores`: the n x k scores of the model after the merge,
// moved along as trees change.
void keep_merged_class_leaves_descent(MulticlassState& s, std::vector<double> scores,
                                      const std::vector<std::vector<std::uint8_t>>& merged_leaves);

}  // namespace tarvolt
