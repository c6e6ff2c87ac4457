// What a tree's searches settle once: the switch of its threshold scans, and the
// dispersion of its gradients that prices a missing-value split.
#include "search/split_params.hpp"

#include <cmath>

#include "platform/errors.hpp"

namespace tarvolt {

void settle_scan_switches(SplitParams& params) {
  const BinnedData* b = params.binned;
  params.plain_scan = b != nullptr && params.l1_reg == 0.0 && !(params.gain_penalty > 0.0) &&
                      !(b->split_pessimism > 0.0) && !(b->split_contrast_penalty > 0.0) &&
                      !(b->cat_audit_strength > 0.0);
}

double gradient_dispersion(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const std::uint32_t> rows,
                           std::size_t n_outputs, std::size_t stride,
                           std::span<const double> factor) {
  // Read by the missing-value charge and by the orders of categories; a matrix with
  // neither skips the pass over the rows.
  bool read = binned.feature_has_missing.size() < binned.n_features ||
              binned.is_categorical.size() < binned.n_features;
  for (std::size_t f = 0; f < binned.n_features && !read; ++f)
    read = binned.feature_has_missing[f] || binned.is_categorical[f];
  if (!read) return 1.0;
  return loss_dispersion(grad, hess, rows, n_outputs, stride, factor);
}

double loss_dispersion(std::span<const double> grad, std::span<const double> hess,
                       std::span<const std::uint32_t> rows, std::size_t n_outputs,
                       std::size_t stride, std::span<const double> factor) {
  double g2 = 0.0, h = 0.0;
  for (std::size_t k = 0; k < n_outputs; ++k) {
    const std::size_t at = k * stride;
    for (const std::uint32_t r : rows) {
      TV_CHECK(at + r < grad.size() && at + r < hess.size(), "row beyond the gradients");
      const double g = grad[at + r];
      g2 += r < factor.size() ? g * g / factor[r] : g * g;
      h += hess[at + r];
    }
  }
  const double d = g2 / h;
  return h > 0.0 && std::isfinite(d) ? d : 1.0;
}

SplitParams SplitParams::with_draw(std::uint64_t draw_seed, double draw_random_strength,
                                   bool draw_interval_splits) const {
  SplitParams out = *this;
  out.seed = draw_seed;
  out.random_strength = draw_random_strength;
  out.interval_splits = draw_interval_splits;
  return out;
}

}  // namespace tarvolt
