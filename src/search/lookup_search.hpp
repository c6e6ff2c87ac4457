// The leaf-model search of one node: the best lookup table (fixed shape, single
// feature, categorical pairs and tuples, coarse numeric) or linear ramp on numeric
// bin positions, tried in a fixed order of stages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "binning/binned_data.hpp"
#include "search/split_params.hpp"
#include "tree/cat_lookup.hpp"
#include "tree/tree_constants.hpp"

namespace tarvolt {

// No model beat the constant leaf.
struct NoLeafModel {};

struct LookupLeafModel {
  CatLookup lookup;
  double gain = 0.0;
};

// value + sum of slope x bin code over the `count` features (a missing code adds 0).
struct RampLeafModel {
  std::array<std::uint32_t, 2> features{NO_FEATURE, NO_FEATURE};
  std::array<double, 2> slopes{0.0, 0.0};
  std::uint64_t count = 0;
  double value = 0.0;
  double gain = 0.0;
};

// A two-feature ramp plus pair_slope x code1 x code2.
struct RampPairLeafModel {
  std::array<std::uint32_t, 2> features{NO_FEATURE, NO_FEATURE};
  std::array<double, 2> slopes{0.0, 0.0};
  std::uint64_t count = 2;
  double pair_slope = 0.0;
  double value = 0.0;
  double gain = 0.0;
};

using LeafModelChoice = std::variant<NoLeafModel, LookupLeafModel, RampLeafModel, RampPairLeafModel>;

// Gain of a choice; nothing for NoLeafModel.
std::optional<double> leaf_model_gain(const LeafModelChoice& choice);

// The cell structure of a lookup leaf without values (the key rule of CatLookup):
// a fixed shape that every class of a multi-output tree refits. The search reads
// n_buckets, pair_stride, feature and feature2; a three-feature shape is refitted
// on its first two.
struct LookupShape {
  std::uint64_t n_buckets = 0;
  std::uint64_t pair_stride = 0;
  std::uint64_t triple_stride = 0;
  std::uint32_t feature = 0;
  std::uint32_t feature2 = NO_FEATURE;
  std::uint32_t feature3 = NO_FEATURE;
};

// Settings of the categorical pair and tuple stages, copied from `cat_tuple_*`; the
// trainers set `enabled` whenever they hand the record over.
struct CatTupleSettings {
  std::uint64_t max_order = 0;
  std::uint64_t top_features = 0;
  std::uint64_t hash_bins = 0;
  std::uint64_t min_leaf = 0;
  double gain_margin = 0.0;
  bool enabled = false;
};

// What a leaf-model search reads besides the node: the matrix and gradient slices
// with the settings, built once per tree (or leaf pass) and passed by const reference.
struct LeafModelSearchParams {
  const BinnedData* binned = nullptr;  // read only
  std::span<const double> grad = {};   // per training row
  std::span<const double> hess = {};
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double strength = 0.0;  // cat_lookup_smooth, the base prior strength s
  bool adaptive = false;  // adaptive prior strength of the shape, single and stage-A tables
  // The fit's mean row weight: the ramps' denominator floor counts in it, as every Newton
  // value's does (floored_newton_denominator).
  double weight_unit = 1.0;
};

// The node's best leaf model over its rows with sums (G, H) and current value a (the
// tables' default and the ramps' start). With s <= 0 only the ramp stages run. Pure:
// callers may run several searches at once.
LeafModelChoice cat_lookup_search(const LeafModelSearchParams& params, const SplitNode& node,
                                  double node_value, const LookupShape* shape,
                                  const CatTupleSettings* tuple);

}  // namespace tarvolt
