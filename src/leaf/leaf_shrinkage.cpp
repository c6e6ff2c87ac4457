// James-Stein leaf and level shrinkage, and the empirical-Bayes tree scaling.
#include "leaf/leaf_shrinkage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/model.hpp"
#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// Pulls tree outputs toward a common or parent value, the harder the more the estimated noise
// outweighs the spread between nodes. stein_shrink_leaves routes the sample once into NodeSums,
// then hands these sums to leaf mode or level mode, which share noise_variance. Level mode first
// extends the sums to the inner nodes, so it changes the NodeSums it is given.
// shrink_leaves_empirical_bayes stands apart: it reads no rows and takes one factor for the whole
// tree from the values of the model's trees.
constexpr std::uint32_t NO_PARENT = std::numeric_limits<std::uint32_t>::max();

// Per-node gradient and hessian sums of the sample, and each sampled row's leaf.
struct NodeSums {
  // Indexed by node. Routing fills leaves only, so until level mode adds the inner nodes, h > 0
  // picks out the leaves that hold sampled weight.
  std::vector<double> g, h;
  std::vector<std::uint32_t> leaf_of;  // per entry of the sample
};

// Must run before the sums are taken: the later loops index grad and hess by these rows without a
// test of their own.
void check_rows(const BinnedData& binned, std::span<const double> grad,
                std::span<const double> hess, std::span<const std::uint32_t> rows) {
  for (std::uint32_t r : rows)
    TV_CHECK(r < binned.n_rows && r < grad.size() && r < hess.size(),
             "sampled row beyond the training rows");
}

// Residual variance of the rows around their leaf's Newton fit, per unit hessian.
double noise_variance(const NodeSums& s, std::span<const double> grad, std::span<const double> hess,
                      std::span<const std::uint32_t> rows, bool clamp_noise, double u) {
  double rr = 0.0, hh = 0.0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t leaf = s.leaf_of[k];
    if (!(s.h[leaf] > 0.0)) continue;
    const std::uint32_t r = rows[k];
    // Within a leaf these residuals sum to zero. Gradients 1 and 3 with hessians 1 and 1 give the
    // ratio 2, residuals -1 and 1, and a variance of 2 / 2 = 1.
    const double res = grad[r] - (s.g[leaf] / s.h[leaf]) * hess[r];
    rr += res * res;
    hh += hess[r];
  }
  // With no usable leaf both sums are 0; the floor avoids 0 / 0 and the variance ends at the lower
  // bound below.
  const double var = rr / std::fmax(hh, 1e-12 * u);
  return clamp_noise ? std::clamp(var, 0.02 * u, 2.0 * u) : std::fmax(var, 1e-12 * u);
}

void shrink_leaf_mode(DecisionTree& tree, const NodeSums& s, std::span<const double> grad,
                      std::span<const double> hess, double lambda,
                      std::span<const std::uint32_t> rows, bool clamp_noise, double u) {
  const std::size_t n_nodes = tree.n_nodes();
  std::size_t k = 0;
  double sum_g = 0.0, total = 0.0, q = 0.0;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (!(s.h[v] > 0.0)) continue;
    ++k;
    sum_g += s.g[v];
    // Lambda enters once per leaf, so total is already regularised when the pooled value is
    // computed from it.
    total += s.h[v] + lambda;
    q += s.g[v] * s.g[v] / (s.h[v] + lambda);
  }
  // Stein's estimator improves on the raw values only from four means on.
  if (k <= 3) return;
  // The weighted spread of the leaf ratios around their pooled ratio. Two leaves with g of 1 and 3
  // and h + lambda of 1 give 10 - 16 / 2 = 2. Rounding could push it below 0, hence the outer
  // floor.
  const double signal = std::fmax(q - sum_g * sum_g / std::fmax(total, 1e-12 * u), 0.0);
  const double noise = noise_variance(s, grad, hess, rows, clamp_noise, u);
  // Five leaves, noise 1 and signal 8 give 1 - 2 / 8 = 0.75. The floor at 0 stops at the pooled
  // value; a negative b would throw leaves past it to the other side.
  const double b =
      std::fmax(1.0 - static_cast<double>(k - 3) * noise / std::fmax(signal, 1e-12 * u), 0.0);
  if (b >= 1.0) return;
  const double pooled = newton_leaf_value(sum_g, total, u);
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (s.h[v] > 0.0) tree.values[v] = tree.values[v] * b + pooled * (1.0 - b);
}

