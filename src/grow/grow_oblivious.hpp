// The oblivious grower: every level splits all current leaves with one shared rule
// (one feature, one threshold or category set, one missing side), chosen by scoring
// each candidate feature over all leaves of the level at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "grow/split_acceptance.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// The shared rule of a level as one feature proposes it. gain 0 = nothing better
// than no rule; -inf = the feature cannot split.
struct LevelSplit {
  double gain = 0.0;
  std::uint64_t feature = 0;
  std::uint16_t split_bin = 0;  // numeric: codes <= split_bin go left
  bool missing_goes_left = true;
  bool is_cat_split = false;
  std::vector<std::uint64_t> cat_left_mask;  // bit b set: category bin b goes left
};

// Read-only inputs shared by every feature scoring of one level.
struct LevelContext {
  const BinnedData* binned = nullptr;
  std::span<const NodeRowRange> leaf_ranges;  // current leaves, in order
  std::span<const std::uint32_t> rows;        // the grower's row copy
  std::span<const double> hess;
  double lambda_reg = 0.0;
  std::span<const GradMoments> leaf_sums;     // (G, H, S, n) per current leaf
  double min_child_weight = 0.0;              // floored
  double l1_reg = 0.0;
  double gamma = 0.0;                         // charged once per qualifying leaf
  double gain_penalty = 0.0;
  double leaf_var_shrink = 0.0;
  bool extra_trees = false;
  std::uint64_t seed = 0;
  std::uint64_t depth = 0;                    // the level, 0 for the root
  double dispersion = 1.0;  // the tree's gains' unit (gradient_dispersion of its rows)
  double weight_unit = 1.0;  // the fit's mean row weight: the unit of the hessian floors
  // The hessians and the scored gradients of rows[j] at position j, when given: the
  // per-feature passes then read them in sequence instead of gathering them row by
  // row. When empty, the scoring builds them from `hess` and the gradients it is given.
  std::span<const double> ordered_hess;
  std::span<const double> ordered_grad;
};

// Best rule of feature f over all leaves of the level; gradients come from `grad`
// (so that the permutation gate can score shuffled gradients) unless ctx holds them
// ordered already, which must then be grad's.
LevelSplit score_oblivious_feature(const LevelContext& ctx, std::uint64_t f,
                                   std::span<const double> grad);

// Best rule over the candidates: strictly larger gain wins, the earlier feature on
// ties, independent of the thread count.
LevelSplit evaluate_oblivious_level(const LevelContext& ctx, bool parallel,
                                    std::span<const std::uint64_t> features,
                                    std::span<const double> grad);

// The parallel body of evaluate_oblivious_level, on the current pool.
LevelSplit par_best_oblivious_feature(const LevelContext& ctx,
                                      std::span<const std::uint64_t> features,
                                      std::span<const double> grad);

// Reads binned, grad, hess, lambda_reg, l1_reg, gamma, min_child_weight,
// gain_penalty, leaf_var_shrink, rows, max_depth, feature_mask, extra_trees, seed and
// sampling_factor;
// every other field is ignored. Node ids run breadth-first, left before right. Only
// leaves that hold rows are split; a leaf without rows stays a leaf with value 0, so
// nodes and work grow with the rows, not with 2^depth, and any depth is safe.
DecisionTree grow_tree_oblivious(const TreeGrowParams& params);

// Frees the buffers the oblivious trees of this thread kept between trees.
void release_oblivious_buffers();

}  // namespace tarvolt
