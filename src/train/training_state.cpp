// Accessors of the single-output loop's state records.
#include "train/training_state.hpp"

#include <numeric>

#include "binning/eval_set.hpp"
#include "model/model.hpp"

namespace tarvolt {

// Supplies the phases of the loop with row lists, gradients and rates without copying. The
// selectors return spans into vectors owned by the loop or round state, so a span is valid while
// that vector lives and is not reallocated.
bool LoopState::has_eval() const { return in.eval != nullptr; }

std::uint64_t LoopState::n_eval() const { return in.eval ? in.eval->n_rows : 0; }

std::span<const std::uint32_t> every_row(LoopState& s) {
  const std::size_t n = static_cast<std::size_t>(s.in.n_rows);
  // The list is rebuilt when its length differs from n_rows, so later calls cost one comparison; a
  // rebuild invalidates spans handed out before. The values are 32-bit, so n_rows must fit that
  // type.
  if (s.all_rows.size() != n) {
    s.all_rows.resize(n);
    std::iota(s.all_rows.begin(), s.all_rows.end(), 0u);
  }
  return s.all_rows;
}

std::span<const double> split_grad(const LoopState& s, const RoundState& r) {
  return r.separate_split ? std::span<const double>(r.split_grad_own)
                          : std::span<const double>(s.buffers.grad);
}

std::span<const double> split_hess(const LoopState& s, const RoundState& r) {
  return r.separate_split ? std::span<const double>(r.split_hess_own)
                          : std::span<const double>(s.buffers.hess);
}

std::span<const double> leaf_fit_grad(const LoopState& s) {
  return s.folds.on ? std::span<const double>(s.folds.leaf_grad) : std::span<const double>(s.buffers.grad);
}

std::span<const double> leaf_fit_hess(const LoopState& s) {
  return s.folds.on ? std::span<const double>(s.folds.leaf_hess) : std::span<const double>(s.buffers.hess);
}

double tree_rate(const LoopState& s, const RoundState& r) {
  return s.model.learning_rate * r.tree_weight;
}

}  // namespace tarvolt
