// Per-tree margin updates on the training matrix and on strided evaluation codes.
#include "tree/margins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "binning/binned_data.hpp"
#include "numeric/float_threshold.hpp"
#include "numeric/newton_step.hpp"
#include "platform/parallel.hpp"
#include "tree/flat_tree.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/predict_binned.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

// Runs body(begin, end) over the rows inline when n <= inline_max, else in chunks of
// max(min_chunk, n / T) rows on the current pool. Rows are independent, so the chunking
// never changes a result.
template <class Body>
void run_rows(std::size_t n, std::size_t inline_max, std::size_t min_chunk, Body&& body) {
  if (n == 0) return;
  if (n <= inline_max) {
    body(std::size_t{0}, n);
    return;
  }
  const std::size_t threads = std::max<std::size_t>(1, par::current_num_threads());
  const std::size_t chunk = std::max(min_chunk, n / threads);
  par::parallel_for(n, chunk, body);
}

constexpr std::size_t INLINE_MAX = 4095;
constexpr std::size_t MIN_CHUNK = 1024;
constexpr std::size_t CACHED_INLINE_MAX = 8191;
constexpr std::size_t CACHED_MIN_CHUNK = 2048;
constexpr std::size_t OUTPUT_CHUNK = 1024;

// A flat copy of one plain tree over a code matrix of `width` columns; empty when the
// tree is not plain or the copy is refused (the ordinary walk then runs, and fails
// where it always did).
struct FlatOne {
  FlatForest forest;
  std::optional<std::uint32_t> tree;
};

FlatOne flatten_one(const DecisionTree& tree, std::size_t width) {
  FlatOne f;
  f.forest.width = width;
  if (is_plain_tree(tree)) f.tree = append_flat_tree(f.forest, tree);
  return f;
}

FlatOne flatten_for_binned(const DecisionTree& tree, const BinnedData& b) {
  return flatten_one(tree, static_cast<std::size_t>(b.n_features));
}

// body(r, flat_leaf) for rows first .. first + n - 1 of a strided code matrix, walked a
// block at a time; flat_leaf indexes f.forest.values and f.forest.source.
template <class Body>
void for_flat_leaves(const FlatOne& f, std::span<const std::uint16_t> codes, std::size_t stride,
                     std::size_t first, std::size_t n, Body&& body) {
  std::uint32_t leaves[FLAT_BLOCK];
  for (std::size_t b = 0; b < n; b += FLAT_BLOCK) {
    const std::size_t len = std::min(FLAT_BLOCK, n - b);
    flat_leaves_strided(f.forest, *f.tree, codes, stride, first + b, len, leaves);
    for (std::size_t i = 0; i < len; ++i) body(first + b + i, leaves[i]);
  }
}

template <class Body>
void for_flat_leaves_binned(const FlatOne& f, const BinnedData& b, std::size_t first,
                            std::size_t n, Body&& body) {
  for_flat_leaves(f, b.bin_indices, static_cast<std::size_t>(b.n_rows), first, n, body);
}

// leaf_index_binned for rows [0, ids.size()); run(n, body) runs body(begin, end) over
// the rows, inline or in chunks.
template <class Run>
void leaf_ids_binned(const DecisionTree& tree, const BinnedData& binned,
                     std::span<std::uint32_t> ids, Run&& run) {
  const FlatOne f = flatten_for_binned(tree, binned);
  run(ids.size(), [&](std::size_t b, std::size_t e) {
    if (f.tree) {
      for_flat_leaves_binned(f, binned, b, e - b, [&](std::size_t r, std::uint32_t leaf) {
        ids[r] = f.forest.source[leaf];
      });
    } else {
      for (std::size_t r = b; r < e; ++r) ids[r] = leaf_index_binned(tree, binned, r);
    }
  });
}

// The runner of the collect_* loop bodies: adaptive chunks on the current pool.
const auto run_adaptive = [](std::size_t n, const auto& body) {
  par::parallel_for(n, par::adaptive_chunk(n), body);
};

