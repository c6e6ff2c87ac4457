// The stored tree (parallel per-node columns) and the builder growers fill.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tree/cat_lookup.hpp"
#include "tree/node_column.hpp"
#include "tree/node_vector.hpp"
#include "tree/split_candidate.hpp"
#include "tree/tree_constants.hpp"

namespace tarvolt {

struct TreeBuilder;

// Node ids are 32-bit and every id stays below NO_FEATURE, so a tree holds at most
// this many nodes.
inline constexpr std::uint64_t MAX_TREE_NODES = NO_FEATURE;

// The leaf-term columns of a tree: linear terms on top of its leaf values, which only
// some fits add.
struct LeafTerms {
  std::vector<double> ramp_slopes;               // ramp_k per node, or empty
  std::vector<std::uint32_t> ramp_features;      // ramp_k per node, or empty
  std::uint64_t ramp_k = 1;
  std::vector<double> leaf_pair_slopes;          // 1 per node, or empty
  std::vector<std::uint32_t> leaf_pair_features; // 2 per node, or empty
  std::vector<double> quad_slopes;               // quad_n_interactions per node, or empty
  std::vector<std::pair<std::uint64_t, std::uint64_t>> quad_pairs;
  std::uint64_t quad_n_interactions = 0;

  // Whether every column is empty and the counts are the defaults.
  bool is_default() const;
  // Whether any slope column holds entries.
  bool any_slopes() const {
    return !ramp_slopes.empty() || !leaf_pair_slopes.empty() || !quad_slopes.empty();
  }
  void shrink_to_fit();
};

// A unique_ptr whose copies are deep.
template <class T>
class CopiedPtr {
 public:
  CopiedPtr() = default;
  CopiedPtr(const CopiedPtr& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  CopiedPtr(CopiedPtr&&) noexcept = default;
  CopiedPtr& operator=(const CopiedPtr& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  CopiedPtr& operator=(CopiedPtr&&) noexcept = default;
  T* get() const { return p_.get(); }
  T& make() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// One tree. Node ids are positions in the columns; the root is node 0; a node is a
// leaf exactly when its split_features entry is NO_FEATURE. The model file holds 28
// keys per tree: the columns below in declaration order, with the eight of LeafTerms
// after cat_lookups.
//
// Layout: a column every tree fills is a NodeVector (a one-leaf tree keeps its entries
// in place of the heap pointer); a per-node column that most trees leave at one value
// is a one-word NodeColumn; the leaf terms, which most fits never add, sit in one
// record behind a pointer, null while the tree has none.
struct DecisionTree {
  NodeVector<std::uint32_t> split_features;
  NodeVector<std::uint16_t> split_bins;
  NodeVector<double> values;
  NodeVector<std::uint32_t> left_children;
  NodeVector<std::uint32_t> right_children;
  NodeColumn<bool, TrueFill> missing_goes_left;
  NodeColumn<bool> is_oblique_split;
  NodeColumn<bool> is_cat_split;
  NodeColumn<std::vector<std::uint64_t>> cat_left_masks;
  NodeColumn<std::uint32_t, NoFeatureFill> oblique_features;  // 2 per node
  NodeColumn<float> oblique_weights;                          // 2 per node
  NodeColumn<float> oblique_thresholds;  // also the threshold of a score split
  NodeColumn<std::optional<CatLookup>> cat_lookups;
  NodeVector<double> node_h_sum;
  NodeVector<std::uint32_t> node_count;
  NodeColumn<std::uint32_t, NoFeatureFill> cat_pair_feat2;
  NodeColumn<std::vector<std::uint8_t>> cat_pair_bucket_map_a;
  NodeColumn<std::vector<std::uint8_t>> cat_pair_bucket_map_b;
  NodeColumn<std::uint64_t> cat_pair_cell_mask;
  NodeColumn<std::uint8_t> cat_pair_k_buckets;

  std::size_t n_nodes() const { return split_features.size(); }

  // The leaf terms (the defaults, every column empty, when the tree has none).
  const LeafTerms& terms() const { return terms_.get() ? *terms_.get() : NO_TERMS; }
  // The leaf terms for writing (made on the first call).
  LeafTerms& edit_terms() { return terms_.make(); }
  // The leaf terms for changing entries in place, or nullptr when the tree has none
  // (every column empty: there is nothing to change).
  LeafTerms* held_terms() { return terms_.get(); }
  bool holds_terms() const { return terms_.get() != nullptr; }

  // Moves the builder's columns in; leaf-term columns start empty, ramp_k 1,
  // quad_n_interactions 0.
  static DecisionTree from_builder(TreeBuilder&& builder);

  // Deep copy (every column is a value, so this is a plain copy).
  DecisionTree clone() const { return *this; }

  // Frees what the node columns hold beyond their entries: spare capacity, and the
  // storage of a sparse column left at its fill in every node (writes through a
  // non-const [] store a column whole), and a leaf-term record at its defaults. Entries
  // read the same afterwards.
  void compact();

 private:
  static const LeafTerms NO_TERMS;
  CopiedPtr<LeafTerms> terms_;
};

// The tree under construction: columns 1-13 of DecisionTree plus the node statistics
// and the categorical-pair columns. All columns always describe the same node count.
struct TreeBuilder {
  std::vector<std::uint32_t> split_features;
  std::vector<std::uint16_t> split_bins;
  std::vector<double> values;
  std::vector<std::uint32_t> left_children;
  std::vector<std::uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<std::uint64_t>> cat_left_masks;
  std::vector<std::uint32_t> oblique_features;
  std::vector<float> oblique_weights;
  std::vector<float> oblique_thresholds;
  std::vector<std::optional<CatLookup>> cat_lookups;
  std::vector<double> node_h_sum;
  std::vector<std::uint32_t> node_count;
  std::vector<std::uint32_t> cat_pair_feat2;
  std::vector<std::vector<std::uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<std::uint8_t>> cat_pair_bucket_map_b;
  std::vector<std::uint64_t> cat_pair_cell_mask;
  std::vector<std::uint8_t> cat_pair_k_buckets;

  std::size_t n_nodes() const { return split_features.size(); }

  // Empty builder with room for n nodes in every column (it still grows past n).
  static TreeBuilder with_capacity(std::size_t n);

  // Appends a node with the leaf defaults and returns its id (the first call makes the root).
  std::uint32_t push_leaf();

  // Turns node pos into a split with two new leaf children (left first) and returns
  // (left, right). The pair columns of pos keep what they held.
  std::pair<std::uint32_t, std::uint32_t> apply_split(
      std::uint32_t pos, std::uint32_t feature, std::uint16_t split_bin, bool missing_goes_left,
      bool is_oblique, double node_value, float oblique_threshold,
      std::array<std::uint32_t, 2> oblique_features, std::array<float, 2> oblique_weights,
      bool is_cat, std::vector<std::uint64_t>&& cat_mask);

  // Writes a candidate of any kind into node pos; see apply_split for the result.
  std::pair<std::uint32_t, std::uint32_t> apply_split_candidate(std::uint32_t pos,
                                                                SplitCandidate&& candidate,
                                                                double node_value);
};

}  // namespace tarvolt
