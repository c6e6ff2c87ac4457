// Node rules shared by the single-output growers.
#include "grow/grow_params.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "numeric/newton_step.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "search/split_gain.hpp"
#include "tree/margins.hpp"

namespace tarvolt {

namespace {
constexpr std::uint64_t NODE_SAMPLE_DEPTH_MUL = 1000003;
constexpr std::uint64_t SAMPLE_SEED_MUL = 0x9E3779B1ull;
// A node's rows lie all over the map, so tasks writing apart share its cache lines and
// pass them back and forth: on 4 threads a row cost 2-3 times one thread's store until
// the map outgrew the core's cache (measured crossover 4x10^5 - 10^6 rows).
constexpr std::size_t PARALLEL_MIN_LEAF_WRITES = std::size_t{1} << 19;
constexpr std::size_t LEAF_WRITE_CHUNK = std::size_t{1} << 13;
// A leaf's rows lie scattered over the map; asking for the line of the row this many
// positions ahead keeps several writes' cache misses in flight instead of one.
constexpr std::size_t LEAF_WRITE_AHEAD = 32;
// The row-id check goes across the pool from this many rows, in blocks of this many.
constexpr std::size_t CHECK_PARALLEL_ROWS = std::size_t{1} << 17;
constexpr std::size_t CHECK_BLOCK_ROWS = std::size_t{1} << 16;

// Copies `base` into `out`, shuffles it with the generator when it has two or more
// entries and keeps the first min(k, c).
void shuffled_prefix(std::span<const std::uint64_t> base, std::uint64_t k, ChaCha12Rng& rng,
                     std::vector<std::uint64_t>& out) {
  out.assign(base.begin(), base.end());
  if (out.size() >= 2) rng.shuffle(std::span<std::uint64_t>(out));
  if (k < out.size()) out.resize(static_cast<std::size_t>(k));
}
}  // namespace

double node_value(double grad_sum, double hess_sum, std::uint64_t n_rows, double lambda_reg,
                  double l1_reg, double weight_unit) {
  if (n_rows == 0) return 0.0;
  const double n = static_cast<double>(n_rows);
  return newton_leaf_value(split_math::soft_threshold(grad_sum, l1_reg),
                           hess_sum + lambda_reg + lambda_reg / std::sqrt(n), weight_unit);
}

double floored_min_child_weight(double min_child_weight, double weight_unit) {
  const double floor = MIN_CHILD_WEIGHT_FLOOR * weight_unit;
  return min_child_weight > floor ? min_child_weight : floor;
}

bool stops_at_leaf(std::uint64_t n_rows, std::uint64_t depth, std::uint64_t max_depth,
                   double hess_sum, double floored_weight) {
  return n_rows < 2 || depth >= max_depth || hess_sum < floored_weight;
}

std::uint64_t depthwise_node_capacity(std::uint64_t max_depth) {
  // 2^17 already exceeds the cap.
  if (max_depth >= 16) return MAX_RESERVED_NODES;
  return std::min<std::uint64_t>(std::uint64_t{1} << (max_depth + 1), MAX_RESERVED_NODES);
}

std::uint64_t row_bounded_capacity(std::uint64_t capacity, std::uint64_t n_rows) {
  return std::min(capacity, saturating_add(saturating_mul(2, n_rows), 1));
}

std::uint64_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::vector<std::uint64_t> base_feature_list(const BinnedData& binned,
                                             std::span<const std::uint8_t> feature_mask) {
  TV_CHECK(feature_mask.size() >= binned.n_features, "feature mask shorter than the features");
  std::vector<std::uint64_t> out;
  for (std::uint64_t f = 0; f < binned.n_features; ++f)
    if (feature_mask[f] == 1) out.push_back(f);
  return out;
}

std::uint64_t max_slot_count(const BinnedData& binned) {
  std::uint64_t s = 1;
  for (std::uint64_t f = 0; f < binned.n_features; ++f)
    s = std::max<std::uint64_t>(s, binned.slot_count(static_cast<std::size_t>(f)));
  return s;
}

std::optional<std::uint64_t> usable_root_anchor(const BinnedData& binned,
                                                std::span<const std::uint8_t> feature_mask,
                                                std::optional<std::uint64_t> root_anchor) {
  if (!root_anchor || *root_anchor >= binned.n_features) return std::nullopt;
  if (*root_anchor >= feature_mask.size() || feature_mask[*root_anchor] != 1) return std::nullopt;
  return root_anchor;
}

void node_feature_list(std::span<const std::uint64_t> base, double colsample_bylevel,
                       std::optional<std::uint64_t> usable_anchor, std::uint64_t depth,
                       std::uint64_t node, std::uint64_t seed, std::vector<std::uint64_t>& out) {
  if (depth == 0 && usable_anchor) {
    out.assign(1, *usable_anchor);
    return;
  }
  if (colsample_bylevel < 1.0) {
    const std::uint64_t c = base.size();
    const std::uint64_t k =
        std::max<std::uint64_t>(1, saturating_count(colsample_bylevel * static_cast<double>(c)));
    ChaCha12Rng rng(depth * NODE_SAMPLE_DEPTH_MUL + node + seed * SAMPLE_SEED_MUL);
    shuffled_prefix(base, k, rng, out);
    return;
  }
  out.assign(base.begin(), base.end());
}

std::vector<std::vector<std::uint64_t>> level_feature_lists(std::span<const std::uint64_t> base,
                                                            double colsample_bylevel,
                                                            std::uint64_t n_levels,
                                                            std::uint64_t seed) {
  std::vector<std::vector<std::uint64_t>> lists;
  if (!(colsample_bylevel < 1.0)) return lists;
  const std::uint64_t k = std::max<std::uint64_t>(
      1, saturating_count(static_cast<double>(base.size()) * colsample_bylevel));
  ChaCha12Rng rng(seed * SAMPLE_SEED_MUL);
  lists.resize(static_cast<std::size_t>(n_levels));
  for (auto& list : lists) shuffled_prefix(base, k, rng, list);
  return lists;
}

SplitParams tree_split_params(const TreeGrowParams& p, double floored_weight) {
  TV_CHECK(p.binned != nullptr, "grower called without a bin matrix");
  SplitParams prm{.binned = p.binned,
                  .grad = p.grad,
                  .hess = p.hess,
                  .lambda_reg = p.lambda_reg,
                  .l1_reg = p.l1_reg,
                  .gamma = p.gamma,
                  .min_child_weight = floored_weight,
                  .random_strength = p.random_strength,
                  .cat_smooth = p.cat_smooth,
                  .seed = p.seed,
                  .monotone_constraints = p.monotone_constraints,
                  .gain_penalty = p.gain_penalty,
                  .interval_splits = p.interval_splits,
                  .feature_gain_prior = p.feature_gain_prior,
                  .weight_unit = p.weight_unit,
                  // The lookahead ranks gains in this unit and the adaptive policy counts
                  // its charge in it, so it is read whenever either runs.
                  .dispersion = p.lookahead_alpha > 0.0 || p.adaptive
                                    ? loss_dispersion(p.grad, p.hess, p.rows, 1, 0, p.sampling_factor)
                                    : gradient_dispersion(*p.binned, p.grad, p.hess, p.rows, 1, 0,
                                                          p.sampling_factor)};
  settle_scan_switches(prm);
  return prm;
}

namespace {

std::uint64_t grow_row_limit(const BinnedData* binned, std::span<const double> grad,
                             std::span<const double> hess,
                             std::span<const std::uint8_t> feature_mask) {
  TV_CHECK(binned != nullptr, "grower called without a bin matrix");
  TV_CHECK(feature_mask.size() >= binned->n_features, "feature mask shorter than the features");
  return std::min<std::uint64_t>({grad.size(), hess.size(), binned->n_rows});
}

}  // namespace

bool copy_checked_grow_rows(const BinnedData* binned, std::span<const double> grad,
                            std::span<const double> hess, std::span<const std::uint32_t> from,
                            std::span<const std::uint8_t> feature_mask,
                            std::vector<std::uint32_t>& rows) {
  const std::uint64_t limit = grow_row_limit(binned, grad, hess, feature_mask);
  // Each range's largest id and whether it holds its own positions; a handful of
  // ranges, so the shared results are updated once a range.
  std::atomic<std::uint32_t> top{0};
  std::atomic<bool> in_order{true};
  par::assign_written(rows, from.size(), [&](std::size_t b, std::size_t e) {
    std::uint32_t high = 0;
    bool own = true;
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t r = from[i];
      rows[i] = r;
      high = std::max(high, r);
      own &= r == i;
    }
    std::uint32_t seen = top.load(std::memory_order_relaxed);
    while (high > seen && !top.compare_exchange_weak(seen, high, std::memory_order_relaxed)) {
    }
    if (!own) in_order.store(false, std::memory_order_relaxed);
  });
  TV_CHECK(from.empty() || top.load() < limit, "row id beyond the training rows");
  return in_order.load();
}

