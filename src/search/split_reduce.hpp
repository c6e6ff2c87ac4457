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

// Best of step(state, j, i) over i in [0, n), for each of k lists j at once, in one
// parallel loop. Each list is cut into consecutive blocks; each block makes its state
// once, folds its positions in order from the empty candidate (feature 0), replacing
// the best only when better(candidate, best); a list's block results combine in block
// order by the same rule. With a strict `better` the earlier position wins ties, so
// neither the block shape, nor the thread count, nor the other lists change a result.
template <class MakeState, class Step, class Better>
std::vector<SplitCandidate> best_over_blocks_each(std::size_t k, std::size_t n,
                                                  MakeState&& make_state, Step&& step,
                                                  Better&& better) {
  std::vector<SplitCandidate> best(k, SplitCandidate::empty(0));
  if (n == 0 || k == 0) return best;
  const std::size_t grain = par::adaptive_chunk(n);
  const std::size_t blocks = (n + grain - 1) / grain;
  std::vector<SplitCandidate> partial(k * blocks);
  par::run_chunks(k * blocks, [&](std::size_t t) {
    const std::size_t j = t / blocks, block = t % blocks;
    auto state = make_state();
    SplitCandidate b = SplitCandidate::empty(0);
    const std::size_t end = std::min(n, (block + 1) * grain);
    for (std::size_t i = block * grain; i < end; ++i) {
      SplitCandidate c = step(state, j, i);
      if (better(c, b)) b = std::move(c);
    }
    partial[t] = std::move(b);
  });
  for (std::size_t j = 0; j < k; ++j) {
    best[j] = std::move(partial[j * blocks]);
    for (std::size_t p = 1; p < blocks; ++p)
      if (better(partial[j * blocks + p], best[j])) best[j] = std::move(partial[j * blocks + p]);
  }
  return best;
}

// The same for one list: best of step(state, i) over i in [0, n).
template <class MakeState, class Step, class Better>
SplitCandidate best_over_blocks(std::size_t n, MakeState&& make_state, Step&& step,
                                Better&& better) {
  return std::move(best_over_blocks_each(
      1, n, make_state, [&](auto& state, std::size_t, std::size_t i) { return step(state, i); },
      better)[0]);
}

// The plain rule: strictly larger gain (a NaN gain never wins).
inline bool larger_gain(const SplitCandidate& a, const SplitCandidate& b) {
  return a.gain > b.gain;
}

}  // namespace tarvolt::split_reduce