void shrink_level_mode(DecisionTree& tree, NodeSums& s, std::span<const double> grad,
                       std::span<const double> hess, double lambda,
                       std::span<const std::uint32_t> rows, bool clamp_noise, double u) {
  const std::size_t n_nodes = tree.n_nodes();
  // Parents and depths from a walk down from the root; a node met twice is a broken tree.
  std::vector<std::uint32_t> parent(n_nodes, NO_PARENT);
  // Only nodes the walk reaches get a depth that counts; the others are left out of by_depth and
  // keep their values.
  std::vector<std::size_t> depth(n_nodes, 0);
  std::vector<bool> reached(n_nodes, false);
  std::vector<std::uint32_t> stack{0};
  reached[0] = true;
  std::size_t max_depth = 0;
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    if (tree.split_features[v] == NO_FEATURE) continue;
    for (std::uint32_t c : {tree.left_children[v], tree.right_children[v]}) {
      // Checked before the child is pushed, which also guarantees that this walk ends and that
      // every parent chain leads back to the root.
      TV_CHECK(c < n_nodes && !reached[c], "tree child outside the tree or shared");
      reached[c] = true;
      parent[c] = v;
      depth[c] = depth[v] + 1;
      max_depth = std::max(max_depth, depth[c]);
      stack.push_back(c);
    }
  }
  // The leaves already hold their rows' sums; every row also adds to each node above
  // its leaf, row by row in sample order (summing leaf totals instead would round
  // differently).
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t r = rows[k];
    // Starts above the leaf, whose own sums are already complete. Inside this loop u is a node id
    // and hides the weight unit of the same name.
    for (std::uint32_t u = parent[s.leaf_of[k]]; u != NO_PARENT; u = parent[u]) {
      s.g[u] += grad[r];
      s.h[u] += hess[r];
    }
  }
  // Unaffected by the inner sums just added, since it looks up leaves through leaf_of only.
  const double noise = noise_variance(s, grad, hess, rows, clamp_noise, u);
  // Recomputed from the sums, not read from tree.values, so that inner nodes and leaves are on the
  // same footing; a node without hessian counts as 0.
  auto raw = [&](std::size_t v) {
    return s.h[v] > 0.0 ? newton_leaf_value(s.g[v], s.h[v] + lambda, u) : 0.0;
  };

  std::vector<std::vector<std::uint32_t>> by_depth(max_depth + 1);
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (reached[v]) by_depth[depth[v]].push_back(static_cast<std::uint32_t>(v));

  // Levels are pooled until a group holds more than five steps, so that thin levels
  // still get a usable noise-to-signal estimate.
  std::vector<double> factor(max_depth + 1, 1.0);
  // Starts at 1 because the root has no parent to step from. With 2 steps at level 1 and 4 at
  // level 2, both levels share one factor.
  for (std::size_t level = 1; level <= max_depth;) {
    const std::size_t first = level;
    double sum = 0.0;
    std::size_t count = 0;
    do {
      for (std::uint32_t v : by_depth[level]) {
        if (!(s.h[v] > 0.0)) continue;
        const double step = raw(v) - raw(parent[v]);
        sum += step * step * (s.h[v] + lambda);
        ++count;
      }
      ++level;
    } while (count <= 5 && level <= max_depth);
    // Only the last group can fall short of three steps, as the loop above stops early only when
    // the levels run out; it then keeps factor 1.
    if (count >= 3) {
      // Six steps, noise 1 and sum 16 give 1 - 4 / 16 = 0.75.
      const double f = std::fmax(
          0.0, 1.0 - static_cast<double>(count - 2) * noise / std::fmax(sum, 1e-12 * u));
      for (std::size_t l = first; l < level; ++l) factor[l] = f;
    }
  }

  std::vector<double> shrunk(n_nodes, 0.0);
  // Shallow levels go first, because each node builds on its parent's finished value. With root 0,
  // child 2 at factor 0.5 and grandchild 3 at factor 1, the results are 0, 1 and 2.
  for (std::size_t d = 0; d <= max_depth; ++d) {
    for (std::uint32_t v : by_depth[d]) {
      shrunk[v] = d == 0 ? raw(v) : (raw(v) - raw(parent[v])) * factor[d] + shrunk[parent[v]];
    }
  }
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (reached[v] && tree.split_features[v] == NO_FEATURE && s.h[v] > 0.0)
      tree.values[v] = shrunk[v];
}