void check_grow_inputs(const BinnedData* binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows,
                       std::span<const std::uint8_t> feature_mask) {
  const std::uint64_t limit = grow_row_limit(binned, grad, hess, feature_mask);
  // One comparison after a max that vectorises: this runs over every row per tree, so
  // a long list takes the largest id of each block across the pool.
  const std::size_t blocks = (rows.size() + CHECK_BLOCK_ROWS - 1) / CHECK_BLOCK_ROWS;
  std::vector<std::uint32_t> highest(blocks, 0);
  par::parallel_for_from(rows.size(), CHECK_PARALLEL_ROWS, CHECK_BLOCK_ROWS,
                         [&](std::size_t b, std::size_t e) {
                           std::uint32_t top = 0;
                           for (std::size_t i = b; i < e; ++i) top = std::max(top, rows[i]);
                           highest[b / CHECK_BLOCK_ROWS] = std::max(highest[b / CHECK_BLOCK_ROWS], top);
                         });
  const std::uint32_t top = highest.empty() ? 0 : *std::max_element(highest.begin(), highest.end());
  TV_CHECK(rows.empty() || top < limit, "row id beyond the training rows");
}

GradHessSum left_child_sums(const SplitCandidate& candidate, std::span<const double> grad,
                            std::span<const double> hess,
                            std::span<const std::uint32_t> left_rows) {
  if (std::isfinite(candidate.left_grad_sum) && std::isfinite(candidate.left_hess_sum))
    return {candidate.left_grad_sum, candidate.left_hess_sum};
  return sum_grad_hess(grad, hess, left_rows);
}

