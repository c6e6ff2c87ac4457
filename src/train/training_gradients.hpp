// Per-round gradients of the single-output loop: the schedules, the margins the
// gradients are taken at, their shaping, and the split gradients of the round and of
// each member tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "train/training_state.hpp"

namespace tarvolt {

// Writes this round's rank-mix and focal strengths into the model ("binary" with a
// positive base only).
void apply_round_schedules(LoopState& s, std::uint64_t round);

// Depth limit and L2 term of this round's trees.
std::uint64_t scheduled_round_depth(const LoopState& s, std::uint64_t round);
double scheduled_round_lambda(const TarvoltModel& model, std::uint64_t round, std::uint64_t n_rounds);

// grad[r] and hess[r] times the row's usable sample weight; nothing without weights.
void apply_sample_weights(std::span<double> grad, std::span<double> hess,
                          std::optional<std::span<const double>> sample_weight);

// Gradients at the round's margins (plain, out-of-bag blended or fold-ordered), then
// sample weights, momentum, Adam scaling, orthogonalisation and clipping.
void compute_round_gradients(LoopState& s, std::uint64_t round);

// Fresh gradients at the current margins times the sample weights (DART drops,
// negative-correlation members).
void recompute_weighted_gradients(const LoopState& s, std::span<const double> margins,
                                  std::span<double> grad, std::span<double> hess);

// Residual focus and the split-criterion transform: fills the round's split gradients.
void set_round_split_gradients(LoopState& s, RoundState& r);

// A member tree's split gradients after its own row weighting. Empty vectors mean
// "use the loop's buffers".
struct MemberSplitGradients {
  std::vector<double> grad;
  std::vector<double> hess;
};
MemberSplitGradients member_split_gradients(const LoopState& s, const RoundState& r,
                                            GrowPolicy member_policy);

// y[r] - mean(y) for the AUC split criterion, with unit hessians.
void centred_targets(std::span<const double> y, std::uint64_t n_rows, std::vector<double>& grad,
                     std::vector<double>& hess);

}  // namespace tarvolt
