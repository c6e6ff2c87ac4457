// Wiring of the categorical-pair and lookup-table searches into the growers.
//
// NOT CONNECTED YET: each body below is the place where its search is called. Until
// then they find nothing, which is exactly the behaviour of a node on which the
// search found no admissible candidate.
#include "tree/grow_cat_searches.hpp"

namespace tarvolt {

SplitCandidate search_node_cat_pair_split(const CatPairSearchInputs& /*in*/,
                                          double /*node_grad*/, double /*node_hess*/,
                                          double /*best_gain*/,
                                          std::span<const std::uint32_t> /*rows*/,
                                          std::span<const std::uint64_t> /*features*/,
                                          std::uint64_t /*depth*/) {
  // To connect: the categorical-pair split search with these inputs.
  return SplitCandidate::empty(0);
}

std::optional<CatLookup> find_lookup_leaf(const LookupLeafInputs& /*in*/,
                                          std::span<const std::uint32_t> /*rows*/,
                                          double /*node_grad*/, double /*node_hess*/,
                                          double /*node_value*/,
                                          std::optional<double> /*must_beat*/) {
  // To connect: the single-feature lookup search, then, when its gain clears
  // `must_beat`, the table fit with the node value and `cat_lookup_smooth`.
  return std::nullopt;
}

std::optional<double> child_leaf_model_gain(const LookupLeafInputs& /*in*/,
                                            std::span<const std::uint32_t> /*rows*/,
                                            double /*child_grad*/, double /*child_hess*/,
                                            double /*child_value*/) {
  // To connect: the leaf-model search with its optional inputs off; only the gain
  // is read.
  return std::nullopt;
}

}  // namespace tarvolt
