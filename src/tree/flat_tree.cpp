// Flat copies of plain trees and the block walks over them.
#include "tree/flat_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TARVOLT_AVX2_WALK 1
#endif

#include "binning/binned_data.hpp"
#include "platform/cpu_features.hpp"
#include "platform/errors.hpp"
#include "tree/decision_tree.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

// Codes are below 2^16, so no mask word past this one is ever read.
constexpr std::size_t MAX_MASK_WORDS = 1024;

// The plain node test: missing codes take the missing side, bitset nodes test their
// bit (codes beyond the mask go right), numeric nodes compare with split_bin.
template <bool Bitset>
inline std::uint32_t goes_right(const FlatNode& nd, std::uint16_t b, const std::uint64_t* masks) {
  std::uint32_t right = b > nd.split_bin;
  if constexpr (Bitset) {
    if (nd.is_bitset) {
      const std::uint64_t* m = masks + nd.mask;
      const std::uint64_t w = b >> 6;
      right = !(w < m[0] && ((m[1 + w] >> (b & 63)) & 1u));
    }
  }
  return b == MISSING_BIN ? std::uint32_t{nd.missing_right} : right;
}

// Every row advances one level per pass. The passes over a block are independent
// from row to row, so the loads of many rows overlap; rows that reach a leaf early
// stay on it. right(node id, row) is the node's test for the row (1: right).
template <class Right>
void walk_levels(const FlatForest& F, const FlatTree& t, std::size_t n, const Right& right,
                 std::uint32_t* ids) {
  const FlatNode* nodes = F.nodes.data();
  if (t.depth == 0) {
    std::fill(ids, ids + n, t.root);
    return;
  }
  // Every row starts at the root, so the first pass reads its node only once.
  const std::uint32_t root_left = nodes[t.root].left;
  for (std::size_t i = 0; i < n; ++i) ids[i] = root_left + right(t.root, i);
  for (std::uint32_t d = 1; d < t.depth; ++d) {
    for (std::size_t i = 0; i < n; ++i) ids[i] = nodes[ids[i]].left + right(ids[i], i);
  }
}

// Row by row until a leaf: for lopsided trees, where a fixed pass count would walk
// most rows far past their leaves.
template <class Right>
void walk_rows(const FlatForest& F, const FlatTree& t, std::size_t n, const Right& right,
               std::uint32_t* ids) {
  const FlatNode* nodes = F.nodes.data();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t id = t.root;
    for (;;) {
      const FlatNode& nd = nodes[id];
      if (nd.left == id) break;
      id = nd.left + right(id, i);
    }
    ids[i] = id;
  }
}

template <class Right>
void walk_block_with(const FlatForest& F, const FlatTree& t, std::size_t n, const Right& right,
                     std::uint32_t* ids) {
  if (t.level_walk)
    walk_levels(F, t, n, right, ids);
  else
    walk_rows(F, t, n, right, ids);
}

template <class Code>
void walk_block(const FlatForest& F, const FlatTree& t, std::size_t n, const Code& code,
                std::uint32_t* ids) {
  const FlatNode* nodes = F.nodes.data();
  const std::uint64_t* masks = F.masks.data();
  auto right_of = [&](auto bitset) {
    return [nodes, masks, &code](std::uint32_t id, std::size_t i) {
      const FlatNode& nd = nodes[id];
      return goes_right<decltype(bitset)::value>(nd, code(i, nd.feature), masks);
    };
  };
  if (t.has_bitset)
    walk_block_with(F, t, n, right_of(std::true_type{}), ids);
  else
    walk_block_with(F, t, n, right_of(std::false_type{}), ids);
}

// Padded trees: deeper ones would spend more on padding than the computed child ids save.
constexpr std::uint32_t MAX_HEAP_DEPTH = 8;
constexpr std::uint32_t HEAP_FEATURE_SHIFT = 17;
// A padded slot below a leaf keeps every code left, as a leaf's own test does.
constexpr std::uint32_t HEAP_PASS = 0xFFFF;

