// Wiring of the categorical-pair and lookup-table searches into the growers.
#include "grow/grow_cat_searches.hpp"

#include <utility>

#include "search/lookup_search.hpp"
#include "search/lookup_table.hpp"
#include "search/split_cat_pair.hpp"

namespace tarvolt {

SplitCandidate search_node_cat_pair_split(const CatPairSearchInputs& in, double node_grad,
                                          double node_hess, double best_gain,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const std::uint64_t> features,
                                          std::uint64_t depth) {
  const CatPairGainSettings gains{in.lambda_reg, in.l1_reg, in.gamma, in.min_child_weight,
                                  in.cat_smooth};
  return cat_pair_split_search(*in.binned, in.grad, in.hess, node_grad, node_hess, gains,
                               best_gain, rows, features, depth, *in.settings);
}

std::optional<CatLookup> find_lookup_leaf(const LookupLeafInputs& in,
                                          std::span<const std::uint32_t> rows, double node_grad,
                                          double node_hess, double node_value,
                                          std::optional<double> must_beat) {
  const LookupGainParams gains{in.lambda_reg, in.gamma, in.min_child_weight};
  const std::optional<LookupCandidate> found =
      find_cat_lookup_feature(*in.binned, in.grad, in.hess, rows, node_grad, node_hess, gains);
  if (!found || (must_beat && !(found->gain > *must_beat))) return std::nullopt;
  return build_cat_lookup(*found, node_value, in.cat_lookup_smooth, in.lambda_reg,
                          in.min_child_weight);
}

void offer_cat_pair_split(const TreeGrowParams& p, double floored_weight, double node_grad,
                          double node_hess, std::span<const std::uint32_t> rows,
                          std::span<const std::uint64_t> features, std::uint64_t depth,
                          SplitCandidate& best) {
  if (!p.jit_catpair.enabled || best.is_oblique_split) return;
  const CatPairSearchInputs in{p.binned, p.grad,  p.hess,         p.lambda_reg, p.l1_reg,
                               p.gamma,  floored_weight, p.cat_smooth, &p.jit_catpair};
  SplitCandidate cp =
      search_node_cat_pair_split(in, node_grad, node_hess, best.gain, rows, features, depth);
  if (cp.gain > best.gain) best = std::move(cp);
}

bool attach_lookup_leaf(const TreeGrowParams& p, TreeBuilder& tree, std::uint32_t node,
                        std::span<const std::uint32_t> rows, double node_grad,
                        double node_hess, double node_value, std::optional<double> must_beat) {
  if (!(p.cat_lookup_smooth > 0.0)) return false;
  const LookupLeafInputs in{p.binned, p.grad, p.hess, p.lambda_reg, p.gamma,
                            p.min_child_weight, p.cat_lookup_smooth};
  std::optional<CatLookup> table =
      find_lookup_leaf(in, rows, node_grad, node_hess, node_value, must_beat);
  if (!table) return false;
  tree.cat_lookups[node] = std::move(*table);
  return true;
}

std::optional<double> child_leaf_model_gain(const LookupLeafInputs& in,
                                            std::span<const std::uint32_t> rows,
                                            double child_grad, double child_hess,
                                            double child_value) {
  // The lookahead reads only the gain: no fixed shape, no tuples, the base strength.
  const LeafModelSearchParams params{in.lambda_reg, in.gamma, in.min_child_weight,
                                     in.cat_lookup_smooth, false};
  return leaf_model_gain(cat_lookup_search(*in.binned, in.grad, in.hess, child_grad, child_hess,
                                           child_value, params, rows, nullptr, nullptr));
}

}  // namespace tarvolt
