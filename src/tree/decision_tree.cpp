// Tree builder operations and the move of a finished builder into a stored tree.
#include "tree/decision_tree.hpp"

#include "platform/errors.hpp"

namespace tarvolt {

// Grows a tree in a builder's parallel per-node columns, then moves them into a stored tree.
// Growth starts with push_leaf for the root; each split then turns an existing node into an inner
// one and appends its two children, so ids handed out earlier stay valid. A node is an index
// shared by the columns, so an append must reach every one of them, with two entries in the
// oblique feature and weight columns. from_builder takes the columns over at the end and trims
// them.
std::vector<std::optional<CatLookup>> clone_cat_lookups(
    const std::vector<std::optional<CatLookup>>& column) {
  return column;
}

// terms() returns a reference to this object for a tree without a record, so it needs static
// storage.
const LeafTerms DecisionTree::NO_TERMS{};

// compact drops a record when this returns true, and terms() then reads NO_TERMS instead. A new
// field must therefore be tested here too, or its value would be lost. Note that ramp_k rests at
// 1, not 0.
bool LeafTerms::is_default() const {
  return ramp_slopes.empty() && ramp_features.empty() && ramp_k == 1 && leaf_pair_slopes.empty() &&
         leaf_pair_features.empty() && quad_slopes.empty() && quad_pairs.empty() &&
         quad_n_interactions == 0;
}

void LeafTerms::shrink_to_fit() {
  ramp_slopes.shrink_to_fit();
  ramp_features.shrink_to_fit();
  leaf_pair_slopes.shrink_to_fit();
  leaf_pair_features.shrink_to_fit();
  quad_slopes.shrink_to_fit();
  quad_pairs.shrink_to_fit();
}

TreeBuilder TreeBuilder::with_capacity(std::size_t n) {
  TreeBuilder b;
  b.split_features.reserve(n);
  b.split_bins.reserve(n);
  b.values.reserve(n);
  b.left_children.reserve(n);
  b.right_children.reserve(n);
  b.missing_goes_left.reserve(n);
  b.is_oblique_split.reserve(n);
  b.is_cat_split.reserve(n);
  b.cat_left_masks.reserve(n);
  b.oblique_features.reserve(2 * n);
  b.oblique_weights.reserve(2 * n);
  b.oblique_thresholds.reserve(n);
  b.cat_lookups.reserve(n);
  b.node_h_sum.reserve(n);
  b.node_count.reserve(n);
  b.cat_pair_feat2.reserve(n);
  b.cat_pair_bucket_map_a.reserve(n);
  b.cat_pair_bucket_map_b.reserve(n);
  b.cat_pair_cell_mask.reserve(n);
  b.cat_pair_k_buckets.reserve(n);
  return b;
}

std::uint32_t TreeBuilder::push_leaf() {
  // Tested before any column grows, so a failed check leaves the columns at equal lengths.
  TV_CHECK(split_features.size() < MAX_TREE_NODES, "tree node count exceeds the 32-bit id range");
  const auto id = static_cast<std::uint32_t>(split_features.size());
  split_features.push_back(NO_FEATURE);
  split_bins.push_back(0);
  values.push_back(0.0);
  left_children.push_back(0);
  right_children.push_back(0);
  // True is also the stored column's fill, so compact can free that column when every node keeps
  // this default.
  missing_goes_left.push_back(true);
  is_oblique_split.push_back(false);
  is_cat_split.push_back(false);
  cat_left_masks.emplace_back();
  oblique_features.push_back(NO_FEATURE);
  oblique_features.push_back(NO_FEATURE);
  oblique_weights.push_back(0.0f);
  oblique_weights.push_back(0.0f);
  oblique_thresholds.push_back(0.0f);
  cat_lookups.emplace_back();
  // Neither split method writes the two statistics; they stay zero until set directly in the
  // columns.
  node_h_sum.push_back(0.0);
  node_count.push_back(0);
  cat_pair_feat2.push_back(NO_FEATURE);
  cat_pair_bucket_map_a.emplace_back();
  cat_pair_bucket_map_b.emplace_back();
  cat_pair_cell_mask.push_back(0);
  cat_pair_k_buckets.push_back(0);
  return id;
}

// The node keeps its id, so its parent's link stays right. pos should still be a leaf: its child
// links are overwritten, and earlier children would drop out of the tree.
std::pair<std::uint32_t, std::uint32_t> TreeBuilder::apply_split(
    std::uint32_t pos, std::uint32_t feature, std::uint16_t split_bin, bool missing_left,
    bool is_oblique, double node_value, float oblique_threshold,
    std::array<std::uint32_t, 2> obl_features, std::array<float, 2> obl_weights, bool is_cat,
    std::vector<std::uint64_t>&& cat_mask) {
  TV_CHECK(pos < split_features.size(), "apply_split on a node beyond the tree");
  // These calls may reallocate the columns, so no reference into them may be held across the
  // calls; the writes below index afresh. Splitting a lone root gives children 1 and 2.
  const std::uint32_t left = push_leaf();
  const std::uint32_t right = push_leaf();
  split_features[pos] = feature;
  split_bins[pos] = split_bin;
  values[pos] = node_value;
  left_children[pos] = left;
  right_children[pos] = right;
  missing_goes_left[pos] = missing_left;
  is_oblique_split[pos] = is_oblique;
  is_cat_split[pos] = is_cat;
  cat_left_masks[pos] = std::move(cat_mask);
  // Widening pos first keeps the doubling from wrapping in 32 bits once ids reach 2^31. Node 3
  // owns entries 6 and 7.
  oblique_features[2 * std::size_t{pos}] = obl_features[0];
  oblique_features[2 * std::size_t{pos} + 1] = obl_features[1];
  oblique_weights[2 * std::size_t{pos}] = obl_weights[0];
  oblique_weights[2 * std::size_t{pos} + 1] = obl_weights[1];
  oblique_thresholds[pos] = oblique_threshold;
  return {left, right};
}

std::pair<std::uint32_t, std::uint32_t> TreeBuilder::apply_split_candidate(
    std::uint32_t pos, SplitCandidate&& c, double node_value) {
  TV_CHECK(pos < split_features.size(), "apply_split_candidate on a node beyond the tree");
  // Other kinds go through apply_split, which has no parameters for the pair fields; a pair
  // candidate is written out below.
  if (!c.is_cat_pair_split) {
    return apply_split(pos, static_cast<std::uint32_t>(c.feature), c.split_bin,
                       c.missing_goes_left, c.is_oblique_split, node_value,
                       c.oblique_threshold, c.oblique_features, c.oblique_weights,
                       c.is_cat_split, std::move(c.cat_left_mask));
  }
  const std::uint32_t left = push_leaf();
  const std::uint32_t right = push_leaf();
  split_features[pos] = static_cast<std::uint32_t>(c.feature);
  split_bins[pos] = 0;
  values[pos] = node_value;
  left_children[pos] = left;
  right_children[pos] = right;
  missing_goes_left[pos] = c.missing_goes_left;
  // The oblique features, weights and threshold are not written here, so a fresh leaf keeps the
  // defaults push_leaf gave it.
  is_oblique_split[pos] = false;
  is_cat_split[pos] = false;
  cat_left_masks[pos].clear();
  // A second feature other than NO_FEATURE is what marks the node as a pair node.
  cat_pair_feat2[pos] = c.cat_pair_feat2;
  cat_pair_bucket_map_a[pos] = std::move(c.cat_pair_bucket_map_a);
  cat_pair_bucket_map_b[pos] = std::move(c.cat_pair_bucket_map_b);
  // One bit per bucket cell: with 4 buckets, buckets 2 and 3 give cell 4 * 2 + 3 = 11, and a set
  // bit 11 sends the row left.
  cat_pair_cell_mask[pos] = c.cat_pair_cell_mask;
  cat_pair_k_buckets[pos] = c.cat_pair_k_buckets;
  return {left, right};
}

// The columns are moved, not copied, so the builder must not be used as a tree afterwards. A
// column added to TreeBuilder needs its own line here, or the stored tree would go without its
// entries.
DecisionTree DecisionTree::from_builder(TreeBuilder&& b) {
  DecisionTree t;
  t.split_features = std::move(b.split_features);
  t.split_bins = std::move(b.split_bins);
  t.values = std::move(b.values);
  t.left_children = std::move(b.left_children);
  t.right_children = std::move(b.right_children);
  t.missing_goes_left = std::move(b.missing_goes_left);
  t.is_oblique_split = std::move(b.is_oblique_split);
  t.is_cat_split = std::move(b.is_cat_split);
  t.cat_left_masks = std::move(b.cat_left_masks);
  t.oblique_features = std::move(b.oblique_features);
  t.oblique_weights = std::move(b.oblique_weights);
  t.oblique_thresholds = std::move(b.oblique_thresholds);
  t.cat_lookups = std::move(b.cat_lookups);
  t.node_h_sum = std::move(b.node_h_sum);
  t.node_count = std::move(b.node_count);
  t.cat_pair_feat2 = std::move(b.cat_pair_feat2);
  t.cat_pair_bucket_map_a = std::move(b.cat_pair_bucket_map_a);
  t.cat_pair_bucket_map_b = std::move(b.cat_pair_bucket_map_b);
  t.cat_pair_cell_mask = std::move(b.cat_pair_cell_mask);
  t.cat_pair_k_buckets = std::move(b.cat_pair_k_buckets);
  // A builder reserves room for the largest tree its grower may make.
  t.compact();
  return t;
}

void DecisionTree::compact() {
  split_features.shrink_to_fit();
  split_bins.shrink_to_fit();
  values.shrink_to_fit();
  left_children.shrink_to_fit();
  right_children.shrink_to_fit();
  missing_goes_left.compact();
  is_oblique_split.compact();
  is_cat_split.compact();
  cat_left_masks.compact();
  oblique_features.compact();
  oblique_weights.compact();
  oblique_thresholds.compact();
  cat_lookups.compact();
  if (LeafTerms* terms = terms_.get()) {
    // edit_terms makes a record even if nothing is then written to it. Dropping such a record
    // changes holds_terms() but not what terms() reads; references obtained from edit_terms end
    // here.
    if (terms->is_default())
      terms_.reset();
    else
      terms->shrink_to_fit();
  }
  node_h_sum.shrink_to_fit();
  node_count.shrink_to_fit();
  cat_pair_feat2.compact();
  cat_pair_bucket_map_a.compact();
  cat_pair_bucket_map_b.compact();
  cat_pair_cell_mask.compact();
  cat_pair_k_buckets.compact();
}

}  // namespace tarvolt
