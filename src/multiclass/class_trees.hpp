// The per-class trees of a multiclass round: for each class its gradients, row samples
// and member trees, each grown by the single-output growers, passed through the leaf
// stage, added to the training and evaluation scores and stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "multiclass/multiclass_state.hpp"
#include "sample/row_sampling.hpp"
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

// Adds the tree to class `cls` of row-major n x k scores: every row moves by the
// tree's full output as prediction reads it (lookup tables and leaf terms included),
// score += rate x output, so the scores stay what the stored model gives.
void add_class_tree_to_scores(const DecisionTree& tree, const BinnedData& binned,
                              std::span<double> scores, std::size_t k, std::size_t cls, double rate);

}  // namespace tarvolt
