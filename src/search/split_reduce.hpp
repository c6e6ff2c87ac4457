// Order-preserving best-of reduction of per-feature split candidates, where every
// worker block owns scratch state that it reuses for all features of the block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt::split_reduce {

// Best of step(state, i) over i in [0, n). The list is cut into consecutive blocks;
// each block makes its state once, folds its positions in order from the empty
// candidate (feature 0), replacing the best only when better(candidate, best); the
// block results combine in block order by the same rule. With a strict `better`
// the earlier position wins ties, so neither the block shape nor the thread count
// changes the result.
template <class MakeState, class Step, class Better>
SplitCandidate best_over_blocks(std::size_t n, MakeState&& make_state, Step&& step,
                                Better&& better) {
  if (n == 0) return SplitCandidate::empty(0);
  const std::size_t grain = par::adaptive_chunk(n);
  const std::size_t blocks = (n + grain - 1) / grain;
  std::vector<SplitCandidate> partial(blocks);
  par::run_chunks(blocks, [&](std::size_t block) {
    auto state = make_state();
    SplitCandidate best = SplitCandidate::empty(0);
    const std::size_t end = std::min(n, (block + 1) * grain);
    for (std::size_t i = block * grain; i < end; ++i) {
      SplitCandidate c = step(state, i);
      if (better(c, best)) best = std::move(c);
    }
    partial[block] = std::move(best);
  });
  SplitCandidate best = std::move(partial[0]);
  for (std::size_t p = 1; p < blocks; ++p)
    if (better(partial[p], best)) best = std::move(partial[p]);
  return best;
}

// The plain rule: strictly larger gain (a NaN gain never wins).
inline bool larger_gain(const SplitCandidate& a, const SplitCandidate& b) {
  return a.gain > b.gain;
}

}  // namespace tarvolt::split_reduce
