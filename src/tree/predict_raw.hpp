// Tree evaluators on raw float64 rows (features first, derived columns after), with
// virtual features evaluated per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/cat_pair.hpp"

namespace tarvolt {

struct BinnedData;
struct CatLookup;
struct DecisionTree;

// Value of feature f on a raw row: the row's entry, or the virtual formula for ids at
// or above virtual_first_id; NaN when missing or beyond the row / the definitions.
double raw_feature_value(const BinnedData& binned, std::span<const double> row, std::uint64_t f);

// Bin position of x among ascending edges: min(m - 1, first edge >= x); none for no
// edges or NaN.
std::optional<std::size_t> bin_position_raw(std::span<const double> edges, double x);

// Lookup bucket of feature f on a raw row (hashed for a flagged non-categorical
// feature, else the category position); none when missing.
std::optional<std::uint64_t> lookup_bucket_raw(std::uint64_t feature, std::span<const double> row,
                                               const BinnedData& binned);

// Oblique projection of node n on bin positions; none when it cannot be formed.
std::optional<double> oblique_projection_raw(const DecisionTree& tree, std::size_t node,
                                             const BinnedData& binned,
                                             std::span<const double> row);

CatPairDecision cat_pair_goes_left_raw(const DecisionTree& tree, std::size_t node,
                                       const BinnedData& binned, std::span<const double> row);

// Value of a lookup table on a raw row.
double lookup_value_raw(const CatLookup& lookup, const BinnedData& binned,
                        std::span<const double> row);

// Output of leaf `leaf`: its lookup value, else values[leaf] plus leaf terms on bin
// positions.
double leaf_value_raw(const DecisionTree& tree, std::size_t leaf, const BinnedData& binned,
                      std::span<const double> row);

// Numeric splits only (plain trees without categorical splits): values[leaf].
double leaf_value_raw_simple(const DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> row);

// Leaf reached from `start` (callers pass 0). A row a node cannot place (a missing
// value, an unseen category, an Unknown categorical pair) takes the missing side, as
// on bin codes. With `score` null a score split reads as missing; else it compares
// *score, the row's running score.
std::uint32_t leaf_id_raw(const DecisionTree& tree, std::size_t start, const BinnedData& binned,
                          std::span<const double> row, const double* score);

// Output of the leaf that leaf_id_raw reaches (leaf_value_raw). The plain form sends
// score splits the missing way; the score form compares `score`.
double predict_raw_mixing(const DecisionTree& tree, std::size_t start, const BinnedData& binned,
                          std::span<const double> row);
double predict_raw_mixing_score_splits(const DecisionTree& tree, std::size_t start,
                                       const BinnedData& binned, std::span<const double> row,
                                       double score);

// Leaf id of every row in every tree: entry r * n_trees + t, by leaf_id_raw with score
// splits read as missing. Rows are row-major with the given width. Parallel over rows.
std::vector<std::uint32_t> collect_leaf_ids_raw(std::span<const DecisionTree> trees,
                                                const BinnedData& binned,
                                                std::span<const double> rows, std::size_t width);

}  // namespace tarvolt