void write_leaf_ids(std::span<const std::uint32_t> rows, std::uint32_t leaf,
                    std::span<std::uint32_t> leaf_of_row) {
  auto write = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t r = rows[i];
      TV_CHECK(r < leaf_of_row.size(), "row id beyond the leaf map");
      std::atomic_ref<std::uint32_t>(leaf_of_row[r]).store(leaf, std::memory_order_relaxed);
    }
  };
  if (rows.size() < PARALLEL_MIN_LEAF_WRITES || par::current_num_threads() <= 1 ||
      par::in_parallel_region()) {
    write(0, rows.size());
    return;
  }
  par::parallel_for(rows.size(), LEAF_WRITE_CHUNK, write);
}

void write_leaf_map(std::span<const std::uint32_t> rows, std::vector<LeafRows>& leaves,
                    std::span<std::uint32_t> leaf_of_row, bool unmap_the_rest) {
  // An empty range (a leaf the audit rows never reach) may start where the next leaf
  // does: by end too, it comes first, so the ranges stay in order and their ends rise.
  std::sort(leaves.begin(), leaves.end(), [](const LeafRows& a, const LeafRows& b) {
    return a.range.start != b.range.start ? a.range.start < b.range.start
                                          : a.range.end < b.range.end;
  });
  std::uint64_t covered = 0;
  for (const LeafRows& l : leaves) {
    TV_CHECK(l.range.start >= covered && l.range.start <= l.range.end && l.range.end <= rows.size(),
             "leaf ranges overlap or leave the rows");
    covered = l.range.end;
  }
  // Positions [lo, hi) of the chunk [b, e) to `leaf`.
  auto write_range = [&](std::size_t lo, std::size_t hi, std::size_t e, std::uint32_t leaf) {
    for (std::size_t q = lo; q < hi; ++q) {
      const std::uint32_t r = rows[q];
      TV_CHECK(r < leaf_of_row.size(), "row id beyond the leaf map");
      if (q + LEAF_WRITE_AHEAD < e) {
        const std::uint32_t ahead = rows[q + LEAF_WRITE_AHEAD];
        if (ahead < leaf_of_row.size()) __builtin_prefetch(leaf_of_row.data() + ahead, 1);
      }
      std::atomic_ref<std::uint32_t>(leaf_of_row[r]).store(leaf, std::memory_order_relaxed);
    }
  };
  // Positions [b, e): the leaves overlapping them, each clipped to the chunk, and the
  // positions between them when asked.
  auto write = [&](std::size_t b, std::size_t e) {
    auto it = std::upper_bound(leaves.begin(), leaves.end(), b,
                               [](std::size_t q, const LeafRows& l) { return q < l.range.end; });
    std::size_t next = b;
    for (; it != leaves.end() && it->range.start < e; ++it) {
      const std::size_t lo = std::max<std::size_t>(b, it->range.start);
      const std::size_t hi = std::min<std::size_t>(e, it->range.end);
      if (unmap_the_rest) write_range(next, lo, e, NO_CACHED_LEAF);
      write_range(lo, hi, e, it->leaf);
      next = hi;
    }
    if (unmap_the_rest) write_range(next, e, e, NO_CACHED_LEAF);
  };
  const std::size_t n = unmap_the_rest ? rows.size() : static_cast<std::size_t>(covered);
  if (n < PARALLEL_MIN_LEAF_WRITES || par::current_num_threads() <= 1 ||
      par::in_parallel_region()) {
    write(0, n);
    return;
  }
  par::parallel_for(n, LEAF_WRITE_CHUNK, write);
}

std::uint32_t node_count_u32(std::uint64_t n) {
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

}  // namespace tarvolt
