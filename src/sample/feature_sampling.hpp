// Which features a tree may split on: column subsampling, feature views and the
// usage-diverse sampler with its per-feature usage memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/random.hpp"

namespace tarvolt {

struct TarvoltModel;

// One byte per feature: 1 = the tree may split on it.
using FeatureMask = std::vector<std::uint8_t>;

// Mask of one tree (tree j of round t). With `feature_view_groups` of one id per
// feature and some id above 0, the tree sees the shared group 0 plus one view chosen
// by round and tree, column-sampled, with at least one feature of each; otherwise
// sample_columns_diverse.
FeatureMask sample_features_for_round(const TarvoltModel& model, ChaCha12Rng& rng,
                                      std::size_t n_features, std::uint64_t round,
                                      std::uint64_t tree);

// Column sample of `colsample_bytree`; with `diversity_penalty` > 0 and a usage memory
// of n_features entries, features used recently are less likely (Gumbel keys minus the
// scaled usage).
FeatureMask sample_columns_diverse(const TarvoltModel& model, ChaCha12Rng& rng,
                                   std::size_t n_features);

// Rewrites `feature_usage_ema` from the split features of every tree of the model,
// newer trees weighing more (`diversity_decay`). Nothing when diversity is off.
void update_feature_usage_ema(TarvoltModel& model, std::size_t n_features);

}  // namespace tarvolt
