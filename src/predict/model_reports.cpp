// Model reports and post-fit edits.
#include "predict/model_reports.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "fit/fit_checks.hpp"
#include "model/model.hpp"
#include "model/output_bounds.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Per-node columns may be shorter than the node count in a hand-made file: a missing
// entry reads as false / NO_FEATURE.
template <class Column>
auto entry_or(const Column& column, std::size_t i, typename Column::value_type fallback) {
  return i < column.size() ? column[i] : fallback;
}

}  // namespace

std::uint64_t n_trees(const TarvoltModel& m) { return m.trees.size(); }

std::uint64_t n_classes(const TarvoltModel& m) { return m.n_classes; }

const std::string& task_name(const TarvoltModel& m) { return m.task.text(); }

std::vector<TreeShape> tree_info(const TarvoltModel& m) {
  std::vector<TreeShape> out;
  out.reserve(m.trees.size());
  for (const DecisionTree& t : m.trees) {
    const auto leaves = static_cast<std::uint64_t>(
        std::count(t.split_features.begin(), t.split_features.end(), NO_FEATURE));
    out.push_back({leaves, t.split_features.size() - leaves});
  }
  return out;
}

std::vector<double> tree_weights(const TarvoltModel& m) { return m.dart_tree_weights; }

std::uint64_t best_tree_count(const TarvoltModel& m) { return m.best_round; }

std::vector<double> val_loss_history(const TarvoltModel& m) { return m.val_losses; }

SplitOpCounts split_op_counts(const TarvoltModel& m) {
  SplitOpCounts c;
  if (!m.binned) return c;
  const std::vector<bool>& categorical = m.binned->is_categorical;
  for (const DecisionTree& t : m.trees) {
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
      const std::uint32_t f = t.split_features[n];
      if (f == NO_FEATURE) continue;
      if (entry_or(t.is_oblique_split, n, false)) {
        ++c.oblique;
      } else if (entry_or(t.cat_pair_feat2, n, NO_FEATURE) != NO_FEATURE) {
        ++c.categorical_pair;
      } else if (!entry_or(t.is_cat_split, n, false)) {
        ++c.numeric;
      } else if (f >= categorical.size() || categorical[f]) {
        ++c.categorical_subset;
      } else {
        ++c.band;
      }
    }
  }
  return c;
}

LookupOpCounts lookup_op_counts(const TarvoltModel& m) {
  LookupOpCounts c;
  for (const DecisionTree& t : m.trees) {
    for (const std::optional<CatLookup>& l : t.cat_lookups) {
      if (!l) continue;
      c.total_bin_values += l->bin_values.size();
      if (l->is_numeric) {
        ++c.numeric;
      } else if (l->feature3 != NO_FEATURE) {
        ++c.triple;
      } else if (l->feature2 == NO_FEATURE) {
        ++c.single;
      } else {
        ++c.pair;
      }
    }
  }
  return c;
}

std::vector<double> feature_split_counts(const TarvoltModel& m) {
  std::vector<double> counts(std::max<std::uint64_t>(m.n_features, 1), 0.0);
  const auto add = [&](std::uint32_t f) {
    if (f < counts.size()) counts[f] += 1.0;  // NO_FEATURE and SCORE_FEATURE fall out here
  };
  for (const DecisionTree& t : m.trees) {
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
      const std::uint32_t f = t.split_features[n];
      if (f == NO_FEATURE) continue;
      if (entry_or(t.is_oblique_split, n, false)) {
        add(entry_or(t.oblique_features, 2 * n, NO_FEATURE));
        add(entry_or(t.oblique_features, 2 * n + 1, NO_FEATURE));
      } else {
        add(f);
      }
    }
  }
  return counts;
}

