// Leaf re-splitting of a finished tree.
#include "refine/resplit.hpp"

#include <cmath>
#include <vector>

#include "binning/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/split_drivers.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {
namespace {

// Columns a tree may hold shorter than its node count are padded with the leaf
// defaults first, so that the two new nodes land at their own ids in every column.
// Padding changes no output: a missing entry and a default entry read alike.
void pad_optional_columns(DecisionTree& t) {
  // Each column grows only when it is shorter than n, and entries already present keep their
  // values. append_leaf later pushes one entry per column, so a column still short at that point
  // would store the new leaf's data under an older node's id.
  const std::size_t n = t.n_nodes();
  if (t.cat_lookups.size() < n) t.cat_lookups.resize(n);
  if (t.node_h_sum.size() < n) t.node_h_sum.resize(n, 0.0);
  if (t.node_count.size() < n) t.node_count.resize(n, 0);
  if (t.cat_pair_feat2.size() < n) t.cat_pair_feat2.resize(n, NO_FEATURE);
  if (t.cat_pair_bucket_map_a.size() < n) t.cat_pair_bucket_map_a.resize(n);
  if (t.cat_pair_bucket_map_b.size() < n) t.cat_pair_bucket_map_b.resize(n);
  if (t.cat_pair_cell_mask.size() < n) t.cat_pair_cell_mask.resize(n, 0);
  if (t.cat_pair_k_buckets.size() < n) t.cat_pair_k_buckets.resize(n, 0);
}

// These columns are indexed or extended without padding, so their lengths must match the node
// count exactly. The oblique feature and weight columns hold two entries per node: node i owns
// slots 2 * i and 2 * i + 1.
void check_required_columns(const DecisionTree& t) {
  const std::size_t n = t.n_nodes();
  TV_CHECK(t.split_bins.size() == n && t.values.size() == n && t.left_children.size() == n &&
               t.right_children.size() == n && t.missing_goes_left.size() == n &&
               t.is_oblique_split.size() == n && t.is_cat_split.size() == n &&
               t.cat_left_masks.size() == n && t.oblique_features.size() == 2 * n &&
               t.oblique_weights.size() == 2 * n && t.oblique_thresholds.size() == n,
           "tree column length differs from its node count");
}

std::uint32_t append_leaf(DecisionTree& t) {
  // The new id equals the old node count, so this bound keeps it at NO_FEATURE - 2 or below and it
  // can never be mistaken for the marker.
  TV_CHECK(t.n_nodes() < NO_FEATURE - 1, "tree node count exceeds the 32-bit id range");
  const auto id = static_cast<std::uint32_t>(t.n_nodes());
  t.split_features.push_back(NO_FEATURE);
  t.split_bins.push_back(0);
  t.values.push_back(0.0);
  // Child id 0 is only a placeholder. A node counts as a leaf here because its split feature is
  // NO_FEATURE, so the children of a leaf must not be followed.
  t.left_children.push_back(0);
  t.right_children.push_back(0);
  t.missing_goes_left.push_back(true);
  t.is_oblique_split.push_back(false);
  t.is_cat_split.push_back(false);
  t.cat_left_masks.emplace_back();
  t.oblique_features.push_back(NO_FEATURE);
  t.oblique_features.push_back(NO_FEATURE);
  t.oblique_weights.push_back(0.0f);
  t.oblique_weights.push_back(0.0f);
  t.oblique_thresholds.push_back(0.0f);
  t.cat_lookups.emplace_back();
  t.node_h_sum.push_back(0.0);
  t.node_count.push_back(0);
  t.cat_pair_feat2.push_back(NO_FEATURE);
  t.cat_pair_bucket_map_a.emplace_back();
  t.cat_pair_bucket_map_b.emplace_back();
  t.cat_pair_cell_mask.push_back(0);
  t.cat_pair_k_buckets.push_back(0);
  return id;
}

// Node i becomes the candidate's split with children l and r; its value stays.
void write_split(DecisionTree& t, std::size_t i, SplitCandidate& c, std::uint32_t l,
                 std::uint32_t r) {
  // Every split column of the node is overwritten whatever kind of split the candidate is, so no
  // setting of the former leaf can mix with the new split.
  t.cat_lookups[i].reset();
  t.split_features[i] = static_cast<std::uint32_t>(c.feature);
  t.split_bins[i] = c.split_bin;
  t.missing_goes_left[i] = c.missing_goes_left;
  t.is_oblique_split[i] = c.is_oblique_split;
  t.is_cat_split[i] = c.is_cat_split;
  // The mask is moved out of the candidate, so any routing of rows through c has to be finished
  // before this call.
  t.cat_left_masks[i] = std::move(c.cat_left_mask);
  t.oblique_features[2 * i] = c.oblique_features[0];
  t.oblique_features[2 * i + 1] = c.oblique_features[1];
  t.oblique_weights[2 * i] = c.oblique_weights[0];
  t.oblique_weights[2 * i + 1] = c.oblique_weights[1];
  t.oblique_thresholds[i] = c.oblique_threshold;
  t.left_children[i] = l;
  t.right_children[i] = r;
  // The pair columns go back to their leaf defaults, the same values append_leaf and the padding
  // use for a node without a pair split.
  t.cat_pair_feat2[i] = NO_FEATURE;
  t.cat_pair_bucket_map_a[i].clear();
  t.cat_pair_bucket_map_b[i].clear();
  t.cat_pair_cell_mask[i] = 0;
  t.cat_pair_k_buckets[i] = 0;
}

struct SideSums {
  double grad = 0.0;
  double hess = 0.0;
  std::uint64_t rows = 0;
};

}  // namespace

