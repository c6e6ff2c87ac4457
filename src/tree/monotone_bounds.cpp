// The monotone clamp of a finished tree.
#include "tree/monotone_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/errors.hpp"

namespace tarvolt {

namespace {

// Pushes the leaf values of a finished tree back into the order its constrained splits demand. One
// node order, listed from the root, serves two passes: backwards to summarise each subtree's
// leaves, then forwards to hand value ranges down and clamp the leaves. The same clamp runs on the
// tree's own values, on a copy when only the answer is wanted, or after leaves were scaled. It
// writes leaf values only, and the structure stays as it was.
constexpr double INF = std::numeric_limits<double>::infinity();

int sign_of(std::span<const std::int8_t> signs, std::uint32_t f) {
  if (f >= signs.size()) return 0;
  return signs[f] > 0 ? 1 : (signs[f] < 0 ? -1 : 0);
}

// Leaves below a node: their smallest and largest value and their weighted sum.
struct SubtreeLeaves {
  double min = INF;
  double max = -INF;
  double weight = 0.0;
  double weighted_sum = 0.0;
};

// The NO_FEATURE test also rules out leaves. Oblique and categorical splits are left free whatever
// the sign of their feature, since they are not plain thresholds on it.
bool constrained_split(const DecisionTree& tree, std::span<const std::int8_t> signs, std::size_t i) {
  const std::uint32_t f = tree.split_features[i];
  return f != NO_FEATURE && !tree.is_oblique_split[i] && !tree.is_cat_split[i] && sign_of(signs, f) != 0;
}

// The clamp of the leaf values `values` (one per node) of `tree`'s structure.
bool clamp_values(const DecisionTree& tree, std::span<double> values, std::span<const std::int8_t> signs) {
  const std::size_t n = tree.n_nodes();
  if (n <= 1 || !has_monotone_split(tree, signs)) return false;
  auto constrained = [&](std::size_t i) { return constrained_split(tree, signs, i); };

  // Parents come before their children in every tree the growers and passes write,
  // but a file need not keep that; order the nodes from the root first.
  std::vector<std::uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t i = order[k];
    if (tree.split_features[i] == NO_FEATURE) continue;
    const std::uint32_t l = tree.left_children[i], r = tree.right_children[i];
    // The size test caps the list at n entries, so children that form a cycle fail the check
    // instead of growing the list for ever.
    TV_CHECK(l < n && r < n && order.size() + 2 <= n, "tree children out of range");
    order.push_back(l);
    order.push_back(r);
  }

  // Bottom-up summaries of each node's leaves.
  std::vector<SubtreeLeaves> below(n);
  // Walking the order backwards reaches both children before their parent, whatever their node ids
  // are.
  for (std::size_t k = order.size(); k-- > 0;) {
    const std::uint32_t i = order[k];
    SubtreeLeaves& s = below[i];
    if (tree.split_features[i] == NO_FEATURE) {
      const double v = values[i];
      const double h = i < tree.node_h_sum.size() ? tree.node_h_sum[i] : 0.0;
      // A leaf without a usable hessian sum still counts, with a small weight.
      const double w = std::isfinite(h) && h > 0.0 ? h : 1e-12;
      s.min = s.max = v;
      s.weight = w;
      s.weighted_sum = w * v;
      continue;
    }
    const SubtreeLeaves& a = below[tree.left_children[i]];
    const SubtreeLeaves& b = below[tree.right_children[i]];
    s.min = std::min(a.min, b.min);
    s.max = std::max(a.max, b.max);
    s.weight = a.weight + b.weight;
    s.weighted_sum = a.weighted_sum + b.weighted_sum;
  }

