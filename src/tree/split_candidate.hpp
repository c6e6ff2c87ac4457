// The proposed split of a tree node, of any kind, and the training-time row test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tree/tree_constants.hpp"

namespace tarvolt {

struct BinnedData;

struct SplitCandidate {
  double gain = -std::numeric_limits<double>::infinity();  // -inf: no admissible split
  std::uint64_t feature = 0;  // first feature of a categorical pair; unused by oblique routing
  std::uint16_t split_bin = 0;  // numeric: bins <= split_bin go left
  bool missing_goes_left = true;
  bool is_oblique_split = false;
  std::array<std::uint32_t, 2> oblique_features{NO_FEATURE, NO_FEATURE};
  std::array<float, 2> oblique_weights{0.0f, 0.0f};
  float oblique_threshold = 0.0f;
  bool is_cat_split = false;
  std::vector<std::uint64_t> cat_left_mask;  // bit b%64 of word b/64 set: bin b goes left
  bool is_cat_pair_split = false;
  std::uint32_t cat_pair_feat2 = NO_FEATURE;
  std::vector<std::uint8_t> cat_pair_bucket_map_a;
  std::vector<std::uint8_t> cat_pair_bucket_map_b;
  std::uint64_t cat_pair_cell_mask = 0;  // bit c set: cell c goes left
  std::uint8_t cat_pair_k_buckets = 0;   // cell = k * bucket_a + bucket_b
  double left_grad_sum = std::numeric_limits<double>::quiet_NaN();
  double left_hess_sum = std::numeric_limits<double>::quiet_NaN();

  // What a search returns when nothing is admissible for `searched_feature`.
  static SplitCandidate empty(std::uint64_t searched_feature = 0) {
    SplitCandidate c;
    c.feature = searched_feature;
    return c;
  }
  SplitCandidate clone() const { return *this; }
};

// Routes training row `row` of `binned` through the candidate. Kinds are tested in
// the order oblique, categorical pair, bitset, numeric. A feature or row outside the
// matrix is a broken invariant (InternalError).
bool goes_left(const SplitCandidate& candidate, const BinnedData& binned, std::size_t row);

}  // namespace tarvolt
