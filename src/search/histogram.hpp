// Per-node gradient/hessian histograms: the node histogram record and the pool that
// recycles its buffers, the builders (row-major fast path, per-feature dense and
// sparse-index paths), sibling derivation by subtraction, and plain row sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"

namespace tarvolt {

// One feature's sums at a node: per slot (at least the feature's slot count long)
// and over the rows coded MISSING_BIN.
struct FeatureHistogram {
  std::span<const double> grad;
  std::span<const double> hess;
  double missing_grad = 0.0;
  double missing_hess = 0.0;
};

// Sums per bin for each entry of a feature list. Row i (list entry i) occupies
// grad/hess[i * stride, i * stride + stride); only the first slot-count entries of a
// row are meaningful, the rest may hold stale values from an earlier use.
struct NodeHistogram {
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<double> missing_grad;  // per list entry: rows coded MISSING_BIN
  std::vector<double> missing_hess;
  std::uint64_t stride = 0;
  std::uint64_t n_features = 0;

  // Row i (stride slots) with its missing sums; a row outside the buffers is a broken
  // invariant.
  FeatureHistogram feature_row(std::size_t i) const;
};

// Buffers of one shape, recycled across the nodes of one grower call. A pool whose
// buffers go to the calling thread's reserve when its grower is done (keep_in_reserve)
// lets the next pool on that thread take them first: each tree would otherwise fault
// in fresh pages for all of them.
struct HistogramPool {
  std::vector<NodeHistogram> free;
  std::uint64_t n_features = 0;
  std::uint64_t stride = 0;

  // Moves the free buffers to the thread's reserve (up to its bound).
  void keep_in_reserve();
  // A buffer of the pool's shape (from the pool, else the reserve, else new); a
  // recycled one keeps its old values.
  NodeHistogram take();
  // Keeps the buffer for reuse when it has the pool's shape, else drops it.
  void give_back(NodeHistogram&& hist);
};

// Frees the calling thread's reserve of histogram buffers (at the end of a fit).
void release_histogram_buffers();

struct GradHessSum {
  double grad = 0.0;
  double hess = 0.0;
};

// How the node histograms of one feature list are built, decided once for a tree
// (its matrix, list and buffer stride are the same at every node) and dispatched to
// the compile-time variants of the walk.
struct HistogramLayout {
  bool row_major = false;      // the fast path: a row-major cache that serves the list,
                               // and every listed feature within the stride
  bool missing_slots = false;  // some listed feature may have missing values: the walk
                               // sums them in the slot past its bins (as the cache codes
                               // them), in row chunks like every other slot
  bool narrow_codes = false;   // the fast path reads the one-byte cache
  bool ninth_bit = false;      // ... with its ninth-bit plane (some listed feature needs it)
  bool identity_list = false;  // list entry i is feature i: the walk reads codes in place
};

HistogramLayout plan_histogram_layout(const BinnedData& binned,
                                      std::span<const std::uint64_t> features,
                                      std::uint64_t stride);

// The node-histogram builder of one tree: what every build reads besides the node's
// rows, and the layout decided once for it.
struct HistogramBuilder {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint64_t> features;  // the list; hist row i is features[i]
  HistogramLayout layout;

  // As build_node_histograms for the node's rows; hist has the layout's stride.
  void build(std::span<const std::uint32_t> rows, NodeHistogram& hist) const;

