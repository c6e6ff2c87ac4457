// Small fixtures of the refine suites: hand-made trees of a given shape and a model
// record around them.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model.hpp"
#include "tree/decision_tree.hpp"
#include "tree_test_util.hpp"

namespace refine_test {

using namespace tarvolt;

// A perfect tree of the given depth, every split numeric on `feature` at bin
// `depth_bin[d]` of its depth, nodes numbered level by level (root 0, children of i
// at 2i + 1 and 2i + 2); leaf values 0.
inline DecisionTree perfect_tree(int depth, std::uint32_t feature = 0,
                                 std::vector<std::uint16_t> depth_bin = {1, 0, 2}) {
  TreeBuilder b = TreeBuilder::with_capacity(64);
  b.push_leaf();
  std::vector<std::uint32_t> level{0};
  for (int d = 0; d < depth; ++d) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t node : level) {
      const auto [l, r] = b.apply_split_candidate(
          node, tree_test::numeric_split(feature, depth_bin[static_cast<std::size_t>(d)], true), 0.0);
      next.push_back(l);
      next.push_back(r);
    }
    level = next;
  }
  return DecisionTree::from_builder(std::move(b));
}

// Nodes reachable from the root.
inline std::size_t reachable_nodes(const DecisionTree& t) {
  std::size_t count = 0;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    ++count;
    if (t.split_features[v] == NO_FEATURE) continue;
    stack.push_back(t.left_children[v]);
    stack.push_back(t.right_children[v]);
  }
  return count;
}

// Every leaf-term column compared exactly.
inline bool same_leaf_terms(const DecisionTree& a, const DecisionTree& b) {
  return a.terms().ramp_k == b.terms().ramp_k && a.terms().ramp_features == b.terms().ramp_features &&
         a.terms().ramp_slopes == b.terms().ramp_slopes && a.terms().leaf_pair_features == b.terms().leaf_pair_features &&
         a.terms().leaf_pair_slopes == b.terms().leaf_pair_slopes && a.terms().quad_pairs == b.terms().quad_pairs &&
         a.terms().quad_n_interactions == b.terms().quad_n_interactions && a.terms().quad_slopes == b.terms().quad_slopes;
}

}  // namespace refine_test
