// Refinement passes over a trained "multiclass" ensemble: each tree's leaves are
// refitted against the softmax residual its class leaves with every other tree fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct TarvoltModel;

// The training rows a pass over a multiclass ensemble works on.
struct MulticlassRows {
  const BinnedData* binned = nullptr;
  std::span<const double> labels;  // at least n_rows labels
  std::uint64_t n_rows = 0;        // rows 0 .. n_rows - 1 of the bins
  std::size_t n_classes = 1;       // K, at least 1
  // Each row's K starting scores (row-major) as the fit set them; used when it holds
  // exactly n_rows x K values, else class_base_scores (of length K) or zeros.
  std::optional<std::span<const double>> start_scores;
};

// Rate of tree t in a multiclass score as prediction forms it: its dart_tree_weights
// entry (1.0 when absent) times learning_rate x multiclass_tree_lr_scale.
double multiclass_tree_rate(const TarvoltModel& model, std::size_t t);

// The class tree t serves: (t div max(multiclass_trees_per_class, 1)) mod K.
std::size_t multiclass_tree_class(const TarvoltModel& model, std::size_t t, std::size_t k);

// Row-major n_rows x K margins: the starting scores, then every tree's full output on
// the bins (lookup tables and leaf terms included) times its rate added to its class.
std::vector<double> multiclass_ensemble_margins(const TarvoltModel& model,
                                                const MulticlassRows& rows);

// `passes` passes over the trees in stored order. Each tree's refittable part (value,
// and with leaf_linear the linear terms over every numeric feature) comes out of its
// class's margins; its leaves are refitted on the class's softmax derivatives over the
// rows outside the tree's growth sample (tree_in_sample; every row without a bitset):
// a value, and slopes jointly when a leaf has two or more terms and two rows per term.
// The stored values and slopes move toward the solution by refine_alpha. A tree is
// rewritten only when that lowers the softmax loss of the rows it was judged on; leaves
// with a lookup table, and leaves without such a row, keep their output. Pair, ramp and
// quadratic terms of other modes stay in the margins unchanged.
void refine_trees_multiclass(TarvoltModel& model, const MulticlassRows& rows,
                             std::uint64_t passes);

}  // namespace tarvolt
