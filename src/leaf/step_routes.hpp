// The one place that decides, per task and route, which damping and descent scope the
// leaf step rule applies to a tree before it moves the training scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "leaf/leaf_step_rule.hpp"

namespace tarvolt {

struct TarvoltModel;

// How a tree's outputs came to be before they move the scores:
//  - grown: a tree the loop has just grown (a class tree, a class-pair tree, the K
//    trees of a multi-output round, an ordered bucket's tree alike);
//  - correction: a tree revalued by the leaf-correction passes on the loop's gradients;
//  - refit: a tree already in the model whose values were refitted against the other
//    trees' residual (in-loop refits, backfits);
//  - resplit: a tree in the model whose leaves the re-split pass (n_leaf_splits) has
//    split once more, the new leaves Newton values against the other trees' residual;
//  - refine: a tree whose leaves (values, and with leaf terms their slopes) the
//    refinement passes (n_refine, and the one ending each re-split pass) refitted
//    against the other trees' residual, scaled by one line-searched step for the whole
//    tree (its outputs are moves already sized by that search: the passes read its
//    damped values at output x rate).
// Moves that take no rule on purpose are the unruled routes of leaf/step_gate.hpp.
enum class StepRoute : std::uint8_t { grown, correction, refit, resplit, refine };

// What the rule needs to know about the task and the tree.
struct StepRouteFacts {
  // The loss the trees descend is the focal loss (or its stand-in, see
  // single_output_step_loss): the kernel's hessian understates it, every output takes
  // the descent test and none is damped.
  bool focal = false;
  // The task's outputs past the gate are damped Newton values ("binary" and the class
  // columns of "multiclass"; squared error's Newton values are exact).
  bool damped = false;
  // Grown on a row sample (subsample_rate below 1, use_bootstrap, GOSS).
  bool sampled = false;
  // Grown on a sample whose leaves can follow a few rows: a GOSS sample (its drawn rows
  // of small gradient stand in for the rest at (1 - top rate) / other rate times their
  // weight), or any row sample of rows whose weights in the loss (sample weight times
  // class weight) differ beyond rounding (a leaf whose heavy rows were not drawn, or were
  // drawn twice, takes the values the others give it). Such a leaf can raise its rows'
  // loss at any size: weights 1e4 beside 1 raised a fit's training loss 3% in its first
  // tree at rate 0.3. See uneven_loss_weights.
  bool uneven_sample = false;
  // Grown on orthogonalised or bagging-weighted gradients, or on gradients residual
  // focus scaled past their hessians, which follow no loss.
  bool centred_or_bagged = false;
  // Grown on gradients shaped past their loss: clipped (grad_clip), where a leaf's clipped
  // sum can point against its rows' own slope (many small gradients of one sign beside a
  // clipped large one of the other), or averaged with earlier rounds' (grad_momentum),
  // which keeps pushing along residuals the earlier trees already took up. Either way a
  // value can raise its rows' loss at any size.
  bool shaped_gradients = false;
  // Honest: valued on other rows than the growth rows it moves too.
  bool honest = false;
  // The fit's monotone signs, which every rule holds its trees to (LeafStepRule).
  std::span<const std::int8_t> monotone = {};
};

// The rule of `route` on `loss` (none: no rule applies). Grown trees: damped values past
// the gate where the task damps; the descent test on every output for centred, bagged,
// clipped or momentum gradients and (where the task damps) honest trees and uneven samples, on the
// outputs past the gate for another row sample. Corrections: the descent test past the
// gate where the task damps. Refits: damped values past the gate where the task damps,
// then the descent test on every output. Re-splits and refinements: damped values and
// the descent test past the gate where the task damps (a re-split's other leaves are the
// loop's, already judged; a refinement's line search already holds the whole tree to a
// lower loss). A leaf with terms steps past the gate when its output on one of its rows
// does.
std::optional<LeafStepRule> route_step_rule(const std::optional<StepLoss>& loss, StepRoute route,
                                            const StepRouteFacts& facts, double lambda);

// The loss the rule judges a single-output tree by, with the facts it implies (focal,
// damped): the task's row loss (objective_row_loss); under binary_focus_gamma with a
// label strictly between 0 and 1, which has no focal loss the rule can read, the
// class-weighted logistic loss on the same labels, judged as the focal loss is (the
// descent test on every output). None for the objectives the rule does not hold.
struct SingleOutputStepLoss {
  StepLoss loss;
  StepRouteFacts facts;
};
std::optional<SingleOutputStepLoss> single_output_step_loss(const TarvoltModel& m, std::span<const double> y);

// The loss the rule judges a tree of the pairwise mix by (MixRowLoss, damped as the
// logistic loss is), its pair terms taken by the rule at the rows' margins: only for a
// tree judged at the margins it was grown on. Under binary_focus_gamma, whose focal factor
// the logistic part misses, it stands in as the focal loss's stand-in does (every output
// tested). None when the mix is off and when one class is absent (the mix is then the
// logistic loss alone, which single_output_step_loss holds).
std::optional<SingleOutputStepLoss> rank_mix_step_loss(const TarvoltModel& m, std::span<const double> y,
                                                       std::span<const double> margins);

// The loss the rule judges a "rank" tree by (RankRowLoss, damped as the logistic loss
// is): its pairs read at the margins the rule is applied at. None for other tasks and
// when one class is absent.
std::optional<SingleOutputStepLoss> rank_step_loss(const TarvoltModel& m, std::span<const double> y);

}  // namespace tarvolt
