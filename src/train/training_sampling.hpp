// Row sampling of the single-output loop: members per round, GOSS, the split of a
// tree's sample into structure and held-out rows, bagging weights and the sample
// bitmap.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "train/training_state.hpp"

namespace tarvolt {

// round_members, member_weight and ncl of the round (signal scores on the round's
// split gradients when negative correlation may reduce the count).
void choose_round_members(const LoopState& s, RoundState& r);

// The GOSS sample: the largest-score rows, then a random share of the rest
// reweighted; the weights are multiplied into grad and hess. Equal scores keep
// ascending row order and NaN scores go last, so one seed gives one sample. When
// `factors` is given it is set to each row's multiplier (1 for a row not reweighted).
// The scores' ridge is at least 1e-6 of `weight_unit` (the fit's mean row weight).
RowSample goss_sample(const TarvoltModel& model, ChaCha12Rng& rng, std::span<double> grad,
                      std::span<double> hess, std::uint64_t round, std::uint64_t n_rounds,
                      std::vector<double>* factors = nullptr, double weight_unit = 1.0);

// Audit share of a sample and the debias mode the audited grower uses.
struct AuditChoice {
  double fraction = 0.0;
  std::uint8_t debias_mode = 0;
  bool honest = false;  // the honest row split applies
};
AuditChoice choose_audit(const TarvoltModel& model, const BinnedData& binned,
                         GrowPolicy member_policy, bool member_extra_trees,
                         std::size_t sample_size);

// Whether the loop admits leaf experts on each tree's withheld calibration rows.
bool expert_admission_runs(const TarvoltModel& model, const BinnedData& binned);

// Whether expert calibration rows may be split off a loop tree's sample.
bool expert_calibration_applies(const TarvoltModel& model, const BinnedData& binned, bool goss_round);

// The expert calibration split: rows whose hash of (seed, round, member, row) is 0
// mod 4 go to `calibration`, the others to `fit`, both in sample order.
void split_expert_calibration(std::uint64_t seed, std::uint64_t round, std::uint64_t member,
                              std::span<const std::uint32_t> sample,
                              std::vector<std::uint32_t>& fit,
                              std::vector<std::uint32_t>& calibration);

// Structure and held-out rows of one tree's sample (already in rows.sample). `rng`
// does the shuffles; `allow_expert` is false for member-job trees. Fills every field
// of `rows` but `sample_bitmap`.
void split_member_rows(const TarvoltModel& model, const BinnedData& binned, ChaCha12Rng& rng,
                       GrowPolicy member_policy, bool member_extra_trees,
                       std::uint64_t n_rows, std::uint64_t round, std::uint64_t member,
                       bool allow_expert, bool goss_round, MemberRows& rows);

// True when the honest split is the out-of-bag form (all rows outside the sample).
bool honest_out_of_bag_form(const TarvoltModel& model);

// Multiplies grad and hess of every structure row by an exponential draw times
// bagging_temperature, floored at 0.001; a row listed k times takes the mean of its k
// draws (one draw per listing, in order), so its copies together weigh their sum.
void apply_bagging_weights(ChaCha12Rng& rng, double temperature,
                           std::span<const std::uint32_t> rows, std::span<double> grad,
                           std::span<double> hess);

// One bit per training row, set for every row of the sample.
std::vector<std::uint64_t> sample_bitmap(std::span<const std::uint32_t> sample, std::uint64_t n_rows);

inline bool bitmap_has(const std::vector<std::uint64_t>& bits, std::size_t r) {
  return (bits[r / 64] >> (r % 64)) & 1u;
}

// Round half away from zero of a non-negative value, saturating.
std::uint64_t round_count(double x);

}  // namespace tarvolt
