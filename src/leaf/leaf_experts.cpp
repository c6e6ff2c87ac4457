// Leaf experts: the leaf-model search installed in every leaf of a new tree.
#include "leaf/leaf_experts.hpp"

#include <cmath>
#include <variant>

#include "binning/binned_data.hpp"
#include "leaf/leaf_rows.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "search/lookup_table.hpp"
#include "tree/decision_tree.hpp"
#include "tree/leaf_terms.hpp"

namespace tarvolt {
namespace {

// Gives leaves with at least two rows a small model found by cat_lookup_search: a lookup table, or
// up to two ramp terms with perhaps a pair term. fit_leaf_experts sizes the tree's term columns
// and groups the rows by node; then, leaf by leaf, it clears the old terms, sums the derivatives,
// runs the search and writes the choice back. With a positive step cap, tables are clipped entry
// by entry, while ramp leaves are scaled as a whole.
constexpr std::uint64_t EXPERT_RAMP_SLOTS = 2;

void write_ramps(DecisionTree& tree, std::size_t leaf, const std::array<std::uint32_t, 2>& features,
                 const std::array<double, 2>& slopes, std::uint64_t count) {
  // A third term would spill into the next leaf's slots: leaf 3 owns 6 and 7 only. Slots from
  // count on are not written, so the caller has to reset them beforehand.
  TV_CHECK(count <= EXPERT_RAMP_SLOTS, "leaf model with more than two ramp terms");
  LeafTerms& terms = tree.edit_terms();
  for (std::size_t j = 0; j < count; ++j) {
    terms.ramp_features[2 * leaf + j] = features[j];
    terms.ramp_slopes[2 * leaf + j] = slopes[j];
  }
}

void clip_to_cap(double& v, double cap) {
  // fmax drops a NaN operand, so without this test a NaN would come out as -cap.
  if (!std::isnan(v)) v = std::fmin(cap, std::fmax(-cap, v));
}

// Scales leaf i's value and term slopes by one factor so that neither the value nor
// the leaf's step on any of `rows` is larger in magnitude than the cap.
void scale_ramp_leaf_to_cap(DecisionTree& tree, const BinnedData& binned, std::size_t i,
                            std::span<const std::uint32_t> rows, double cap) {
  double top = std::fabs(tree.values[i]);
  for (const std::uint32_t r : rows)
    top = std::fmax(top, std::fabs(tree.values[i] + leaf_linear_terms_binned(tree, i, binned.bin_indices,
                                                                         binned.n_rows, r)));
  // An infinite top would make the factor 0 and turn an infinite value into NaN, so such a leaf
  // stays unscaled.
  if (!(top > cap) || !std::isfinite(top)) return;
  // With cap 0.5 and a largest step of 2 the factor is 0.25. Sharing it keeps the proportions
  // between value and terms.
  const double f = cap / top;
  LeafTerms& terms = tree.edit_terms();
  tree.values[i] *= f;
  terms.ramp_slopes[2 * i] *= f;
  terms.ramp_slopes[2 * i + 1] *= f;
  terms.leaf_pair_slopes[i] *= f;
}

}  // namespace

void fit_leaf_experts(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                      std::span<const double> hess, std::span<const std::uint32_t> rows,
                      const LeafExpertParams& params) {
  const std::size_t n = tree.n_nodes();
  TV_CHECK(tree.values.size() >= n && tree.cat_lookups.size() >= n,
           "tree columns shorter than its node count");
  check_lookup_rows(binned, grad, hess, rows);
  LeafTerms& terms = tree.edit_terms();
  terms.ramp_k = EXPERT_RAMP_SLOTS;
  // resize fills only the entries it adds; older ones survive until the loop resets the leaf they
  // belong to.
  terms.ramp_features.resize(2 * n, NO_FEATURE);
  terms.ramp_slopes.resize(2 * n, 0.0);
  terms.leaf_pair_features.resize(2 * n, NO_FEATURE);
  terms.leaf_pair_slopes.resize(n, 0.0);

  const NodeRowLists lists = node_row_lists(tree, binned, rows);
  const bool capped = params.step_cap > 0.0;
  const LeafModelSearchParams search{.binned = &binned,
                                     .grad = grad,
                                     .hess = hess,
                                     .lambda = params.lambda,
                                     .gamma = params.gamma,
                                     .min_child_weight = params.min_child_weight,
                                     .strength = params.strength,
                                     .adaptive = params.adaptive,
                                     .weight_unit = params.weight_unit};
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != NO_FEATURE) continue;
    const std::span<const std::uint32_t> leaf_rows = lists.of(i);
    // This skip comes before the reset, so a leaf with fewer than two rows keeps the value, table
    // and terms it had.
    if (leaf_rows.size() < 2) continue;
    // When the search returns no model nothing is written below, so clearing here leaves such a
    // leaf with its plain value.
    tree.cat_lookups[i].reset();
    terms.ramp_features[2 * i] = terms.ramp_features[2 * i + 1] = NO_FEATURE;
    terms.ramp_slopes[2 * i] = terms.ramp_slopes[2 * i + 1] = 0.0;
    terms.leaf_pair_features[2 * i] = terms.leaf_pair_features[2 * i + 1] = NO_FEATURE;
    terms.leaf_pair_slopes[i] = 0.0;