// The column and row checks run before the padding, so input they reject leaves the tree as it
// was. After that each candidate leaf goes through the same steps: sum its rows, search, route the
// rows to two sides, append two leaves, turn the leaf into the split.
std::uint64_t resplit_leaves(DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> grad, std::span<const double> hess,
                             double lambda, double min_child_weight, double cat_smooth,
                             const LeafRowLists& row_lists, double weight_unit) {
  check_required_columns(tree);
  // Ids from n0 upwards belong to leaves appended by this call. In a tree of 7 nodes the first
  // split leaf gets children 7 and 8, the second 9 and 10, and none of these is split again.
  const std::size_t n0 = tree.n_nodes();
  std::vector<std::uint32_t> candidates;
  // A leaf with fewer than two rows cannot give both children a row, so it is dropped before any
  // search.
  for (std::size_t i = 0; i < n0 && i < row_lists.size(); ++i)
    if (tree.split_features[i] == NO_FEATURE && row_lists[i].size() >= 2)
      candidates.push_back(static_cast<std::uint32_t>(i));
  if (candidates.empty()) return 0;

  // The loops below index the gradients and hessians directly with these row ids, so the ids are
  // checked here, before the first split is written.
  for (const std::uint32_t i : candidates)
    for (const std::uint32_t r : row_lists[i])
      TV_CHECK(r < grad.size() && r < hess.size() && r < binned.n_rows,
               "re-split row beyond the gradients or the bins");

  std::vector<std::uint64_t> features(static_cast<std::size_t>(binned.n_features));
  for (std::size_t f = 0; f < features.size(); ++f) features[f] = f;
  // The two buffers take the largest slot count of the binned data and are allocated once, then
  // handed to the search of each candidate.
  const std::size_t slots = static_cast<std::size_t>(max_slot_count(binned));
  std::vector<double> scratch_grad(slots, 0.0), scratch_hess(slots, 0.0);
  // The same floored minimum serves the test on the leaf's hessian sum and the search for its
  // children.
  const double m = floored_min_child_weight(min_child_weight, weight_unit);
  // The dispersion is taken over the rows of all listed leaves, including those too small to be
  // candidates, so it describes the whole tree and is the same for every search.
  std::vector<std::uint32_t> tree_rows;
  for (std::size_t i = 0; i < n0 && i < row_lists.size(); ++i)
    if (tree.split_features[i] == NO_FEATURE)
      tree_rows.insert(tree_rows.end(), row_lists[i].begin(), row_lists[i].end());
  SplitParams params{.binned = &binned,
                     .grad = grad,
                     .hess = hess,
                     .lambda_reg = lambda,
                     .min_child_weight = m,
                     .cat_smooth = cat_smooth,
                     .weight_unit = weight_unit,
                     .dispersion = gradient_dispersion(binned, grad, hess, tree_rows)};
  settle_scan_switches(params);

  pad_optional_columns(tree);
  std::uint64_t n_split = 0;
  for (const std::uint32_t i : candidates) {
    const std::vector<std::uint32_t>& rows = row_lists[i];
    const GradHessSum sums = sum_grad_hess(grad, hess, rows);
    // Written as a negated comparison so that a NaN hessian sum also skips the leaf.
    if (!(sums.hess >= m)) continue;
    SplitCandidate c =
        find_best_split(params, {rows, sums.grad, sums.hess}, features, scratch_grad, scratch_hess);
    // A NaN, infinite, zero or negative gain leaves the node untouched as a leaf.
    if (!(std::isfinite(c.gain) && c.gain > 0.0)) continue;

    // The side totals come from routing the leaf's own rows through the candidate. This has to
    // precede write_split, which moves the category mask out of c.
    SideSums left, right;
    for (const std::uint32_t r : rows) {
      SideSums& side = goes_left(c, binned, r) ? left : right;
      side.grad += grad[r];
      side.hess += hess[r];
      ++side.rows;
    }
    // Left is appended before right, so r is always l + 1. Both start with value 0.0 and zero
    // sums, which the lines below replace.
    const std::uint32_t l = append_leaf(tree);
    const std::uint32_t r = append_leaf(tree);
    write_split(tree, i, c, l, r);
    // The split node records the totals of all its rows, and each child records those of its own
    // side, so the row counts of the children add up to that of the parent.
    tree.node_h_sum[i] = sums.hess;
    tree.node_count[i] = static_cast<std::uint32_t>(rows.size());
    tree.node_h_sum[l] = left.hess;
    tree.node_count[l] = static_cast<std::uint32_t>(left.rows);
    tree.node_h_sum[r] = right.hess;
    tree.node_count[r] = static_cast<std::uint32_t>(right.rows);
    tree.values[l] = node_value(left.grad, left.hess, left.rows, lambda, 0.0, weight_unit);
    tree.values[r] = node_value(right.grad, right.hess, right.rows, lambda, 0.0, weight_unit);
    ++n_split;
  }
  return n_split;
}

}  // namespace tarvolt
