// Per-tree margin updates on the training matrix and on strided evaluation codes.
#include "tree/margins.hpp"

#include <algorithm>

#include "platform/parallel.hpp"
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

}  // namespace

void add_tree_to_margin_chunk(const DecisionTree& tree, const BinnedData& binned,
                              bool plain_value, std::size_t first_row,
                              std::span<double> margin_chunk, double rate) {
  if (!plain_value) {
    for (std::size_t i = 0; i < margin_chunk.size(); ++i)
      margin_chunk[i] = leaf_value_binned(tree, binned, first_row + i) * rate + margin_chunk[i];
    return;
  }
  // Plain-value trees: shapes checked once, then only the walk per row.
  walk::check_walk_columns(tree);
  walk::check_bin_matrix(binned);
  for (std::size_t i = 0; i < margin_chunk.size(); ++i) {
    const std::uint32_t leaf = walk::leaf_full(tree, walk::binned_row(binned, first_row + i));
    margin_chunk[i] = tree.values[leaf] * rate + margin_chunk[i];
  }
}

void add_tree_to_margin(const DecisionTree& tree, const BinnedData& binned,
                        std::span<double> margin, double rate) {
  const bool plain_value = is_plain_value_tree(tree);
  run_rows(margin.size(), INLINE_MAX, MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    add_tree_to_margin_chunk(tree, binned, plain_value, b, margin.subspan(b, e - b), rate);
  });
}

void add_tree_to_margin_cached_chunk(const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const std::uint32_t> cache, std::size_t first_row,
                                     std::span<double> margin_chunk, double rate) {
  const std::size_t n_nodes = tree.values.size();
  TV_CHECK(first_row + margin_chunk.size() <= cache.size(), "leaf cache shorter than the chunk");
  walk::check_walk_columns(tree);
  walk::check_bin_matrix(binned);
  for (std::size_t i = 0; i < margin_chunk.size(); ++i) {
    const std::size_t r = first_row + i;
    std::uint32_t id = cache[r];
    if (id == NO_CACHED_LEAF) id = walk::leaf_full(tree, walk::binned_row(binned, r));
    TV_CHECK(id < n_nodes, "cached leaf id beyond the tree");
    margin_chunk[i] = rate * tree.values[id] + margin_chunk[i];
  }
}

void add_tree_to_margin_cached(const DecisionTree& tree, const BinnedData& binned,
                               std::span<const std::uint32_t> cache, std::span<double> margin,
                               double rate) {
  if (!is_plain_value_tree(tree) || cache.size() != margin.size()) {
    add_tree_to_margin(tree, binned, margin, rate);
    return;
  }
  run_rows(margin.size(), CACHED_INLINE_MAX, CACHED_MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    add_tree_to_margin_cached_chunk(tree, binned, cache, b, margin.subspan(b, e - b), rate);
  });
}

void add_tree_to_margin_strided(const DecisionTree& tree, std::span<const std::uint16_t> codes,
                                std::size_t stride, std::span<double> margin, double rate,
                                std::span<const std::uint16_t> lookup_codes) {
  run_rows(margin.size(), INLINE_MAX, MIN_CHUNK, [&](std::size_t b, std::size_t e) {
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

void update_margin_leave_one_out(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<double> margin, std::span<const double> grad,
                                 std::span<const double> hess, double rate, double lambda,
                                 double s, std::span<const std::uint32_t> sample) {
  const std::size_t n = margin.size();
  const std::size_t n_nodes = tree.split_features.size();
  for (const std::uint32_t i : sample)
    TV_CHECK(i < n && i < grad.size() && i < hess.size(), "sample row beyond the margin");
  // Every row's leaf, found once and shared by the sums and the update below.
  std::vector<std::uint32_t> leaf_of(n);
  run_rows(n, INLINE_MAX, MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf_of[i] = leaf_index_binned(tree, binned, i);
  });
  std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0);
  std::vector<std::uint32_t> N(n_nodes, 0);
  // Multiplicity of each row in the sample: a bootstrapped row listed c times put c
  // copies of its gradient into its leaf, so all c are left out again below. The sums
  // run in list order on this thread, so they never depend on the thread count.
  std::vector<std::uint32_t> copies(n, 0);
  for (const std::uint32_t i : sample) {
    ++copies[i];
    const std::uint32_t leaf = leaf_of[i];
    G[leaf] += grad[i];
    H[leaf] += hess[i];
    N[leaf] += 1;
  }
  const bool adjust = !is_plain_value_tree(tree);
  // Rows are independent from here on.
  run_rows(n, INLINE_MAX, MIN_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t leaf = leaf_of[i];
      const std::uint32_t c = copies[i];
      double v = tree.values[leaf];
      if (c > 0 && N[leaf] > c) {
        const double m_rest = double(N[leaf] - c);
        const double d = (H[leaf] - double(c) * hess[i]) + lambda;
        if (d > 1e-10) {
          v = -(G[leaf] - double(c) * grad[i]) / d;
          if (s > 0.0) v = v * m_rest / (s + m_rest);
        }
      }
      double a = 0.0;
      if (adjust) {
        if (const CatLookup* L = walk::lookup_at(tree, leaf)) {
          a = lookup_value_binned(*L, binned, i) - tree.values[leaf];
        } else {
          a = leaf_linear_terms_binned(tree, leaf, binned.bin_indices, binned.n_rows, i);
        }
      }
      margin[i] = (v + a) * rate + margin[i];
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
    tree.oblique_thresholds[v] = static_cast<float>(thresholds[bin]);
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
  par::parallel_for(ids.size(), par::adaptive_chunk(ids.size()), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) ids[r] = leaf_index_binned(tree, binned, r);
  });
}

void collect_leaf_ids_and_values(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<std::uint32_t> ids, std::span<double> vals) {
  TV_CHECK(ids.size() == vals.size(), "leaf id and value slices differ in length");
  par::parallel_for(ids.size(), par::adaptive_chunk(ids.size()), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      ids[r] = leaf_index_binned(tree, binned, r);
      vals[r] = tree.values[ids[r]];
    }
  });
}

void collect_leaf_ids_and_values_second_pass(const DecisionTree& tree, const BinnedData& binned,
                                             std::span<std::uint32_t> ids,
                                             std::span<double> vals) {
  collect_leaf_ids_and_values(tree, binned, ids, vals);
}

std::vector<std::pair<std::uint32_t, double>> collect_leaf_id_value_pairs(
    const DecisionTree& tree, const BinnedData& binned, std::size_t n) {
  return par::parallel_map<std::pair<std::uint32_t, double>>(n, [&](std::size_t r) {
    const std::uint32_t id = leaf_index_binned(tree, binned, r);
    return std::pair<std::uint32_t, double>{id, tree.values[id]};
  });
}

std::vector<double> recompute_margin_from_trees(std::span<const DecisionTree> trees,
                                                const BinnedData& binned, double start,
                                                double factor, std::size_t n) {
  return par::parallel_map<double>(n, [&](std::size_t r) {
    double m = start;
    for (const DecisionTree& t : trees) m = m + leaf_value_binned(t, binned, r) * factor;
    return m;
  });
}

}  // namespace tarvolt
