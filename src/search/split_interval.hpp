// Band splits on one numeric feature: rows whose bin lies in an inner range [L, R]
// go left, both tails right; encoded as a bitset candidate.
#pragma once

#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

struct IntervalSearchInput {
  double missing_grad = 0.0;  // rows coded MISSING_BIN
  double missing_hess = 0.0;
  double node_grad = 0.0;     // all node rows
  double node_hess = 0.0;
  double lambda_reg = 0.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double random_strength = 0.0;
  std::uint64_t seed = 0;
  double gain_penalty = 0.0;
};

// Best band of feature f from its per-bin sums (missing rows excluded, at least the
// feature's bin count long); the empty candidate when no band qualifies.
SplitCandidate find_interval_split(const BinnedData& binned, std::uint64_t f,
                                   std::span<const double> bin_grad,
                                   std::span<const double> bin_hess,
                                   const IntervalSearchInput& in);

}  // namespace tarvolt
