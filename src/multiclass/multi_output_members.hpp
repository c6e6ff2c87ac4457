// What the multiclass rounds of multi-output trees share: the K-column gradients, the
// plan of one member tree, its growth, the main-effect feature and the evaluation
// score update of a class tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "multiclass/coupled_leaves.hpp"
#include "multiclass/multiclass_state.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/row_sampling.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// Output-major K-column gradients and hessians of the multi-output growers (output k
// of row r at k * n_rows + r), allocated once per fit and refilled each round.
struct MultiOutputGrads {
  std::vector<double> grad;
  std::vector<double> hess;
};

// The plan of one member tree; every draw of the round is already in it.
struct MultiOutputJob {
  RowSample rows;
  FeatureMask feature_mask;
  RowSample grow_rows;
  RowSample honest_rows;
  std::vector<std::uint64_t> in_sample_bits;
  std::uint64_t seed = 0;
  std::uint64_t max_depth = 0;
  double lambda = 0.0;
  bool oblivious = false;
  bool extra_trees = false;
  bool adaptive = false;
  bool no_cat_pairs = false;  // categorical-pair splits off whatever the settings say
};

// Coupled leaves apply when they are asked for and probabilities are not averaged.
bool coupled_leaves(const TarvoltModel& m);

// Fills the class gradients of s.probs into `g`, every class's column side by side.
void fill_multi_output_grads(const MulticlassState& s, MultiOutputGrads& g);

// The feature a main-effect member of this round grows on (signal scores summed over
// the classes), or none.
std::optional<std::size_t> main_effect_feature(const MulticlassState& s, const MultiOutputGrads& g,
                                               std::uint64_t round);

// Grows one member as planned; reads only the job and the shared state, so members
// may grow side by side.
DecisionTree grow_multi_output_job(const MulticlassState& s, const MultiOutputGrads& g,
                                   const MultiOutputJob& job);

// Whether refit_class_leaves takes the Newton step: no robust leaf mode is set (a NaN
// kappa counts as set).
bool refits_class_leaves_by_newton(const TarvoltModel& m);

// Re-estimates a class tree's leaves on `rows` from one class's gradients: the robust
// refit when any robust leaf mode is set, else Newton, on the rows' leaves in
// `leaf_ids` when given (route_rows_to_leaves' ids of `rows` in this tree's structure).
void refit_class_leaves(const TarvoltModel& m, DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> grad, std::span<const double> hess, double lambda,
                        double weight_unit, std::span<const std::uint32_t> rows,
                        std::span<const std::uint32_t> leaf_ids = {});

// Class `cls`'s coupled values on every node some row of the refit reached; the
// others keep their values.
void take_coupled_values(DecisionTree& tree, const CoupledLeafValues& cv, std::size_t k, std::size_t cls);

// eval_margins[r, cls] += rate x the tree's output on evaluation row r.
void add_eval_class_scores(MulticlassState& s, const DecisionTree& tree, std::size_t cls, double rate);

}  // namespace tarvolt
