// Fixtures for the lookup-table and leaf-model suites: binned matrices whose
// categorical features carry lookup-bucket columns as binning builds them (a copy of
// the codes, bucket count = kept categories + 1), and small trees.
#pragma once

#include <cstdint>
#include <vector>

#include "split_test_util.hpp"
#include "tree/decision_tree.hpp"

namespace lookup_test {

using namespace tarvolt;
using split_test::MISS;

// Feature f has bins[f] slots (categorical: bins[f] - 1 kept categories plus the
// other bin, all of them lookup buckets).
inline BinnedData lookup_matrix(const std::vector<std::vector<std::uint16_t>>& codes,
                                const std::vector<std::size_t>& bins,
                                const std::vector<bool>& categorical) {
  BinnedData b = split_test::matrix_from_codes(codes, bins, categorical);
  for (std::size_t f = 0; f < codes.size(); ++f) {
    if (!b.is_categorical[f]) continue;
    b.cll_n_bins[f] = bins[f];
    std::copy(codes[f].begin(), codes[f].end(),
              b.cll_hash_bins.mut().begin() + std::size_t{b.cll_hash_columns[f]} * b.n_rows);
  }
  return b;
}

// A stump on feature f at split bin 0: codes 0 go left, the rest right.
inline DecisionTree stump(std::uint32_t f, double left_value, double right_value) {
  TreeBuilder tb = TreeBuilder::with_capacity(3);
  tb.push_leaf();
  tb.apply_split(0, f, 0, true, false, 0.0, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, false, {});
  tb.values[1] = left_value;
  tb.values[2] = right_value;
  return DecisionTree::from_builder(std::move(tb));
}

// A single leaf of value v.
inline DecisionTree one_leaf(double v) {
  TreeBuilder tb = TreeBuilder::with_capacity(1);
  tb.push_leaf();
  tb.values[0] = v;
  return DecisionTree::from_builder(std::move(tb));
}

}  // namespace lookup_test
