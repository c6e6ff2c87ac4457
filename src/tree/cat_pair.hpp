// Categorical-pair splits: the cell rule shared by candidates and stored nodes, and
// the node tests on bin codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Three-way result of a categorical-pair test; the codes are fixed.
enum class CatPairDecision : std::uint8_t { Right = 0, Left = 1, Unknown = 2 };

// The pair fields of a candidate or of a stored node, as the cell rule reads them.
struct CatPairSplit {
  std::span<const std::uint8_t> bucket_map_a;
  std::span<const std::uint8_t> bucket_map_b;
  std::uint64_t cell_mask = 0;
  std::uint8_t k_buckets = 0;
};

// Cell rule on two category positions that are already known to be present (not
// missing): Unknown when a position lies beyond its map, k is 0 or the cell is 64 or
// more; otherwise the mask bit of cell k * map_a[a] + map_b[b] (full-width arithmetic).
inline CatPairDecision decide_cat_pair_cell(const CatPairSplit& split, std::uint64_t a,
                                            std::uint64_t b) {
  if (a >= split.bucket_map_a.size() || b >= split.bucket_map_b.size() || split.k_buckets == 0)
    return CatPairDecision::Unknown;
  const std::uint64_t cell = std::uint64_t{split.k_buckets} * split.bucket_map_a[a] +
                             std::uint64_t{split.bucket_map_b[b]};
  if (cell >= 64) return CatPairDecision::Unknown;
  return ((split.cell_mask >> cell) & 1u) ? CatPairDecision::Left : CatPairDecision::Right;
}

// Side of a pair decision, the one rule every walk and every split test shares: a row
// the pair cannot place takes the missing side, as the rows it was fitted on did.
inline bool cat_pair_goes_left(CatPairDecision d, bool missing_goes_left) {
  return d == CatPairDecision::Unknown ? missing_goes_left : d == CatPairDecision::Left;
}

// True when node n of the tree is a categorical-pair node (its second feature is set).
bool is_cat_pair_node(const DecisionTree& tree, std::size_t node);

// The pair fields of node n (the node must be a categorical-pair node).
CatPairSplit cat_pair_split_of_node(const DecisionTree& tree, std::size_t node);

// Node tests on the training matrix and on a strided code vector (code of (f, r) at
// r + stride * f). A missing code of either feature gives Unknown.
CatPairDecision cat_pair_goes_left_binned(const DecisionTree& tree, std::size_t node,
                                          const BinnedData& binned, std::size_t row);
CatPairDecision cat_pair_goes_left_strided(const DecisionTree& tree, std::size_t node,
                                           std::span<const std::uint16_t> codes,
                                           std::size_t stride, std::size_t row);

}  // namespace tarvolt
