// The monotone clamp of a finished tree: random trees over three numeric features
// (missing codes included) come out monotone in every constrained feature with the
// others fixed, a tree that already holds the order is left as it is, and splits on
// free features or beyond the sign table are left alone; shares of an ordered tree's
// leaves keep the order, by the products where they keep it, else by a clamp back.
#include <gtest/gtest.h>

#include <vector>

#include "platform/random.hpp"
#include "tree/monotone_bounds.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

constexpr std::uint16_t BINS = 6;   // codes 0..5, plus the missing code
constexpr std::uint16_t CODES = 7;  // per feature, the missing one last

std::uint16_t code(std::uint16_t k) { return k == BINS ? MISS : k; }

// Every combination of the three features' codes: row a * 49 + b * 7 + c.
BinnedData all_codes() {
  std::vector<std::vector<std::uint16_t>> codes(3);
  for (std::uint16_t a = 0; a < CODES; ++a)
    for (std::uint16_t b = 0; b < CODES; ++b)
      for (std::uint16_t c = 0; c < CODES; ++c) {
        codes[0].push_back(code(a));
        codes[1].push_back(code(b));
        codes[2].push_back(code(c));
      }
  const std::vector<double> edges = {0.5, 1.5, 2.5, 3.5, 4.5};
  return make_binned(codes, {edges, edges, edges});
}

std::size_t row_of(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  return std::size_t{a} * CODES * CODES + std::size_t{b} * CODES + c;
}

// Steps against the sign over every sweep of a constrained feature through its
// non-missing codes, the other two at every code (missing included).
int steps_against(const DecisionTree& t, const BinnedData& b, const std::vector<std::int8_t>& signs) {
  int against = 0;
  for (std::size_t f = 0; f < 3; ++f) {
    if (f >= signs.size() || signs[f] == 0) continue;
    for (std::uint16_t u = 0; u < CODES; ++u)
      for (std::uint16_t v = 0; v < CODES; ++v)
        for (std::uint16_t k = 0; k + 1 < BINS; ++k) {
          auto at = [&](std::uint16_t x) {
            const std::uint16_t c[3] = {f == 0 ? x : u, f == 1 ? x : (f == 0 ? u : v),
                                        f == 2 ? x : v};
            return leaf_value_binned(t, b, row_of(c[0], c[1], c[2]));
          };
          if ((at(k + 1) - at(k)) * signs[f] < 0.0) ++against;
        }
  }
  return against;
}

TEST(MonotoneClamp, RandomTreesComeOutMonotone) {
  const BinnedData b = all_codes();
  const std::vector<std::vector<std::int8_t>> tables = {{1}, {0, -1}, {1, 0, -1}, {-1, 1, 1}};
  int broken_before = 0;
  for (const std::vector<std::int8_t>& signs : tables) {
    for (std::uint64_t seed = 0; seed < 150; ++seed) {
      DecisionTree t = random_plain_tree(b, seed, 5, false);
      for (std::size_t i = 0; i < t.n_nodes(); ++i) t.node_h_sum[i] = 1.0 + (seed + i) % 7;
      if (steps_against(t, b, signs) > 0) ++broken_before;
      const bool changed = clamp_tree_to_monotone(t, signs);
      ASSERT_EQ(steps_against(t, b, signs), 0) << "seed " << seed;
      // A second pass finds the order kept and moves nothing.
      const std::vector<double> once = t.values.to_vector();
      EXPECT_FALSE(clamp_tree_to_monotone(t, signs));
      EXPECT_EQ(t.values.to_vector(), once);
      if (!changed) EXPECT_EQ(steps_against(t, b, signs), 0);
    }
  }
  EXPECT_GT(broken_before, 100);  // the random trees do test the clamp
}

TEST(MonotoneClamp, OrderedTreeAndFreeSplitsLeftAlone) {
  // Root on feature 0 at bin 2 (missing right), its left child on feature 1.
  TreeBuilder tb = TreeBuilder::with_capacity(5);
  tb.push_leaf();
  const auto [l, r] = tb.apply_split_candidate(0, numeric_split(0, 2, false), 0.0);
  const auto [ll, lr] = tb.apply_split_candidate(l, numeric_split(1, 1, true), -0.5);
  tb.values[ll] = -2.0;
  tb.values[lr] = 0.25;
  tb.values[r] = 0.75;
  const DecisionTree ordered = DecisionTree::from_builder(std::move(tb));

  struct Case {
    std::vector<std::int8_t> signs;
    bool changes;
  };
  const std::vector<Case> cases = {
      {{1}, false},       // left leaves below the right one already
      {{-1}, true},       // the other way round: values move
      {{0, 1}, false},    // -2 left of 0.25 under +1: in order
      {{0, -1}, true},    // -2 left of 0.25 under -1
      {{}, false},        // no table: nothing constrained
      {{0, 0, 1}, false}, // a constraint on a feature no split uses
  };
  const BinnedData b = all_codes();
  for (const Case& c : cases) {
    DecisionTree t = ordered;
    EXPECT_EQ(clamp_tree_to_monotone(t, c.signs), c.changes) << int(c.signs.empty() ? 9 : c.signs.back());
    EXPECT_EQ(steps_against(t, b, c.signs), 0);
    if (!c.changes) EXPECT_EQ(t.values.to_vector(), ordered.values.to_vector());
  }
}

TEST(MonotoneClamp, SharesOfAnOrderedTreeKeepItsOrder) {
  const BinnedData b = all_codes();
  const std::vector<std::vector<std::int8_t>> tables = {{1}, {1, 0, -1}, {-1, 1, 1}};
  const double levels[] = {1.0, 1.0, 0.5, 0.25, 0.0};
  int products = 0, reclamps = 0;
  for (const std::vector<std::int8_t>& signs : tables) {
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
      DecisionTree t = random_plain_tree(b, seed, 5, false);
      for (std::size_t i = 0; i < t.n_nodes(); ++i) t.node_h_sum[i] = 1.0 + (seed + i) % 7;
      clamp_tree_to_monotone(t, signs);
      ASSERT_TRUE(holds_monotone_order(t, signs));
      tarvolt::ChaCha12Rng rng(seed);
      // Even seeds: one share for every leaf (a factor keeps the order); odd: each its own.
      std::vector<double> shares(t.n_nodes(), levels[rng.next_u64() % 5]);
      if (seed % 2 == 1)
        for (double& a : shares) a = levels[rng.next_u64() % 5];
      const std::vector<double> before = t.values.to_vector();
      bool reclamped = true;
      scale_leaves_in_order(t, shares, signs, reclamped);
      ASSERT_EQ(steps_against(t, b, signs), 0) << "seed " << seed;
      EXPECT_TRUE(holds_monotone_order(t, signs));
      for (std::size_t v = 0; v < t.n_nodes(); ++v) {
        const bool leaf = t.split_features[v] == NO_FEATURE;
        if (!leaf)
          EXPECT_EQ(t.values[v], before[v]);  // inner nodes keep theirs
        else if (!reclamped)
          EXPECT_EQ(t.values[v], before[v] * shares[v]) << "seed " << seed << " node " << v;
      }
      ++(reclamped ? reclamps : products);
    }
  }
  // The fixture takes both ways.
  EXPECT_GT(products, 10);
  EXPECT_GT(reclamps, 10);
}

}  // namespace