  // Into how many consecutive ranges of list entries (at most `most`) the node's
  // build may be cut, each built by build_entries on its own: more than one only
  // when the node takes the fast path over its whole list.
  std::size_t entry_blocks(std::span<const std::uint32_t> rows, const NodeHistogram& hist,
                           std::size_t most) const;
  // Entries [a, e) of the list (slots and missing sums) on the calling thread,
  // summed exactly as build() sums them; for a node entry_blocks allows to cut.
  void build_entries(std::span<const std::uint32_t> rows, NodeHistogram& hist, std::size_t a,
                     std::size_t e) const;
};

HistogramBuilder make_histogram_builder(const BinnedData& binned, std::span<const double> grad,
                                        std::span<const double> hess,
                                        std::span<const std::uint64_t> features,
                                        std::uint64_t stride);

// Which road a node's build takes under its layout (exposed so the thresholds can
// be checked directly).
struct HistogramPlan {
  bool fast_path = false;          // row-major cache, all listed features at once (with
                                   // missing slots: all but the sparse-index walks)
  bool chunked = false;            // fast path in fixed 8,192-row chunks
  bool full = false;               // the rows are exactly 0 .. n_rows - 1, each once
  bool wants_mask = false;         // sparse-index walk through a node row mask
  bool parallel_features = false;  // general path: one task per list entry
  std::size_t sparse_eligible = 0;  // E: listed features walked by the sparse index
  std::uint64_t sparse_entries = 0;  // S: their non-missing entries in all
};

inline constexpr std::size_t HIST_SEQUENTIAL_ROWS = 16384;  // fast path below: one walk
inline constexpr std::size_t HIST_CHUNK_ROWS = 8192;
inline constexpr std::size_t HIST_PARALLEL_WORK = 16384;    // rows x features, general path

// Fills row i of hist for features[i] and its missing sums. hist must have room for
// the list (n_features >= list length, stride >= every listed slot count).
void build_node_histograms(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const std::uint32_t> rows,
                           std::span<const std::uint64_t> features, NodeHistogram& hist);

// Same, with the sparse-blocks switch given instead of read from the environment.
void build_node_histograms_with_flag(const BinnedData& binned, std::span<const double> grad,
                                     std::span<const double> hess,
                                     std::span<const std::uint32_t> rows,
                                     std::span<const std::uint64_t> features,
                                     bool sparse_blocks, NodeHistogram& hist);

// The layout of the list for hist's stride, then the node's road under it.
HistogramPlan plan_node_histograms(const BinnedData& binned, std::span<const std::uint32_t> rows,
                                   std::span<const std::uint64_t> features,
                                   const NodeHistogram& hist, bool sparse_blocks);

// Histogram of one feature into the first slot-count entries of the two slices;
// returns the missing sums. (G, H) are the node totals, needed by the sparse walks
// only; `row_mask` (one byte per training row, empty = none) must mark distinct rows.
GradHessSum build_feature_histogram(std::uint64_t f, const BinnedData& binned,
                                    std::span<const double> grad, std::span<const double> hess,
                                    double node_grad, double node_hess,
                                    std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> row_mask, bool full,
                                    std::span<double> grad_slots, std::span<double> hess_slots);

// out = parent - child, position by position (out may be parent or child).
void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& out);

// subtract_histograms for list entries [a, e) alone (their slots at the parent's
// stride and their missing sums).
void subtract_histogram_entries(const NodeHistogram& parent, const NodeHistogram& child,
                                NodeHistogram& out, std::size_t a, std::size_t e);

// The same two over the slots a build fills alone: list entry i's first
// binned.slot_count(features[i]) slots and its missing sums. The rest of each row of
// `out` is left as it was: it is never read, and a feature of many slots makes the
// stride many times most entries' slots.
void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& out, const BinnedData& binned,
                         std::span<const std::uint64_t> features);
void subtract_histogram_entries(const NodeHistogram& parent, const NodeHistogram& child,
                                NodeHistogram& out, std::size_t a, std::size_t e,
                                const BinnedData& binned, std::span<const std::uint64_t> features);

// out[i] = values[rows[i]] for every position of a row list: a node's gradients (or
// hessians) in list order, so that the passes of several features read them in
// sequence and still add each row in list order. A row past `values` is a broken
// invariant. Long lists are written across the pool.
void gather_in_list_order(std::span<const double> values, std::span<const std::uint32_t> rows,
                          std::vector<double>& out);

// (sum grad[r], sum hess[r]) over the listed rows, repeats counted each time: four
// partial sums over the first 4*floor(n/4) rows, combined (s0 + s1) + (s2 + s3),
// then the remaining rows in order.
GradHessSum sum_grad_hess(std::span<const double> grad, std::span<const double> hess,
                          std::span<const std::uint32_t> rows);
// The same sums over the rows 0, 1, ..., n - 1, in the same order (bit for bit what
// sum_grad_hess gives for that list).
GradHessSum sum_grad_hess_in_order(std::span<const double> grad, std::span<const double> hess,
                                   std::size_t n);

}  // namespace tarvolt
