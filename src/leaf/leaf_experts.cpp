// Leaf experts: the leaf-model search installed in every leaf of a new tree.
#include "leaf/leaf_experts.hpp"

#include <variant>

#include "binning/binned_data.hpp"
#include "leaf/leaf_rows.hpp"
#include "platform/errors.hpp"
#include "search/lookup_table.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {
namespace {

constexpr std::uint64_t EXPERT_RAMP_SLOTS = 2;

void write_ramps(DecisionTree& tree, std::size_t leaf, const std::array<std::uint32_t, 2>& features,
                 const std::array<double, 2>& slopes, std::uint64_t count) {
  TV_CHECK(count <= EXPERT_RAMP_SLOTS, "leaf model with more than two ramp terms");
  for (std::size_t j = 0; j < count; ++j) {
    tree.ramp_features[2 * leaf + j] = features[j];
    tree.ramp_slopes[2 * leaf + j] = slopes[j];
  }
}

}  // namespace

void fit_leaf_experts(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                      std::span<const double> hess, std::span<const std::uint32_t> rows,
                      const LeafExpertParams& params) {
  const std::size_t n = tree.n_nodes();
  TV_CHECK(tree.values.size() >= n && tree.cat_lookups.size() >= n,
           "tree columns shorter than its node count");
  check_lookup_rows(binned, grad, hess, rows);
  tree.ramp_k = EXPERT_RAMP_SLOTS;
  tree.ramp_features.resize(2 * n, NO_FEATURE);
  tree.ramp_slopes.resize(2 * n, 0.0);
  tree.leaf_pair_features.resize(2 * n, NO_FEATURE);
  tree.leaf_pair_slopes.resize(n, 0.0);

  const NodeRowLists lists = node_row_lists(tree, binned, rows);
  const LeafModelSearchParams search{.binned = &binned,
                                     .grad = grad,
                                     .hess = hess,
                                     .lambda = params.lambda,
                                     .gamma = params.gamma,
                                     .min_child_weight = params.min_child_weight,
                                     .strength = params.strength,
                                     .adaptive = params.adaptive};
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != NO_FEATURE) continue;
    const std::span<const std::uint32_t> leaf_rows = lists.of(i);
    if (leaf_rows.size() < 2) continue;
    tree.cat_lookups[i].reset();
    tree.ramp_features[2 * i] = tree.ramp_features[2 * i + 1] = NO_FEATURE;
    tree.ramp_slopes[2 * i] = tree.ramp_slopes[2 * i + 1] = 0.0;
    tree.leaf_pair_features[2 * i] = tree.leaf_pair_features[2 * i + 1] = NO_FEATURE;
    tree.leaf_pair_slopes[i] = 0.0;

    double g_sum = 0.0, h_sum = 0.0;
    for (const std::uint32_t r : leaf_rows) {
      g_sum += grad[r];
      h_sum += hess[r];
    }
    const LookupShape* shape =
        i < params.layouts.size() && params.layouts[i] ? &*params.layouts[i] : nullptr;
    LeafModelChoice choice =
        cat_lookup_search(search, {leaf_rows, g_sum, h_sum}, tree.values[i], shape, params.tuple);
    if (auto* l = std::get_if<LookupLeafModel>(&choice)) {
      // The table's default covers rows outside its cells; the value stays.
      tree.cat_lookups[i] = std::move(l->lookup);
    } else if (const auto* r = std::get_if<RampLeafModel>(&choice)) {
      tree.values[i] = r->value;
      write_ramps(tree, i, r->features, r->slopes, r->count);
    } else if (const auto* p = std::get_if<RampPairLeafModel>(&choice)) {
      tree.values[i] = p->value;
      write_ramps(tree, i, p->features, p->slopes, p->count);
      if (p->count >= 2) {
        tree.leaf_pair_features[2 * i] = p->features[0];
        tree.leaf_pair_features[2 * i + 1] = p->features[1];
        tree.leaf_pair_slopes[i] = p->pair_slope;
      }
    }
  }
}

}  // namespace tarvolt
