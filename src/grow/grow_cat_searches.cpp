// Wiring of the categorical-pair and lookup-table searches into the growers.
#include "grow/grow_cat_searches.hpp"

#include <utility>

#include "search/lookup_table.hpp"
#include "search/split_cat_pair.hpp"

namespace tarvolt {

// cat_lookup_smooth becomes the strength, so a value of 0 makes attach_lookup_leaf return before
// it searches.
LeafModelSearchParams lookup_leaf_params(const TreeGrowParams& p) {
  return {.binned = p.binned,
          .grad = p.grad,
          .hess = p.hess,
          .lambda = p.lambda_reg,
          .gamma = p.gamma,
          .min_child_weight = p.min_child_weight,
          .strength = p.cat_lookup_smooth,
          .adaptive = false,
          .weight_unit = p.weight_unit};
}

// Works in two stages: the feature search yields a gain, and the table is built only once that
// gain clears the bar, so a rejected node costs no table build.
std::optional<CatLookup> find_lookup_leaf(const LeafModelSearchParams& in, const SplitNode& node,
                                          double node_value, std::optional<double> must_beat) {
  const LookupGainParams gains{in.lambda, in.gamma, in.min_child_weight};
  const std::optional<LookupCandidate> found =
      find_cat_lookup_feature(*in.binned, in.grad, in.hess, node, gains);
  // A tie loses: a gain of 2.0 against a must_beat of 2.0 returns nothing. The negated comparison
  // also turns away a NaN gain, but only when must_beat is given.
  if (!found || (must_beat && !(found->gain > *must_beat))) return std::nullopt;
  return build_cat_lookup(*found, node_value, in.strength, in.lambda, in.min_child_weight);
}

void offer_cat_pair_split(const SplitParams& search, const JitCatPairSettings& settings,
                          const SplitNode& node, std::span<const std::uint64_t> features,
                          std::uint64_t depth, SplitCandidate& best) {
  if (!settings.enabled || best.is_oblique_split) return;
  SplitCandidate cp = cat_pair_split_search(search, node, best.gain, features, depth, settings);
  // On a tie, or when cp.gain is NaN, the candidate already in best stays.
  if (cp.gain > best.gain) best = std::move(cp);
}

// The tree is written only on success; both false returns leave it untouched.
bool attach_lookup_leaf(const LeafModelSearchParams& in, TreeBuilder& tree, std::uint32_t node_id,
                        const SplitNode& node, double node_value,
                        std::optional<double> must_beat) {
  // Written as a negation so that a NaN strength also counts as off.
  if (!(in.strength > 0.0)) return false;
  std::optional<CatLookup> table = find_lookup_leaf(in, node, node_value, must_beat);
  if (!table) return false;
  tree.cat_lookups[node_id] = std::move(*table);
  return true;
}

// Calls cat_lookup_search directly, so neither the strength test of attach_lookup_leaf nor a
// must_beat bar applies here.
std::optional<double> child_leaf_model_gain(const LeafModelSearchParams& in,
                                            const SplitNode& child, double child_value) {
  // The lookahead reads only the gain: no fixed shape, no tuples, the base strength.
  return leaf_model_gain(cat_lookup_search(in, child, child_value, nullptr, nullptr));
}

}  // namespace tarvolt
