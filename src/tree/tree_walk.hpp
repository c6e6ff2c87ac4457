// Shared inline pieces of the tree walks: the bounded descent loop, the node test
// on bin codes, the leaf-term sum and the lookup-table cell rule on codes. Included
// by the evaluator files only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "binning/binned_data.hpp"
#include "platform/errors.hpp"
#include "tree/cat_pair.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt::walk {

// Whether the tree has nodes and every column a walk indexes by node id holds an
// entry per node.
inline bool walk_columns_complete(const DecisionTree& t) {
  const std::size_t n = t.split_features.size();
  return n > 0 && t.split_bins.size() >= n && t.values.size() >= n &&
         t.left_children.size() >= n && t.right_children.size() >= n &&
         t.missing_goes_left.size() >= n && t.is_oblique_split.size() >= n &&
         t.is_cat_split.size() >= n && t.cat_left_masks.size() >= n &&
         t.oblique_thresholds.size() >= n;
}

// Fails unless walk_columns_complete holds. Checked once per call so the descent
// itself only checks child ids.
inline void check_walk_columns(const DecisionTree& t) {
  TV_CHECK(!t.split_features.empty(), "tree without nodes");
  TV_CHECK(walk_columns_complete(t), "tree column shorter than its node count");
}

// Descends from the root, asking go_left(node, feature) at every split node, and
// returns the leaf reached. A child id beyond the tree, or a path longer than the node
// count (a cycle in a damaged tree), is a broken invariant.
template <class GoLeft>
inline std::uint32_t descend(const DecisionTree& t, GoLeft&& go_left) {
  const std::size_t n = t.split_features.size();
  std::uint32_t node = 0;
  for (std::size_t steps = 1;; ++steps) {
    const std::uint32_t f = t.split_features[node];
    if (f == NO_FEATURE) return node;
    const std::uint32_t next = go_left(node, f) ? t.left_children[node] : t.right_children[node];
    TV_CHECK(next < n && steps < n, "tree walk left the tree");
    node = next;
  }
}

// Bit b of a bitset split's mask; codes beyond the mask go right.
inline bool mask_bit(const std::vector<std::uint64_t>& mask, std::uint64_t b) {
  const std::uint64_t w = b >> 6;
  return w < mask.size() && ((mask[w] >> (b & 63)) & 1u);
}

inline bool is_pair_node(const DecisionTree& t, std::size_t n) {
  return n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != NO_FEATURE;
}

inline CatPairSplit pair_split_at(const DecisionTree& t, std::size_t n) {
  TV_CHECK(n < t.cat_pair_bucket_map_a.size() && n < t.cat_pair_bucket_map_b.size() &&
               n < t.cat_pair_cell_mask.size() && n < t.cat_pair_k_buckets.size(),
           "categorical-pair column shorter than its node count");
  return CatPairSplit{t.cat_pair_bucket_map_a[n], t.cat_pair_bucket_map_b[n],
                      t.cat_pair_cell_mask[n], t.cat_pair_k_buckets[n]};
}

// Pair decision on codes: code(f) returns the code of feature f.
template <class Code>
inline CatPairDecision pair_decision_codes(const DecisionTree& t, std::size_t n, Code&& code) {
  const std::uint16_t a = code(t.split_features[n]);
  const std::uint16_t b = code(t.cat_pair_feat2[n]);
  if (a == MISSING_BIN || b == MISSING_BIN) return CatPairDecision::Unknown;
  return decide_cat_pair_cell(pair_split_at(t, n), a, b);
}

// Full node test on bin codes (oblique, categorical pair, bitset, numeric); score
// splits are the caller's. code(f) returns the code of feature f and fails for a
// feature outside the matrix.
template <class Code>
inline bool node_goes_left_codes(const DecisionTree& t, std::uint32_t n, std::uint32_t f,
                                 Code&& code) {
  const bool miss = t.missing_goes_left[n];
  if (t.is_oblique_split[n]) {
    const std::size_t i = 2 * std::size_t{n};
    if (i + 1 >= t.oblique_features.size() || i + 1 >= t.oblique_weights.size()) return miss;
    const std::uint32_t f0 = t.oblique_features[i];
    if (f0 == NO_FEATURE) return miss;
    const std::uint16_t c0 = code(f0);
    if (c0 == MISSING_BIN) return miss;
    double p = double(c0) * double(t.oblique_weights[i]);
    const std::uint32_t f1 = t.oblique_features[i + 1];
    if (f1 != NO_FEATURE) {
      const std::uint16_t c1 = code(f1);
      if (c1 == MISSING_BIN) return miss;
      p = p + double(c1) * double(t.oblique_weights[i + 1]);
    }
    return p <= double(t.oblique_thresholds[n]);
  }
  if (is_pair_node(t, n)) {
    return cat_pair_goes_left(pair_decision_codes(t, n, code), miss);
  }
  const std::uint16_t b = code(f);
  if (b == MISSING_BIN) return miss;
  if (t.is_cat_split[n]) return mask_bit(t.cat_left_masks[n], b);
  return b <= t.split_bins[n];
}