void add_flat_tree_chunk(const FlatOne& f, const BinnedData& binned, std::size_t first_row,
                         std::span<double> margin_chunk, double rate) {
  const double* values = f.forest.values.data();
  for_flat_leaves_binned(f, binned, first_row, margin_chunk.size(),
                         [&](std::size_t r, std::uint32_t leaf) {
                           double& m = margin_chunk[r - first_row];
                           m = values[leaf] * rate + m;
                         });
}

}  // namespace

void add_tree_to_margin_chunk(const DecisionTree& tree, const BinnedData& binned,
                              bool plain_value, std::size_t first_row,
                              std::span<double> margin_chunk, double rate) {
  if (!plain_value) {
    for (std::size_t i = 0; i < margin_chunk.size(); ++i)
      margin_chunk[i] = leaf_value_binned(tree, binned, first_row + i) * rate + margin_chunk[i];
    return;
  }
  if (const FlatOne f = flatten_for_binned(tree, binned); f.tree) {
    add_flat_tree_chunk(f, binned, first_row, margin_chunk, rate);
    return;
  }
  // Other plain-value trees: shapes checked once, then only the walk per row.
  walk::check_walk_columns(tree);
  walk::check_bin_matrix(binned);
  for (std::size_t i = 0; i < margin_chunk.size(); ++i) {
    const std::uint32_t leaf = walk::leaf_full(tree, walk::binned_row(binned, first_row + i));
    margin_chunk[i] = tree.values[leaf] * rate + margin_chunk[i];
  }
}

void add_tree_to_margin(const DecisionTree& tree, const BinnedData& binned,
                        std::span<double> margin, double rate) {
  if (margin.empty()) return;
  const bool plain_value = is_plain_value_tree(tree);
  // Plain trees are copied flat once for all chunks.
  const FlatOne f = plain_value ? flatten_for_binned(tree, binned) : FlatOne{};
  run_rows(margin.size(), INLINE_MAX, MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    if (f.tree)
      add_flat_tree_chunk(f, binned, b, margin.subspan(b, e - b), rate);
    else
      add_tree_to_margin_chunk(tree, binned, plain_value, b, margin.subspan(b, e - b), rate);
  });
}

namespace {

// body(row, leaf id) for rows first .. first + n - 1: the cached id, else walked. A
// block of rows holding an uncached row is walked flat as a whole (cheaper than
// walking its uncached rows one by one), and only the uncached rows take the walked
// leaf. Rows past the bin matrix are never walked flat: the one-row walk fails on
// them. `f` is the tree's flat copy when it has one.
template <class Body>
void for_cached_leaves(const DecisionTree& tree, const FlatOne& f, const BinnedData& binned,
                       std::span<const std::uint32_t> cache, std::size_t first, std::size_t n,
                       Body&& body) {
  const std::size_t n_nodes = tree.values.size();
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  TV_CHECK(first + n <= cache.size(), "leaf cache shorter than the chunk");
  walk::check_walk_columns(tree);
  walk::check_bin_matrix(binned);
  std::uint32_t walked[FLAT_BLOCK];
  for (std::size_t b = 0; b < n; b += FLAT_BLOCK) {
    const std::size_t len = std::min(FLAT_BLOCK, n - b);
    const std::size_t row0 = first + b;
    const std::size_t n_flat = f.tree && row0 < n_rows ? std::min(len, n_rows - row0) : 0;
    const std::uint32_t* ids = cache.data() + row0;
    bool any_uncached = false;
    for (std::size_t i = 0; i < n_flat; ++i) any_uncached |= ids[i] == NO_CACHED_LEAF;
    if (any_uncached)
      flat_leaves_strided(f.forest, *f.tree, binned.bin_indices, n_rows, row0, n_flat, walked);
    for (std::size_t i = 0; i < len; ++i) {
      std::uint32_t id = ids[i];
      if (id == NO_CACHED_LEAF)
        id = i < n_flat ? f.forest.source[walked[i]]
                        : walk::leaf_full(tree, walk::binned_row(binned, row0 + i));
      TV_CHECK(id < n_nodes, "cached leaf id beyond the tree");
      body(row0 + i, id);
    }
  }
}

// The cached update of one chunk.
void add_cached_chunk(const DecisionTree& tree, const FlatOne& f, const BinnedData& binned,
                      std::span<const std::uint32_t> cache, std::size_t first_row,
                      std::span<double> margin_chunk, double rate) {
  for_cached_leaves(tree, f, binned, cache, first_row, margin_chunk.size(),
                    [&](std::size_t r, std::uint32_t id) {
                      double& m = margin_chunk[r - first_row];
                      m = rate * tree.values[id] + m;
                    });
}

}  // namespace

