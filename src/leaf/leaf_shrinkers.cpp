// Leaf shrinkers and scalers of one tree.
#include "leaf/leaf_shrinkers.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "binning/binned_data.hpp"
#include "leaf/leaf_refit.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {
namespace {

// Rescales or blends the stored outputs of one tree in place. A node's output can consist of a
// value, slopes and a lookup table, so a factor applied to the value is usually passed on to
// scale_node_slopes and scale_node_lookup to keep the parts in proportion. The reach differs:
// variance shrinkage changes the value alone, while sibling smoothing and sign confidence leave
// lookup tables as they are. Count, hierarchical and cap rules read statistics stored in the tree;
// the variance and sign rules route rows to gather their own.
bool is_leaf(const DecisionTree& t, std::size_t i) { return t.split_features[i] == NO_FEATURE; }

// A missing count reads as 0, which makes shrink_hierarchical move the node all the way to its
// parent's estimate.
std::uint32_t count_of(const DecisionTree& t, std::size_t i) {
  return i < t.node_count.size() ? t.node_count[i] : 0;
}

// A missing sum reads as 0: shrink_hierarchical then falls back on the row count, and
// cap_newton_decrement on lambda alone.
double h_sum_of(const DecisionTree& t, std::size_t i) {
  return i < t.node_h_sum.size() ? t.node_h_sum[i] : 0.0;
}

// Smooths the positions [a, a + len) and [b, b + len) of one slope column toward
// each other, from their old values.
void smooth_block(std::vector<double>& col, std::size_t a, std::size_t b, std::size_t len, double s) {
  for (std::size_t j = 0; j < len; ++j) {
    // Both are read before either is written. Slopes 2 and 6 with s = 0.25 become 3 and 5.
    const double va = col[a + j], vb = col[b + j];
    col[a + j] = va + (vb - va) * s;
    col[b + j] = vb + (va - vb) * s;
  }
}

// Whether the block of `width` entries of node i lies wholly inside a column of `size`.
bool block_inside(std::size_t i, std::uint64_t width, std::size_t size) {
  if (width == 0) return false;
  // Dividing first keeps the product below from overflowing for a huge i. With width 3 and size 7,
  // node 2 passes here but fails below, as 9 > 7.
  if (i > size / width) return false;
  return (i + 1) * width <= size;
}

void check_lookup_column(const DecisionTree& t, std::size_t i) {
  TV_CHECK(i < t.cat_lookups.size(), "lookup column shorter than the tree");
}

}  // namespace

void scale_node_slopes(DecisionTree& t, std::size_t i, double f) {
  LeafTerms* terms = t.held_terms();
  if (!terms) return;
  const std::uint64_t k = terms->ramp_k;
  // The division bounds i before it is multiplied. Unlike block_inside, the loop accepts a block
  // cut off by the end of the column and scales the part that exists.
  if (k > 0 && i <= terms->ramp_slopes.size() / k)
    for (std::size_t j = i * k; j < (i + 1) * k && j < terms->ramp_slopes.size(); ++j)
      terms->ramp_slopes[j] *= f;
  if (i < terms->leaf_pair_slopes.size()) terms->leaf_pair_slopes[i] *= f;
  const std::uint64_t q = terms->quad_n_interactions;
  if (q > 0 && i <= terms->quad_slopes.size() / q)
    for (std::size_t j = i * q; j < (i + 1) * q && j < terms->quad_slopes.size(); ++j)
      terms->quad_slopes[j] *= f;
}

void scale_node_lookup(DecisionTree& t, std::size_t i, double f) {
  check_lookup_column(t, i);
  if (!t.cat_lookups[i]) return;
  CatLookup& l = *t.cat_lookups[i];
  for (double& v : l.bin_values) v *= f;
  l.default_value *= f;
}

void shrink_leaves_by_count(DecisionTree& t, double x) {
  if (!(x > 0.0) || t.n_nodes() == 0) return;
  for (std::size_t i = 0; i < t.n_nodes() && i < t.values.size(); ++i) {
    if (!is_leaf(t, i) || i >= t.node_count.size()) continue;
    const std::uint32_t n = t.node_count[i];
    if (n == 0) continue;
    const double nd = static_cast<double>(n);
    // With x = 10, a leaf of 10 rows is halved and one of 90 rows keeps 0.9.
    const double f = nd / (x + nd);
    if (!(f < 0.999999)) continue;
    t.values[i] *= f;
    scale_node_lookup(t, i, f);
    scale_node_slopes(t, i, f);
  }
}

