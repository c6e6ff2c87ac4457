// Sibling-leaf merging.
#include "refine/merge_siblings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/model.hpp"
#include "platform/errors.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {
namespace {

template <class Column>
typename Column::value_type entry_or_zero(const Column& column, std::size_t i) {
  return i < column.size() ? column[i] : typename Column::value_type{};
}

// First slot of node v in a column of `width` entries per node, and one past its last
// slot within the column; an empty range when the column does not reach the node.
struct SlotRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

SlotRange node_slots(std::size_t v, std::uint64_t width, std::size_t column_size) {
  if (width == 0 || v > column_size / width) return {};
  const std::size_t begin = v * static_cast<std::size_t>(width);
  const std::size_t end = std::min(column_size, begin + static_cast<std::size_t>(width));
  return begin < end ? SlotRange{begin, end} : SlotRange{};
}

bool any_non_zero(const std::vector<double>& column, SlotRange s) {
  for (std::size_t j = s.begin; j < s.end; ++j)
    if (column[j] != 0.0) return true;
  return false;
}

// A leaf whose output is more than its value: a lookup table, or a term with a slope.
// Its value alone says nothing about the rows it serves, so it never merges.
bool leaf_output_is_more_than_value(const DecisionTree& t, std::size_t v) {
  if (v < t.cat_lookups.size() && t.cat_lookups[v].has_value()) return true;
  const LeafTerms& terms = t.terms();
  if (any_non_zero(terms.ramp_slopes, node_slots(v, terms.ramp_k, terms.ramp_slopes.size())))
    return true;
  if (v < terms.leaf_pair_slopes.size() && terms.leaf_pair_slopes[v] != 0.0) return true;
  return any_non_zero(terms.quad_slopes,
                      node_slots(v, terms.quad_n_interactions, terms.quad_slopes.size()));
}

// A node that was split keeps the terms it had as a leaf; as a leaf again it must not
// carry them back into its output.
void clear_leaf_terms(DecisionTree& t, std::size_t v) {
  LeafTerms* terms = t.held_terms();
  if (!terms) return;
  const SlotRange ramp = node_slots(v, terms->ramp_k, terms->ramp_slopes.size());
  std::fill(terms->ramp_slopes.begin() + static_cast<std::ptrdiff_t>(ramp.begin),
            terms->ramp_slopes.begin() + static_cast<std::ptrdiff_t>(ramp.end), 0.0);
  if (v < terms->leaf_pair_slopes.size()) terms->leaf_pair_slopes[v] = 0.0;
  const SlotRange quad = node_slots(v, terms->quad_n_interactions, terms->quad_slopes.size());
  std::fill(terms->quad_slopes.begin() + static_cast<std::ptrdiff_t>(quad.begin),
            terms->quad_slopes.begin() + static_cast<std::ptrdiff_t>(quad.end), 0.0);
}

}  // namespace

MergeThresholds merge_thresholds(const TarvoltModel& m, double gain_unit) {
  MergeThresholds out;
  // Both hessians are above 0 where the statistic is read, so no floor is needed, and
  // one of fixed size would not scale with the weights.
  out.ridge = std::isnan(m.lambda_reg) ? 0.0 : std::max(m.lambda_reg, 0.0);
  const double gamma = std::isnan(m.gamma) ? 0.0 : std::max(m.gamma, 0.0);
  // The statistic is a gain: its noise floor and cap are counted in the gains' units, so
  // weights or labels on another scale merge the same siblings.
  const double unit = std::isfinite(gain_unit) && gain_unit >= 0.0 ? gain_unit : 1.0;
  out.threshold = std::isnan(m.split_pessimism)
                      ? 4.0 * unit
                      : std::min(gamma + 4.0 * m.split_pessimism + 0.75 * unit, 4.0 * unit);
  return out;
}

