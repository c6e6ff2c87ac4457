// Adding a finished tree's output to per-row margins, and the small parallel loop
// bodies the training loop builds on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Leaf-id cache entry of a row whose leaf was not recorded.
inline constexpr std::uint32_t NO_CACHED_LEAF = 0xFFFFFFFFu;

// margin[r] <- out(r) * rate + margin[r] for every row of the margin (multiply, then
// add; no fused multiply-add). Small margins are updated inline, large ones in chunks
// on the current pool; the result does not depend on the thread count.
void add_tree_to_margin(const DecisionTree& tree, const BinnedData& binned,
                        std::span<double> margin, double rate);
// Same result, taking leaf ids from the cache when the tree is plain-value and the
// cache has one entry per margin row; otherwise the full walk.
void add_tree_to_margin_cached(const DecisionTree& tree, const BinnedData& binned,
                               std::span<const std::uint32_t> leaf_cache,
                               std::span<double> margin, double rate);
// Evaluation rows: strided codes with the margin length as the row count.
void add_tree_to_margin_strided(const DecisionTree& tree, std::span<const std::uint16_t> codes,
                                std::size_t stride, std::span<double> margin, double rate,
                                std::span<const std::uint16_t> lookup_codes);
// As above, with score splits compared against each row's margin before this tree.
void add_tree_to_margin_score_splits(const DecisionTree& tree,
                                     std::span<const std::uint16_t> codes, std::size_t stride,
                                     std::span<double> margin, double rate,
                                     std::span<const std::uint16_t> lookup_codes);

// In-sample rows of a leaf get the leaf value that their own gradients did not
// contribute to (every copy of a row listed several times is left out), times
// `member_factor`, the factor the round's member trees were scaled by: the rows must
// move by the share of the round the stored tree holds, or a round of m trees moves
// them m times too far. Other rows get the ordinary update. s > 0 shrinks by count. `leaf_cache` (one entry per row,
// NO_CACHED_LEAF where unknown, or empty) gives rows' leaves known from growth; it is
// read for trees of plain splits only, the rest of the rows are walked, and it is then
// completed in place: every entry holds its row's leaf afterwards (the update needs
// every row's leaf, and a fresh array of them per tree costs its pages every round).
void update_margin_leave_one_out(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<double> margin, std::span<const double> grad,
                                 std::span<const double> hess, double rate, double lambda,
                                 double count_shrink, double member_factor,
                                 std::span<const std::uint32_t> sample_rows,
                                 std::span<std::uint32_t> leaf_cache = {});

// Rewrites plain numeric splits on `feature` into score splits with threshold
// thresholds[split_bin] (as float32). Returns whether any node changed.
bool pin_feature_thresholds(DecisionTree& tree, std::uint32_t feature,
                            std::span<const double> thresholds);

// Loop bodies over one chunk of rows [first_row, first_row + margin_chunk.size()).
void add_tree_to_margin_chunk(const DecisionTree& tree, const BinnedData& binned,
                              bool plain_value, std::size_t first_row,
                              std::span<double> margin_chunk, double rate);
void add_tree_to_margin_cached_chunk(const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const std::uint32_t> leaf_cache,
                                     std::size_t first_row, std::span<double> margin_chunk,
                                     double rate);

// margin[r] <- rate * out[r] + margin[r] (subtract: margin[r] - rate * out[r]), in
// chunks of 1024 rows. out must cover the margin.
void add_scaled_outputs_to_margin(std::span<double> margin, std::span<const double> out,
                                  double rate);
void subtract_scaled_outputs_from_margin(std::span<double> margin, std::span<const double> out,
                                         double rate);

// Leave-one-out leaf sums over a sample of `sample_rows` rows: sums<true, true, true>()
// runs the joint pass on this thread; from 2^16 rows on a pool of several threads
// (outside its tasks) the gradient sums, the counts and the hessian sums run as passes
// at once instead (the counts with the gradients on two threads), each in list order,
// so every sum keeps its bits, while each pass does a part of a joint pass's work.
template <class Sums>
void run_leave_one_out_sums(std::size_t sample_rows, Sums&& sums) {
  const std::size_t threads = par::current_num_threads();
  if (sample_rows >= (std::size_t{1} << 16) && threads > 1 && !par::in_parallel_region()) {
    if (threads >= 3) {
      par::run_chunks(3, [&](std::size_t pass) {
        if (pass == 0)
          sums.template operator()<true, false, false>();
        else if (pass == 1)
          sums.template operator()<false, false, true>();
        else
          sums.template operator()<false, true, false>();
      });
    } else {
      par::run_chunks(2, [&](std::size_t pass) {
        if (pass == 0)
          sums.template operator()<true, true, false>();
        else
          sums.template operator()<false, false, true>();
      });
    }
  } else {
    sums.template operator()<true, true, true>();
  }
}

// One pass of those sums over a sample of every row once, in order: for each row i with
// l = leaf[i], G[l] += grad[i], N[l] += 1 and H[l] += hess[i], as far as the flags ask.
// kStopAtUnmapped: the leaves come from a grower's map, which may leave rows it did not
// grow on unmapped (NO_CACHED_LEAF); false at the first such row, the sums unfinished.
template <bool kGrad, bool kCount, bool kHess, bool kStopAtUnmapped = false, class Count>
bool add_every_row_to_leaves(std::span<const std::uint32_t> leaf, const double* grad,
                             const double* hess, std::span<double> G, std::span<Count> N,
                             std::span<double> H) {
  const std::size_t n_leaves = G.size();
  for (std::size_t i = 0; i < leaf.size(); ++i) {
    const std::uint32_t l = leaf[i];
    if constexpr (kStopAtUnmapped) {
      if (l == NO_CACHED_LEAF) [[unlikely]]
        return false;
    }
    TV_CHECK(l < n_leaves, "leaf id beyond the tree");
    if constexpr (kGrad) G[l] += grad[i];
    if constexpr (kCount) N[l] += 1;
    if constexpr (kHess) H[l] += hess[i];
  }
  return true;
}

// Whether the sample is 0, 1, ..., n - 1 (every row once, in order).
bool is_every_row_once(std::span<const std::uint32_t> sample, std::size_t n);

// ids[r] = leaf of row r for r < ids.size() (and vals[r] = values[ids[r]]).
void collect_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                      std::span<std::uint32_t> ids);
void collect_leaf_ids_and_values(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<std::uint32_t> ids, std::span<double> vals);
void collect_leaf_ids_and_values_second_pass(const DecisionTree& tree, const BinnedData& binned,
                                             std::span<std::uint32_t> ids,
                                             std::span<double> vals);
// (leaf id, values[leaf]) of the first n rows, in row order.
std::vector<std::pair<std::uint32_t, double>> collect_leaf_id_value_pairs(
    const DecisionTree& tree, const BinnedData& binned, std::size_t n);
// Per row r < n: start, then + leaf_value_binned(tree, r) * factor for each tree in order.
std::vector<double> recompute_margin_from_trees(std::span<const DecisionTree> trees,
                                                const BinnedData& binned, double start,
                                                double factor, std::size_t n);

}  // namespace tarvolt
