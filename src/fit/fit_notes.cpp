// The note on a fit whose trees all stayed single leaves for want of weight.
#include "fit/fit_notes.hpp"

#include <algorithm>
#include <functional>

#include "fit/fit_checks.hpp"
#include "model/model.hpp"

namespace tarvolt {
namespace {

// A root that is a leaf and carries nothing learned from the columns: no category
// lookup and no leaf-term slopes.
bool is_bare_leaf(const DecisionTree& t) {
  if (t.n_nodes() > 1 || t.terms().any_slopes()) return false;
  if (t.n_nodes() == 1 && t.split_features[0] != NO_FEATURE) return false;
  return t.cat_lookups.empty() || !t.cat_lookups[0].has_value();
}

}  // namespace

FitRowFacts fit_row_facts(const TarvoltModel& m, std::span<const double> y,
                          const std::optional<std::vector<double>>& sample_weight, bool has_init_score) {
  FitRowFacts f;
  std::optional<std::span<const double>> weights;
  if (sample_weight) weights = std::span<const double>(*sample_weight);
  f.weight_sum = row_weight_sum(m, y, weights);
  f.weighted = sample_weight.has_value() || class_weights_apply(m);
  // One label everywhere and no starting scores: every gradient is the same, no split
  // gains anything, whatever min_child_weight is.
  f.labels_explain = !has_init_score && std::adjacent_find(y.begin(), y.end(), std::not_equal_to<>()) == y.end();
  return f;
}

std::optional<std::string> single_leaf_warning(const TarvoltModel& m, const FitRowFacts& facts) {
  if (m.trees.empty() || facts.labels_explain || m.max_depth == 0 || m.max_leaves == 1) return std::nullopt;
  // A split needs min_child_weight of curvature on each side. On squared error and the
  // logistic losses a row's curvature is at most its weight, so below twice
  // min_child_weight no node can be split at all; on the others the two facts the note
  // states hold as well.
  if (!(facts.weight_sum < 2.0 * m.min_child_weight)) return std::nullopt;
  if (!std::all_of(m.trees.begin(), m.trees.end(), is_bare_leaf)) return std::nullopt;
  std::string text = "every tree is a single leaf: the rows' total weight (" + format_double(facts.weight_sum) +
                     ") is below twice min_child_weight (" + format_double(m.min_child_weight) +
                     "), so no split can leave min_child_weight on both sides";
  if (facts.weighted) text += "; weights normalised to sum 1 need min_child_weight and lambda_reg scaled alike";
  return text;
}

}  // namespace tarvolt