    double g_sum = 0.0, h_sum = 0.0;
    for (const std::uint32_t r : leaf_rows) {
      g_sum += grad[r];
      h_sum += hess[r];
    }
    // A leaf past the end of layouts, or with an empty entry there, is searched with a null shape.
    const LookupShape* shape =
        i < params.layouts.size() && params.layouts[i] ? &*params.layouts[i] : nullptr;
    LeafModelChoice choice =
        cat_lookup_search(search, {leaf_rows, g_sum, h_sum}, tree.values[i], shape, params.tuple);
    if (auto* l = std::get_if<LookupLeafModel>(&choice)) {
      // The table's default covers rows outside its cells; the value stays.
      tree.cat_lookups[i] = std::move(l->lookup);
      if (capped) {
        for (double& c : tree.cat_lookups[i]->bin_values) clip_to_cap(c, params.step_cap);
        clip_to_cap(tree.cat_lookups[i]->default_value, params.step_cap);
      }
    } else if (const auto* r = std::get_if<RampLeafModel>(&choice)) {
      tree.values[i] = r->value;
      write_ramps(tree, i, r->features, r->slopes, r->count);
    } else if (const auto* p = std::get_if<RampPairLeafModel>(&choice)) {
      tree.values[i] = p->value;
      write_ramps(tree, i, p->features, p->slopes, p->count);
      // A single term leaves the pair slots at NO_FEATURE and 0 from the reset above.
      if (p->count >= 2) {
        terms.leaf_pair_features[2 * i] = p->features[0];
        terms.leaf_pair_features[2 * i + 1] = p->features[1];
        terms.leaf_pair_slopes[i] = p->pair_slope;
      }
    }
    // Runs only after the terms are written, because the scaling evaluates them on the leaf's
    // rows. Table leaves were clipped above, and leaves without a model keep their value even if
    // it exceeds the cap.
    if (capped && !std::holds_alternative<LookupLeafModel>(choice) &&
        !std::holds_alternative<NoLeafModel>(choice))
      scale_ramp_leaf_to_cap(tree, binned, i, leaf_rows, params.step_cap);
  }
}

LeafExpertParams leaf_expert_params(const TarvoltModel& m, double lambda,
                                    const std::optional<CatTupleSettings>& tuple, double weight_unit) {
  LeafExpertParams p;
  p.lambda = lambda;
  p.gamma = m.gamma;
  p.min_child_weight = m.min_child_weight;
  p.strength = m.cat_lookup_smooth;
  p.adaptive = m.adaptive_cat_lookup_smooth;
  p.step_cap = m.max_delta_step;
  p.weight_unit = weight_unit;
  // This points into the caller's optional, so the settings must outlive the returned parameters.
  p.tuple = tuple ? &*tuple : nullptr;
  return p;
}

bool has_two_lookup_categorical_features(const BinnedData& b) {
  std::size_t count = 0;
  for (std::size_t f = 0; f < b.n_features; ++f) {
    // Features beyond the end of either column are not counted, nor are those with fewer than two
    // bins.
    if (f < b.cll_is_categorical.size() && b.cll_is_categorical[f] && f < b.cll_n_bins.size() &&
        b.cll_n_bins[f] >= 2)
      ++count;
  }
  return count >= 2;
}

CatTupleSettings cat_tuple_settings_of(const TarvoltModel& m) {
  return CatTupleSettings{m.cat_tuple_max_order, m.cat_tuple_top_features, m.cat_tuple_hash_bins,
                          m.cat_tuple_min_leaf, m.cat_tuple_gain_margin, true};
}

}  // namespace tarvolt
