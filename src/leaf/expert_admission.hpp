// Whether a fit may admit per-leaf ramp experts on held-out calibration rows.
#pragma once

#include <vector>

namespace tarvolt {

struct TarvoltModel;

// True only with `expert_leaf_admission` for "regression" or "binary", every leaf
// model and probability averaging off (`prob_avg`, `honest`, `ramp`, `leaf_linear`,
// `leaf_quadratic`, `leaf_correction` 0, `cat_lookup_smooth` <= 0), one tree per
// round and at least one numeric feature.
bool is_expert_admission_eligible(const TarvoltModel& model, const std::vector<bool>& is_categorical);

}  // namespace tarvolt