  // Top-down ranges.
  std::vector<double> lower(n, -INF), upper(n, INF);
  bool changed = false;
  // The forward order guarantees that a node's range was set by its parent before it is read here.
  for (const std::uint32_t i : order) {
    const double lo = lower[i], hi = upper[i];
    if (tree.split_features[i] == NO_FEATURE) {
      const double v = values[i];
      const double c = std::clamp(v, lo, hi);
      // A NaN leaf never equals its clamped value, so without the isnan test it would count as a
      // change on each call.
      if (!(c == v) && !std::isnan(v)) {
        values[i] = c;
        changed = true;
      }
      continue;
    }
    const std::uint32_t l = tree.left_children[i], r = tree.right_children[i];
    // Both children inherit the whole range first; a constrained split then tightens one end of
    // each.
    lower[l] = lower[r] = lo;
    upper[l] = upper[r] = hi;
    if (!constrained(i)) continue;
    const bool rising = sign_of(signs, tree.split_features[i]) > 0;
    // With a negative sign the sides swap: the right child must hold the lower values.
    const SubtreeLeaves& low = below[rising ? l : r];
    const SubtreeLeaves& high = below[rising ? r : l];
    // Ancestors may already force these leaves into [lo, hi], so the sides are compared as they
    // will end up. With hi = 2, a low maximum of 5 and a high minimum of 3 both become 2 and no
    // longer conflict.
    const double top_of_low = std::clamp(low.max, lo, hi);
    const double bottom_of_high = std::clamp(high.min, lo, hi);
    double m;
    if (top_of_low <= bottom_of_high) {
      m = 0.5 * top_of_low + 0.5 * bottom_of_high;
    } else {
      // Each leaf weight is above zero, so the divisions are defined. If even the means are out of
      // order, both sides meet at the pooled mean: a low leaf of 5 with weight 1 and a high leaf
      // of 3 with weight 3 give m = 14 / 4 = 3.5.
      const double mean_low = std::clamp(low.weighted_sum / low.weight, lo, hi);
      const double mean_high = std::clamp(high.weighted_sum / high.weight, lo, hi);
      m = mean_low <= mean_high
              ? 0.5 * mean_low + 0.5 * mean_high
              : std::clamp((low.weighted_sum + high.weighted_sum) / (low.weight + high.weight),
                           lo, hi);
    }
    // NaN or opposite infinite leaves can make m NaN, and clamping against a NaN bound would hold
    // nothing back.
    if (std::isnan(m)) m = std::isfinite(lo) ? lo : (std::isfinite(hi) ? hi : 0.0);
    upper[rising ? l : r] = m;
    lower[rising ? r : l] = m;
  }
  return changed;
}

}  // namespace

bool has_monotone_split(const DecisionTree& tree, std::span<const std::int8_t> signs) {
  if (signs.empty()) return false;
  for (std::size_t i = 0; i < tree.n_nodes(); ++i)
    if (constrained_split(tree, signs, i)) return true;
  return false;
}

bool clamp_tree_to_monotone(DecisionTree& tree, std::span<const std::int8_t> signs) {
  return clamp_values(tree, tree.values, signs);
}

// The clamp runs on a copy, so the tree is not touched; the early return spares that copy when no
// split is constrained.
bool holds_monotone_order(const DecisionTree& tree, std::span<const std::int8_t> signs) {
  if (!has_monotone_split(tree, signs)) return true;
  std::vector<double> values(tree.values.begin(), tree.values.end());
  return !clamp_values(tree, values, signs);
}

bool scale_leaves_in_order(DecisionTree& tree, std::span<const double> shares,
                           std::span<const std::int8_t> signs, bool& reclamped) {
  reclamped = false;
  const std::size_t n = std::min(tree.n_nodes(), shares.size());
  bool changed = false;
  for (std::size_t v = 0; v < n; ++v) {
    // The negated comparison also skips a NaN share, which leaves its leaf as it is.
    if (tree.split_features[v] != NO_FEATURE || !(shares[v] < 1.0)) continue;
    tree.values[v] *= shares[v];
    changed = true;
  }
  // Uneven shares can cross the order: rising leaves 2 and 3 with shares 1 and 0.5 become 2 and
  // 1.5, and with equal weights the clamp sets both to 1.75.
  if (changed) reclamped = clamp_tree_to_monotone(tree, signs);
  return changed;
}

}  // namespace tarvolt
