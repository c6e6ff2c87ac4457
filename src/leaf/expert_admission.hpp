// Leaf expert admission: a small ridge model on up to four numeric features per leaf,
// admitted only when it beats the leaf's own value on held-out calibration rows by a
// margin (standard error, per-parameter penalty, epsilon and shadow fits).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

// True only with `expert_leaf_admission` for "regression" or "binary", every leaf
// model and probability averaging off (`prob_avg`, `honest`, `ramp`, `leaf_linear`,
// `leaf_quadratic`, `leaf_correction` 0, `cat_lookup_smooth` <= 0), one tree per
// round and at least one numeric feature.
bool is_expert_admission_eligible(const TarvoltModel& model, const std::vector<bool>& is_categorical);

// Clamped Newton step along x: clamp(-sum g x / (sum h x^2 + 1e-6), 0, alpha_max) over
// i < len(x); 0 when the denominator is at most 1e-12, and 0 for an alpha_max that
// leaves no room (negative or NaN). A NaN step stays NaN.
double compute_expert_step(std::span<const double> g, std::span<const double> h,
                           std::span<const double> x, double alpha_max);

// Sum of the values, trimmed by max(n / 10, 1) at each end from 20 values on:
// n x the mean of the kept middle.
double compute_trimmed_total(std::span<const double> values);

// Fits and tests one expert per large enough leaf (fit rows: the tree's growth rows;
// calibration rows: the held-out rows). Writes values, ramp_k and the ramp columns
// only when some leaf is admitted; otherwise the tree is left exactly as it was.
// `unreadable` names a column of `binned` that prediction cannot give a term (the
// running-score column), or is NO_FEATURE.
void admit_leaf_experts(const TarvoltModel& model, DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> grad, std::span<const double> hess,
                        std::span<const double> margins, std::span<const double> labels,
                        std::span<const std::uint32_t> fit_rows,
                        std::span<const std::uint32_t> calibration_rows,
                        std::uint64_t unreadable);

}  // namespace tarvolt
