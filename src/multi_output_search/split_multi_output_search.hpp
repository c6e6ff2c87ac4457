// The node-level multi-output split search: every feature of the node's list,
// the honest re-score of the winner on hashed halves of the rows, and the
// categorical-pair search; plus the node histograms a grower may keep to derive a
// child's sums by subtraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"
#include "search/split_cat_pair.hpp"
#include "multi_output_search/split_multi_output.hpp"
#include "multi_output_search/split_multi_output_feature.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// A node histogram of K-vectors in the single-output record, so the same pool and
// subtraction serve it: list entry i, bin b, output k at i * stride + b * K + k, and
// the entry's K missing sums at i * stride + capacity * K + k, with
// stride = (capacity + 1) * K. The record's own missing arrays stay unused.
std::uint64_t multi_output_histogram_stride(std::size_t n_outputs, std::size_t capacity);

// Fills `hist` (shaped for the list, e.g. by a HistogramPool of that stride) with the
// node's sums of every listed feature, one parallel task per feature; each bin sums
// its rows in node order, so the result is the scan's own sums on any thread count.
void build_multi_output_histogram(const MultiOutputNode& node,
                                  std::span<const std::uint64_t> features,
                                  std::size_t capacity, NodeHistogram& hist);

// A node histogram handed to the search, with the list it was built for.
struct MultiOutputHistogramView {
  const NodeHistogram* hist = nullptr;
  std::span<const std::uint64_t> build_list;
  std::size_t capacity = 0;
};

// Best split of the node over `features` (list order wins ties), honestly re-scored
// when split_pessimism > 0 and the node has at least 96 rows, then offered to the
// categorical-pair search when `pairs.enabled`. The scratch's capacity must cover
// every listed feature's bins. No split: gain -inf, feature 0.
SplitCandidate multi_output_split_search(const MultiOutputInputs& in,
                                         const MultiOutputSettings& settings,
                                         std::span<const std::uint64_t> features,
                                         MultiOutputBinScratch& scratch, std::uint64_t seed,
                                         bool coupled_hessian, const JitCatPairSettings& pairs,
                                         std::uint64_t depth);

// The same on a prepared node; in the diagonal mode the per-feature sums of features
// in `hist`'s build list are read from it instead of the rows.
SplitCandidate search_multi_output_node(const MultiOutputNode& node,
                                        std::span<const std::uint64_t> features,
                                        MultiOutputBinScratch& scratch,
                                        const JitCatPairSettings& pairs, std::uint64_t depth,
                                        const MultiOutputHistogramView& hist = {});

// Per-output sums over the listed rows that the candidate sends left.
std::pair<std::vector<double>, std::vector<double>> multi_output_left_sums(
    const SplitCandidate& candidate, const BinnedData& binned, std::span<const double> grad,
    std::span<const double> hess, std::size_t n_outputs, std::size_t stride,
    std::span<const std::uint32_t> rows);

// Drop of the second-order loss on eval_rows when the node, left and right values are
// fitted on fit_rows; -inf when a fitted child is below min_child_weight or a value is
// not finite. The four sums are per-output totals over their row lists. The values'
// denominator floor counts in `weight_unit` (the fit's mean row weight).
double multi_output_honest_score(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::size_t n_outputs,
                                 std::size_t stride, double lambda, double min_child_weight,
                                 std::span<const std::uint32_t> fit_rows,
                                 std::span<const std::uint32_t> eval_rows,
                                 std::span<const double> fit_grad, std::span<const double> fit_hess,
                                 std::span<const double> eval_grad,
                                 std::span<const double> eval_hess,
                                 const SplitCandidate& candidate, double weight_unit = 1.0);

}  // namespace tarvolt
