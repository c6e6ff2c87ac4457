// Leaf terms on bin codes and the table of split features along each node's path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

struct DecisionTree;

// Sum of node v's ramp, pair and quad terms for one row of a feature-major (or
// strided) code matrix: the code of feature g at row + stride * g, used as a number.
// 0 when row >= stride; a term whose feature is NO_FEATURE, lies outside the matrix or
// has a missing code adds nothing.
double leaf_linear_terms_binned(const DecisionTree& tree, std::size_t node,
                                std::span<const std::uint16_t> codes, std::size_t stride,
                                std::size_t row);

// Whether node v carries a ramp, pair or quad term, so that its output on a row may
// differ from its stored value by more than a table would.
bool leaf_has_terms(const DecisionTree& tree, std::size_t node);

// Per node, the split features of its last k ancestors, nearest first, as signed
// 32-bit values (-1 where the path is shorter; a score split reads as -2). n * k entries.
std::vector<std::int32_t> path_feature_table(const DecisionTree& tree, std::size_t k);

}  // namespace tarvolt