void add_tree_to_margin_cached_chunk(const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const std::uint32_t> cache, std::size_t first_row,
                                     std::span<double> margin_chunk, double rate) {
  add_cached_chunk(tree, flatten_for_binned(tree, binned), binned, cache, first_row, margin_chunk,
                   rate);
}

void add_tree_to_margin_cached(const DecisionTree& tree, const BinnedData& binned,
                               std::span<const std::uint32_t> cache, std::span<double> margin,
                               double rate) {
  if (!is_plain_value_tree(tree) || cache.size() != margin.size()) {
    add_tree_to_margin(tree, binned, margin, rate);
    return;
  }
  if (margin.empty()) return;
  const FlatOne f = flatten_for_binned(tree, binned);
  run_rows(margin.size(), CACHED_INLINE_MAX, CACHED_MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    add_cached_chunk(tree, f, binned, cache, b, margin.subspan(b, e - b), rate);
  });
}

void add_tree_to_margin_strided(const DecisionTree& tree, std::span<const std::uint16_t> codes,
                                std::size_t stride, std::span<double> margin, double rate,
                                std::span<const std::uint16_t> lookup_codes) {
  if (margin.empty()) return;
  // The code vector holds whole columns of `stride` rows; a tree reading a column past
  // them is left to the ordinary walk.
  const FlatOne f = stride > 0 ? flatten_one(tree, codes.size() / stride) : FlatOne{};
  run_rows(margin.size(), INLINE_MAX, MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    if (f.tree) {
      // leaf_value_strided adds the plain tree's leaf-term sum, 0.0, to the value; so
      // does this, which keeps a -0.0 leaf value's sign exactly as it comes out there.
      const double* values = f.forest.values.data();
      for_flat_leaves(f, codes, stride, b, e - b, [&](std::size_t r, std::uint32_t leaf) {
        margin[r] = (values[leaf] + 0.0) * rate + margin[r];
      });
      return;
    }
    for (std::size_t r = b; r < e; ++r)
      margin[r] = leaf_value_strided(tree, codes, stride, r, lookup_codes) * rate + margin[r];
  });
}

void add_tree_to_margin_score_splits(const DecisionTree& tree,
                                     std::span<const std::uint16_t> codes, std::size_t stride,
                                     std::span<double> margin, double rate,
                                     std::span<const std::uint16_t> lookup_codes) {
  run_rows(margin.size(), INLINE_MAX, MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      // The score is the row's margin before this tree.
      const double out =
          leaf_value_strided_score_splits(tree, codes, stride, r, lookup_codes, margin[r]);
      margin[r] = out * rate + margin[r];
    }
  });
}

bool pin_feature_thresholds(DecisionTree& tree, std::uint32_t feature,
                            std::span<const double> thresholds) {
  bool changed = false;
  const std::size_t n = tree.split_features.size();
  TV_CHECK(tree.is_oblique_split.size() >= n && tree.is_cat_split.size() >= n &&
               tree.split_bins.size() >= n && tree.oblique_thresholds.size() >= n,
           "tree column shorter than its node count");
  for (std::size_t v = 0; v < n; ++v) {
    if (tree.split_features[v] != feature || tree.is_oblique_split[v] || tree.is_cat_split[v] ||
        walk::is_pair_node(tree, v))
      continue;
    const std::size_t bin = tree.split_bins[v];
    if (bin >= thresholds.size()) continue;
    tree.split_features[v] = SCORE_FEATURE;
    tree.oblique_thresholds[v] = float_not_below(thresholds[bin]);
    changed = true;
  }
  return changed;
}