// Plain node test (bitset or numeric on split_features) used by the simple forms.
template <class Code>
inline bool node_goes_left_plain(const DecisionTree& t, std::uint32_t n, std::uint32_t f,
                                 Code&& code) {
  const std::uint16_t b = code(f);
  if (b == MISSING_BIN) return t.missing_goes_left[n];
  if (t.is_cat_split[n]) return mask_bit(t.cat_left_masks[n], b);
  return b <= t.split_bins[n];
}

// Sentinel of a code reader for a position outside the matrix.
inline constexpr std::int32_t OUTSIDE = -1;

// Leaf-term sum of node v: code(g) returns the code of feature g, or OUTSIDE when the
// position lies beyond the matrix. Terms are summed ramp, pair, quad; each product is
// formed as x(b) * (x(a) * slope).
template <class Code>
inline double leaf_terms_codes(const DecisionTree& t, std::size_t v, Code&& code) {
  double sum = 0.0;
  const std::uint64_t k = t.terms().ramp_k;
  if (!t.terms().ramp_slopes.empty() && k > 0 && v < (~std::uint64_t{0}) / k - 1) {
    const std::uint64_t end = (v + 1) * k;
    if (end <= t.terms().ramp_features.size()) {
      // A slope list shorter than the feature list drops only the terms it lacks, as
      // the raw-row walk does.
      const std::uint64_t n_slopes = t.terms().ramp_slopes.size();
      const std::uint64_t stop = end < n_slopes ? end : n_slopes;
      for (std::uint64_t j = v * k; j < stop; ++j) {
        const std::uint32_t g = t.terms().ramp_features[j];
        if (g == NO_FEATURE) continue;
        const std::int32_t c = code(g);
        if (c == OUTSIDE || c == MISSING_BIN) continue;
        sum += double(c) * t.terms().ramp_slopes[j];
      }
    }
  }
  if (v < t.terms().leaf_pair_slopes.size() && 2 * v + 1 < t.terms().leaf_pair_features.size()) {
    const std::uint32_t ga = t.terms().leaf_pair_features[2 * v];
    const std::uint32_t gb = t.terms().leaf_pair_features[2 * v + 1];
    if (ga != NO_FEATURE && gb != NO_FEATURE) {
      const std::int32_t ca = code(ga), cb = code(gb);
      if (ca != OUTSIDE && cb != OUTSIDE && ca != MISSING_BIN && cb != MISSING_BIN)
        sum += double(cb) * (double(ca) * t.terms().leaf_pair_slopes[v]);
    }
  }
  const std::uint64_t q = t.terms().quad_n_interactions;
  if (!t.terms().quad_slopes.empty() && q > 0 && v < (~std::uint64_t{0}) / q - 1 &&
      (v + 1) * q <= t.terms().quad_slopes.size()) {
    TV_CHECK(t.terms().quad_pairs.size() >= q, "quad_pairs shorter than quad_n_interactions");
    for (std::uint64_t j = 0; j < q; ++j) {
      const auto [ga, gb] = t.terms().quad_pairs[j];
      const std::int32_t ca = code(ga), cb = code(gb);
      if (ca == OUTSIDE || cb == OUTSIDE || ca == MISSING_BIN || cb == MISSING_BIN) continue;
      sum += double(cb) * (double(ca) * t.terms().quad_slopes[v * q + j]);
    }
  }
  return sum;
}

// Lookup-table cell of a row on codes, the one key rule every evaluator and every
// lookup fit shares. num_code(f) returns the ordinary code of f (failing outside the
// matrix); cat_code(f) returns the lookup-bucket code, MISSING_BIN when missing or
// outside its matrix. Nothing when the row has no cell (a missing code, or an exact
// key beyond the table): such a row takes the table's default value.
template <class NumCode, class CatCode>
inline std::optional<std::uint64_t> lookup_cell_codes(const CatLookup& L, NumCode&& num_code,
                                                      CatCode&& cat_code) {
  const std::uint64_t len = L.bin_values.size();
  std::uint64_t index;
  if (L.is_numeric) {
    const std::uint64_t K = L.n_coarse_bins;
    auto coarse = [&](std::uint16_t c) { return lookup_coarse_cell(c, K); };
    const std::uint16_t c1 = num_code(L.feature);
    if (c1 == MISSING_BIN) return std::nullopt;
    index = coarse(c1);
    if (L.feature2 != NO_FEATURE) {
      const std::uint16_t c2 = num_code(L.feature2);
      if (c2 == MISSING_BIN) return std::nullopt;
      index = index * (L.pair_stride != 0 ? L.pair_stride : K) + coarse(c2);
    }
  } else {
    const std::uint64_t modulus = len > 0 ? len : 1;
    const std::uint16_t a = cat_code(L.feature);
    if (a == MISSING_BIN) return std::nullopt;
    if (L.feature2 == NO_FEATURE) {
      index = a;
    } else {
      const std::uint16_t b = cat_code(L.feature2);
      if (b == MISSING_BIN) return std::nullopt;
      if (L.feature3 == NO_FEATURE) {
        if (L.pair_stride != 0) {
          index = std::uint64_t{a} * L.pair_stride + b;
        } else {
          index = std::uint64_t{a} * 257 + b;
          if (index >= modulus) index %= modulus;
        }
      } else {
        const std::uint16_t c = cat_code(L.feature3);
        if (c == MISSING_BIN) return std::nullopt;
        if (L.pair_stride != 0 && L.triple_stride != 0) {
          index = L.triple_stride * (std::uint64_t{a} * L.pair_stride + b) + c;
        } else {
          index = std::uint64_t{a} * 257 + std::uint64_t{b} * 17 + c;
          if (index >= modulus) index %= modulus;
        }
      }
    }
  }
  if (index >= len) return std::nullopt;
  return index;
}

