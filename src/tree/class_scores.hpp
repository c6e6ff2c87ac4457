// A tree's move of one class column of row-major n x k scores.
#pragma once

#include <cstddef>
#include <span>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Adds the tree to class `cls` of row-major n x k scores (n = scores.size() / k): every
// row moves by the tree's full output as prediction reads it (lookup tables and leaf
// terms included), score += rate x output. The training scores reach it only through
// the step gate (TrainingScores::add_to_class); judges call it on scratch scores.
void add_class_tree_to_scores(const DecisionTree& tree, const BinnedData& binned,
                              std::span<double> scores, std::size_t k, std::size_t cls, double rate);

}  // namespace tarvolt