// Lays out tree t of F as a complete tree (see FlatTree::heap_tests) when it is a
// shallow numeric tree whose features fit the packed test.
void append_heap(FlatForest& F, FlatTree& t) {
  if (t.has_bitset || !t.level_walk || t.depth == 0 || t.depth > MAX_HEAP_DEPTH ||
      F.width > (std::size_t{1} << (32 - HEAP_FEATURE_SHIFT)) ||
      F.heap_tests.size() + (std::size_t{1} << t.depth) >= FlatTree::NO_HEAP)
    return;
  const std::size_t inner = (std::size_t{1} << t.depth) - 1;
  std::vector<std::uint32_t> node_of(2 * inner + 1);
  node_of[0] = t.root;
  const std::size_t tests = F.heap_tests.size(), leaves = F.heap_leaves.size();
  for (std::size_t h = 0; h < inner; ++h) {
    const std::uint32_t id = node_of[h];
    const FlatNode& nd = F.nodes[id];
    if (nd.left == id) {
      F.heap_tests.push_back(HEAP_PASS);
      node_of[2 * h + 1] = node_of[2 * h + 2] = id;
    } else {
      F.heap_tests.push_back(std::uint32_t{nd.split_bin} | std::uint32_t{nd.missing_right} << 16 |
                             nd.feature << HEAP_FEATURE_SHIFT);
      node_of[2 * h + 1] = nd.left;
      node_of[2 * h + 2] = nd.left + 1;
    }
  }
  for (std::size_t h = inner; h < node_of.size(); ++h) {
    const std::uint32_t id = node_of[h];
    if (F.nodes[id].left != id) {  // depth is the longest path, so this cannot happen
      F.heap_tests.resize(tests);
      F.heap_leaves.resize(leaves);
      return;
    }
    F.heap_leaves.push_back(id);
  }
  t.heap_tests = static_cast<std::uint32_t>(tests);
  t.heap_leaves = static_cast<std::uint32_t>(leaves);
}

#ifdef TARVOLT_AVX2_WALK
// goes_right for eight rows on a numeric test: the codes at `cell` (read as four bytes
// each), split_bin in the low 16 bits of `test` and missing_right in bit 16.
__attribute__((target("avx2"))) inline __m256i sides_avx2(const int* codes, __m256i cell,
                                                          __m256i test) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i code = _mm256_and_si256(_mm256_i32gather_epi32(codes, cell, 2), low16);
  const __m256i split = _mm256_and_si256(test, low16);
  const __m256i missing_right = _mm256_and_si256(_mm256_srli_epi32(test, 16), one);
  const __m256i right = _mm256_and_si256(_mm256_cmpgt_epi32(code, split), one);
  return _mm256_blendv_epi8(right, missing_right, _mm256_cmpeq_epi32(code, low16));
}

// The walk of a padded tree over row-major codes, eight rows a step with computed
// child slots: the same tests as goes_right, so the same leaves. The tests of the first
// levels (up to eight slots) come from a register by a lane shuffle, deeper ones by a
// gather. Codes are read as in walk_levels_avx2 (one code past the block's last).
__attribute__((target("avx2"))) void walk_heap_avx2(const FlatForest& F, const FlatTree& t,
                                                    const std::uint16_t* base, std::size_t w,
                                                    std::size_t n, std::uint32_t* ids) {
  const int* tests = reinterpret_cast<const int*>(F.heap_tests.data() + t.heap_tests);
  const int* leaf_ids = reinterpret_cast<const int*>(F.heap_leaves.data() + t.heap_leaves);
  const int* codes = reinterpret_cast<const int*>(base);
  const int wi = static_cast<int>(w);
  const __m256i lane_rows =
      _mm256_setr_epi32(0, wi, 2 * wi, 3 * wi, 4 * wi, 5 * wi, 6 * wi, 7 * wi);
  constexpr std::uint32_t SHUFFLED = 4;  // levels 0 .. 3 hold at most eight slots
  const std::uint32_t depth = t.depth;
  __m256i level[SHUFFLED];
  for (std::uint32_t d = 0; d < SHUFFLED; ++d) {
    alignas(32) int v[8] = {};
    if (d < depth)
      for (std::uint32_t j = 0; j < (1u << d); ++j) v[j] = tests[(1u << d) - 1 + j];
    level[d] = _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
  }
  // Levels outermost: the steps of different rows do not wait on each other, so the
  // gathers of many rows overlap.
  for (std::size_t i = 0; i < n; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ids + i), _mm256_setzero_si256());
  for (std::uint32_t d = 0; d < depth; ++d) {
    const int* level_tests = tests + ((1u << d) - 1);
    const __m256i shuffled = level[d < SHUFFLED ? d : 0];
    for (std::size_t i = 0; i < n; i += 8) {
      __m256i* at = reinterpret_cast<__m256i*>(ids + i);
      const __m256i slot = _mm256_loadu_si256(at);  // index within the level
      const __m256i test = d < SHUFFLED ? _mm256_permutevar8x32_epi32(shuffled, slot)
                                        : _mm256_i32gather_epi32(level_tests, slot, 4);
      const __m256i feature = _mm256_srli_epi32(test, HEAP_FEATURE_SHIFT);
      const __m256i cell = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i * w)),
                                            _mm256_add_epi32(lane_rows, feature));
      _mm256_storeu_si256(
          at, _mm256_add_epi32(_mm256_add_epi32(slot, slot), sides_avx2(codes, cell, test)));
    }
  }
  for (std::size_t i = 0; i < n; i += 8) {
    __m256i* at = reinterpret_cast<__m256i*>(ids + i);
    _mm256_storeu_si256(at, _mm256_i32gather_epi32(leaf_ids, _mm256_loadu_si256(at), 4));
  }
}

