// Softmax objective of task "multiclass": the round's class probabilities (plain or
// tempered), the per-class gradients and hessians with smoothed and weighted targets,
// and the validation log-loss computed from margins.
#pragma once

#include <cstddef>
#include <span>

namespace tarvolt {

// Rows per block of the parallel softmax, and the row count from which the per-row
// passes of this file run in blocks on the current pool (inline below it).
inline constexpr std::size_t SOFTMAX_BLOCK_ROWS = 256;
inline constexpr std::size_t CLASS_ROWS_PARALLEL_FROM = 4096;

// The plain softmax applies when |temperature - 1| < 1e-9.
bool is_plain_temperature(double temperature);

// Row-major n_rows x k scores to probabilities: softmax_rows when the temperature is
// plain, else per row exp((s - max) / temperature) normalised (max over the non-NaN
// entries, -inf when there is none). Rows are independent; from
// CLASS_ROWS_PARALLEL_FROM rows they run in blocks of SOFTMAX_BLOCK_ROWS on the current
// pool, with results identical to the sequential pass.
void class_probabilities(std::span<const double> scores, std::span<double> probs,
                         std::size_t n_rows, std::size_t k, double temperature);
// The same for rows first_row .. end_row - 1 alone, on this thread (for a pass that
// reads each block's probabilities as it makes them).
void class_probability_rows(std::span<const double> scores, std::span<double> probs, std::size_t first_row,
                            std::size_t end_row, std::size_t k, double temperature);

// Targets and weights of the class gradients. `class_weights` counts only when it
// holds exactly k entries; `label_smooth` only when > 0.
struct ClassTargetRule {
  std::span<const double> class_weights;
  double label_smooth = 0.0;
};

// Gradient and hessian of class `cls` for every row r < grad.size(): with p = probs[r
// * k + cls], c the row's class, w = weight of c (1 for c >= k) and t its (smoothed)
// one-hot target, g = w (p - t) and h = w p (1 - p), h floored at w x 1e-16 (1e-16 for
// w = 0; NaN too).
void class_gradients(std::span<const double> probs, std::span<const double> labels,
                     std::size_t k, std::size_t cls, const ClassTargetRule& rule,
                     std::span<double> grad, std::span<double> hess);

// Mean over the first n rows of ln sum_j exp(m_j - max) - (m_c - max) for row-major
// n x k margins and class c of each label (max over the non-NaN margins, no clamping);
// n = 0 gives NaN. Every label must be a class below k. Row losses are summed in row
// order, so the result does not depend on the thread count.
double multiclass_log_loss(std::span<const double> margins, std::span<const double> labels,
                           std::size_t n, std::size_t k);

}  // namespace tarvolt
