// What the single-output tree growers share: their argument record, the
// categorical-pair settings, node row ranges, the node value, the leaf rule, tree
// capacities, candidate feature lists, the search settings of a tree and leaf-id
// writes (the growers' common skeleton is in grow_skeleton.hpp, the in-place
// partition of a node's rows in partition.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"
#include "search/partition.hpp"
#include "search/split_cat_pair.hpp"  // JitCatPairSettings: the growers read only `enabled`
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Arguments of one grower call. Every grower reads the fields it documents and
// ignores the others; none writes grad, hess, rows or the matrix.
struct TreeGrowParams {
  const BinnedData* binned = nullptr;
  std::span<const double> grad = {};  // per training row
  std::span<const double> hess = {};
  double lambda_reg = 0.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double colsample_bylevel = 1.0;  // >= 1 (or NaN) keeps every candidate feature
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;  // lookup-table leaves only when > 0
  std::span<const std::uint32_t> rows = {};  // the round's sample, any order
  // Per training row, the sampler's multiplier already in grad and hess (GOSS); the
  // gains' unit counts it once. Empty: 1 for every row.
  std::span<const double> sampling_factor = {};
  std::uint64_t max_depth = 0;           // the root has depth 0
  std::span<const std::uint8_t> feature_mask = {};  // exactly 1 = usable; >= n_features long
  std::uint64_t seed = 0;
  std::span<const std::int8_t> monotone_constraints = {};
  double gain_penalty = 0.0;
  bool extra_trees = false;
  double lookahead_alpha = 0.0;  // lookahead re-ranking when > 0
  bool leaf_models = false;      // lookahead scores children by lookup-table gain
  bool sparse_oblique = false;
  bool interval_splits = false;
  std::optional<std::uint64_t> root_anchor = {};
  bool adaptive = false;
  double leaf_var_shrink = 0.0;
  JitCatPairSettings jit_catpair = {};
  std::span<const std::uint32_t> honest_rows = {};  // empty: no honest arbitration
  std::span<const double> feature_gain_prior = {};  // empty: every weight 1.0
  double thermal = 0.0;                          // 0: no thermal jitter
  double thermal_n_exp = 0.5;
  double thermal_depth_gamma = 1.0;
  // The fit's mean row weight (1 without weights): the unit of the floors on child
  // weights and leaf denominators, so they scale with the weights.
  double weight_unit = 1.0;
};

// A node's rows: positions [start, end) of the grower's own row copy.
struct NodeRowRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - start; }
};

// Lower bound on every child weight a grower enforces, in the fit's mean row weight.
inline constexpr double MIN_CHILD_WEIGHT_FLOOR = 1e-10;

// Node capacity reserved up front; trees grow past it on demand.
inline constexpr std::uint64_t MAX_RESERVED_NODES = 65536;

// -ST(G, l1) / (H + lambda + lambda / sqrt(max(n, 1))). A node without rows has
// value 0: with lambda 0 the formula would give 0/0 and spread NaN to every margin.
// The denominator floor counts in `weight_unit` (the fit's mean row weight).
double node_value(double grad_sum, double hess_sum, std::uint64_t n_rows, double lambda_reg,
                  double l1_reg, double weight_unit);

// max(min_child_weight, 1e-10 x weight_unit); NaN gives the floor.
double floored_min_child_weight(double min_child_weight, double weight_unit);

// The leaf rule: fewer than 2 rows, at the depth limit, or lighter than m.
bool stops_at_leaf(std::uint64_t n_rows, std::uint64_t depth, std::uint64_t max_depth,
                   double hess_sum, double floored_weight);

// min(2^(max_depth + 1), 65536), without overflow for any depth.
std::uint64_t depthwise_node_capacity(std::uint64_t max_depth);

// `capacity` cut to what n rows can fill: a tree whose splits send rows both ways has
// at most 2n - 1 nodes. A tree that grows past it grows on demand.
std::uint64_t row_bounded_capacity(std::uint64_t capacity, std::uint64_t n_rows);

// Float to unsigned count: NaN and negatives give 0, values beyond the range the
// largest count, others truncate.
std::uint64_t saturating_count(double x);

