// Per-row gradient kernels of the three objectives that run over fixed row
// blocks: squared error, weighted logistic with the focal factor, and Huber.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "platform/parallel.hpp"

namespace tarvolt {

// Rows per block, and the row count from which the blocks run on the pool.
inline constexpr std::size_t GRADIENT_BLOCK_ROWS = 1024;
inline constexpr std::size_t GRADIENT_PARALLEL_MIN_ROWS = 4096;

// Inputs every block shares, read only. Row i of grad/hess is entry i of margins and y.
struct GradientInputs {
  std::span<const double> margins;
  std::span<const double> y;
};

struct LogisticWeights {
  double pos_weight = 1.0;   // rows with y > 0.5
  double neg_weight = 1.0;   // every other row
  double focal_power = 0.0;  // focal factor only when above 0
};

// Each job computes rows block * GRADIENT_BLOCK_ROWS + j for every position j of the
// two blocks it is handed.
void squared_error_gradient_job(std::size_t block, std::span<double> grad, std::span<double> hess,
                                const GradientInputs& in);
void logistic_gradient_job(std::size_t block, std::span<double> grad, std::span<double> hess,
                           const GradientInputs& in, const LogisticWeights& w);
void huber_gradient_job(std::size_t block, std::span<double> grad, std::span<double> hess,
                        const GradientInputs& in, double huber_threshold);

// The logistic row rule shared by the kernel and the rank-mixed objective: base weight
// by class, times the focal factor (2q)^power when power > 0, where q is the row's
// probability of the wrong class clamped to [0, 1].
inline double logistic_row_weight(double p, double t, const LogisticWeights& w) {
  const bool positive = t > 0.5;
  double weight = positive ? w.pos_weight : w.neg_weight;
  if (w.focal_power > 0.0) {
    double q = positive ? 1.0 - p : p;
    q = q < 0.0 ? 0.0 : (q > 1.0 ? 1.0 : q);
    weight = weight * std::pow(2.0 * q, w.focal_power);
  }
  return weight;
}

// p(1 - p) floored at 1e-16; a NaN product also gives the floor. Written as a
// comparison rather than std::fmax, which the compiler leaves as a library call in
// the gradient loop; both give the same value for every input.
inline double logistic_curvature(double p) {
  const double c = p * (1.0 - p);
  return c > 1e-16 ? c : 1e-16;
}

// Runs job(block, grad_block, hess_block) over the whole buffers: as 1024-row blocks on
// the current pool from GRADIENT_PARALLEL_MIN_ROWS rows on, else as one sequential pass.
// The values are the same either way.
template <class Job>
void run_gradient_blocks(std::span<double> grad, std::span<double> hess, Job&& job) {
  const std::size_t n = grad.size();
  if (n < GRADIENT_PARALLEL_MIN_ROWS) {
    // Block 0 spanning every row is the sequential form of the same formulas.
    job(std::size_t{0}, grad, hess);
    return;
  }
  par::parallel_for(n, GRADIENT_BLOCK_ROWS, [&](std::size_t begin, std::size_t end) {
    job(begin / GRADIENT_BLOCK_ROWS, grad.subspan(begin, end - begin),
        hess.subspan(begin, end - begin));
  });
}

}  // namespace tarvolt
