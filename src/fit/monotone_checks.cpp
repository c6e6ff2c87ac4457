// Refusal of the settings that cannot keep a monotone constraint.
#include "fit/monotone_checks.hpp"

#include <string>

#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {

namespace {

// Throws the ValueError shared by the model-setting refusals; the categorical refusal words its
// own message because it names a column. Since this never returns, the first offending setting
// decides the message.
[[noreturn]] void refuse(const std::string& other, const std::string& why) {
  throw ValueError("monotone_constraints cannot be combined with " + other + ": " + why);
}

}  // namespace

// One pass over the signs refuses a constrained categorical column and records whether anything is
// constrained; the settings are then tested one by one against the model, which is only read.
void check_monotone_combinations(const TarvoltModel& m, const std::vector<bool>& categorical) {
  const std::vector<std::int8_t>& signs = m.monotone_constraints;
  bool any = false;
  for (std::size_t j = 0; j < signs.size(); ++j) {
    if (signs[j] == 0) continue;
    any = true;
    // The flag list may be shorter than the signs, so the index is bounded first. With signs {0,
    // 1} and flags {true}, entry 0 is skipped as unconstrained and entry 1 passes as numeric.
    if (j < categorical.size() && categorical[j])
      throw ValueError("monotone_constraints entry " + std::to_string(j) +
                       " is non-zero but column " + std::to_string(j) +
                       " is categorical (cat_features): categories have no order to keep");
  }
  // An empty or all-zero list constrains nothing, so none of the settings below is refused.
  if (!any) return;
  if (m.task.kind() == TaskKind::multiclass)
    refuse("task=\"multiclass\"", "class probabilities cannot all move one way");
  if (m.grow_policy.kind() == GrowPolicy::oblivious)
    refuse("grow_policy=\"oblivious\"", "a level's one split serves every node of the level");
  if (m.hetero_trees && m.n_trees_per_round >= 3)
    refuse("hetero_trees=True", "its members include oblivious trees");
  if (m.leaf_linear) refuse("leaf_linear=True", "leaf terms can slope against the sign");
  if (m.leaf_quadratic) refuse("leaf_quadratic=True", "leaf terms can slope against the sign");
  if (m.cat_lookup_smooth > 0.0)
    refuse("cat_lookup_smooth > 0", "lookup tables offset leaves by category");
  if (m.adaptive_leaf_experts)
    refuse("adaptive_leaf_experts=True", "ramps and tables in a leaf can slope against the sign");
  if (m.expert_leaf_admission)
    refuse("expert_leaf_admission=True", "ramps in a leaf can slope against the sign");
  if (m.soft_predict_bandwidth > 0.0)
    refuse("soft_predict_bandwidth > 0", "soft routing does not keep the order");
  // Compared with zero rather than tested as positive, so a negative value is refused too, unlike
  // soft_predict_bandwidth above.
  if (m.soft_leaf_bandwidth != 0.0)
    refuse("soft_leaf_bandwidth != 0", "it sets soft routing, which does not keep the order");
  if (m.self_score_splits)
    refuse("self_score_splits=True", "a split on the running score reads every feature");
  if (m.auto_interactions)
    refuse("auto_interactions=True", "product columns carry the constrained feature unordered");
  if (m.jit_ltso_enabled)
    refuse("jit_ltso_enabled=True", "formula columns carry the constrained feature unordered");
  if (m.vertical_init)
    refuse("vertical_init=True", "the additive start is not held to the sign");
  if (m.corrective_block_refit)
    refuse("corrective_block_refit=True", "a block multiplier may be negative");
}

}  // namespace tarvolt
