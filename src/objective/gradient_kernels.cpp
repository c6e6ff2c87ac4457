// The three block kernels behind compute_gradients.
#include "objective/gradient_kernels.hpp"

#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// First row of a block, checked against the shared inputs once per block.
std::size_t block_start(std::size_t block, std::size_t len, const GradientInputs& in) {
  // Block 3 starts at row 3072. The sequential pass uses block 0 with every row, so first is 0
  // there and len may exceed GRADIENT_BLOCK_ROWS.
  const std::size_t first = block * GRADIENT_BLOCK_ROWS;
  TV_CHECK(first + len <= in.margins.size() && first + len <= in.y.size(),
           "gradient block beyond the margins or labels");
  return first;
}

}  // namespace

void squared_error_gradient_job(std::size_t block, std::span<double> grad, std::span<double> hess,
                                const GradientInputs& in) {
  TV_CHECK(grad.size() == hess.size(), "gradient and hessian blocks differ in length");
  const std::size_t first = block_start(block, grad.size(), in);
  for (std::size_t j = 0; j < grad.size(); ++j) {
    // Derivative of half the squared residual with respect to the margin, which is why the hessian
    // below is a constant 1.
    grad[j] = in.margins[first + j] - in.y[first + j];
    hess[j] = 1.0;
  }
}

void logistic_gradient_job(std::size_t block, std::span<double> grad, std::span<double> hess,
                           const GradientInputs& in, const LogisticWeights& w) {
  TV_CHECK(grad.size() == hess.size(), "gradient and hessian blocks differ in length");
  const std::size_t first = block_start(block, grad.size(), in);
  for (std::size_t j = 0; j < grad.size(); ++j) {
    const double m = in.margins[first + j];
    const double t = in.y[first + j];
    const double p = 1.0 / (1.0 + std::exp(-m));
    // The weight scales gradient and hessian alike, and the focal factor inside it is treated as a
    // constant, not differentiated.
    const double weight = logistic_row_weight(p, t, w);
    grad[j] = (p - t) * weight;
    // The curvature floor applies before the weight, so a row of weight 0 still ends with a
    // hessian of 0.
    hess[j] = logistic_curvature(p) * weight;
  }
}

void huber_gradient_job(std::size_t block, std::span<double> grad, std::span<double> hess,
                        const GradientInputs& in, double d) {
  TV_CHECK(grad.size() == hess.size(), "gradient and hessian blocks differ in length");
  const std::size_t first = block_start(block, grad.size(), in);
  for (std::size_t j = 0; j < grad.size(); ++j) {
    const double r = in.margins[first + j] - in.y[first + j];
    const double a = std::fabs(r);
    if (a <= d) {
      grad[j] = r;
      hess[j] = 1.0;
    } else {
      // A NaN residual lands here and stays NaN in both.
      grad[j] = std::isnan(r) ? r : (r < 0.0 ? -d : d);
      // Dividing d by the residual's size keeps grad / hess equal to the residual beyond the
      // threshold as well: with d = 1 and r = -4, grad is -1, hess 0.25 and the ratio -4.
      hess[j] = d / a;
    }
  }
}

}  // namespace tarvolt
