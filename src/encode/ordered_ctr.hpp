// Ordered target statistics: out-of-fold smoothed target means and log counts of
// categorical features, their pairs and (binary) triples, fitted on the training rows
// and replayed from full-data tables on new rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/records.hpp"
#include "platform/random.hpp"

namespace tarvolt {

struct TarvoltModel;

// Per distinct key, in order of first appearance: row count and sum of values.
struct KeySums {
  std::vector<std::int64_t> keys;
  std::vector<std::uint64_t> count;
  std::vector<double> sum;            // added in row order
  std::vector<std::uint32_t> id_of_row;
  std::size_t size() const { return keys.size(); }
};

// Counts and sums over index i below the shorter of the two lengths.
KeySums sum_by_key(std::span<const std::int64_t> keys, std::span<const double> values);

// One encoded key column.
struct OrderedCtrEncoding {
  std::vector<double> ctr;    // out-of-fold smoothed mean, averaged over the permutations
  std::vector<double> count;  // out-of-fold ln(1 + count), averaged likewise
  CategoryValueMap ctr_map;   // key -> (S + a * prior) / (n + a) over all rows
  CategoryValueMap count_map; // key -> ln(1 + n) over all rows
};

// Each of max(P, 1) permutations cuts the shuffled rows into min(max(n, 2), 5)
// contiguous blocks; a row's values come from the rows outside its own block. The
// generator advances by one shuffle per permutation when n > 1.
OrderedCtrEncoding fit_ordered_ctr_column(std::span<const std::int64_t> keys,
                                          std::span<const double> targets, std::size_t n_rows,
                                          double prior, double a, std::uint64_t permutations,
                                          ChaCha12Rng& generator);

// Empties the eleven trained ordered_ctr_* fields and sets the prior to 0.
void clear_ordered_ctr_state(TarvoltModel& model);

// The training columns (two per single, three per pair or triple, in that order) and
// the ordered_ctr_* model fields, which are reset first. Nothing unless ordered_ctr
// is set. x is row-major n_rows x n_features.
std::vector<std::vector<double>> fit_ordered_ctr(TarvoltModel& model, std::span<const double> x,
                                                 std::span<const double> y, std::size_t n_rows,
                                                 std::size_t n_features);

// The same columns for new rows (row-major, `width` values per row) from the stored
// full-data tables. Entries naming a feature at or beyond the width are skipped.
std::vector<std::vector<double>> apply_ordered_ctr(const TarvoltModel& model,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t width);

// The number of columns apply_ordered_ctr gives for rows of this width.
std::size_t ordered_ctr_column_count(const TarvoltModel& model, std::size_t width);

}  // namespace tarvolt
