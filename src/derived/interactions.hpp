// Automatic interaction columns: pairs of raw features found by a short probe
// boosting run (and, for numeric pairs, a split-half correlation screen), appended to
// the binned matrix as product columns and categorical pair-code columns.
#pragma once

#include <cstdint>
#include <array>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

struct TarvoltModel;

// The fit's interaction phase: with auto_interactions and at least two numeric raw
// features, or auto_cat_interactions, at least two categorical ones and a task other
// than "regression" and "poisson", it probes, selects pairs, appends their columns to
// `bins` (product columns first, then pair codes) and records the pairs and their
// edges in the model's interaction fields. Otherwise it changes nothing. x is the raw
// row-major training matrix; num_bins the fit's effective bin count.
void add_interaction_columns(TarvoltModel& model, BinnedData& bins, std::span<const double> x,
                             std::uint64_t n_rows, std::uint64_t n_features,
                             std::span<const double> y, std::uint64_t n_rounds,
                             std::uint64_t num_bins);

// --- Pieces of the phase, exposed for its tests ---

using FeaturePair = std::array<std::uint64_t, 2>;  // (i, j), i < j, raw feature ids

struct ScoredPair {
  std::uint64_t i = 0, j = 0;  // i < j
  double score = 0.0;
};

// The probe's trees: min(n_rounds, 15 below 5000 rows, else 6) depthwise trees on the
// raw bins from the mean start, each added at rate 0.3; the trees are only read.
std::vector<DecisionTree> grow_interaction_probe(const TarvoltModel& model, const BinnedData& bins,
                                                 std::span<const double> y, std::uint64_t n_rounds);

// Pairs of features split on at a node and its parent in the probe trees (both raw,
// different), each weighted by its count times sqrt of the two features' split counts,
// restricted to `allowed`; sorted by score descending, then (i, j).
std::vector<ScoredPair> probe_tree_pairs(std::span<const DecisionTree> trees,
                                         std::uint64_t n_features,
                                         std::span<const std::uint64_t> allowed);

// The split-half correlation screen of numeric pairs: pairs whose product correlates
// with y beyond both factors on the even and on the odd rows, with the same sign;
// best `cap` of them. Empty outside 2..128 numeric features or below 64 rows.
std::vector<ScoredPair> screen_numeric_pairs(std::span<const double> x, std::uint64_t n_rows,
                                             std::uint64_t n_features, std::span<const double> y,
                                             std::span<const std::uint64_t> numeric,
                                             std::uint64_t cap);

// At most `cap` pairs: up to min(cap, max(1, cap / 2)) screened ones first, then tree
// pairs not yet chosen.
std::vector<FeaturePair> select_numeric_pairs(std::span<const ScoredPair> screened,
                                              std::span<const ScoredPair> tree_pairs,
                                              std::uint64_t cap);

// Pair code of two category values: ((a * 67) XOR (b * 97)) AND 255 on the values
// truncated to signed 64-bit integers (saturating); NaN when either is NaN.
double categorical_pair_code(double a, double b);

// Appends a categorical column whose values are category codes: categories are its
// distinct non-NaN values ascending ([0.0] when there are none), NaN is missing. Both
// feature counts rise by one; the lookup-bucket columns are not extended. Returns the
// categories.
std::vector<double> append_pair_code_column(BinnedData& bins, std::span<const double> column);

}  // namespace tarvolt
