// The focal loss's overshoot check, shared by the passes that value leaves anew on
// margins the loop did not grow them at (leaf re-splitting, the in-loop refit, the
// soft-leaf refit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// Task "binary" trained on the focal loss (binary_focus_gamma > 0).
bool focal_loss_on(const TarvoltModel& m);

// gamma + 1. The focal kernel's hessian is the factor times p(1 - p); the loss whose
// gradient is factor x (p - y) curves up to gamma + 1 times as much, so a leaf valued on
// the kernel's hessian steps up to gamma + 1 times the loss's own Newton step.
double focal_curvature_scale(const TarvoltModel& m);

// Whether a leaf's step overshot: its rows' gradient sum, taken again with the step in
// place, points back and is larger than before the step. A step within twice the loss's
// own Newton step never does that on a quadratic, so the check binds only on steps the
// understated curvature blew up; such a leaf is valued again on its sums with the
// hessian times focal_curvature_scale.
bool focal_step_overshoots(double grad_before, double grad_after);

// The same check along a whole tree's step, from margins `before` to `after`: on the
// gradients summed with each row's move as its weight. A pass that values whole trees
// anew takes a few overshooting leaves in its stride (the loss's gradient rises
// steeply as rows cross to the wrong side, so such a leaf's rows often still end with a
// lower loss); it is the tree that overshoots as a whole that starts the swings which
// the next trees undo.
bool focal_tree_step_overshoots(std::span<const double> before, std::span<const double> after,
                                std::span<const double> grad_before,
                                std::span<const double> grad_after);

// Per node of [first, n_nodes): the sums over the rows whose leaf it is (rows in order)
// of the gradients before the step, their hessians, the gradients after it, and the rows.
struct LeafStepSums {
  std::size_t first = 0;
  std::vector<double> grad_before, hess_before, grad_after;
  std::vector<std::uint64_t> count;
  // Whether node v (>= first) overshot.
  bool overshoots(std::size_t v) const;
};

void sum_leaf_steps(std::span<const std::uint32_t> ids, std::span<const double> grad_before,
                    std::span<const double> hess_before, std::span<const double> grad_after,
                    std::size_t first, std::size_t n_nodes, LeafStepSums& out);

}  // namespace tarvolt
