// Small trained models shared by the prediction suites: bins from random raw rows and
// random plain trees over them, so every evaluator can be checked against the codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "tree_test_util.hpp"

namespace predict_test {

using namespace tarvolt;

struct Trained {
  TarvoltModel m;
  std::vector<double> x;  // the training rows, row-major
  std::size_t n = 0;
  std::size_t d = 0;

  std::span<const double> row(std::size_t r) const {
    return std::span<const double>(x).subspan(r * d, d);
  }
};

// Three numeric columns and a categorical fourth; n_trees random depth-4 trees.
inline Trained random_trained(const std::string& task, std::size_t n_trees, std::size_t n_rows,
                              bool cat_splits, std::uint64_t seed) {
  Trained t;
  t.n = n_rows;
  t.d = 4;
  t.x = tree_test::random_raw_rows(t.n, t.d - 1, seed);
  t.m = make_default_model();
  t.m.task = task;
  t.m.cat_features = {false, false, false, true};
  t.m.learning_rate = 0.1;
  t.m.base_score = 0.25;
  BinnedData b = BinnedData::build(t.x, t.n, t.d, 32, t.m.cat_features, 0);
  for (std::size_t k = 0; k < n_trees; ++k)
    t.m.trees.push_back(tree_test::random_plain_tree(b, seed * 100 + k, 4, cat_splits));
  t.m.n_features = t.d;
  t.m.binned = std::move(b);
  return t;
}

// Puts a lookup table on the categorical column at the tree's first leaf.
inline void put_lookup_on_first_leaf(DecisionTree& tree) {
  std::size_t leaf = 0;
  while (tree.split_features[leaf] != NO_FEATURE) ++leaf;
  CatLookup lookup;
  lookup.feature = 3;
  lookup.default_value = -5.0;
  for (int c = 0; c < 21; ++c) lookup.bin_values.push_back(0.1 * c);
  tree.cat_lookups[leaf] = lookup;
}

}  // namespace predict_test
