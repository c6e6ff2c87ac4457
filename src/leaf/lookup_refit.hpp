// Lookup-table leaf refits: re-estimating existing categorical tables on a row subset
// (the honest rows), and attaching one-feature tables to the leaves of oblivious
// trees, whose growth never attaches any.
#pragma once

#include <cstdint>
#include <span>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Every node with a categorical table gets its value (the growers' node value without
// L1, when its rows carry hessian) and every cell re-estimated on `rows`; cells are
// keyed exactly as the binned evaluators key them. Numeric tables are left alone.
void fit_leaf_cat_lookups(DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> grad, std::span<const double> hess,
                          double lambda, double strength, double min_child_weight,
                          std::span<const std::uint32_t> rows);

// Every table of the tree, numeric ones included, gets its cells re-estimated on `rows`
// with the growers' cell rule, pulled toward the node's current value, which becomes
// the table's default; keys, strides and coarse bins stay. For trees grown on
// transformed gradients: their tables were fitted on the transform's scale.
void revalue_leaf_lookups(DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> grad, std::span<const double> hess,
                          double lambda, double strength, double min_child_weight,
                          std::span<const std::uint32_t> rows);

// Each leaf with at least two rows gets a table over the categorical feature whose
// bins best separate its rows (one cell per bin), when that gain is positive; the
// leaf's value stays and is the table's default.
void fit_oblivious_cat_lookups(DecisionTree& tree, const BinnedData& binned,
                               std::span<const double> grad, std::span<const double> hess,
                               double lambda, double gamma, double min_child_weight,
                               double strength, std::span<const std::uint32_t> rows);

}  // namespace tarvolt
