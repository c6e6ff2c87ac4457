// The growers' entry points into the categorical-pair split search and the
// lookup-table leaf searches. Each grower calls these at the exact places where the
// searches take part in growth; the bodies are the single place where the searches
// are wired in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "binning/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "search/lookup_search.hpp"
#include "search/split_params.hpp"
#include "tree/cat_lookup.hpp"
#include "tree/decision_tree.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// A grower's categorical-pair step: when the search is on and `best` is not oblique,
// `best` becomes the node's pair split if that gain is strictly greater. The search
// reads the tree's split settings (lambda_reg, l1_reg, gamma, the floored
// min_child_weight, cat_smooth) and the pair settings.
void offer_cat_pair_split(const SplitParams& search, const JitCatPairSettings& settings,
                          const SplitNode& node, std::span<const std::uint64_t> features,
                          std::uint64_t depth, SplitCandidate& best);

// The lookup-leaf search settings of one tree, from the call's settings: the
// unfloored min_child_weight, cat_lookup_smooth as the strength, no adaptive strength.
LeafModelSearchParams lookup_leaf_params(const TreeGrowParams& p);

// The lookup table for a leaf of value `node_value`, when the search finds a lookup
// feature whose gain is strictly above `must_beat` (any found feature when
// `must_beat` is absent); nothing otherwise.
std::optional<CatLookup> find_lookup_leaf(const LeafModelSearchParams& in, const SplitNode& node,
                                          double node_value, std::optional<double> must_beat);

// A grower's lookup-leaf step: when lookup leaves are on (cat_lookup_smooth > 0) and
// find_lookup_leaf finds a table for the node, stores it as the node's table and
// returns true.
bool attach_lookup_leaf(const LeafModelSearchParams& in, TreeBuilder& tree, std::uint32_t node_id,
                        const SplitNode& node, double node_value,
                        std::optional<double> must_beat);

// Gain of the best leaf model of a prospective child of value `child_value` (the
// lookahead's lookup score), or nothing.
std::optional<double> child_leaf_model_gain(const LeafModelSearchParams& in, const SplitNode& child,
                                            double child_value);

}  // namespace tarvolt