void set_tree_weights(TarvoltModel& m, std::span<const double> weights) {
  if (weights.empty()) {
    m.dart_tree_weights.clear();
    return;
  }
  if (weights.size() != m.trees.size())
    throw ValueError("tree weight length (" + std::to_string(weights.size()) +
                     ") must equal number of trees (" + std::to_string(m.trees.size()) + ")");
  for (double w : weights)
    if (!std::isfinite(w) || w < 0.0) throw ValueError("tree weights must be finite and non-negative");
  // Finite weights can still scale the trees' outputs beyond float64 (1e308 each):
  // such weights are refused, the old ones kept.
  std::vector<double> before = std::exchange(m.dart_tree_weights, std::vector<double>(weights.begin(), weights.end()));
  if (trained_outputs_finite(m)) return;
  m.dart_tree_weights = std::move(before);
  throw ValueError("tree weights are so large that the trees' outputs add up beyond the float64 range");
}

void add_leaf_corrections(TarvoltModel& m, std::span<const std::uint32_t> tree_idx,
                          std::span<const std::uint32_t> node_idx, std::span<const double> delta) {
  if (tree_idx.size() != node_idx.size() || tree_idx.size() != delta.size())
    throw ValueError("tree_idx, node_idx and delta must have equal lengths");
  // Every entry is checked before the first is applied, so a bad entry leaves the
  // model as it was.
  for (std::size_t i = 0; i < tree_idx.size(); ++i) {
    const std::uint32_t t = tree_idx[i];
    const std::uint32_t n = node_idx[i];
    const std::string tree_s = std::to_string(t);
    if (!std::isfinite(delta[i]))
      throw ValueError("delta must be finite (entry " + std::to_string(i) + " is " + format_double(delta[i]) + ")");
    if (t >= m.trees.size())
      throw ValueError("tree_idx " + tree_s + " out of range (" + std::to_string(m.trees.size()) +
                       " trees)");
    const DecisionTree& tree = m.trees[t];
    if (n >= tree.values.size())
      throw ValueError("node_idx " + std::to_string(n) + " out of range for tree " + tree_s);
    if (n < tree.split_features.size() && tree.split_features[n] != NO_FEATURE)
      throw ValueError("node " + std::to_string(n) + " of tree " + tree_s + " is not a leaf");
    // The table answers for such a leaf on every hard route, so the stored value the
    // correction would move is not the one predict returns.
    if (n < tree.cat_lookups.size() && tree.cat_lookups[n].has_value())
      throw ValueError("node " + std::to_string(n) + " of tree " + tree_s +
                       " is a lookup-table leaf");
  }
  // Finite corrections can still overflow a leaf (1e308 twice); such a call is
  // undone whole rather than leave an infinite leaf behind.
  std::vector<double> before(tree_idx.size());
  for (std::size_t i = 0; i < tree_idx.size(); ++i) {
    double& v = m.trees[tree_idx[i]].values[node_idx[i]];
    before[i] = v;
    v = v + delta[i];
  }
  const auto undo = [&] {
    for (std::size_t j = tree_idx.size(); j-- > 0;) m.trees[tree_idx[j]].values[node_idx[j]] = before[j];
  };
  for (std::size_t i = 0; i < tree_idx.size(); ++i) {
    if (std::isfinite(m.trees[tree_idx[i]].values[node_idx[i]])) continue;
    undo();
    throw ValueError("delta entry " + std::to_string(i) + " would make node " + std::to_string(node_idx[i]) +
                     " of tree " + std::to_string(tree_idx[i]) + " non-finite");
  }
  // Finite leaves in several trees can still add up beyond float64 on a row that
  // reaches them all.
  if (trained_outputs_finite(m)) return;
  undo();
  throw ValueError("delta would make the trees' outputs add up beyond the float64 range");
}

void set_soft_predict_bandwidth(TarvoltModel& m, double bw) {
  // The clamp bounds an infinity; NaN is no bandwidth at all.
  if (std::isnan(bw)) throw ValueError("bw must be a number (got nan)");
  // Soft routing blends leaves across a threshold unevenly enough to break the order
  // the monotone splits keep.
  if (bw > 0.0)
    for (const std::int8_t s : m.monotone_constraints)
      if (s != 0)
        throw ValueError(
            "monotone_constraints cannot be combined with soft_predict_bandwidth > 0: soft routing "
            "does not keep the order");
  note_built_soft_predict_bandwidth(m);
  m.soft_predict_bandwidth = std::min(10.0, std::max(0.0, bw));
}

}  // namespace tarvolt
