// Node histogram building: the path each node takes (the row-major fast path or the
// per-feature walks), the per-feature dense and sparse-index walks with their
// missing-value sums, and the builder's entry points.
#include "search/histogram.hpp"

#include <algorithm>
#include <cstdint>

#include "numeric/saturating.hpp"
#include "platform/env.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram_fast_path.hpp"
#include "search/histogram_kernels.hpp"

namespace tarvolt {

namespace {

bool has_missing_entry(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}
bool known_without_missing(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && !b.feature_has_missing[f];
}

std::uint64_t non_missing_count(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_non_missing_count.size() ? b.feature_non_missing_count[f] : b.n_rows;
}

// Mostly-missing features are cheaper to walk through their non-missing index than
// through the node's rows. A feature without an index range is never walked this
// way: an absent range would read as "every row missing". Binning lists exactly the
// features indexes_non_missing accepts.
bool sparse_eligible(const BinnedData& b, std::uint64_t f, std::size_t node_rows) {
  if (!has_missing_entry(b, f)) return false;
  if (b.non_missing_offsets.size() <= f + 1) return false;
  const std::uint64_t nnz = non_missing_count(b, f);
  return indexes_non_missing(nnz, b.n_rows) && nnz < saturating_mul(2, node_rows);
}

// The rows are exactly 0 .. n_rows - 1, each once (any order with 0 first and
// n_rows - 1 last). Distinctness matters: the full-node walk counts each row once.
bool is_full_node(std::span<const std::uint32_t> rows, std::uint64_t n_rows) {
  if (rows.empty() || rows.size() != n_rows) return false;
  if (rows.front() != 0 || rows.back() != n_rows - 1) return false;
  bool identity = true;
  for (std::size_t i = 0; i < rows.size() && identity; ++i) identity = rows[i] == i;
  if (identity) return true;
  std::vector<std::uint8_t> seen(rows.size(), 0);
  for (const std::uint32_t r : rows) {
    if (r >= n_rows || seen[r]) return false;
    seen[r] = 1;
  }
  return true;
}

// The one-byte cache covers the matrix (which features it serves is asked per
// feature: narrow_code_fits).
bool has_narrow_cache(const BinnedData& b) {
  return !b.row_major_cache_narrow.empty() &&
         b.row_major_cache_narrow.size() == b.n_features * b.n_rows;
}

// The ninth-bit plane covers the matrix beside the one-byte cache (which features it
// serves: ninth_bit_code_fits).
bool has_ninth_bits(const BinnedData& b) {
  return has_narrow_cache(b) && !b.row_major_cache_high.empty() &&
         b.row_major_cache_high.size() == b.n_rows * b.high_words();
}

bool is_identity_list(std::span<const std::uint64_t> features) {
  for (std::size_t i = 0; i < features.size(); ++i)
    if (features[i] != i) return false;
  return true;
}

// A row mask pays off when building it (n_rows bytes) plus walking the eligible
// features' entries costs less than walking the node rows once per such feature.
void settle_mask(HistogramPlan& plan, std::uint64_t n_rows, std::size_t node_rows,
                 bool sparse_blocks) {
  plan.wants_mask = sparse_blocks && !plan.full && plan.sparse_eligible > 0 &&
                    saturating_add(plan.sparse_entries, n_rows) <
                        saturating_mul(plan.sparse_eligible, node_rows);
}

bool has_room(const NodeHistogram& hist, std::size_t list) {
  const std::uint64_t cells = saturating_mul(list, static_cast<std::size_t>(hist.stride));
  return hist.grad.size() >= cells && hist.hess.size() >= cells &&
         hist.missing_grad.size() >= list && hist.missing_hess.size() >= list;
}

// The road of one node under its tree's layout: the fast path when the layout allows
// it and the buffer has room, else the per-feature walks with their node-dependent
// choices (sparse walks, full node, row mask, parallel features). Under missing slots
// the features the sparse index walks cheaper keep their per-feature walks (and their
// sums), the rest go the fast path.
HistogramPlan plan_for_node(const HistogramLayout& layout, const BinnedData& b,
                            std::span<const std::uint32_t> rows,
                            std::span<const std::uint64_t> features, bool room,
                            bool sparse_blocks) {
  HistogramPlan plan;
  std::size_t list = features.size();
  if (layout.row_major && room) {
    plan.fast_path = true;
    // Missing slots included: large nodes sum in fixed row chunks.
    plan.chunked = rows.size() >= HIST_SEQUENTIAL_ROWS;
    if (!layout.missing_slots) return plan;
  }
  std::uint64_t nnz_sum = 0;
  for (const std::uint64_t f : features) {
    if (!sparse_eligible(b, f, rows.size())) continue;
    ++plan.sparse_eligible;
    nnz_sum = saturating_add(nnz_sum, non_missing_count(b, f));
  }
  plan.sparse_entries = nnz_sum;
  if (plan.sparse_eligible > 0) plan.full = is_full_node(rows, b.n_rows);
  settle_mask(plan, b.n_rows, rows.size(), sparse_blocks);
  if (plan.fast_path) list = plan.sparse_eligible;
  plan.parallel_features = list >= 4 && saturating_mul(rows.size(), list) >= HIST_PARALLEL_WORK;
  return plan;
}

// The per-feature walks of the list entries that `walks(i)` picks.
template <class Picked>
void build_per_feature(const HistogramPlan& plan, const HistogramBuilder& tree,
                       std::span<const std::uint32_t> rows, Picked&& walks, NodeHistogram& hist) {
  const BinnedData& binned = *tree.binned;
  const std::span<const double> grad = tree.grad, hess = tree.hess;
  const std::span<const std::uint64_t> features = tree.features;
  const std::size_t list = features.size();
  const std::size_t stride = static_cast<std::size_t>(hist.stride);
  TV_CHECK(hist.grad.size() >= list * stride && hist.hess.size() >= list * stride &&
               hist.missing_grad.size() >= list && hist.missing_hess.size() >= list,
           "node histogram has no room for the feature list");

  std::vector<std::uint8_t> mask;
  GradHessSum totals;
  if (plan.wants_mask) {
    const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
    const std::size_t limit = row_limit_of(binned, grad, hess);
    mask.assign(n_rows, 0);
    bool repeated = false;
    for (const std::uint32_t r : rows) {
      if (r >= limit) hist_kernels::fail_row();
      if (mask[r]) {
        repeated = true;
        break;
      }
      mask[r] = 1;
      totals.grad += grad[r];
      totals.hess += hess[r];
    }
    // The mask tests membership, so a row listed twice (a bootstrap draw) would be
    // counted once by the walk but twice by the totals: such nodes take the dense
    // path, which counts every occurrence.
    if (repeated) {
      mask.clear();
      totals = {};
    }
  } else if (plan.full && plan.sparse_eligible > 0) {
    totals = sum_grad_hess(grad, hess, rows);
  }

  auto build_entry = [&](std::size_t i) {
    if (!walks(i)) return;
    const GradHessSum miss = build_feature_histogram(
        features[i], binned, grad, hess, totals.grad, totals.hess, rows, mask, plan.full,
        std::span<double>(hist.grad.data() + i * stride, stride),
        std::span<double>(hist.hess.data() + i * stride, stride));
    hist.missing_grad[i] = miss.grad;
    hist.missing_hess[i] = miss.hess;
  };
  if (plan.parallel_features) {
    par::run_chunks(list, [&](std::size_t i) { build_entry(i); });
  } else {
    for (std::size_t i = 0; i < list; ++i) build_entry(i);
  }
}

void build_with_plan(const HistogramPlan& plan, const HistogramBuilder& tree,
                     std::span<const std::uint32_t> rows, NodeHistogram& hist) {
  const auto every = [](std::size_t) { return true; };
  if (!plan.fast_path) {
    build_per_feature(plan, tree, rows, every, hist);
    return;
  }
  if (plan.sparse_eligible == 0) {
    build_fast_path(tree, rows, plan.chunked, tree.features, nullptr, hist);
    return;
  }
  // The sparse-index features keep their own walks; the rest of the list goes the
  // fast path, each entry into its own row.
  const BinnedData& b = *tree.binned;
  const std::span<const std::uint64_t> features = tree.features;
  std::vector<std::uint8_t> sparse(features.size(), 0);
  std::vector<std::uint64_t> walked;
  std::vector<std::size_t> walked_rows;
  for (std::size_t i = 0; i < features.size(); ++i) {
    sparse[i] = sparse_eligible(b, features[i], rows.size()) ? 1 : 0;
    if (sparse[i]) continue;
    walked.push_back(features[i]);
    walked_rows.push_back(i);
  }
  build_fast_path(tree, rows, plan.chunked, walked, walked_rows.data(), hist);
  build_per_feature(plan, tree, rows, [&](std::size_t i) { return sparse[i] != 0; }, hist);
}

}  // namespace

HistogramLayout plan_histogram_layout(const BinnedData& b,
                                      std::span<const std::uint64_t> features,
                                      std::uint64_t stride) {
  for (const std::uint64_t f : features)
    TV_CHECK(f < b.n_features, "listed feature beyond the matrix");
  HistogramLayout layout;
  bool within_stride = true, narrow = has_narrow_cache(b), ninth = false;
  const bool has_ninth = has_ninth_bits(b);
  for (const std::uint64_t f : features) {
    within_stride = within_stride && b.slot_count(f) <= stride;
    if (!b.narrow_code_fits(f)) {
      ninth = true;
      narrow = narrow && has_ninth && b.ninth_bit_code_fits(f);
    }
    layout.missing_slots = layout.missing_slots || b.may_have_missing(f);
  }
  const bool wide = !b.row_major_cache.empty() && b.row_major_cache.size() == b.n_features * b.n_rows;
  layout.row_major = within_stride && (narrow || wide);
  layout.narrow_codes = narrow;
  layout.ninth_bit = narrow && ninth;
  layout.identity_list = is_identity_list(features);
  return layout;
}

HistogramPlan plan_node_histograms(const BinnedData& b, std::span<const std::uint32_t> rows,
                                   std::span<const std::uint64_t> features,
                                   const NodeHistogram& hist, bool sparse_blocks) {
  const HistogramLayout layout = plan_histogram_layout(b, features, hist.stride);
  return plan_for_node(layout, b, rows, features, has_room(hist, features.size()), sparse_blocks);
}

HistogramBuilder make_histogram_builder(const BinnedData& binned, std::span<const double> grad,
                                        std::span<const double> hess,
                                        std::span<const std::uint64_t> features,
                                        std::uint64_t stride) {
  return {&binned, grad, hess, features, plan_histogram_layout(binned, features, stride)};
}

void HistogramBuilder::build(std::span<const std::uint32_t> rows, NodeHistogram& hist) const {
  TV_CHECK(binned != nullptr, "histogram builder without a matrix");
  HistogramPlan plan =
      plan_for_node(layout, *binned, rows, features, has_room(hist, features.size()), false);
  // The switch is read only once some node actually walks a sparse index.
  if (plan.sparse_eligible > 0)
    settle_mask(plan, binned->n_rows, rows.size(), read_sparse_blocks_flag());
  build_with_plan(plan, *this, rows, hist);
}

std::size_t HistogramBuilder::entry_blocks(std::span<const std::uint32_t> rows,
                                          const NodeHistogram& hist, std::size_t most) const {
  TV_CHECK(binned != nullptr, "histogram builder without a matrix");
  const HistogramPlan plan =
      plan_for_node(layout, *binned, rows, features, has_room(hist, features.size()), false);
  if (!plan.fast_path || plan.sparse_eligible > 0) return 1;
  return std::clamp<std::size_t>(most, 1, std::max<std::size_t>(1, features.size() / MIN_BLOCK_ENTRIES));
}

void HistogramBuilder::build_entries(std::span<const std::uint32_t> rows, NodeHistogram& hist,
                                     std::size_t a, std::size_t e) const {
  TV_CHECK(binned != nullptr, "histogram builder without a matrix");
  TV_CHECK(a <= e && e <= features.size(), "histogram entries beyond the list");
  const HistogramPlan plan =
      plan_for_node(layout, *binned, rows, features, has_room(hist, features.size()), false);
  TV_CHECK(plan.fast_path && plan.sparse_eligible == 0,
           "a node built by entry ranges must take the fast path over its whole list");
  build_fast_path(*this, rows, plan.chunked, features, nullptr, hist, a, e);
}

void build_node_histograms(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const std::uint32_t> rows,
                           std::span<const std::uint64_t> features, NodeHistogram& hist) {
  make_histogram_builder(binned, grad, hess, features, hist.stride).build(rows, hist);
}

void build_node_histograms_with_flag(const BinnedData& binned, std::span<const double> grad,
                                     std::span<const double> hess,
                                     std::span<const std::uint32_t> rows,
                                     std::span<const std::uint64_t> features,
                                     bool sparse_blocks, NodeHistogram& hist) {
  const HistogramBuilder tree = make_histogram_builder(binned, grad, hess, features, hist.stride);
  const HistogramPlan plan = plan_for_node(tree.layout, binned, rows, features,
                                           has_room(hist, features.size()), sparse_blocks);
  build_with_plan(plan, tree, rows, hist);
}

GradHessSum build_feature_histogram(std::uint64_t f, const BinnedData& binned,
                                    std::span<const double> grad, std::span<const double> hess,
                                    double node_grad, double node_hess,
                                    std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> row_mask, bool full,
                                    std::span<double> grad_slots, std::span<double> hess_slots) {
  const std::size_t m = binned.slot_count(f);
  TV_CHECK(grad_slots.size() >= m && hess_slots.size() >= m,
           "histogram slices shorter than the feature's slot count");
  std::fill(grad_slots.begin(), grad_slots.begin() + m, 0.0);
  std::fill(hess_slots.begin(), hess_slots.begin() + m, 0.0);
  const std::uint16_t* codes = binned.feature_codes(f).data();
  const std::size_t row_limit = row_limit_of(binned, grad, hess);
  if (known_without_missing(binned, f)) {
    hist_kernels::accumulate_column<false>(codes, grad.data(), hess.data(), rows.data(),
                                           rows.size(), row_limit, grad_slots.data(),
                                           hess_slots.data(), m);
    return {};
  }
  const bool masked = !row_mask.empty();
  if (sparse_eligible(binned, f, rows.size()) && (full || masked)) {
    const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
    TV_CHECK(grad.size() >= n_rows && hess.size() >= n_rows,
             "gradient slices shorter than the matrix rows");
    TV_CHECK(!masked || row_mask.size() >= n_rows, "row mask shorter than the matrix rows");
    const std::size_t begin = static_cast<std::size_t>(binned.non_missing_offsets[f]);
    const std::size_t end = static_cast<std::size_t>(binned.non_missing_offsets[f + 1]);
    TV_CHECK(begin <= end && end <= binned.non_missing_row_indices.size() &&
                 end <= binned.non_missing_bin_values.size(),
             "non-missing index range outside its entries");
    const GradHessSum seen =
        full ? hist_kernels::walk_sparse_index<false>(
                   binned.non_missing_row_indices.data(), binned.non_missing_bin_values.data(),
                   begin, end, n_rows, nullptr, grad.data(), hess.data(), grad_slots.data(),
                   hess_slots.data(), m)
             : hist_kernels::walk_sparse_index<true>(
                   binned.non_missing_row_indices.data(), binned.non_missing_bin_values.data(),
                   begin, end, n_rows, row_mask.data(), grad.data(), hess.data(),
                   grad_slots.data(), hess_slots.data(), m);
    return {node_grad - seen.grad, node_hess - seen.hess};
  }
  return hist_kernels::accumulate_column<true>(codes, grad.data(), hess.data(), rows.data(),
                                               rows.size(), row_limit, grad_slots.data(),
                                               hess_slots.data(), m);
}

}  // namespace tarvolt
