// Bounds of a model's scores over every possible row.
#include "model/output_bounds.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"

namespace tarvolt {
namespace {

// NaN is left out (fmax drops it): it makes a score NaN, not infinite, and the fit
// refuses NaN leaves on its own.
template <class Column>
double largest(const Column& v, std::size_t begin, std::size_t end) {
  double top = 0.0;
  for (std::size_t i = begin; i < end && i < v.size(); ++i) top = std::fmax(top, std::fabs(v[i]));
  return top;
}

// Adds magnitudes, so slopes of opposite sign cannot cancel and hide a large term. Indexes past
// the end are skipped: an empty or short column adds 0.
double sum_of(const std::vector<double>& v, std::size_t begin, std::size_t end) {
  double sum = 0.0;
  for (std::size_t i = begin; i < end && i < v.size(); ++i)
    if (!std::isnan(v[i])) sum += std::fabs(v[i]);
  return sum;
}

}  // namespace

double largest_term_factor(const TarvoltModel& m) {
  // The floor is 65535, so a model without bins still gets a usable factor; only a longer edge
  // list raises it.
  double top = 0xFFFF;
  if (m.binned)
    for (const std::vector<double>& e : m.binned->bin_edges) top = std::max(top, static_cast<double>(e.size()));
  return top;
}

TreeOutputBound tree_output_bound(const DecisionTree& t, double factor) {
  TreeOutputBound b;
  // Stored values of every node: the pruned walk blends internal values in.
  b.values = largest(t.values, 0, t.values.size());
  for (const std::optional<CatLookup>& lookup : t.cat_lookups)
    if (lookup)
      b.values = std::fmax(b.values, std::fmax(largest(lookup->bin_values, 0, lookup->bin_values.size()),
                                               std::fabs(lookup->default_value)));
  const LeafTerms& terms = t.terms();
  // Without slopes `terms` stays 0 and the total is the stored values alone.
  if (!terms.any_slopes()) return b;
  // Each node's terms as the walks add them: ramp slopes times one code, pair and
  // quadratic slopes times two.
  const double factor2 = factor * factor;
  const std::size_t n = t.n_nodes();
  const std::size_t k = static_cast<std::size_t>(terms.ramp_k);
  const std::size_t q = static_cast<std::size_t>(terms.quad_n_interactions);
  for (std::size_t v = 0; v < n; ++v) {
    // Testing k first avoids a division by zero. The size test keeps v * k within the column, so
    // the index cannot wrap: with k = 4 and 10 slopes, node 2 sums entries 8 and 9, and node 3
    // gets 0.
    const double ramp = k == 0 || v > terms.ramp_slopes.size() / k
                            ? 0.0
                            : sum_of(terms.ramp_slopes, v * k, (v + 1) * k) * factor;
    const double pair = sum_of(terms.leaf_pair_slopes, v, v + 1) * factor2;
    const double quad = q == 0 || v > terms.quad_slopes.size() / q
                            ? 0.0
                            : sum_of(terms.quad_slopes, v * q, (v + 1) * q) * factor2;
    const double sum = ramp + pair + quad;
    // Only a strictly larger sum replaces the record, so ties keep the earlier node and the first
    // infinite node stays the one named.
    if (!(sum > b.terms)) continue;
    b.terms = sum;
    b.terms_node = v;
    b.terms_field = ramp >= pair && ramp >= quad ? "ramp_slopes"
                    : pair >= quad              ? "leaf_pair_slopes"
                                                : "quad_slopes";
  }
  return b;
}

std::vector<double> ensemble_output_bounds(const TarvoltModel& m, double start) {
  const bool multiclass = m.task.kind() == TaskKind::multiclass && !m.trees.empty();
  const std::size_t k = multiclass ? std::max<std::size_t>(m.n_classes, 1) : 1;
  // At least 1, as it divides the tree index below.
  const std::uint64_t per_class = std::max<std::uint64_t>(m.multiclass_trees_per_class, 1);
  const double scale = multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
  const double factor = largest_term_factor(m);
  std::vector<double> bounds(k, std::fabs(start));
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    // The rates prediction multiplies each tree's output by.
    const double weight = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    const double top = tree_output_bound(m.trees[t], factor).total();
    // Trees come in blocks per class: with per_class = 2 and k = 3, trees 0 and 1 go to class 0,
    // trees 4 and 5 to class 2, and tree 6 to class 0 again.
    const std::size_t c = multiclass ? static_cast<std::size_t>((t / per_class) % k) : 0;
    // An infinite tree bound times a zero rate gives NaN, which still counts as not finite.
    bounds[c] += top * std::fabs(weight * scale);
  }
  return bounds;
}

double trained_start_magnitude(const TarvoltModel& m) {
  if (m.task.kind() != TaskKind::multiclass) return std::fabs(m.base_score);
  double start = 0.0;
  // fmax skips a NaN class score, while a NaN base_score above is returned as NaN.
  for (const double s : m.class_base_scores) start = std::fmax(start, std::fabs(s));
  return start;
}

bool trained_outputs_finite(const TarvoltModel& m) {
  // Every class starts from the largest class start, so the check can only err towards refusing.
  return all_bounds_finite(ensemble_output_bounds(m, trained_start_magnitude(m)));
}

bool all_bounds_finite(const std::vector<double>& bounds) {
  return std::all_of(bounds.begin(), bounds.end(), [](double b) { return std::isfinite(b); });
}

}  // namespace tarvolt