// Lookup-table value on codes: the row's cell, else the default value.
template <class NumCode, class CatCode>
inline double lookup_value_codes(const CatLookup& L, NumCode&& num_code, CatCode&& cat_code) {
  const std::optional<std::uint64_t> cell = lookup_cell_codes(L, num_code, cat_code);
  return cell ? L.bin_values[*cell] : L.default_value;
}

inline const CatLookup* lookup_at(const DecisionTree& t, std::size_t n) {
  return n < t.cat_lookups.size() && t.cat_lookups[n].has_value() ? &*t.cat_lookups[n] : nullptr;
}

// Reader of one row of a strided (or feature-major) code matrix; a feature outside it
// is a broken invariant. Bounds are checked per read without a division: with row <
// stride < 2^32 and f < 2^32 the position cannot overflow.
struct StridedCodes {
  const std::uint16_t* data;
  std::size_t stride, row, size;
  StridedCodes(const std::uint16_t* d, std::size_t s, std::size_t r, std::size_t sz)
      : data(d), stride(s), row(r), size(sz) {
    TV_CHECK(r < s && (s >> 32) == 0, "row outside the code matrix");
  }
  StridedCodes(std::span<const std::uint16_t> codes, std::size_t s, std::size_t r)
      : StridedCodes(codes.data(), s, r, codes.size()) {}
  bool inside(std::uint64_t f) const { return (f >> 32) == 0 && row + stride * f < size; }
  std::uint16_t operator()(std::uint64_t f) const {
    TV_CHECK(inside(f), "feature outside the code matrix");
    return data[row + stride * f];
  }
  // Lookup-key form: a position outside gives MISSING_BIN (the table's default).
  std::uint16_t or_missing(std::uint64_t f) const {
    return inside(f) ? data[row + stride * f] : MISSING_BIN;
  }
};

// Fails unless the training matrix holds n_features x n_rows codes.
inline void check_bin_matrix(const BinnedData& b) {
  std::uint64_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(b.n_features, b.n_rows, &cells) &&
               b.bin_indices.size() >= cells,
           "bin matrix shorter than its shape");
}

// Reader of training row `row` (matrix already checked with check_bin_matrix).
inline StridedCodes binned_row(const BinnedData& b, std::size_t row) {
  TV_CHECK(row < b.n_rows, "row outside the bin matrix");
  return StridedCodes(b.bin_indices.data(), b.n_rows, row, b.n_features * b.n_rows);
}

inline StridedCodes binned_codes(const BinnedData& b, std::size_t row) {
  check_bin_matrix(b);
  return binned_row(b, row);
}

// Reader of one row of a row-major code matrix: the row starts at row * width and a
// feature at or beyond the width is outside it.
struct RowMajorCodes {
  const std::uint16_t* base;
  std::size_t width;
  RowMajorCodes(std::span<const std::uint16_t> codes, std::size_t w, std::size_t row) : width(w) {
    std::size_t end = 0;
    TV_CHECK(w > 0 && !__builtin_mul_overflow(row + 1, w, &end) && end <= codes.size(),
             "row outside the code matrix");
    base = codes.data() + row * w;
  }
  std::uint16_t operator()(std::uint64_t f) const {
    TV_CHECK(f < width, "feature outside the code matrix");
    return base[f];
  }
};

// Walk with the full node test (no score splits).
template <class Code>
inline std::uint32_t leaf_full(const DecisionTree& t, const Code& code) {
  return descend(t, [&](std::uint32_t n, std::uint32_t f) {
    return node_goes_left_codes(t, n, f, code);
  });
}

// Walk with the full node test and score splits against `score`.
template <class Code>
inline std::uint32_t leaf_full_score(const DecisionTree& t, const Code& code, double score) {
  return descend(t, [&](std::uint32_t n, std::uint32_t f) {
    if (f == SCORE_FEATURE) {
      if (!std::isfinite(score)) return bool(t.missing_goes_left[n]);
      return score <= double(t.oblique_thresholds[n]);
    }
    return node_goes_left_codes(t, n, f, code);
  });
}

// Walk testing every node as a plain bitset or numeric split.
template <class Code>
inline std::uint32_t leaf_plain(const DecisionTree& t, const Code& code) {
  return descend(t, [&](std::uint32_t n, std::uint32_t f) {
    return node_goes_left_plain(t, n, f, code);
  });
}

}  // namespace tarvolt::walk
