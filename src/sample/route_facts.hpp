// The one builder of the facts the step rule's routes read (StepRouteFacts): what the loss
// implies, how a grown tree's rows were drawn and weighed, and whether the gradients it
// grew on follow the loss. Every trainer and pass takes its facts from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "leaf/step_routes.hpp"

namespace tarvolt {

struct TarvoltModel;

// Weights whose spread (largest less smallest) is within this share of the largest count
// as one weight. Far above what rounding leaves in a double weight (an ulp is 2^-52 of it;
// a weight worked out in a thousand roundings is still within 2^-40), and far below any
// weighting that could make a leaf follow a few rows: a spread of 2^-30 moves a leaf's
// value by about as much. An ulp on one weight then never changes a route.
inline constexpr double UNEVEN_WEIGHT_SPREAD = 0x1p-30;

// Whether the rows' weights in the loss the rule judges, sample weight (as the gradients
// take it) times class weight, differ by more than UNEVEN_WEIGHT_SPREAD; rows of weight 0
// count for nothing. Class weights are those of task "binary" (the class of a label above
// 0.5, binary_class_weights) and of task "multiclass" (`n_classes` of them, the label the
// class index); other tasks have none.
bool uneven_loss_weights(const TarvoltModel& m, std::span<const double> labels,
                         std::optional<std::span<const double>> sample_weight, std::size_t n_classes = 0);

// How a tree the loop grew came to be: its round (orthogonalisation acts from the second),
// whether the round's rows are a GOSS sample, and whether the fit's rows weigh unevenly in
// the loss (uneven_loss_weights, once per fit).
struct GrowthFacts {
  std::uint64_t round = 0;
  bool goss = false;
  bool uneven_weights = false;
};

// The facts of a tree of `m`'s fit: `loss_facts` those its loss implies (focal, damped,
// monotone: single_output_step_loss and kin), with the fit's own (honest) and, for a tree
// grown by the loop (`grown`), those of its growth: its row sample, an uneven one, and
// gradients that follow no loss (orthogonalised, bagging-weighted, scaled by residual
// focus past their hessians, clipped, averaged with earlier rounds' by momentum). A tree
// revalued after it grew (corrections, refits, re-splits, refinements) has no growth
// facts: its values were refitted on the rows.
StepRouteFacts step_route_facts(const TarvoltModel& m, const StepRouteFacts& loss_facts,
                                const std::optional<GrowthFacts>& grown);

}  // namespace tarvolt