// walk_levels over row-major codes for a tree without bitset nodes, eight rows a step
// with gathers: the same tests as goes_right, so the same leaves. Each code is read as
// the four bytes starting at it, so one more code must be readable past the block's
// last; rows * width + feature must fit an int (the caller checks both).
__attribute__((target("avx2"))) void walk_levels_avx2(const FlatForest& F, const FlatTree& t,
                                                      const std::uint16_t* base, std::size_t w,
                                                      std::size_t n, std::uint32_t* ids) {
  static_assert(sizeof(FlatNode) == 16 && offsetof(FlatNode, left) == 4 &&
                    offsetof(FlatNode, split_bin) == 12 && offsetof(FlatNode, missing_right) == 14,
                "the gathers read FlatNode's fields at these offsets");
  const long long* pairs = reinterpret_cast<const long long*>(F.nodes.data());  // feature, left
  const int* words = reinterpret_cast<const int*>(F.nodes.data());
  const int* codes = reinterpret_cast<const int*>(base);
  const __m256i halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const int wi = static_cast<int>(w);
  const __m256i lane_rows =
      _mm256_setr_epi32(0, wi, 2 * wi, 3 * wi, 4 * wi, 5 * wi, 6 * wi, 7 * wi);
  const __m256i root = _mm256_set1_epi32(static_cast<int>(t.root));
  for (std::size_t i = 0; i < n; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ids + i), root);
  for (std::uint32_t d = 0; d < t.depth; ++d) {
    for (std::size_t i = 0; i < n; i += 8) {
      __m256i* at = reinterpret_cast<__m256i*>(ids + i);
      const __m256i id = _mm256_loadu_si256(at);
      // (feature, left) of four nodes per 64-bit gather, then split into two vectors.
      const __m256i lo = _mm256_permutevar8x32_epi32(
          _mm256_i32gather_epi64(pairs, _mm_slli_epi32(_mm256_castsi256_si128(id), 1), 8), halves);
      const __m256i hi = _mm256_permutevar8x32_epi32(
          _mm256_i32gather_epi64(pairs, _mm_slli_epi32(_mm256_extracti128_si256(id, 1), 1), 8),
          halves);
      const __m256i feature = _mm256_permute2x128_si256(lo, hi, 0x20);
      const __m256i left = _mm256_permute2x128_si256(lo, hi, 0x31);
      const __m256i test = _mm256_i32gather_epi32(words + 3, _mm256_slli_epi32(id, 2), 4);
      const __m256i cell = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i * w)),
                                            _mm256_add_epi32(lane_rows, feature));
      _mm256_storeu_si256(at, _mm256_add_epi32(left, sides_avx2(codes, cell, test)));
    }
  }
}
#endif

}  // namespace