// Features f < n_features with mask[f] == 1, ascending. The mask must cover them.
std::vector<std::uint64_t> base_feature_list(const BinnedData& binned,
                                             std::span<const std::uint8_t> feature_mask);

// Largest slot count over all features of the matrix, at least 1.
std::uint64_t max_slot_count(const BinnedData& binned);

// The candidate list of a depthwise node: the anchor alone at depth 0 when given,
// else a seeded random subset of max(1, floor(colsample * c)) base features when
// colsample_bylevel < 1, else the base list. Writes into `out`.
void node_feature_list(std::span<const std::uint64_t> base, double colsample_bylevel,
                       std::optional<std::uint64_t> usable_anchor, std::uint64_t depth,
                       std::uint64_t node, std::uint64_t seed, std::vector<std::uint64_t>& out);

// The anchor when it is below n_features and allowed by the mask.
std::optional<std::uint64_t> usable_root_anchor(const BinnedData& binned,
                                                std::span<const std::uint8_t> feature_mask,
                                                std::optional<std::uint64_t> root_anchor);

// One shuffled-and-cut list per depth 0 .. n_levels - 1 from one generator seeded
// by seed * 0x9E3779B1 (the best-first grower's per-level sampling). Empty when
// colsample_bylevel is not below 1.
std::vector<std::vector<std::uint64_t>> level_feature_lists(std::span<const std::uint64_t> base,
                                                            double colsample_bylevel,
                                                            std::uint64_t n_levels,
                                                            std::uint64_t seed);

// The split-search settings of one tree: the call's matrix, slices, regularisation,
// jitter strength, category smoothing, seed, monotone signs, gain penalty, band switch
// and gain prior, with the floored weight; settled.
SplitParams tree_split_params(const TreeGrowParams& p, double floored_weight);

// Checks the caller's limits (matrix present, mask long enough, every row id below
// the matrix and gradient lengths); a broken one throws InternalError.
void check_grow_inputs(const BinnedData* binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows,
                       std::span<const std::uint8_t> feature_mask);

// check_grow_inputs with its row check taken while `from` is copied into `rows` (as
// par::assign_copy writes it), one pass over the rows instead of two. True when the
// rows are 0, 1, ..., n - 1.
bool copy_checked_grow_rows(const BinnedData* binned, std::span<const double> grad,
                            std::span<const double> hess, std::span<const std::uint32_t> from,
                            std::span<const std::uint8_t> feature_mask,
                            std::vector<std::uint32_t>& rows);

// The left child's sums: the candidate's when both are finite, else summed over
// the left rows.
GradHessSum left_child_sums(const SplitCandidate& candidate, std::span<const double> grad,
                            std::span<const double> hess,
                            std::span<const std::uint32_t> left_rows);

// leaf_of_row[r] = leaf for every r in rows, in parallel over large ranges. A repeated
// row id (bootstrap samples) writes the same value each time, by relaxed atomic stores,
// so the result never depends on the thread count.
void write_leaf_ids(std::span<const std::uint32_t> rows, std::uint32_t leaf,
                    std::span<std::uint32_t> leaf_of_row);

// A finished leaf: its rows are positions [range.start, range.end) of the grower's
// row copy.
struct LeafRows {
  NodeRowRange range;
  std::uint32_t leaf = 0;
};

// leaf_of_row[rows[q]] = the leaf whose range holds position q, for every position of
// the given leaves, whose ranges must not overlap (sorted here by start). One pass
// spread over the pool by positions, so a tree's many small leaves cost no more hand-
// offs than one large one; repeated row ids are written as write_leaf_ids writes them.
// unmap_the_rest: every other position of rows gets NO_CACHED_LEAF, for a map that was
// not reset before the growth.
void write_leaf_map(std::span<const std::uint32_t> rows, std::vector<LeafRows>& leaves,
                    std::span<std::uint32_t> leaf_of_row, bool unmap_the_rest = false);

// 32-bit node count, saturating.
std::uint32_t node_count_u32(std::uint64_t n);

// x when positive, else 0 (NaN gives 0).
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace tarvolt
