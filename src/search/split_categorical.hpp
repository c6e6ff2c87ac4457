// Categorical subset search: orders of a node's categories, the admissible cut
// positions of an order, and the prefix scan that sends the best subset left.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "search/split_params.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// A category bin with its histogram sums (or, for other callers, an item id with a
// weighted sum and a weight).
struct CatItem {
  std::uint64_t bin = 0;
  double grad = 0.0;
  double hess = 0.0;
};

// The scales an order of categories is measured on, so that weights or labels in
// other units give the same orders: `row_hess`, one row's hessian at the node (its
// hessian sum over its row count), the unit of the smoothing floors; `noise`, the
// gains' unit (sum g^2 / sum h, the dispersion), the variance of a gradient per unit
// of hessian that a category's mean is shrunk against.
struct CatOrderScales {
  double row_hess;
  double noise;
};

// Up to four distinct orders of the items (given in ascending bin order); m is the
// node's prior mean, c the smoothing weight (in the hessians' units), b the matrix's
// cat_prototype_bins.
std::vector<std::vector<CatItem>> order_categories(std::span<const CatItem> items,
                                                   std::uint64_t b, double m, double c,
                                                   CatOrderScales scales);

// One row's hessian at a node of `rows` rows and hessian sum `hess` (1 when that gives
// no positive finite value).
double row_hessian_unit(double hess, std::size_t rows);

// Hessians, in the fit's mean row weight, below which a category or a side of a cut
// counts as empty, and below which a node's present rows give no prior mean (0 then).
inline constexpr double EMPTY_HESSIAN = 1e-12;
inline constexpr double PRIOR_MIN_HESSIAN = 1e-10;

// One byte per cut position of the order (n - 1 of them, none for n < 2): 1 when
// the cut after that position is scored. `weight_unit`: the fit's mean row weight.
std::vector<std::uint8_t> select_cut_candidates(std::span<const CatItem> items, std::uint64_t b,
                                                double weight_unit = 1.0);

// Subset search of categorical feature f on its sums (exactly its S slots) at the
// node, given the feature's missing penalty mp; the node's rows are not read.
SplitCandidate find_categorical_split(std::uint64_t f, const SplitParams& params,
                                      const FeatureHistogram& hist, const SplitNode& node,
                                      double mp);

// order = the positions 0..n-1 of the keys in stable ascending order, NaN keys last
// and -0.0 equal to 0.0: the order std::stable_sort gives with split_math::key_less,
// found by radix passes over the keys' bits.
void stable_key_order(std::span<const double> keys, std::vector<std::uint32_t>& order);

// Bitset words with bit (bin mod 64) of word (bin div 64) set for every bin given,
// just long enough for the largest.
std::vector<std::uint64_t> bins_to_mask(std::span<const CatItem> left_items);

}  // namespace tarvolt
