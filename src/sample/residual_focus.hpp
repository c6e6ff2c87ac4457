// Residual focus: rows with large gradients relative to the median weigh more.
#pragma once

#include <span>
#include <string>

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

// Whether the modes split, structure, split_only and structure_only: residual focus
// reweights a copy of the gradients that chooses splits, and the leaves stay unweighted.
bool is_split_focus_mode(const std::string& mode);

// Whether residual focus values the leaves on gradients it scales by up to
// `residual_focus_max_scale` while their hessians stay ("raw", "none", "gradient_only"):
// a leaf's value is then up to that many Newton steps, on no loss the gradients follow.
bool residual_focus_outsteps_newton(const TarvoltModel& model);

}  // namespace tarvolt
