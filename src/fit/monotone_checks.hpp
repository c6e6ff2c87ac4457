// The settings a fit with monotone constraints refuses: those whose output could move
// against a constrained feature however the trees' leaves are held.
#pragma once

#include <vector>

namespace tarvolt {

struct TarvoltModel;

// ValueError naming monotone_constraints and the first setting, in the order below,
// that cannot keep the model monotone when any entry is non-zero: a constrained
// column that is categorical (per `categorical`, one flag per column; shorter: the
// rest numeric), task "multiclass", grow_policy "oblivious", hetero_trees (with 3 or
// more trees per round), leaf_linear, leaf_quadratic, cat_lookup_smooth,
// adaptive_leaf_experts, expert_leaf_admission, soft_predict_bandwidth,
// soft_leaf_bandwidth, self_score_splits, auto_interactions, jit_ltso_enabled, vertical_init,
// corrective_block_refit. Nothing when no entry is non-zero.
void check_monotone_combinations(const TarvoltModel& m, const std::vector<bool>& categorical);

}  // namespace tarvolt
