// Wiring of the categorical-pair and lookup-table searches into the growers.
//
// NOT CONNECTED YET: the bodies of the two lookup searches below are the places where
// they are called. Until then they find nothing, which is exactly the behaviour of a
// node on which the search found no admissible candidate; the growers' steps around
// them are complete.
#include "grow/grow_cat_searches.hpp"

#include <utility>

#include "search/split_cat_pair.hpp"

namespace tarvolt {

LookupLeafInputs lookup_leaf_inputs(const TreeGrowParams& p) {
  return {p.binned, p.grad, p.hess, p.lambda_reg, p.gamma, p.min_child_weight,
          p.cat_lookup_smooth};
}

std::optional<CatLookup> find_lookup_leaf(const LookupLeafInputs& /*in*/,
                                          const SplitNode& /*node*/, double /*node_value*/,
                                          std::optional<double> /*must_beat*/) {
  // To connect: the single-feature lookup search, then, when its gain clears
  // `must_beat`, the table fit with the node value and `cat_lookup_smooth`.
  return std::nullopt;
}

void offer_cat_pair_split(const SplitParams& search, const JitCatPairSettings& settings,
                          const SplitNode& node, std::span<const std::uint64_t> features,
                          std::uint64_t depth, SplitCandidate& best) {
  if (!settings.enabled || best.is_oblique_split) return;
  SplitCandidate cp = cat_pair_split_search(search, node, best.gain, features, depth, settings);
  if (cp.gain > best.gain) best = std::move(cp);
}

bool attach_lookup_leaf(const LookupLeafInputs& in, TreeBuilder& tree, std::uint32_t node_id,
                        const SplitNode& node, double node_value,
                        std::optional<double> must_beat) {
  if (!(in.cat_lookup_smooth > 0.0)) return false;
  std::optional<CatLookup> table = find_lookup_leaf(in, node, node_value, must_beat);
  if (!table) return false;
  tree.cat_lookups[node_id] = std::move(*table);
  return true;
}

std::optional<double> child_leaf_model_gain(const LookupLeafInputs& /*in*/,
                                            const SplitNode& /*child*/,
                                            double /*child_value*/) {
  // To connect: the leaf-model search with its optional inputs off; only the gain
  // is read.
  return std::nullopt;
}

}  // namespace tarvolt