namespace {

// The merge of one internal node whose subtrees are both leaves now (children first,
// so merges cascade upward). Returns whether the node became a leaf.
bool merge_node(DecisionTree& tree, std::size_t node, double a, double t) {
  const std::size_t l = tree.left_children[node];
  const std::size_t r = tree.right_children[node];
  if (leaf_output_is_more_than_value(tree, l) || leaf_output_is_more_than_value(tree, r))
    return false;
  const NodeVector<double>& h = tree.node_h_sum;
  const double raw_left = entry_or_zero(h, l);
  const double hl = std::isnan(raw_left) ? 0.0 : std::max(raw_left, 0.0);
  if (r >= h.size()) return false;
  const double hr = std::isnan(h[r]) ? 0.0 : std::max(h[r], 0.0);
  if (hl <= 0.0 || hr <= 0.0) return false;
  const double vl = entry_or_zero(tree.values, l);
  const double vr = entry_or_zero(tree.values, r);
  if (!std::isfinite(vl) || !std::isfinite(vr)) return false;
  const double s = 1.0 / (a + hl) + 1.0 / (a + hr);
  const double d = (vl - vr) * (vl - vr) / s;
  if (!std::isfinite(d) || d > t) return false;

  tree.values[node] = (vl * hl + vr * hr) / (hl + hr);
  tree.split_features[node] = NO_FEATURE;
  tree.left_children[node] = 0;
  tree.right_children[node] = 0;
  tree.is_cat_split[node] = false;
  tree.is_oblique_split[node] = false;
  if (node < tree.cat_lookups.size()) tree.cat_lookups[node].reset();
  if (node < tree.node_h_sum.size()) tree.node_h_sum[node] = hl + hr;
  if (node < tree.node_count.size()) {
    const std::uint64_t count = std::uint64_t{entry_or_zero(tree.node_count, l)} +
                                std::uint64_t{entry_or_zero(tree.node_count, r)};
    tree.node_count[node] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  }
  clear_leaf_terms(tree, node);
  return true;
}

}  // namespace

bool merge_sibling_leaves(DecisionTree& tree, std::size_t node, double a, double t) {
  const std::size_t n = tree.n_nodes();
  TV_CHECK(tree.left_children.size() >= n && tree.right_children.size() >= n &&
               tree.values.size() >= n && tree.is_cat_split.size() >= n &&
               tree.is_oblique_split.size() >= n,
           "tree column shorter than its node count");
  // Post-order walk on an explicit stack: deep trees never exhaust the thread's stack.
  struct Frame {
    std::size_t node;
    int stage;  // 0: not visited, 1: left subtree done, 2: both done
    bool left_leaf;
  };
  std::vector<Frame> stack{{node, 0, false}};
  bool leaf = false;  // result of the frame popped last
  while (!stack.empty()) {
    // A valid tree is never deeper than its node count; a cycle in a damaged one is.
    TV_CHECK(stack.size() <= n + 1, "tree walk left the tree");
    const Frame f = stack.back();
    if (f.stage == 0) {
      if (f.node >= n || tree.split_features[f.node] == NO_FEATURE) {
        leaf = true;
        stack.pop_back();
        continue;
      }
      const std::size_t l = tree.left_children[f.node];
      const std::size_t r = tree.right_children[f.node];
      if (l >= n || r >= n) {
        leaf = false;
        stack.pop_back();
        continue;
      }
      stack.back().stage = 1;
      stack.push_back({l, 0, false});
    } else if (f.stage == 1) {
      // The right subtree is pruned whatever became of the left one.
      stack.back().stage = 2;
      stack.back().left_leaf = leaf;
      stack.push_back({tree.right_children[f.node], 0, false});
    } else {
      const bool both = f.left_leaf && leaf;
      stack.pop_back();
      leaf = both && merge_node(tree, f.node, a, t);
    }
  }
  return leaf;
}

std::vector<std::vector<std::uint8_t>> merge_sibling_leaves_of_all_trees(TarvoltModel& m, double gain_unit) {
  const MergeThresholds th = merge_thresholds(m, gain_unit);
  std::vector<std::vector<std::uint8_t>> merged(m.trees.size());
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    DecisionTree& tree = m.trees[t];
    const std::size_t n_nodes = tree.n_nodes();
    merged[t].resize(n_nodes);
    for (std::size_t v = 0; v < n_nodes; ++v) merged[t][v] = tree.split_features[v] != NO_FEATURE;
    if (n_nodes > 0) merge_sibling_leaves(tree, 0, th.ridge, th.threshold);
    // A merge leaves the node count as it was (the children stay, unreachable).
    for (std::size_t v = 0; v < n_nodes; ++v)
      merged[t][v] = merged[t][v] && v < tree.n_nodes() && tree.split_features[v] == NO_FEATURE;
  }
  return merged;
}

}  // namespace tarvolt
