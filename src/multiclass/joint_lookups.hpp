// Lookup leaves shared by the classes of a multi-output tree: one cell layout per
// well-populated leaf, chosen on the K-vector gradients, and the joint fit of its cells
// for all classes with the full softmax Hessian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "search/lookup_search.hpp"
#include "tree/cat_lookup.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

struct TarvoltModel;

// The cell structure of a lookup leaf without values; its n_buckets is the cell count.
// The leaf-model search takes the same record as a fixed table shape.
using LookupLayout = LookupShape;

// One optional layout per node of a tree (only leaves hold one).
using NodeLayouts = std::vector<std::optional<LookupLayout>>;

// Per class, one optional table per node of a tree.
using JointLookupColumns = std::vector<std::vector<std::optional<CatLookup>>>;

// The cell of training row `row` under a layout, by the key rule of CatLookup tables;
// nothing when a code is missing, or a single column's code lies beyond the cells. A
// direct pair or triple whose codes exceed its strides or cells breaks the lookup
// columns' invariant (codes below their bucket counts) and throws.
std::optional<std::uint64_t> layout_cell(const LookupLayout& layout, const BinnedData& binned,
                                         std::size_t row);

// Whether a round of `trees` multi-output trees over k classes chooses lookup layouts:
// leaf experts with lookup leaves and at least three classes.
bool round_searches_layouts(const TarvoltModel& model, std::size_t k, std::size_t trees);

// Whether such a round also fits joint tables, given whether the coupled refit served
// every tree: the joint mode with coupled leaves, outside probability averaging.
bool round_fits_joint_lookups(const TarvoltModel& model, bool coupled_for_every_tree);

// Least leaf rows for a layout or a joint table: max(2K, 8).
std::size_t joint_lookup_min_rows(std::size_t k);

struct LayoutSearchParams {
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  std::size_t k = 0;  // classes; gradients are output-major with stride binned.n_rows
};

// The layout of every leaf of `tree` with enough of the leaf rows: the best single
// lookup column, pair (direct up to 256 cells, else hashed) or triple (direct, at most
// 256 cells) by the K-class Newton gain of its cells. Empty for every node when fewer
// than two lookup columns are categorical with two or more buckets.
NodeLayouts search_lookup_layouts(const BinnedData& binned, std::span<const double> grad,
                                  std::span<const double> hess, const DecisionTree& tree,
                                  std::span<const std::uint32_t> leaf_rows,
                                  const LayoutSearchParams& params);

// Per class, the tables of the leaves with a layout: each cell with enough hessian
// takes the centred, capped Newton step of its K x K softmax system, pulled toward the
// node's coupled values u with weight cat_lookup_smooth; other cells and the default
// take u. Nothing for a tree whose coupled values or layouts do not match its nodes.
JointLookupColumns fit_joint_lookups(const TarvoltModel& model, const DecisionTree& tree,
                                     const BinnedData& binned, std::span<const double> labels,
                                     std::span<const double> probs, std::size_t k,
                                     std::span<const std::uint32_t> leaf_rows,
                                     const NodeLayouts& layouts, const CoupledLeafValues& coupled);

// Installs a class's joint table at node n, clearing the node's leaf terms (ramp, pair
// and quadratic) where their columns reach it.
void install_joint_lookup(DecisionTree& tree, std::size_t n, const CatLookup& table);

}  // namespace tarvolt
