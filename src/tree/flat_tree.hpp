// Compact per-call copies of plain trees and the block walks over them that
// prediction and the margin updates use for many rows at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// One node in 16 bytes. The right child always sits at left + 1; a leaf points at
// itself and its test (column 0, every code at or below 0xFFFF, missing left) always
// goes left, so a walk may run past a leaf without leaving it.
struct FlatNode {
  std::uint32_t feature = 0;
  std::uint32_t left = 0;
  std::uint32_t mask = 0;         // bitset node: offset of its word count in FlatForest::masks
  std::uint16_t split_bin = 0xFFFF;
  std::uint8_t missing_right = 0;
  std::uint8_t is_bitset = 0;
};

struct FlatTree {
  std::uint32_t root = 0;
  std::uint32_t depth = 0;     // edges on the longest root-to-leaf path
  bool has_bitset = false;
  bool level_walk = false;     // walk all rows level by level (balanced enough trees)
  // The tree padded to a complete tree of `depth` levels (children of slot h at 2h + 1
  // and 2h + 2), so a walk computes child slots instead of loading them: offsets into
  // FlatForest::heap_tests / heap_leaves, or NO_HEAP.
  std::uint32_t heap_tests = NO_HEAP;
  std::uint32_t heap_leaves = NO_HEAP;

  static constexpr std::uint32_t NO_HEAP = 0xFFFFFFFFu;
};

// Flat copies of several trees over a code matrix of `width` columns. Node ids are
// global, so a walk needs no per-tree offsets.
struct FlatForest {
  std::size_t width = 0;
  std::vector<FlatNode> nodes;
  std::vector<double> values;        // per node; a leaf's stored value
  std::vector<std::uint32_t> source; // per node: its id in its own tree
  std::vector<std::uint64_t> masks;  // per bitset node: word count, then the words
  std::vector<FlatTree> trees;
  // Per padded tree: 2^depth - 1 packed tests (split_bin | missing_right << 16 |
  // feature << 17), then 2^depth leaf node ids (global ids into nodes / values).
  std::vector<std::uint32_t> heap_tests;
  std::vector<std::uint32_t> heap_leaves;
};

// Appends a copy of a plain tree (is_plain_tree; the caller checks, as it already
// classifies its trees) and returns its index in forest.trees. Every node is copied as
// a plain numeric or bitset test, so another kind of tree would route wrongly. Returns
// nothing when the flat walk could not reproduce the tree's own walk exactly: columns
// shorter than the node count, child ids that leave the tree, nodes that are shared or
// form a cycle, or split features at or beyond forest.width. Callers keep the ordinary
// walk for such trees, so a damaged tree fails as before.
std::optional<std::uint32_t> append_flat_tree(FlatForest& forest, const DecisionTree& tree);

// Rows per block of the block walks: a block's codes stay in cache while every tree
// walks it.
inline constexpr std::size_t FLAT_BLOCK = 256;

// Leaf node ids (global ids into forest.nodes / values) of rows first .. first + n - 1
// of a row-major code matrix (code of (f, r) at r * forest.width + f). n <= FLAT_BLOCK.
// A matrix that holds a code past the block's last lets the walk use wide gathers.
void flat_leaves_row_major(const FlatForest& forest, std::uint32_t tree,
                           std::span<const std::uint16_t> codes, std::size_t first,
                           std::size_t n, std::uint32_t* leaves);

// The same on a strided matrix: code of (f, r) at r + stride * f, with at least
// forest.width columns and first + n <= stride.
void flat_leaves_strided(const FlatForest& forest, std::uint32_t tree,
                         std::span<const std::uint16_t> codes, std::size_t stride,
                         std::size_t first, std::size_t n, std::uint32_t* leaves);

// Per node of a forest, the raw-value threshold of a numeric test on bins: a value
// goes left exactly when its bin code would (x <= edge of split_bin; +inf when the
// split keeps every code left), a leaf's entry is unused. Nothing when some node of
// the forest is not such a test: a bitset node, a feature read through categories or
// beyond the edge lists, or edges unsorted or holding NaN (coding would not be a
// plain threshold then).
std::optional<std::vector<double>> flat_thresholds(const FlatForest& forest,
                                                   const BinnedData& binned);

// flat_leaves_row_major on raw row-major values (x of (f, r) at r * forest.width + f)
// against the thresholds: NaN takes the missing side.
void flat_leaves_raw(const FlatForest& forest, std::uint32_t tree,
                     std::span<const double> thresholds, std::span<const double> values,
                     std::size_t first, std::size_t n, std::uint32_t* leaves);

}  // namespace tarvolt
