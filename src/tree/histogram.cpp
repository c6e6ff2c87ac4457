// Node histogram building: the path choice, the chunked row-major fast path, the
// per-feature dense and sparse-index paths, subtraction and the buffer pool.
#include "tree/histogram.hpp"

#include <algorithm>

#include "platform/env.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/histogram_kernels.hpp"
#include "tree/saturating.hpp"

namespace tarvolt {

namespace {

// Chunk arrays of the fast path live at most this many bytes at a time: chunks are
// accumulated in batches and each batch is merged before the next starts.
constexpr std::size_t CHUNK_BATCH_BYTES = std::size_t{64} << 20;
// Slots per task when merging a batch of chunk arrays.
constexpr std::size_t MERGE_BLOCK_SLOTS = 1024;

// False both for a feature flagged as complete and for one past the end of the flag array.
// known_without_missing is false in that second case too, so an unflagged feature counts as
// unknown: it gets neither the fast path nor the sparse walk, and build_feature_histogram sends it
// through the dense walk that also sums missing rows.
bool has_missing_entry(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}
bool known_without_missing(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && !b.feature_has_missing[f];
}

// An absent count falls back to n_rows, the largest possible answer. In a matrix with rows this
// fails the three-quarters test in sparse_eligible, so a feature of unknown density stays on the
// dense walk.
std::uint64_t non_missing_count(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_non_missing_count.size() ? b.feature_non_missing_count[f] : b.n_rows;
}

// Mostly-missing features are cheaper to walk through their non-missing index than
// through the node's rows. A feature without an index range is never walked this
// way: an absent range would read as "every row missing".
bool sparse_eligible(const BinnedData& b, std::uint64_t f, std::size_t node_rows) {
  if (!has_missing_entry(b, f)) return false;
  // The walk reads offsets f and f + 1, so both must exist.
  if (b.non_missing_offsets.size() <= f + 1) return false;
  const std::uint64_t nnz = non_missing_count(b, f);
  // Two limits apply: at most three quarters of the matrix rows are non-missing, and the index is
  // shorter than twice the node. With 1,000 rows and 700 entries, 2,800 <= 3,000 passes the first;
  // the second then needs a node of at least 351 rows, as 700 < 702 holds but 700 < 700 does not.
  // Saturating products keep huge counts from wrapping to small ones.
  return saturating_mul(4, nnz) <= saturating_mul(3, b.n_rows) &&
         nnz < saturating_mul(2, node_rows);
}

// The rows are exactly 0 .. n_rows - 1, each once (any order with 0 first and
// n_rows - 1 last). Distinctness matters: the full-node walk counts each row once.
bool is_full_node(std::span<const std::uint32_t> rows, std::uint64_t n_rows) {
  // An empty list is never a full node, not even for a matrix without rows.
  if (rows.empty() || rows.size() != n_rows) return false;
  if (rows.front() != 0 || rows.back() != n_rows - 1) return false;
  bool identity = true;
  // Rows in natural order are recognised here without allocating; the scan stops at the first row
  // out of place.
  for (std::size_t i = 0; i < rows.size() && identity; ++i) identity = rows[i] == i;
  if (identity) return true;
  // The list has n_rows entries, so if all are in range and none repeats, each row must occur
  // once. For four rows, {0, 2, 1, 3} passes, while {0, 1, 1, 3} fails at the second 1.
  std::vector<std::uint8_t> seen(rows.size(), 0);
  for (const std::uint32_t r : rows) {
    if (r >= n_rows || seen[r]) return false;
    seen[r] = 1;
  }
  return true;
}

std::size_t row_limit_of(const BinnedData& b, std::span<const double> grad,
                         std::span<const double> hess) {
  // A row id below this limit is valid for the codes, the gradients and the hessians alike, so one
  // comparison per row covers all three.
  return std::min<std::size_t>({static_cast<std::size_t>(b.n_rows), grad.size(), hess.size()});
}

// True for 0, 1, 2, ... from the start, even when the matrix has more columns than the list; {0,
// 2} is not such a list. An empty list also counts.
bool is_identity_list(std::span<const std::uint64_t> features) {
  for (std::size_t i = 0; i < features.size(); ++i)
    if (features[i] != i) return false;
  return true;
}

// The layout of the output follows kInterleaved: when true, g receives (grad, hess) pairs and h is
// passed as null; when false, g and h are separate arrays. The identity test runs once per call,
// so the choice of kernel is made outside the row loop.
template <bool kInterleaved>
void row_major_walk(const BinnedData& b, std::span<const std::uint64_t> features,
                    std::size_t stride, const double* grad, const double* hess,
                    const std::uint32_t* rows, std::size_t n, std::size_t row_limit, double* g,
                    double* h) {
  // This is the row width of the cache, which holds all matrix columns; it differs from
  // features.size() when only some features are listed.
  const std::size_t nf = static_cast<std::size_t>(b.n_features);
  if (is_identity_list(features))
    hist_kernels::accumulate_row_major<true, kInterleaved>(b.row_major_cache.data(), nf,
                                                           features.data(), features.size(),
                                                           stride, grad, hess, rows, n,
                                                           row_limit, g, h);
  else
    hist_kernels::accumulate_row_major<false, kInterleaved>(b.row_major_cache.data(), nf,
                                                            features.data(), features.size(),
                                                            stride, grad, hess, rows, n,
                                                            row_limit, g, h);
}

// One chunk of the fast path: its rows summed from zero into the chunk's own array
// of interleaved (grad, hess) pairs, list length x stride slots.
void accumulate_histogram_chunk(const BinnedData& b, std::span<const std::uint64_t> features,
                                std::size_t stride, const double* grad, const double* hess,
                                const std::uint32_t* rows, std::size_t n, std::size_t row_limit,
                                double* gh) {
  // The array may still hold a chunk of an earlier batch, since build_fast_path allocates its
  // arrays once and reuses them.
  std::fill(gh, gh + 2 * features.size() * stride, 0.0);
  row_major_walk<true>(b, features, stride, grad, hess, rows, n, row_limit, gh, nullptr);
}

// Fast path. Small nodes walk their rows straight into the histogram. Larger nodes
// are cut into fixed 8,192-row chunks, each accumulated from zero into its own
// array; the arrays are added into the histogram in chunk order. Chunk boundaries
// and the order of every addition depend only on the rows, so the sums are the
// same for any thread count. Chunks run in batches so that at most
// CHUNK_BATCH_BYTES of chunk arrays exist at once.
void build_fast_path(const BinnedData& b, std::span<const double> grad,
                     std::span<const double> hess, std::span<const std::uint32_t> rows,
                     std::span<const std::uint64_t> features, bool chunked,
                     NodeHistogram& hist) {
  const std::size_t stride = static_cast<std::size_t>(hist.stride);
  const std::size_t slots = features.size() * stride;
  // Both the direct walk and the merge add onto existing values, and a pooled buffer can carry
  // sums of another node, so the used slots must be cleared first. The missing sums simply stay
  // zero: the plan admits a node here only if its listed features are known to have no missing
  // values.
  std::fill(hist.grad.begin(), hist.grad.begin() + slots, 0.0);
  std::fill(hist.hess.begin(), hist.hess.begin() + slots, 0.0);
  std::fill(hist.missing_grad.begin(), hist.missing_grad.begin() + features.size(), 0.0);
  std::fill(hist.missing_hess.begin(), hist.missing_hess.begin() + features.size(), 0.0);
  const std::size_t row_limit = row_limit_of(b, grad, hess);
  if (!chunked) {
    row_major_walk<false>(b, features, stride, grad.data(), hess.data(), rows.data(),
                          rows.size(), row_limit, hist.grad.data(), hist.hess.data());
    return;
  }
  // Rounds up, so a short last chunk is kept: 20,000 rows make three chunks of 8,192, 8,192 and
  // 3,616 rows.
  const std::size_t n_chunks = (rows.size() + HIST_CHUNK_ROWS - 1) / HIST_CHUNK_ROWS;
  const std::size_t chunk_len = 2 * slots;
  // For 100 features and a stride of 256, a chunk array has 51,200 doubles or 409,600 bytes, so
  // 163 fit in the 64 MiB budget. The inner max avoids dividing by zero for an empty list; the
  // outer one still lets a single oversized chunk run.
  const std::size_t by_memory = std::max<std::size_t>(
      1, CHUNK_BATCH_BYTES / std::max<std::size_t>(chunk_len * sizeof(double), 1));
  // The thread count affects how many arrays coexist, not the chunk boundaries or the order in
  // which they are merged. std::clamp needs its bounds in order, so there must be at least one
  // chunk here.
  const std::size_t batch =
      std::clamp<std::size_t>(std::min(2 * par::current_num_threads(), by_memory), 1, n_chunks);
  std::vector<double> arrays(batch * chunk_len);
  // The merge of a batch must finish before the next batch starts, because the next one overwrites
  // the same arrays.
  for (std::size_t first = 0; first < n_chunks; first += batch) {
    const std::size_t count = std::min(batch, n_chunks - first);
    par::run_chunks(count, [&](std::size_t j) {
      const std::size_t begin = (first + j) * HIST_CHUNK_ROWS;
      const std::size_t end = std::min(begin + HIST_CHUNK_ROWS, rows.size());
      accumulate_histogram_chunk(b, features, stride, grad.data(), hess.data(),
                                 rows.data() + begin, end - begin, row_limit,
                                 arrays.data() + j * chunk_len);
    });
    // Every slot adds the chunk arrays in chunk order; slots are independent, so
    // they may be merged in parallel without changing any sum.
    par::parallel_for(slots, MERGE_BLOCK_SLOTS, [&](std::size_t lo, std::size_t hi) {
      double* g = hist.grad.data();
      double* h = hist.hess.data();
      // Chunks form the outer loop so that a slot receives them in ascending j. Tasks own disjoint
      // slot ranges lo .. hi, so no two of them write the same sum.
      for (std::size_t j = 0; j < count; ++j) {
        const double* gh = arrays.data() + j * chunk_len;
        for (std::size_t s = lo; s < hi; ++s) {
          g[s] += gh[2 * s];
          h[s] += gh[2 * s + 1];
        }
      }
    });
  }
}

// A row mask pays off when building it (n_rows bytes) plus walking the eligible
// features' entries costs less than walking the node rows once per such feature.
void settle_mask(HistogramPlan& plan, std::uint64_t n_rows, std::size_t node_rows,
                 bool sparse_blocks) {
  // Example: ten eligible features with 50,000 entries in total and 100,000 matrix rows cost
  // 150,000 steps. A node of 20,000 rows would cost 200,000 and gets a mask; one of 15,000 rows
  // ties at 150,000 and does not. A full node needs no mask, as every indexed row belongs to it.
  // Only wants_mask is written, so the decision can be taken again on a finished plan.
  plan.wants_mask = sparse_blocks && !plan.fast_path && !plan.full && plan.sparse_eligible > 0 &&
                    saturating_add(plan.sparse_entries, n_rows) <
                        saturating_mul(plan.sparse_eligible, node_rows);
}

// Carries out a plan that must have been made for these same rows, features and histogram. The
// fast path returns before the room check below because the plan chooses it only when the
// histogram has room.
void build_with_plan(const HistogramPlan& plan, const BinnedData& binned,
                     std::span<const double> grad, std::span<const double> hess,
                     std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                     NodeHistogram& hist) {
  if (plan.fast_path) {
    build_fast_path(binned, grad, hess, rows, features, plan.chunked, hist);
    return;
  }
  const std::size_t list = features.size();
  const std::size_t stride = static_cast<std::size_t>(hist.stride);
  TV_CHECK(hist.grad.size() >= list * stride && hist.hess.size() >= list * stride &&
               hist.missing_grad.size() >= list && hist.missing_hess.size() >= list,
           "node histogram has no room for the feature list");

  std::vector<std::uint8_t> mask;
  // Only the sparse walk reads these totals: it visits non-missing rows and obtains the missing
  // sums by subtraction. They stay zero when the node has neither a mask nor a full row list.
  GradHessSum totals;
  if (plan.wants_mask) {
    const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
    const std::size_t limit = row_limit_of(binned, grad, hess);
    mask.assign(n_rows, 0);
    bool repeated = false;
    for (const std::uint32_t r : rows) {
      // Must come before the mask access. The limit never exceeds n_rows, so a row that passes is
      // also a valid mask index.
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
      // An empty mask is how build_feature_histogram learns that there is none. A plan that wants
      // a mask is never full, so clearing it turns the sparse walk off for all features of this
      // node.
      mask.clear();
      totals = {};
    }
  } else if (plan.full && plan.sparse_eligible > 0) {
    totals = sum_grad_hess(grad, hess, rows);
  }

  // Output is placed by position in the list, not by feature id: for features {4, 9} and a stride
  // of 256, feature 9 fills slots 256 to 511. Entries write disjoint slices and only read the
  // shared mask and totals, so they can run in parallel.
  auto build_entry = [&](std::size_t i) {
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

}  // namespace

// Hands out the most recently returned buffer if there is one. Such a buffer keeps its old sums,
// because resize does not touch existing elements; the builders clear the slots they fill.
NodeHistogram HistogramPool::take() {
  const std::size_t len = static_cast<std::size_t>(n_features * stride);
  NodeHistogram h;
  if (!free.empty()) {
    h = std::move(free.back());
    free.pop_back();
  }
  // A fresh buffer grows from empty, so it comes out zeroed.
  h.grad.resize(len, 0.0);
  h.hess.resize(len, 0.0);
  h.missing_grad.resize(static_cast<std::size_t>(n_features), 0.0);
  h.missing_hess.resize(static_cast<std::size_t>(n_features), 0.0);
  h.stride = stride;
  h.n_features = n_features;
  return h;
}

// A histogram of another shape is not taken over and stays with the caller. This keeps buffers of
// foreign strides out of the free list.
void HistogramPool::give_back(NodeHistogram&& hist) {
  if (hist.stride == stride && hist.n_features == n_features) free.push_back(std::move(hist));
}

// Decides how a node is built without touching the histogram's contents; only its shape matters.
// The fast path is tried first, and the sparse counts are gathered only when it is refused.
// Missing room is not an error here: it just rules out the fast path, and build_with_plan then
// raises it.
HistogramPlan plan_node_histograms(const BinnedData& b, std::span<const std::uint32_t> rows,
                                   std::span<const std::uint64_t> features,
                                   const NodeHistogram& hist, bool sparse_blocks) {
  HistogramPlan plan;
  const std::size_t list = features.size();
  const std::size_t stride = static_cast<std::size_t>(hist.stride);
  // A product that overflows saturates instead of wrapping, so it cannot pass for a small size in
  // the room test.
  const std::uint64_t cells = saturating_mul(list, stride);
  for (const std::uint64_t f : features) TV_CHECK(f < b.n_features, "listed feature beyond the matrix");
  const bool room = hist.grad.size() >= cells && hist.hess.size() >= cells &&
                    hist.missing_grad.size() >= list && hist.missing_hess.size() >= list;
  // The explicit empty test matters for a matrix with no rows or no columns, where 0 == 0 would
  // otherwise count as a valid cache.
  const bool cache_valid =
      !b.row_major_cache.empty() && b.row_major_cache.size() == b.n_features * b.n_rows;
  if (cache_valid && room) {
    bool all_dense = true;
    // A feature with more slots than the stride could spill into the block of the next one. A
    // feature that may have missing values is refused because the fast path reports zero missing
    // sums.
    for (const std::uint64_t f : features)
      all_dense = all_dense && b.slot_count(f) <= stride && known_without_missing(b, f);
    if (all_dense) {
      plan.fast_path = true;
      plan.chunked = rows.size() >= HIST_SEQUENTIAL_ROWS;
      return plan;
    }
  }
  std::uint64_t nnz_sum = 0;
  for (const std::uint64_t f : features) {
    if (!sparse_eligible(b, f, rows.size())) continue;
    ++plan.sparse_eligible;
    nnz_sum = saturating_add(nnz_sum, non_missing_count(b, f));
  }
  plan.sparse_entries = nnz_sum;
  // Checking for a full node can scan all rows and allocate, so it is done only if some feature
  // could use the answer.
  if (plan.sparse_eligible > 0) plan.full = is_full_node(rows, b.n_rows);
  settle_mask(plan, b.n_rows, rows.size(), sparse_blocks);
  plan.parallel_features = list >= 4 && saturating_mul(rows.size(), list) >= HIST_PARALLEL_WORK;
  return plan;
}

void build_node_histograms(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const std::uint32_t> rows,
                           std::span<const std::uint64_t> features, NodeHistogram& hist) {
  // Passing false leaves wants_mask unset; the mask question is settled below with the real
  // switch.
  HistogramPlan plan = plan_node_histograms(binned, rows, features, hist, false);
  // The switch is read only once some node actually takes the general path.
  if (!plan.fast_path) settle_mask(plan, binned.n_rows, rows.size(), read_sparse_blocks_flag());
  build_with_plan(plan, binned, grad, hess, rows, features, hist);
}

// Same result path as build_node_histograms, but the caller supplies the switch and the mask is
// settled inside the plan.
void build_node_histograms_with_flag(const BinnedData& binned, std::span<const double> grad,
                                     std::span<const double> hess,
                                     std::span<const std::uint32_t> rows,
                                     std::span<const std::uint64_t> features,
                                     bool sparse_blocks, NodeHistogram& hist) {
  const HistogramPlan plan = plan_node_histograms(binned, rows, features, hist, sparse_blocks);
  build_with_plan(plan, binned, grad, hess, rows, features, hist);
}

// Fills one feature's slots and returns the sums of its missing rows. It takes one of three
// routes: a plain column walk when nothing is missing, a walk of the non-missing index, or a
// column walk that sums missing rows as well. For the index route, node_grad and node_hess must be
// the totals over exactly the rows given, and an empty row_mask means no mask.
GradHessSum build_feature_histogram(std::uint64_t f, const BinnedData& binned,
                                    std::span<const double> grad, std::span<const double> hess,
                                    double node_grad, double node_hess,
                                    std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> row_mask, bool full,
                                    std::span<double> grad_slots, std::span<double> hess_slots) {
  const std::size_t m = binned.slot_count(f);
  TV_CHECK(grad_slots.size() >= m && hess_slots.size() >= m,
           "histogram slices shorter than the feature's slot count");
  // Clears the feature's own m slots; any part of the slice beyond them keeps its earlier
  // contents.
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
  // Being eligible is not enough: the index lists rows of the whole matrix, so the node must
  // either contain them all or have a mask to pick out its own. Otherwise the feature falls
  // through to the dense walk.
  if (sparse_eligible(binned, f, rows.size()) && (full || masked)) {
    const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
    // This walk takes its row ids from the index rather than from the node, so the gradients must
    // cover the whole matrix.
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
    // Whatever the non-missing rows did not account for belongs to the missing ones: a node total
    // of 5.0 with 3.5 seen leaves 1.5. The subtraction can round differently from summing the
    // missing rows directly.
    return {node_grad - seen.grad, node_hess - seen.hess};
  }
  return hist_kernels::accumulate_column<true>(codes, grad.data(), hess.data(), rows.data(),
                                               rows.size(), row_limit, grad_slots.data(),
                                               hess_slots.data(), m);
}

// Works on a bare code column, so the row limit comes from the spans themselves. Unlike
// build_feature_histogram, it does not clear the slots first.
void accumulate_histogram(std::span<const std::uint16_t> codes, std::span<const double> grad,
                          std::span<const double> hess, std::span<const std::uint32_t> rows,
                          std::span<double> grad_slots, std::span<double> hess_slots,
                          std::size_t m) {
  TV_CHECK(grad_slots.size() >= m && hess_slots.size() >= m, "histogram slices too short");
  const std::size_t limit = std::min({codes.size(), grad.size(), hess.size()});
  hist_kernels::accumulate_column<false>(codes.data(), grad.data(), hess.data(), rows.data(),
                                         rows.size(), limit, grad_slots.data(),
                                         hess_slots.data(), m);
}

// The counterpart for columns with missing codes: their sums are returned instead of landing in
// the slots. Clearing the slots is again left to the caller.
GradHessSum accumulate_histogram_with_missing(std::span<const std::uint16_t> codes,
                                              std::span<const double> grad,
                                              std::span<const double> hess,
                                              std::span<const std::uint32_t> rows,
                                              std::span<double> grad_slots,
                                              std::span<double> hess_slots, std::size_t m) {
  TV_CHECK(grad_slots.size() >= m && hess_slots.size() >= m, "histogram slices too short");
  const std::size_t limit = std::min({codes.size(), grad.size(), hess.size()});
  return hist_kernels::accumulate_column<true>(codes.data(), grad.data(), hess.data(),
                                               rows.data(), rows.size(), limit,
                                               grad_slots.data(), hess_slots.data(), m);
}

// Derives one child's histogram from its parent and the other child, without walking any rows. The
// child may be larger than the parent; its surplus is ignored. Elements are read before the same
// index is written, so out may be the parent or the child itself.
void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& out) {
  TV_CHECK(child.grad.size() >= parent.grad.size() && child.hess.size() >= parent.grad.size() &&
               parent.hess.size() >= parent.grad.size() &&
               child.missing_grad.size() >= parent.missing_grad.size() &&
               child.missing_hess.size() >= parent.missing_grad.size() &&
               parent.missing_hess.size() >= parent.missing_grad.size(),
           "histograms of different shapes");
  const std::size_t n = parent.grad.size(), nm = parent.missing_grad.size();
  // Buffers grow when too short but never shrink, so a larger out keeps its old tail.
  if (out.grad.size() < n) out.grad.resize(n);
  if (out.hess.size() < n) out.hess.resize(n);
  if (out.missing_grad.size() < nm) out.missing_grad.resize(nm);
  if (out.missing_hess.size() < nm) out.missing_hess.resize(nm);
  for (std::size_t j = 0; j < n; ++j) {
    out.grad[j] = parent.grad[j] - child.grad[j];
    out.hess[j] = parent.hess[j] - child.hess[j];
  }
  for (std::size_t j = 0; j < nm; ++j) {
    out.missing_grad[j] = parent.missing_grad[j] - child.missing_grad[j];
    out.missing_hess[j] = parent.missing_hess[j] - child.missing_hess[j];
  }
  // The shape travels with the sums, and HistogramPool::give_back compares it when the buffer is
  // returned.
  out.stride = parent.stride;
  out.n_features = parent.n_features;
}

// Sums in four interleaved lanes, so the additions do not form one long dependent chain. Lane and
// order follow from a row's position in the list, which makes the result repeatable for the same
// list, though its last bits may differ from a plain running sum. Repeated rows count each time.
GradHessSum sum_grad_hess(std::span<const double> grad, std::span<const double> hess,
                          std::span<const std::uint32_t> rows) {
  const std::size_t limit = std::min(grad.size(), hess.size());
  // Rounds down to a multiple of four: with ten rows, n4 is 8 and the last two go through the tail
  // loop.
  const std::size_t n = rows.size(), n4 = n / 4 * 4;
  double g[4] = {0.0, 0.0, 0.0, 0.0}, h[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n4; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint32_t r = rows[i + k];
      if (r >= limit) [[unlikely]] hist_kernels::fail_row();
      g[k] += grad[r];
      h[k] += hess[r];
    }
  }
  // The lanes are joined in a fixed pairing before the tail is added; changing either order could
  // change the rounding.
  GradHessSum out{(g[0] + g[1]) + (g[2] + g[3]), (h[0] + h[1]) + (h[2] + h[3])};
  for (std::size_t i = n4; i < n; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= limit) [[unlikely]] hist_kernels::fail_row();
    out.grad += grad[r];
    out.hess += hess[r];
  }
  return out;
}

}  // namespace tarvolt
