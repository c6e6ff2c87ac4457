// apply_residual_focus: per-row gradient and hessian factors from the relative size
// of each gradient.
#include "sample/residual_focus.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/model.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

// Scales each row's gradient by a factor that grows with its size relative to the median gradient,
// and its hessian by a matching rule. `apply_residual_focus` takes the median of the finite
// magnitudes first, since every row is measured against it, and only then rewrites the rows in
// place. The mode strings choose how hessians follow, and `residual_focus_outsteps_newton` uses
// the same mapping, so both agree on when hessians stay as they are.
double clamp_to(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

enum class HessianRule { unchanged, curvature, gradient_factor };

HessianRule hessian_rule(const std::string& mode) {
  if (mode == "raw" || mode == "none" || mode == "gradient_only") return HessianRule::unchanged;
  if (mode == "true" || mode == "curvature") return HessianRule::curvature;
  // Any other string, an unknown one included, scales the hessian by the same factor as the
  // gradient.
  return HessianRule::gradient_factor;
}

}  // namespace

bool is_split_focus_mode(const std::string& mode) {
  return mode == "split" || mode == "structure" || mode == "split_only" || mode == "structure_only";
}

bool residual_focus_outsteps_newton(const TarvoltModel& model) {
  const TaskKind task = model.task.kind();
  return model.residual_focus_alpha > 0.0 && (task == TaskKind::regression || task == TaskKind::binary) &&
         model.residual_focus_max_scale > 1.0 && !is_split_focus_mode(model.residual_focus_mode) &&
         hessian_rule(model.residual_focus_hessian_mode) == HessianRule::unchanged;
}

void apply_residual_focus(const TarvoltModel& model, std::span<double> grad,
                          std::span<double> hess, double weight_unit) {
  const double alpha = model.residual_focus_alpha;
  if (!(alpha > 0.0) || grad.size() != hess.size() || grad.empty()) return;
  if (model.task.kind() != TaskKind::regression && model.task.kind() != TaskKind::binary) return;

  std::vector<double> magnitudes;
  magnitudes.reserve(grad.size());
  for (double g : grad)
    if (std::isfinite(g)) magnitudes.push_back(std::fabs(g));
  if (magnitudes.empty()) return;
  // The element of rank floor(m / 2): the upper middle for an even count.
  const auto mid = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
  std::nth_element(magnitudes.begin(), mid, magnitudes.end());
  // The floor keeps the division below finite when at least half of the gradients are zero.
  const double median = std::fmax(*mid, 1e-12 * weight_unit);
  const double hess_floor = 1e-16 * weight_unit;
  const double cap = std::fmax(model.residual_focus_max_scale, 1.0);
  const double tau = model.residual_focus_redescend_tau;
  const HessianRule rule = hessian_rule(model.residual_focus_hessian_mode);

  // Each row is rescaled on its own, so the blocks may run in any order.
  par::parallel_for(grad.size(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // For a gradient of 3 medians with alpha 1 and no tau, phi is 3 / 4 and the factor 1.75, if
      // the cap allows it. A tau of 3 halves phi to 0.375, for a factor of 1.375.
      const double s = clamp_to(std::fabs(grad[i]) / median, 0.0, 50.0);
      double phi = s / (1.0 + s);
      double dphi = 1.0 / ((1.0 + s) * (1.0 + s));
      if (tau > 0.0) {
        // Redescending form: the weight falls again for very large residuals.
        phi = std::fmax(phi * tau / (tau + s), 0.0);
        dphi = tau / ((tau + s) * (1.0 + s) * (1.0 + s)) -
               tau * s / ((tau + s) * (tau + s) * (1.0 + s));
      }
      const double v = clamp_to(alpha * phi + 1.0, 1e-6, cap);
      grad[i] *= v;
      double hf = v;
      if (rule == HessianRule::unchanged) hf = 1.0;
      else if (rule == HessianRule::curvature) hf = alpha * (phi + s * dphi) + 1.0;
      // The floor holds under every rule, the unchanged one too, and fmax also turns a NaN product
      // into the floor.
      hess[i] = std::fmax(clamp_to(hf, 1e-6, cap) * hess[i], hess_floor);
    }
  });
}

}  // namespace tarvolt
