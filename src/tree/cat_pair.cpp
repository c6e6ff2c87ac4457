// Categorical-pair node tests on bin codes.
#include "tree/cat_pair.hpp"

#include "tree/tree_walk.hpp"

namespace tarvolt {

// Decides which way a row goes at a categorical-pair node: each node test only supplies a way to
// read bin codes from its layout, and one checked helper passes it to the tree walk's pair rule.
bool is_cat_pair_node(const DecisionTree& tree, std::size_t node) {
  return walk::is_pair_node(tree, node);
}

CatPairSplit cat_pair_split_of_node(const DecisionTree& tree, std::size_t node) {
  return walk::pair_split_at(tree, node);
}

namespace {

template <class Code>
CatPairDecision pair_decision(const DecisionTree& t, std::size_t node, Code&& code) {
  // The bound comes first, so && keeps a node id past the columns from reaching the kind test.
  TV_CHECK(node < t.split_features.size() && walk::is_pair_node(t, node),
           "categorical-pair test on a node of another kind");
  return walk::pair_decision_codes(t, node, code);
}

}  // namespace

CatPairDecision cat_pair_goes_left_binned(const DecisionTree& tree, std::size_t node,
                                          const BinnedData& b, std::size_t row) {
  // A larger row could still index inside the matrix, but it would read another feature's code.
  TV_CHECK(row < b.n_rows, "row outside the bin matrix");
  return pair_decision(tree, node, [&](std::uint64_t f) {
    TV_CHECK(f < b.n_features && f * b.n_rows + row < b.bin_indices.size(),
             "feature outside the bin matrix");
    // Codes lie feature by feature: with 100 rows, feature 2 of row 5 is entry 205.
    return b.bin_indices[f * b.n_rows + row];
  });
}

CatPairDecision cat_pair_goes_left_strided(const DecisionTree& tree, std::size_t node,
                                           std::span<const std::uint16_t> codes,
                                           std::size_t stride, std::size_t row) {
  return pair_decision(tree, node, walk::StridedCodes(codes, stride, row));
}

}  // namespace tarvolt
