// Training-time routing of one row through a split candidate.
#include "tree/split_candidate.hpp"

#include "tree/tree_walk.hpp"

namespace tarvolt {

// Sends a training row left or right through a proposed split, using the bin codes stored in the
// matrix. Each kind of split reads its codes through one bounds-checked reader and returns the
// candidate's missing side as soon as a code it needs is missing. Oblique splits return before the
// candidate's main feature is read.
bool goes_left(const SplitCandidate& c, const BinnedData& b, std::size_t row) {
  TV_CHECK(row < b.n_rows, "row outside the bin matrix");
  auto code = [&](std::uint64_t f) {
    TV_CHECK(f < b.n_features && f * b.n_rows + row < b.bin_indices.size(),
             "feature outside the bin matrix");
    // Codes are stored feature by feature: with 100 rows, feature 2 of row 5 sits at 205.
    return b.bin_indices[f * b.n_rows + row];
  };
  if (c.is_oblique_split) {
    if (c.oblique_features[0] == NO_FEATURE) return c.missing_goes_left;
    const std::uint16_t a = code(c.oblique_features[0]);
    if (a == MISSING_BIN) return c.missing_goes_left;
    double x = double(a) * double(c.oblique_weights[0]);
    if (c.oblique_features[1] != NO_FEATURE) {
      const std::uint16_t v = code(c.oblique_features[1]);
      if (v == MISSING_BIN) return c.missing_goes_left;
      x = x + double(v) * double(c.oblique_weights[1]);
    }
    // Codes 3 and 2 with weights 1 and -0.5 give 2.0, which goes left at a threshold of 2.0.
    return x <= double(c.oblique_threshold);
  }
  if (c.is_cat_pair_split) {
    const std::uint16_t a = code(c.feature);
    const std::uint16_t v = code(c.cat_pair_feat2);
    if (a == MISSING_BIN || v == MISSING_BIN) return c.missing_goes_left;
    const CatPairDecision d = decide_cat_pair_cell(
        CatPairSplit{c.cat_pair_bucket_map_a, c.cat_pair_bucket_map_b, c.cat_pair_cell_mask,
                     c.cat_pair_k_buckets},
        a, v);
    return cat_pair_goes_left(d, c.missing_goes_left);
  }
  const std::uint16_t v = code(c.feature);
  if (v == MISSING_BIN) return c.missing_goes_left;
  // Code 70 tests bit 6 of word 1; a code past the mask goes right.
  if (c.is_cat_split) return walk::mask_bit(c.cat_left_mask, v);
  return v <= c.split_bin;
}

}  // namespace tarvolt