// Covers inner node values, slopes and lookup tables as well, so the whole output scales by f and
// not just the plain leaf values.
void scale_tree_outputs(DecisionTree& tree, double f) {
  for (double& v : tree.values) v *= f;
  if (LeafTerms* terms = tree.held_terms()) {
    for (double& v : terms->ramp_slopes) v *= f;
    for (double& v : terms->leaf_pair_slopes) v *= f;
    for (double& v : terms->quad_slopes) v *= f;
  }
  for (std::optional<CatLookup>& lookup : tree.cat_lookups) {
    if (!lookup) continue;
    for (double& v : lookup->bin_values) v *= f;
    lookup->default_value *= f;
  }
}

}  // namespace

void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, double lambda,
                         std::span<const std::uint32_t> rows, bool clamp_noise, bool levels,
                         double weight_unit) {
  const std::size_t n_nodes = tree.n_nodes();
  if (rows.empty() || n_nodes == 0) return;
  // A single split yields two steps, fewer than the three that level mode needs for a factor.
  if (levels && n_nodes <= 3) return;
  if (has_score_splits(tree)) return;
  TV_CHECK(tree.values.size() >= n_nodes && tree.left_children.size() >= n_nodes &&
               tree.right_children.size() >= n_nodes,
           "tree column shorter than its node count");
  check_rows(binned, grad, hess, rows);
  NodeSums s{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
             std::vector<std::uint32_t>(rows.size())};
  // A row listed twice in the sample counts twice. leaf_of follows positions in rows, not row
  // numbers.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t r = rows[k];
    const std::uint32_t leaf = leaf_index_binned(tree, binned, r);
    s.leaf_of[k] = leaf;
    s.g[leaf] += grad[r];
    s.h[leaf] += hess[r];
  }
  if (levels) shrink_level_mode(tree, s, grad, hess, lambda, rows, clamp_noise, weight_unit);
  else shrink_leaf_mode(tree, s, grad, hess, lambda, rows, clamp_noise, weight_unit);
}

std::pair<double, double> shrink_leaves_empirical_bayes(const TarvoltModel& model,
                                                        DecisionTree& tree, double noise) {
  if (!model.leaf_eb || model.trees.size() < model.leaf_eb_min_trees) return {1.0, 0.0};
  std::size_t n = 0;
  double sum = 0.0, sumsq = 0.0;
  for (const DecisionTree& t : model.trees) {
    for (double v : t.values) {
      // One NaN or infinite value would spoil both sums and with them the factor.
      if (!std::isfinite(v)) continue;
      ++n;
      sum += v;
      sumsq += v * v;
    }
  }
  const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  if (n < 4) return {1.0, mean};
  // Can come out slightly negative by rounding when the values are nearly equal; the next line
  // floors it at 0.
  const double var = sumsq / static_cast<double>(n) - mean * mean;
  const double tau2 = std::fmax(var, 0.0) * model.leaf_eb_scale;
  // A scaled variance of 3 against noise 1 gives 0.75. When the earlier values hardly vary, a
  // fixed 0.1 keeps the tree from being scaled to almost nothing.
  const double f = tau2 < 1e-12 * noise ? 0.1 : tau2 / (noise + tau2);
  // The tree is left untouched here, but the returned factor is f itself, which may differ from 1
  // by less than 1e-9.
  if (std::fabs(f - 1.0) < 1e-9) return {f, mean};
  scale_tree_outputs(tree, f);
  return {f, mean};
}

}  // namespace tarvolt
