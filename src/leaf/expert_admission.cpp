// Eligibility of a fit for expert leaf admission.
#include "leaf/expert_admission.hpp"

#include <algorithm>

#include "model/model.hpp"

namespace tarvolt {

bool is_expert_admission_eligible(const TarvoltModel& m, const std::vector<bool>& is_categorical) {
  if (!m.expert_leaf_admission) return false;
  if (m.task != "regression" && m.task != "binary") return false;
  if (m.prob_avg || m.honest || m.ramp || m.leaf_linear || m.leaf_quadratic) return false;
  if (m.leaf_correction != 0 || !(m.cat_lookup_smooth <= 0.0) || m.n_trees_per_round != 1) return false;
  return std::find(is_categorical.begin(), is_categorical.end(), false) != is_categorical.end();
}

}  // namespace tarvolt
