// The focal loss's overshoot check.
#include "leaf/focal_overshoot.hpp"

#include <cmath>

#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {

// Compares gradient sums taken before and after a step to tell whether the step went too far under
// the focal loss. sum_leaf_steps fills a LeafStepSums per node, whose overshoots() then answers
// for one leaf, while focal_tree_step_overshoots folds a whole tree into one pair of sums. Both
// routes end in focal_step_overshoots.
bool focal_loss_on(const TarvoltModel& m) {
  return m.task.kind() == TaskKind::binary && m.binary_focus_gamma > 0.0;
}

double focal_curvature_scale(const TarvoltModel& m) { return m.binary_focus_gamma + 1.0; }

bool focal_step_overshoots(double grad_before, double grad_after) {
  // Both comparisons are strict, so a zero or NaN sum never counts: -4 before and 3 after gives
  // false, -4 and 5 gives true.
  return grad_before * grad_after < 0.0 && std::fabs(grad_after) > std::fabs(grad_before);
}

bool focal_tree_step_overshoots(std::span<const double> before, std::span<const double> after,
                                std::span<const double> grad_before,
                                std::span<const double> grad_after) {
  const std::size_t n = before.size();
  TV_CHECK(after.size() >= n && grad_before.size() >= n && grad_after.size() >= n,
           "step margins or derivatives shorter than the rows");
  double along_before = 0.0;
  double along_after = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double d = after[r] - before[r];
    along_before += d * grad_before[r];
    along_after += d * grad_after[r];
  }
  return focal_step_overshoots(along_before, along_after);
}

bool LeafStepSums::overshoots(std::size_t v) const {
  return v >= first && v - first < grad_before.size() &&
         focal_step_overshoots(grad_before[v - first], grad_after[v - first]);
}

void sum_leaf_steps(std::span<const std::uint32_t> ids, std::span<const double> grad_before,
                    std::span<const double> hess_before, std::span<const double> grad_after,
                    std::size_t first, std::size_t n_nodes, LeafStepSums& out) {
  const std::size_t n = ids.size();
  TV_CHECK(grad_before.size() >= n && hess_before.size() >= n && grad_after.size() >= n,
           "step derivatives shorter than the rows");
  const std::size_t k = n_nodes > first ? n_nodes - first : 0;
  out.first = first;
  out.grad_before.assign(k, 0.0);
  out.hess_before.assign(k, 0.0);
  out.grad_after.assign(k, 0.0);
  out.count.assign(k, 0);
  for (std::size_t r = 0; r < n; ++r) {
    // Skipping lower nodes first keeps the unsigned subtraction below from wrapping. With first 3
    // and n_nodes 7 there are 4 slots, and node 5 lands in slot 2.
    if (ids[r] < first) continue;
    TV_CHECK(ids[r] < n_nodes, "leaf id beyond the tree");
    const std::size_t v = ids[r] - first;
    out.grad_before[v] += grad_before[r];
    out.hess_before[v] += hess_before[r];
    out.grad_after[v] += grad_after[r];
    ++out.count[v];
  }
}

}  // namespace tarvolt
