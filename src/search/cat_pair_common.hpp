// Pieces shared by the single- and multi-output categorical-pair searches: the gate,
// the categorical features of a node, bucket maps from ranked slot orders, the
// acceptance bar, the pair candidate record and the small stable sort of slots and
// cells. Included by those two searches only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "platform/errors.hpp"
#include "search/split_cat_pair.hpp"
#include "search/split_gain.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt::cat_pair {

// Cells of a pair table: k x k with k <= 8.
inline constexpr std::size_t MAX_CELLS = 64;

// Whether the node is searched at all.
inline bool gate_open(const JitCatPairSettings& s, std::uint64_t depth, std::size_t n_rows) {
  return s.enabled && depth <= s.max_node_depth && n_rows >= s.min_node_rows;
}

// The categorical features of the list, in list order.
inline std::vector<std::uint64_t> categorical_features(const BinnedData& b,
                                                       std::span<const std::uint64_t> features) {
  std::vector<std::uint64_t> out;
  for (const std::uint64_t f : features)
    if (f < b.is_categorical.size() && b.is_categorical[f]) out.push_back(f);
  return out;
}

// Slot count of a categorical feature (edges plus the other-categories slot).
inline std::size_t slot_count(const BinnedData& b, std::uint64_t f) {
  TV_CHECK(f < b.bin_edges.size() && f < b.n_features, "categorical feature beyond the matrix");
  return b.bin_edges[f].size() + 1;
}

// Codes of feature f over the training rows.
inline const std::uint16_t* codes_of(const BinnedData& b, std::uint64_t f) {
  TV_CHECK(f < b.n_features && (f + 1) * b.n_rows <= b.bin_indices.size(),
           "feature beyond the bin matrix");
  return b.bin_indices.data() + f * b.n_rows;
}

// Stable ascending sort of `items` by less(a, b): insertion below 21 entries (the
// lists of slots and cells are mostly short), the library's stable sort above.
template <class T, class Less>
inline void stable_sort_small(std::vector<T>& items, Less&& less) {
  if (items.size() > 20) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    T x = std::move(items[i]);
    std::size_t j = i;
    for (; j > 0 && less(x, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(x);
  }
}

// A ranked feature: its best single-split score and its present slots in ranked order.
struct RankedFeature {
  std::uint64_t feature = 0;
  double score = split_math::NEG_INF;
  std::vector<std::uint32_t> slots;
};

// Ranks by score, highest first; equal scores keep the feature-list order.
inline void sort_by_score(std::vector<RankedFeature>& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankedFeature& a, const RankedFeature& b) { return a.score > b.score; });
}

// Bucket map of one ranked feature: slot at ranked position i of n gets bucket
// min(k - 1, i * k / n); slots absent from the node share bucket 0.
inline std::vector<std::uint8_t> bucket_map(std::size_t n_slots,
                                            std::span<const std::uint32_t> ranked_slots,
                                            std::uint64_t k) {
  std::vector<std::uint8_t> map(n_slots, 0);
  const std::uint64_t n = ranked_slots.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    TV_CHECK(ranked_slots[i] < n_slots, "ranked slot beyond its feature");
    map[ranked_slots[i]] = static_cast<std::uint8_t>(std::min<std::uint64_t>(k - 1, i * k / n));
  }
  return map;
}

// The bar a pair's gain must clear.
inline double acceptance_bar(double gain_margin, double best_gain) {
  return split_math::positive_finite(best_gain) ? gain_margin * best_gain : 0.0;
}

// Candidate of the pair kind; every field of other kinds neutral.
inline SplitCandidate pair_candidate(std::uint64_t a, std::uint64_t b,
                                     std::vector<std::uint8_t> map_a,
                                     std::vector<std::uint8_t> map_b, std::uint8_t k,
                                     std::uint64_t mask, bool missing_left, double gain) {
  SplitCandidate c = SplitCandidate::empty(a);
  c.gain = gain;
  c.is_cat_pair_split = true;
  c.cat_pair_feat2 = static_cast<std::uint32_t>(b);
  c.cat_pair_bucket_map_a = std::move(map_a);
  c.cat_pair_bucket_map_b = std::move(map_b);
  c.cat_pair_k_buckets = k;
  c.cat_pair_cell_mask = mask;
  c.missing_goes_left = missing_left;
  return c;
}

// Mask of the first `count` cells of an order.
inline std::uint64_t cells_mask(std::span<const std::uint32_t> cells, std::size_t count) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < count; ++i) mask |= std::uint64_t{1} << cells[i];
  return mask;
}

}  // namespace tarvolt::cat_pair