std::optional<std::uint32_t> append_flat_tree(FlatForest& F, const DecisionTree& t) {
  const std::size_t n = t.split_features.size();
  if (!walk::walk_columns_complete(t)) return std::nullopt;
  const std::size_t base = F.nodes.size();
  if (n >= std::numeric_limits<std::uint32_t>::max() - base ||
      F.trees.size() >= std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  const std::size_t masks_before = F.masks.size();
  const auto give_up = [&] {
    F.nodes.resize(base);
    F.values.resize(base);
    F.source.resize(base);
    F.masks.resize(masks_before);
    return std::nullopt;
  };

  // Breadth-first from the root, with the copies themselves as the queue: flat node
  // base + k is the k-th node met, and the two children of a split are met together,
  // so they sit side by side. A node met twice (shared or on a cycle) is refused.
  std::vector<std::uint8_t> seen(n, 0);
  seen[0] = 1;
  F.source.push_back(0);
  FlatTree out;
  out.root = static_cast<std::uint32_t>(base);
  std::uint64_t n_leaves = 0;
  std::uint32_t depth = 0;
  std::size_t level_end = base + 1;  // end of the current depth's nodes
  for (std::size_t k = base; k < F.source.size(); ++k) {
    if (k == level_end) {
      ++depth;
      level_end = F.source.size();
    }
    const std::uint32_t src = F.source[k];
    FlatNode nd;
    const std::uint32_t f = t.split_features[src];
    if (f == NO_FEATURE) {
      nd.left = static_cast<std::uint32_t>(k);
      ++n_leaves;
      out.depth = depth;  // leaves come in depth order: the last one is the deepest
    } else {
      const std::uint32_t l = t.left_children[src], r = t.right_children[src];
      if (f >= F.width || l >= n || r >= n || seen[l] || seen[r] || l == r) return give_up();
      seen[l] = seen[r] = 1;
      nd.feature = f;
      nd.left = static_cast<std::uint32_t>(F.source.size());
      nd.split_bin = t.split_bins[src];
      nd.missing_right = t.missing_goes_left[src] ? 0 : 1;
      if (t.is_cat_split[src]) {
        const std::vector<std::uint64_t>& mask = t.cat_left_masks[src];
        const std::size_t words = std::min(mask.size(), MAX_MASK_WORDS);
        if (F.masks.size() > std::numeric_limits<std::uint32_t>::max() - MAX_MASK_WORDS - 1)
          return give_up();
        nd.is_bitset = 1;
        nd.mask = static_cast<std::uint32_t>(F.masks.size());
        F.masks.push_back(words);
        F.masks.insert(F.masks.end(), mask.begin(), mask.begin() + words);
        out.has_bitset = true;
      }
      F.source.push_back(l);
      F.source.push_back(r);
    }
    F.nodes.push_back(nd);
    F.values.push_back(t.values[src]);
  }
  // A fixed number of passes costs the longest path for every row, while a row-by-row
  // walk pays a mispredicted exit per row (worth a few levels). Passes win for shallow
  // trees and for trees not far deeper than a balanced tree of as many leaves.
  const std::uint32_t balanced_depth = std::bit_width(n_leaves - 1);
  out.level_walk = out.depth <= std::max<std::uint32_t>(8, balanced_depth + 4);
  append_heap(F, out);
  F.trees.push_back(out);
  return static_cast<std::uint32_t>(F.trees.size() - 1);
}

std::optional<std::vector<double>> flat_thresholds(const FlatForest& F, const BinnedData& b) {
  // A leaf tests column 0 and keeps every value left, NaN too (its missing side is
  // left): an infinite threshold does the same.
  std::vector<double> out(F.nodes.size(), std::numeric_limits<double>::infinity());
  // Per feature: its edges fit a threshold test (checked once).
  std::vector<std::uint8_t> usable(F.width, 2);  // 2: not checked yet
  auto fits = [&](std::size_t f) {
    if (usable[f] == 2) {
      bool ok = f < b.bin_edges.size() && f < b.virtual_first_id &&
                !(f < b.is_categorical.size() && b.is_categorical[f]) && !b.bin_edges[f].empty();
      if (ok) {
        const std::vector<double>& e = b.bin_edges[f];
        for (std::size_t j = 0; j < e.size() && ok; ++j)
          ok = !std::isnan(e[j]) && (j == 0 || e[j - 1] <= e[j]);
      }
      usable[f] = ok ? 1 : 0;
    }
    return usable[f] == 1;
  };
  for (std::size_t k = 0; k < F.nodes.size(); ++k) {
    const FlatNode& nd = F.nodes[k];
    if (nd.left == k) continue;  // a leaf
    if (nd.is_bitset || nd.feature >= F.width || !fits(nd.feature)) return std::nullopt;
    // Codes are min(edges below x, m - 1): a split at or past the last code keeps every
    // value left, any other goes left exactly up to its edge.
    const std::vector<double>& e = b.bin_edges[nd.feature];
    out[k] = nd.split_bin + std::size_t{1} < e.size() ? e[nd.split_bin]
                                                      : std::numeric_limits<double>::infinity();
  }
  return out;
}

void flat_leaves_raw(const FlatForest& F, std::uint32_t tree, std::span<const double> thresholds,
                     std::span<const double> values, std::size_t first, std::size_t n,
                     std::uint32_t* leaves) {
  const std::size_t w = F.width;
  std::size_t end = 0;
  TV_CHECK(tree < F.trees.size(), "flat tree index beyond the forest");
  TV_CHECK(thresholds.size() == F.nodes.size(), "thresholds out of step with the forest");
  TV_CHECK(w > 0 && !__builtin_mul_overflow(first + n, w, &end) && end <= values.size(),
           "row outside the value matrix");
  const FlatNode* nodes = F.nodes.data();
  const double* thr = thresholds.data();
  const double* base = values.data() + first * w;
  walk_block_with(F, F.trees[tree], n,
                  [nodes, thr, base, w](std::uint32_t id, std::size_t i) -> std::uint32_t {
                    const double x = base[i * w + nodes[id].feature];
                    // Both sides worked out and selected, without a branch: the side
                    // of a row is data, and a branch on it mispredicts half the time.
                    const std::uint32_t right = !(x <= thr[id]);
                    const std::uint32_t missing = nodes[id].missing_right;
                    return std::isnan(x) ? missing : right;
                  },
                  leaves);
}

void flat_leaves_row_major(const FlatForest& F, std::uint32_t tree,
                           std::span<const std::uint16_t> codes, std::size_t first,
                           std::size_t n, std::uint32_t* leaves) {
  const std::size_t w = F.width;
  std::size_t end = 0;
  TV_CHECK(tree < F.trees.size(), "flat tree index beyond the forest");
  TV_CHECK(w > 0 && !__builtin_mul_overflow(first + n, w, &end) && end <= codes.size(),
           "row outside the code matrix");
  const std::uint16_t* base = codes.data() + first * w;
  const FlatTree& t = F.trees[tree];
  std::size_t done = 0;
#ifdef TARVOLT_AVX2_WALK
  // The gathers read a code past the block's last and index cells with ints.
  if (t.level_walk && !t.has_bitset && end < codes.size() && end <= (std::size_t{1} << 30) &&
      n >= 8 && cpu_has_avx2()) {
    done = n & ~std::size_t{7};
    if (t.heap_tests != FlatTree::NO_HEAP)
      walk_heap_avx2(F, t, base, w, done, leaves);
    else
      walk_levels_avx2(F, t, base, w, done, leaves);
  }
#endif
  const std::uint16_t* rest = base + done * w;
  walk_block(F, t, n - done,
             [rest, w](std::size_t i, std::uint32_t f) { return rest[i * w + f]; }, leaves + done);
}

void flat_leaves_strided(const FlatForest& F, std::uint32_t tree,
                         std::span<const std::uint16_t> codes, std::size_t stride,
                         std::size_t first, std::size_t n, std::uint32_t* leaves) {
  std::size_t cells = 0;
  TV_CHECK(tree < F.trees.size(), "flat tree index beyond the forest");
  TV_CHECK(first + n <= stride && (stride >> 32) == 0 &&
               !__builtin_mul_overflow(stride, F.width, &cells) &&
               cells <= codes.size(),
           "row outside the code matrix");
  const std::uint16_t* base = codes.data() + first;
  walk_block(F, F.trees[tree], n,
             [base, stride](std::size_t i, std::uint32_t f) { return base[f * stride + i]; },
             leaves);
}

}  // namespace tarvolt