void add_scaled_outputs_to_margin(std::span<double> margin, std::span<const double> out,
                                  double rate) {
  TV_CHECK(out.size() >= margin.size(), "output vector shorter than the margin");
  par::parallel_for(margin.size(), OUTPUT_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) margin[r] = rate * out[r] + margin[r];
  });
}

void subtract_scaled_outputs_from_margin(std::span<double> margin, std::span<const double> out,
                                         double rate) {
  TV_CHECK(out.size() >= margin.size(), "output vector shorter than the margin");
  par::parallel_for(margin.size(), OUTPUT_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) margin[r] = margin[r] - rate * out[r];
  });
}

void collect_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                      std::span<std::uint32_t> ids) {
  leaf_ids_binned(tree, binned, ids, run_adaptive);
}

void complete_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                       std::span<std::uint32_t> ids) {
  if (ids.empty()) return;
  const FlatOne f = flatten_for_binned(tree, binned);
  run_adaptive(ids.size(), [&](std::size_t b, std::size_t e) {
    for_cached_leaves(tree, f, binned, ids, b, e - b,
                      [&](std::size_t r, std::uint32_t id) { ids[r] = id; });
  });
}

void collect_leaf_ids_and_values(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<std::uint32_t> ids, std::span<double> vals) {
  TV_CHECK(ids.size() == vals.size(), "leaf id and value slices differ in length");
  leaf_ids_binned(tree, binned, ids, run_adaptive);
  par::parallel_for(ids.size(), par::adaptive_chunk(ids.size()), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) vals[r] = tree.values[ids[r]];
  });
}

void collect_leaf_ids_and_values_second_pass(const DecisionTree& tree, const BinnedData& binned,
                                             std::span<std::uint32_t> ids,
                                             std::span<double> vals) {
  collect_leaf_ids_and_values(tree, binned, ids, vals);
}

std::vector<std::pair<std::uint32_t, double>> collect_leaf_id_value_pairs(
    const DecisionTree& tree, const BinnedData& binned, std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  leaf_ids_binned(tree, binned, ids, run_adaptive);
  return par::parallel_map<std::pair<std::uint32_t, double>>(n, [&](std::size_t r) {
    return std::pair<std::uint32_t, double>{ids[r], tree.values[ids[r]]};
  });
}

std::vector<double> recompute_margin_from_trees(std::span<const DecisionTree> trees,
                                                const BinnedData& binned, double start,
                                                double factor, std::size_t n) {
  // Flat copies of the plain trees; the rows go through all trees a block at a time,
  // each row adding the trees in list order exactly as the one-row loop did.
  FlatForest forest;
  forest.width = static_cast<std::size_t>(binned.n_features);
  std::vector<std::optional<std::uint32_t>> flat(trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t)
    if (is_plain_tree(trees[t])) flat[t] = append_flat_tree(forest, trees[t]);
  std::vector<double> out(n);
  par::parallel_for(n, par::adaptive_chunk(n), [&](std::size_t begin, std::size_t end) {
    std::uint32_t leaves[FLAT_BLOCK];
    for (std::size_t b = begin; b < end; b += FLAT_BLOCK) {
      const std::size_t len = std::min(FLAT_BLOCK, end - b);
      double* m = out.data() + b;
      std::fill(m, m + len, start);
      for (std::size_t t = 0; t < trees.size(); ++t) {
        if (!flat[t]) {
          for (std::size_t i = 0; i < len; ++i)
            m[i] = m[i] + leaf_value_binned(trees[t], binned, b + i) * factor;
          continue;
        }
        flat_leaves_strided(forest, *flat[t], binned.bin_indices,
                            static_cast<std::size_t>(binned.n_rows), b, len, leaves);
        // leaf_value_binned adds a plain tree's leaf-term sum, 0.0, to the value.
        for (std::size_t i = 0; i < len; ++i)
          m[i] = m[i] + (forest.values[leaves[i]] + 0.0) * factor;
      }
    }
  });
  return out;
}

}  // namespace tarvolt