void shrink_hierarchical(DecisionTree& t, std::size_t node, double parent_estimate, double c) {
  const std::size_t n_values = t.values.size();
  TV_CHECK(t.split_features.size() >= n_values && t.left_children.size() >= n_values &&
               t.right_children.size() >= n_values,
           "tree columns shorter than its values");
  struct Pending {
    std::size_t node;
    double parent;
  };
  // An explicit stack: leafwise trees can be far deeper than the call stack allows.
  std::vector<Pending> stack;
  if (node < n_values) stack.push_back({node, parent_estimate});
  std::size_t visits = 0;
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    // A proper tree visits each node at most once, so more visits than values mean a cycle or a
    // shared child; without the count a cycle would never end.
    TV_CHECK(++visits <= n_values, "tree walk left the tree");
    const std::size_t a = p.node;
    const double n = static_cast<double>(count_of(t, a));
    const double h = std::max(h_sum_of(t, a), 0.0);
    const double v = t.values[a];
    double f = 1.0, e = v;
    // Node 0 keeps its value, and parent_estimate is then unused. A walk started at another node
    // does shrink that node toward parent_estimate.
    if (a != 0) {
      if (n > 0.0) {
        const double d = v - p.parent;
        // The distance is weighted by the hessian sum, or by a quarter of the row count where that
        // is larger.
        const double s = std::sqrt(std::max(h, n / 4.0) * (d * d));
        // With n = 16, h = 2, a distance of 0.5 and c = 8, s is 1 and f is 16 / (8 / 2 + 16) =
        // 0.8. The limit of 12 means the strength never drops below c / 13.
        f = n / (c / (1.0 + std::min(12.0, s)) + n);
      } else {
        f = 0.0;
      }
      e = p.parent + (v - p.parent) * f;
    }
    t.values[a] = e;
    if (is_leaf(t, a)) {
      check_lookup_column(t, a);
      if (t.cat_lookups[a]) {
        CatLookup& l = *t.cat_lookups[a];
        // Cells are full outputs, not offsets, so only their distance from the old value v shrinks
        // before the new value e is added. With v = 2, e = 1.5 and f = 0.5, a cell of 3 becomes 2.
        for (double& b : l.bin_values) b = (b - v) * f + e;
        l.default_value = e + (l.default_value - v) * f;
      }
      scale_node_slopes(t, a, f);
      continue;
    }
    // Right pushed first so that the left subtree is finished first (pre-order).
    if (t.right_children[a] < n_values) stack.push_back({t.right_children[a], e});
    // A child index beyond the values is skipped, so that branch simply ends.
    if (t.left_children[a] < n_values) stack.push_back({t.left_children[a], e});
  }
}

void shrink_leaves_by_variance(DecisionTree& t, const BinnedData& binned,
                               std::span<const double> per_row, std::span<const std::uint32_t> rows,
                               double power) {
  if (!(power > 0.0) || t.n_nodes() == 0) return;
  for (const std::uint32_t r : rows)
    TV_CHECK(r < per_row.size() && r < binned.n_rows, "shrink row beyond the gradients");
  std::vector<std::uint32_t> ids;
  route_rows_to_leaves(t, binned, rows, ids);
  const std::size_t n_nodes = t.n_nodes();
  std::vector<double> S(n_nodes, 0.0), Q(n_nodes, 0.0);
  std::vector<std::uint64_t> N(n_nodes, 0);
  // ids runs parallel to rows, so it is indexed by position k, while per_row is indexed by row
  // number.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double x = per_row[rows[k]];
    S[ids[k]] += x;
    Q[ids[k]] += x * x;
    ++N[ids[k]];
  }
  for (std::size_t i = 0; i < n_nodes && i < t.values.size(); ++i) {
    // A single row shows no spread, so its leaf would always get the factor 1.
    if (!is_leaf(t, i) || N[i] < 2) continue;
    const double nd = static_cast<double>(N[i]);
    const double mean = S[i] / nd;
    const double m2 = mean * mean;
    const double var = std::max(Q[i] / nd - m2, 0.0);
    // The squared mean plus the squared standard error of the mean. Entries 1 and 3 give mean 2,
    // variance 1 and d = 4.5, so f is 4 / 4.5, about 0.89.
    const double d = var / nd + m2;
    // When all entries are 0, d is 0 too; factor 1 avoids 0 / 0.
    const double f = d > 1e-30 ? std::min(1.0, m2 / d) : 1.0;
    t.values[i] *= std::pow(f, power);
  }
}

