// Leaf-term sums on bin codes and the path feature table.
#include "tree/leaf_terms.hpp"

#include "tree/tree_walk.hpp"

namespace tarvolt {

double leaf_linear_terms_binned(const DecisionTree& t, std::size_t node,
                                std::span<const std::uint16_t> codes, std::size_t stride,
                                std::size_t row) {
  if (row >= stride) return 0.0;
  // Grown trees have no terms; skip the bounds set-up for them.
  if (!t.terms().any_slopes()) return 0.0;
  const std::size_t size = codes.size();
  // Features g with row + stride * g inside the codes (no overflow for any g).
  const std::uint64_t limit = size <= row ? 0 : (size - row - 1) / stride + 1;
  return walk::leaf_terms_codes(t, node, [&](std::uint64_t g) -> std::int32_t {
    return g < limit ? std::int32_t{codes[row + stride * g]} : walk::OUTSIDE;
  });
}

bool leaf_has_terms(const DecisionTree& t, std::size_t l) {
  const LeafTerms& terms = t.terms();
  const std::size_t k = static_cast<std::size_t>(terms.ramp_k);
  for (std::size_t j = 0; j < k && l * k + j < terms.ramp_features.size(); ++j)
    if (terms.ramp_features[l * k + j] != NO_FEATURE) return true;
  if (2 * l < terms.leaf_pair_features.size() && terms.leaf_pair_features[2 * l] != NO_FEATURE)
    return true;
  const std::size_t q = static_cast<std::size_t>(terms.quad_n_interactions);
  for (std::size_t j = 0; j < q && l * q + j < terms.quad_slopes.size(); ++j)
    if (terms.quad_slopes[l * q + j] != 0.0) return true;
  return false;
}

std::vector<std::int32_t> path_feature_table(const DecisionTree& t, std::size_t k) {
  const std::size_t n = t.split_features.size();
  TV_CHECK(k >= 1, "path feature table needs k >= 1");
  TV_CHECK(t.left_children.size() >= n && t.right_children.size() >= n,
           "tree child columns shorter than its node count");
  std::vector<std::int32_t> table(n * k, -1);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t f = t.split_features[v];
    if (f == NO_FEATURE) continue;
    for (const std::uint32_t c : {t.left_children[v], t.right_children[v]}) {
      // Parents precede their children, so the parent's row is final here.
      if (c >= n) continue;
      table[std::size_t{c} * k] = static_cast<std::int32_t>(f);
      for (std::size_t j = 1; j < k; ++j) table[c * k + j] = table[v * k + j - 1];
    }
  }
  return table;
}

}  // namespace tarvolt
