// audit_tree_cat_lookups: evaluation-loss test of a tree's lookup tables.
#include "leaf/lookup_audit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "binning/eval_set.hpp"
#include "model/model.hpp"
#include "objective/metrics.hpp"
#include "tree/margins.hpp"

namespace tarvolt {

void audit_tree_cat_lookups(const TarvoltModel& model, DecisionTree& tree, const EvalSet* eval,
                            std::span<const double> eval_margins, double rate) {
  if (!model.adaptive_leaf_experts || !(model.cat_lookup_smooth > 0.0) || eval == nullptr) return;
  std::size_t n_cells = 0;
  for (const std::optional<CatLookup>& lookup : tree.cat_lookups)
    if (lookup) n_cells += lookup->bin_values.size();
  if (n_cells == 0) return;
  const std::size_t m = eval->n_rows;
  if (eval_margins.size() < m || eval->y.size() < m) return;

  const std::span<const double> before = eval_margins.first(m);
  // A copy of the evaluation margins, to score a candidate: outside the step gate,
  // which guards the training scores.
  auto loss_with_tree = [&](const DecisionTree& t) {
    std::vector<double> margins(before.begin(), before.end());
    add_tree_to_margin_strided(t, eval->codes, m, margins, rate, eval->cat_codes);
    return eval_loss(model, eval->y, margins, m);
  };
  const double loss_with = loss_with_tree(tree);
  DecisionTree stripped = tree.clone();
  for (std::optional<CatLookup>& lookup : stripped.cat_lookups) lookup.reset();
  const double loss_without = loss_with_tree(stripped);
  if (!std::isfinite(loss_without)) return;

  const double loss_before = eval_loss(model, eval->y, before, m);
  // Larger tables must earn a slightly larger improvement.
  const double margin =
      (std::fmin(std::log(1.0 + static_cast<double>(n_cells)), 20.0) / 20.0 + 1.0) *
          std::fmax(std::fabs(loss_before), 1e-6) * 1e-4 +
      1e-7;
  if (std::isfinite(loss_with) && loss_without > loss_with + margin) return;
  for (std::optional<CatLookup>& lookup : tree.cat_lookups) lookup.reset();
}

}  // namespace tarvolt
