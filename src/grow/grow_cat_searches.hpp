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
#include "tree/cat_lookup.hpp"
#include "tree/decision_tree.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Inputs of a node's categorical-pair search besides its rows and sums.
struct CatPairSearchInputs {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  double lambda_reg = 0.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;  // floored
  double cat_smooth = 0.0;
  const JitCatPairSettings* settings = nullptr;
};

// The best categorical-pair split of a node whose best split so far has gain
// `best_gain`, or the empty candidate. Callers check `settings->enabled` first and
// keep the result only when its gain is strictly greater than their best.
SplitCandidate search_node_cat_pair_split(const CatPairSearchInputs& in, double node_grad,
                                          double node_hess, double best_gain,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const std::uint64_t> features,
                                          std::uint64_t depth);

// A grower's categorical-pair step: when the search is on and `best` is not oblique,
// `best` becomes the node's pair split if that gain is strictly greater.
void offer_cat_pair_split(const TreeGrowParams& p, double floored_weight, double node_grad,
                          double node_hess, std::span<const std::uint32_t> rows,
                          std::span<const std::uint64_t> features, std::uint64_t depth,
                          SplitCandidate& best);

// Inputs of the lookup-table leaf search of a node.
struct LookupLeafInputs {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  double lambda_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;  // unfloored
  double cat_lookup_smooth = 0.0;
};

// The lookup table for a leaf of value `node_value`, when the search finds a lookup
// feature whose gain is strictly above `must_beat` (any found feature when
// `must_beat` is absent); nothing otherwise.
std::optional<CatLookup> find_lookup_leaf(const LookupLeafInputs& in,
                                          std::span<const std::uint32_t> rows, double node_grad,
                                          double node_hess, double node_value,
                                          std::optional<double> must_beat);

// A grower's lookup-leaf step: when lookup leaves are on (cat_lookup_smooth > 0) and
// find_lookup_leaf finds a table for the node, stores it as the node's table and
// returns true.
bool attach_lookup_leaf(const TreeGrowParams& p, TreeBuilder& tree, std::uint32_t node,
                        std::span<const std::uint32_t> rows, double node_grad,
                        double node_hess, double node_value, std::optional<double> must_beat);

// Gain of the best leaf model of a prospective child (the lookahead's lookup
// score), or nothing. `min_child_weight` is floored.
std::optional<double> child_leaf_model_gain(const LookupLeafInputs& in,
                                            std::span<const std::uint32_t> rows,
                                            double child_grad, double child_hess,
                                            double child_value);

}  // namespace tarvolt
