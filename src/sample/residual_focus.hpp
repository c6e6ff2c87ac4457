// Residual focus: rows with large gradients relative to the median weigh more.
#pragma once

#include <span>

namespace tarvolt {

struct TarvoltModel;

// Rescales grad and hess in place from |g| / median|g| (`residual_focus_alpha`,
// `residual_focus_max_scale`, `residual_focus_redescend_tau`,
// `residual_focus_hessian_mode`). Nothing unless alpha > 0, both vectors have the same
// non-zero length, the task is "regression" or "binary" and some gradient is finite.
// The floors of the median gradient and of a row's hessian count in `weight_unit` (the
// fit's mean row weight).
void apply_residual_focus(const TarvoltModel& model, std::span<double> grad,
                          std::span<double> hess, double weight_unit = 1.0);

}  // namespace tarvolt
