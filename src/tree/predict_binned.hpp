// Tree evaluators on bin codes: the training matrix, strided code vectors and
// row-major code matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvolt {

struct BinnedData;
struct CatLookup;
struct DecisionTree;

// Tree shape classes that decide which evaluator a caller may use.
// Plain: no oblique features or flags, no categorical-pair or score-split nodes, no
// leaf terms and no lookup tables (the simple and row-major forms need this).
bool is_plain_tree(const DecisionTree& tree);
// Plain-value: every leaf outputs its stored value (no lookup tables, no leaf terms).
bool is_plain_value_tree(const DecisionTree& tree);
// Any node splits on the running score.
bool has_score_splits(const DecisionTree& tree);

// Feature-major training matrix. Trees with score splits are not allowed.
std::uint32_t leaf_index_binned(const DecisionTree& tree, const BinnedData& binned,
                                std::size_t row);
double leaf_value_binned(const DecisionTree& tree, const BinnedData& binned, std::size_t row);
// The same for any tree, score splits reading `score` (the row's running score).
double leaf_value_binned_score_splits(const DecisionTree& tree, const BinnedData& binned,
                                      std::size_t row, double score);

// Cell of a lookup table for a training row (categorical keys from the lookup buckets), or
// nothing when the row takes the default value. The fits of lookup cells use this,
// so they fill exactly the cells the evaluators read.
std::optional<std::uint64_t> lookup_cell_binned(const CatLookup& lookup, const BinnedData& binned,
                                                std::size_t row);

// Value of a lookup table for a training row (categorical keys from the lookup buckets).
double lookup_value_binned(const CatLookup& lookup, const BinnedData& binned, std::size_t row);

// Strided code vectors: code of (f, r) at r + stride * f, with optional lookup-bucket
// codes in the same layout (empty: categorical keys come from `codes`).
double leaf_value_strided(const DecisionTree& tree, std::span<const std::uint16_t> codes,
                          std::size_t stride, std::size_t row,
                          std::span<const std::uint16_t> lookup_codes);
double leaf_value_strided_score_splits(const DecisionTree& tree,
                                       std::span<const std::uint16_t> codes, std::size_t stride,
                                       std::size_t row, std::span<const std::uint16_t> lookup_codes,
                                       double score);
// Plain trees only: values[leaf].
double leaf_value_strided_simple(const DecisionTree& tree, std::span<const std::uint16_t> codes,
                                 std::size_t stride, std::size_t row);

// Row-major codes: code of (f, r) at r * width + f. Plain trees only (the linear
// form also allows leaf terms).
double leaf_value_row_major_fast(const DecisionTree& tree, std::span<const std::uint16_t> codes,
                                 std::size_t width, std::size_t row);
double leaf_value_row_major_linear(const DecisionTree& tree,
                                   std::span<const std::uint16_t> codes, std::size_t width,
                                   std::size_t row);

}  // namespace tarvolt
