// Adding a finished tree's output to per-row margins, and the small parallel loop
// bodies the training loop builds on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Leaf-id cache entry of a row whose leaf was not recorded.
inline constexpr std::uint32_t NO_CACHED_LEAF = 0xFFFFFFFFu;

// margin[r] <- out(r) * rate + margin[r] for every row of the margin (multiply, then
// add; no fused multiply-add). Small margins are updated inline, large ones in chunks
// on the current pool; the result does not depend on the thread count.
void add_tree_to_margin(const DecisionTree& tree, const BinnedData& binned,
                        std::span<double> margin, double rate);
// Same result, taking leaf ids from the cache when the tree is plain-value and the
// cache has one entry per margin row; otherwise the full walk.
void add_tree_to_margin_cached(const DecisionTree& tree, const BinnedData& binned,
                               std::span<const std::uint32_t> leaf_cache,
                               std::span<double> margin, double rate);
// Evaluation rows: strided codes with the margin length as the row count.
void add_tree_to_margin_strided(const DecisionTree& tree, std::span<const std::uint16_t> codes,
                                std::size_t stride, std::span<double> margin, double rate,
                                std::span<const std::uint16_t> lookup_codes);
// As above, with score splits compared against each row's margin before this tree.
void add_tree_to_margin_score_splits(const DecisionTree& tree,
                                     std::span<const std::uint16_t> codes, std::size_t stride,
                                     std::span<double> margin, double rate,
                                     std::span<const std::uint16_t> lookup_codes);

// Rewrites plain numeric splits on `feature` into score splits with threshold
// thresholds[split_bin] (as float32). Returns whether any node changed.
bool pin_feature_thresholds(DecisionTree& tree, std::uint32_t feature,
                            std::span<const double> thresholds);

// Loop bodies over one chunk of rows [first_row, first_row + margin_chunk.size()).
void add_tree_to_margin_chunk(const DecisionTree& tree, const BinnedData& binned,
                              bool plain_value, std::size_t first_row,
                              std::span<double> margin_chunk, double rate);
void add_tree_to_margin_cached_chunk(const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const std::uint32_t> leaf_cache,
                                     std::size_t first_row, std::span<double> margin_chunk,
                                     double rate);

// margin[r] <- rate * out[r] + margin[r] (subtract: margin[r] - rate * out[r]), in
// chunks of 1024 rows. out must cover the margin.
void add_scaled_outputs_to_margin(std::span<double> margin, std::span<const double> out,
                                  double rate);
void subtract_scaled_outputs_from_margin(std::span<double> margin, std::span<const double> out,
                                         double rate);

// ids[r] = leaf of row r for r < ids.size() (and vals[r] = values[ids[r]]).
void collect_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                      std::span<std::uint32_t> ids);
void collect_leaf_ids_and_values(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<std::uint32_t> ids, std::span<double> vals);
// A grower's leaf cache made whole: every NO_CACHED_LEAF entry gets its row's leaf.
void complete_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                       std::span<std::uint32_t> ids);
void collect_leaf_ids_and_values_second_pass(const DecisionTree& tree, const BinnedData& binned,
                                             std::span<std::uint32_t> ids,
                                             std::span<double> vals);
// (leaf id, values[leaf]) of the first n rows, in row order.
std::vector<std::pair<std::uint32_t, double>> collect_leaf_id_value_pairs(
    const DecisionTree& tree, const BinnedData& binned, std::size_t n);
// Per row r < n: start, then + leaf_value_binned(tree, r) * factor for each tree in order.
std::vector<double> recompute_margin_from_trees(std::span<const DecisionTree> trees,
                                                const BinnedData& binned, double start,
                                                double factor, std::size_t n);

}  // namespace tarvolt