void smooth_sibling_leaves(DecisionTree& t, double x) {
  if (!(x > 0.0) || t.n_nodes() == 0) return;
  // Each leaf covers half of the requested move, so x = 1 brings both to their midpoint. Row
  // counts play no part, and the sum of the two values is kept.
  const double s = x / 2.0;
  const std::size_t n_values = t.values.size();
  for (std::size_t i = 0; i < n_values && i < t.n_nodes(); ++i) {
    if (is_leaf(t, i)) continue;
    const std::size_t L = t.left_children[i], R = t.right_children[i];
    if (L >= n_values || R >= n_values || L >= t.n_nodes() || R >= t.n_nodes()) continue;
    // Only a split whose two children are both leaves qualifies, so in a proper tree no leaf is
    // smoothed twice.
    if (!is_leaf(t, L) || !is_leaf(t, R)) continue;
    const double vL = t.values[L], vR = t.values[R];
    t.values[L] = vL + (vR - vL) * s;
    t.values[R] = vR + (vL - vR) * s;
    LeafTerms* terms = t.held_terms();
    if (!terms) continue;
    const std::uint64_t k = terms->ramp_k;
    const std::size_t n_ramp = terms->ramp_slopes.size();
    // Both blocks must be whole, as smooth_block indexes them without a test.
    if (block_inside(L, k, n_ramp) && block_inside(R, k, n_ramp))
      smooth_block(terms->ramp_slopes, L * k, R * k, k, s);
    if (L < terms->leaf_pair_slopes.size() && R < terms->leaf_pair_slopes.size())
      smooth_block(terms->leaf_pair_slopes, L, R, 1, s);
    const std::uint64_t q = terms->quad_n_interactions;
    const std::size_t n_quad = terms->quad_slopes.size();
    if (block_inside(L, q, n_quad) && block_inside(R, q, n_quad))
      smooth_block(terms->quad_slopes, L * q, R * q, q, s);
  }
}

void scale_leaves_by_sign_confidence(const TarvoltModel& model, DecisionTree& t,
                                     const BinnedData& binned, std::span<const double> grad,
                                     std::size_t n_rows) {
  const double gamma = model.sign_confidence_gamma;
  if (!(gamma > 0.0) || model.task.kind() != TaskKind::binary || t.n_nodes() == 0) return;
  TV_CHECK(grad.size() >= n_rows && binned.n_rows >= n_rows, "gradients shorter than the rows");
  std::vector<std::uint32_t> rows(n_rows);
  // The rows are 0, 1, 2 and so on, so ids[r] is the leaf of row r itself.
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<std::uint32_t> ids;
  route_rows_to_leaves(t, binned, rows, ids);
  const std::size_t n_nodes = t.n_nodes();
  std::vector<std::int64_t> N(n_nodes, 0), D(n_nodes, 0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Zero gradients count here but not in D, so they lower the confidence.
    ++N[ids[r]];
    if (grad[r] > 0.0) ++D[ids[r]];
    else if (grad[r] < 0.0) --D[ids[r]];
  }
  for (std::size_t i = 0; i < n_nodes && i < t.values.size(); ++i) {
    if (!is_leaf(t, i) || N[i] == 0) continue;
    // Eight positive and two negative gradients give 6 / 10 = 0.6, and gamma 2 turns that into
    // 0.36. An even split gives 0 and wipes out the leaf's value and slopes.
    double c = std::fabs(static_cast<double>(D[i])) / static_cast<double>(N[i]);
    if (gamma != 1.0) c = std::pow(c, gamma);
    t.values[i] *= c;
    scale_node_slopes(t, i, c);
  }
}

void cap_newton_decrement(DecisionTree& t, double lambda, double cap) {
  // Without any stored hessian sums every node would be capped by lambda alone, so the cap is not
  // applied.
  if (!(cap > 0.0) || t.n_nodes() == 0 || t.node_h_sum.empty()) return;
  // Inner nodes are capped as well, not just leaves.
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    const double d = h_sum_of(t, i) + lambda;
    if (!(d > 1e-12)) continue;
    // With cap 1, h = 3 and lambda = 1 the limit is 0.5, so a value of -2 gets f = 0.25 and
    // becomes -0.5, keeping its sign.
    const double limit = cap / std::sqrt(d);
    const double size = std::fabs(t.values[i]);
    // A NaN value is never scaled: the comparison below is false for it.
    if (!(limit > 0.0 && limit < size)) continue;
    const double f = limit / size;
    t.values[i] *= f;
    scale_node_lookup(t, i, f);
    scale_node_slopes(t, i, f);
  }
}

}  // namespace tarvolt
