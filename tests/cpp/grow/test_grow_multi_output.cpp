// The multi-output depthwise grower: node statistics and values, leaf rules, feature
// sampling, deep limits and the complexity penalty.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "grow/grow_multi_output.hpp"
#include "grow/grow_multi_output_oblivious.hpp"
#include "multi_output_test_util.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace tarvolt;

// 3 classes over 240 rows: feature 0 (8 bins) decides the class, feature 1 is noise.
mo_test::MoData three_class_data() {
  const std::size_t n = 240;
  std::vector<std::uint16_t> f0(n), f1(n);
  std::vector<std::size_t> labels(n);
  split_test::Lcg rng(7);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = static_cast<std::uint16_t>(r % 8);
    f1[r] = static_cast<std::uint16_t>(rng.next() % 8);
    labels[r] = f0[r] < 3 ? 0 : (f0[r] < 6 ? 1 : 2);
  }
  return mo_test::from_labels(split_test::matrix_from_codes({f0, f1}, {8, 8}), labels, 3, 0.3);
}

// Whether row r of b goes down tree t through `node` (numeric splits: code <= bin left).
bool reaches(const DecisionTree& t, const BinnedData& b, std::uint32_t r, std::size_t node) {
  std::size_t at = 0;
  while (at != node && t.split_features[at] != NO_FEATURE) {
    const std::uint16_t code = b.bin_indices[t.split_features[at] * b.n_rows + r];
    at = code <= t.split_bins[at] ? t.left_children[at] : t.right_children[at];
    if (at > node) return false;
  }
  return at == node;
}

MultiOutputGrowParams params(const mo_test::MoData& d, const std::vector<std::uint8_t>& mask) {
  MultiOutputGrowParams p;
  p.binned = &d.b;
  p.grad = d.grad;
  p.hess = d.hess;
  p.lambda = 1.0;
  p.probs = d.probs;
  p.n_outputs = d.k;
  p.rows = d.rows;
  p.max_depth = 3;
  p.feature_mask = mask;
  p.seed = 11;
  return p;
}

TEST(GrowMultiOutput, NodeStatisticsAndFirstOutputValues) {
  const mo_test::MoData d = three_class_data();
  const std::vector<std::uint8_t> mask = {1, 1};
  const DecisionTree t = grow_multi_output_tree(params(d, mask));
  ASSERT_GT(t.n_nodes(), 1u);
  EXPECT_EQ(t.split_features[0], 0u);  // the informative feature
  EXPECT_EQ(t.node_count[0], 240u);
  // Every node: count, hessian over all outputs and the output-0 value of its rows.
  const std::size_t n = d.b.n_rows;
  for (std::size_t node = 0; node < t.n_nodes(); ++node) {
    double g0 = 0.0, h0 = 0.0, h = 0.0;
    std::uint32_t count = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
      if (!reaches(t, d.b, r, node)) continue;
      ++count;
      g0 += d.grad[r];
      h0 += d.hess[r];
      for (std::size_t k = 0; k < 3; ++k) h += d.hess[k * n + r];
    }
    EXPECT_EQ(t.node_count[node], count) << node;
    EXPECT_NEAR(t.node_h_sum[node], h, 1e-9) << node;
    EXPECT_NEAR(t.values[node], -g0 / (h0 + 1.0 + 1.0 / std::sqrt(std::max<double>(count, 1))), 1e-12) << node;
  }
}

// Nodes large enough to sum their outputs one task per output: the root's hessian
// total is, bit for bit, each output's sum over the rows in the order they were given
// (shuffled here, with uneven gradients, so another order shows) added over the
// outputs, every node's count and total match its rows, and the tree is the same on
// one thread and on four.
TEST(GrowMultiOutput, LargeNodesSumEachOutputInRowOrderOnAnyPool) {
  const std::size_t n = 60000, k = 4;
  std::vector<std::vector<std::uint16_t>> codes(5, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  split_test::Lcg rng(19);
  for (std::size_t r = 0; r < n; ++r) {
    for (auto& c : codes) c[r] = static_cast<std::uint16_t>(rng.below(32));
    labels[r] = (codes[0][r] / 8 + codes[1][r] / 16 + (rng.below(10) == 0 ? 1 : 0)) % 4;
  }
  mo_test::MoData d = mo_test::from_labels(
      split_test::matrix_from_codes(codes, std::vector<std::size_t>(5, 32)), labels, k, 0.3);
  for (double& g : d.grad) g *= 0.5 + rng.uniform();
  for (double& h : d.hess) h *= 0.5 + rng.uniform();
  std::vector<std::uint32_t> order = split_test::all_rows(n);
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  d.use_rows(order);
  const std::vector<std::uint8_t> mask(5, 1);
  MultiOutputGrowParams p = params(d, mask);
  p.max_depth = 4;
  DecisionTree one, four;
  par::Pool(1).install([&] { one = grow_multi_output_tree(p); });
  par::Pool(4).install([&] { four = grow_multi_output_tree(p); });
  ASSERT_GT(one.n_nodes(), 7u);
  EXPECT_EQ(one.split_features, four.split_features);
  EXPECT_EQ(one.split_bins, four.split_bins);
  EXPECT_EQ(one.values, four.values);
  EXPECT_EQ(one.node_h_sum, four.node_h_sum);
  double root = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    double h = 0.0;
    for (const std::uint32_t r : order) h += d.hess[j * n + r];
    root += h;
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(one.node_h_sum[0]), std::bit_cast<std::uint64_t>(root));
  for (std::size_t node = 0; node < one.n_nodes(); ++node) {
    double h = 0.0;
    std::uint32_t count = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
      if (!reaches(one, d.b, r, node)) continue;
      ++count;
      for (std::size_t j = 0; j < k; ++j) h += d.hess[j * n + r];
    }
    EXPECT_EQ(one.node_count[node], count) << node;
    EXPECT_NEAR(one.node_h_sum[node], h, 1e-7 * h) << node;
  }
}

TEST(GrowMultiOutput, LeafRulesAndLimits) {
  mo_test::MoData d = three_class_data();
  const std::vector<std::uint8_t> both = {1, 1}, none = {0, 0};
  struct Case {
    const char* name;
    std::uint64_t max_depth;
    std::vector<std::uint32_t> rows;
    const std::vector<std::uint8_t>* mask;
    double mcw;
    bool single_leaf;
  };
  const std::vector<std::uint32_t> all = split_test::all_rows(240);
  const Case cases[] = {
      {"depth 0", 0, all, &both, 0.0, true},
      {"one row", 5, {3}, &both, 0.0, true},
      {"hessian below min_child_weight", 5, all, &both, 1e9, true},
      {"no allowed feature", 5, all, &none, 0.0, true},
      {"depth 40 stays bounded", 40, all, &both, 0.0, false},
      {"depth 64 wraps the capacity shift", 64, all, &both, 0.0, false},
  };
  for (const Case& c : cases) {
    d.use_rows(c.rows);
    MultiOutputGrowParams p = params(d, *c.mask);
    p.max_depth = c.max_depth;
    p.min_child_weight = c.mcw;
    const DecisionTree t = grow_multi_output_tree(p);
    EXPECT_EQ(t.n_nodes() == 1, c.single_leaf) << c.name;
    EXPECT_EQ(t.node_count[0], c.rows.size()) << c.name;
    for (const double v : t.values) EXPECT_TRUE(std::isfinite(v)) << c.name;
  }
}

TEST(GrowMultiOutput, FeatureSampleDependsOnSeedOnly) {
  const mo_test::MoData d = three_class_data();
  const std::vector<std::uint8_t> mask = {1, 1};
  MultiOutputGrowParams p = params(d, mask);
  p.colsample_bylevel = 0.5;  // one of the two features per node
  const DecisionTree a = grow_multi_output_tree(p), b = grow_multi_output_tree(p);
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  // Over several seeds the noise feature gets sampled alone at the root sometimes.
  bool noise_root = false;
  for (std::uint64_t s = 0; s < 16 && !noise_root; ++s) {
    p.seed = s;
    noise_root = grow_multi_output_tree(p).split_features[0] == 1;
  }
  EXPECT_TRUE(noise_root);
  // NaN means no sampling: the informative feature always wins the root.
  p.colsample_bylevel = std::nan("");
  for (std::uint64_t s = 0; s < 4; ++s) {
    p.seed = s;
    EXPECT_EQ(grow_multi_output_tree(p).split_features[0], 0u);
  }
}

TEST(GrowMultiOutput, SignalGateStopsNoiseSplitsAndKeepsSignal) {
  // Both growers: on the noise feature alone a split only beats its own shuffled
  // gradients by chance, so a gate of 3 leaves the root a leaf; the class feature
  // beats its shuffle by far and still splits the root.
  mo_test::MoData d = three_class_data();
  const std::vector<std::uint8_t> noise = {0, 1}, signal = {1, 0};
  using Grower = DecisionTree (*)(const MultiOutputGrowParams&);
  const std::pair<const char*, Grower> growers[] = {{"depthwise", grow_multi_output_tree},
                                                    {"oblivious", grow_multi_output_oblivious}};
  for (const auto& [name, grow] : growers) {
    d.b.signal_gate = 0.0;
    ASSERT_GT(grow(params(d, noise)).n_nodes(), 1u) << name;  // without the gate noise splits
    d.b.signal_gate = 3.0;
    EXPECT_EQ(grow(params(d, noise)).n_nodes(), 1u) << name;
    const DecisionTree kept = grow(params(d, signal));
    ASSERT_GT(kept.n_nodes(), 1u) << name;
    EXPECT_EQ(kept.split_features[0], 0u) << name;
  }
}

TEST(GrowMultiOutput, AdaptivePenaltyCountsInTheGainsUnit) {
  mo_test::MoData d = three_class_data();
  d.use_rows(d.rows);
  const std::vector<std::uint8_t> mask = {0, 1};  // only the noise feature
  MultiOutputGrowParams p = params(d, mask);
  p.max_depth = 6;
  const std::size_t plain = grow_multi_output_tree(p).n_nodes();
  p.adaptive = true;
  const DecisionTree penalised = grow_multi_output_tree(p);
  EXPECT_LE(penalised.n_nodes(), plain);
  // Gradients 20 times smaller shrink the gains and their unit alike: the same splits. A
  // penalty of fixed size pruned every split here (the noise feature's gains fell below it).
  std::vector<double> small(d.grad.begin(), d.grad.end());
  for (double& v : small) v *= 0.05;
  p.grad = small;
  const DecisionTree weak = grow_multi_output_tree(p);
  EXPECT_EQ(weak.split_features, penalised.split_features);
  EXPECT_EQ(weak.split_bins, penalised.split_bins);
  // Weights times 4 (gradients, hessians and the hessian settings alike): the same tree.
  std::vector<double> g4(d.grad.begin(), d.grad.end()), h4(d.hess.begin(), d.hess.end());
  for (double& v : g4) v *= 4.0;
  for (double& v : h4) v *= 4.0;
  p.grad = g4;
  p.hess = h4;
  p.lambda *= 4.0;
  p.min_child_weight *= 4.0;
  p.weight_unit *= 4.0;
  const DecisionTree scaled = grow_multi_output_tree(p);
  EXPECT_EQ(scaled.split_features, penalised.split_features);
  EXPECT_EQ(scaled.split_bins, penalised.split_bins);
}

}  // namespace

namespace {

using namespace tarvolt;

TEST(GrowMultiOutputOblivious, OneRulePerLevelAndFiniteValues) {
  mo_test::MoData d = three_class_data();
  const std::vector<std::uint8_t> mask = {1, 1};
  for (const double lambda : {1.0, 0.0}) {
    for (const bool coupled : {false, true}) {
      MultiOutputGrowParams p = params(d, mask);
      p.lambda = lambda;
      p.coupled = coupled;
      p.max_depth = 40;  // bounded by the rows, not 2^depth
      const DecisionTree t = grow_multi_output_oblivious(p);
      ASSERT_GT(t.n_nodes(), 1u);
      EXPECT_EQ(t.split_features[0], 0u);
      // Walk level by level: every split node of a level carries the same rule.
      std::vector<std::uint32_t> level{0};
      while (!level.empty()) {
        std::vector<std::uint32_t> next;
        const std::uint32_t first = level[0];
        for (const std::uint32_t v : level) {
          EXPECT_TRUE(std::isfinite(t.values[v])) << lambda;
          if (t.split_features[v] == NO_FEATURE) {
            if (t.node_count[v] == 0) EXPECT_EQ(t.values[v], 0.0);
            continue;
          }
          EXPECT_EQ(t.split_features[v], t.split_features[first]);
          EXPECT_EQ(t.split_bins[v], t.split_bins[first]);
          next.push_back(t.left_children[v]);
          next.push_back(t.right_children[v]);
        }
        level = std::move(next);
      }
    }
  }
}

// Feature 1 holds the classes' codes 0..7; feature 0 holds the same codes but is missing
// wherever feature 1 is below 3. Every cut of feature 1 from code 2 up has a cut of
// feature 0, missing rows left, that routes the rows alike, so the two tie but for the
// missing-value charge that feature 0's level pays: the level takes feature 1 (without
// the charge the tie goes to the earlier feature).
TEST(GrowMultiOutputOblivious, ALevelPaysTheMissingValueChargePerLeaf) {
  const std::size_t n = 240;
  std::vector<std::uint16_t> f0(n), f1(n);
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    f1[r] = static_cast<std::uint16_t>(r % 8);
    f0[r] = f1[r] < 3 ? split_test::MISS : f1[r];
    labels[r] = f1[r] < 3 ? 0 : (f1[r] < 6 ? 1 : 2);
  }
  const mo_test::MoData d =
      mo_test::from_labels(split_test::matrix_from_codes({f0, f1}, {8, 8}), labels, 3, 0.3);
  const std::vector<std::uint8_t> mask = {1, 1};
  for (const bool coupled : {false, true}) {
    MultiOutputGrowParams p = params(d, mask);
    p.coupled = coupled;
    p.max_depth = 1;
    const DecisionTree t = grow_multi_output_oblivious(p);
    ASSERT_GT(t.n_nodes(), 1u) << coupled;
    EXPECT_EQ(t.split_features[0], 1u) << coupled;
  }
}

TEST(GrowMultiOutputOblivious, DepthZeroAndNoGainGiveOneLeaf) {
  mo_test::MoData d = three_class_data();
  const std::vector<std::uint8_t> both = {1, 1};
  MultiOutputGrowParams p = params(d, both);
  p.max_depth = 0;
  DecisionTree t = grow_multi_output_oblivious(p);
  EXPECT_EQ(t.n_nodes(), 1u);
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_EQ(t.node_count[0], 0u);
  // A gamma no split can pay ends growth at the root, which keeps its statistics.
  p.max_depth = 4;
  p.gamma = 1e9;
  t = grow_multi_output_oblivious(p);
  EXPECT_EQ(t.n_nodes(), 1u);
  EXPECT_EQ(t.node_count[0], 240u);
  EXPECT_NE(t.values[0], 0.0);
}

TEST(GrowMultiOutputOblivious, LeafGroupsAndThreadsDoNotChangeTheTree) {
  // One leaf per histogram group against every leaf in one group, plain and coupled,
  // with categorical and numeric features and missing codes; one thread against four
  // (the level's features scored at once, each with a share of the budget).
  const std::size_t n = 300;
  std::vector<std::uint16_t> f0(n), f1(n), f2(n);
  std::vector<std::size_t> labels(n);
  split_test::Lcg rng(3);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = static_cast<std::uint16_t>(rng.below(6));
    f1[r] = r % 11 == 0 ? MISSING_BIN : static_cast<std::uint16_t>(rng.below(9));
    f2[r] = static_cast<std::uint16_t>(rng.below(5));
    labels[r] = (f0[r] + f2[r] + rng.below(2)) % 3;
  }
  const mo_test::MoData d = mo_test::from_labels(
      split_test::matrix_from_codes({f0, f1, f2}, {6, 9, 5}, {true, false, true}), labels, 3, 0.4);
  const std::vector<std::uint8_t> mask = {1, 1, 1};
  for (const bool coupled : {false, true}) {
    MultiOutputGrowParams p = params(d, mask);
    p.max_depth = 5;
    p.coupled = coupled;
    DecisionTree whole, pooled, grouped;
    par::Pool(1).install([&] { whole = grow_multi_output_oblivious(p); });
    par::Pool(4).install([&] { pooled = grow_multi_output_oblivious(p); });
    p.level_histogram_budget = 1;
    par::Pool(4).install([&] { grouped = grow_multi_output_oblivious(p); });
    ASSERT_GT(whole.n_nodes(), 7u);
    for (const DecisionTree* other : {&pooled, &grouped}) {
      EXPECT_EQ(whole.split_features, other->split_features) << coupled;
      EXPECT_EQ(whole.split_bins, other->split_bins) << coupled;
      EXPECT_EQ(whole.cat_left_masks, other->cat_left_masks) << coupled;
      EXPECT_EQ(whole.values, other->values) << coupled;
      EXPECT_EQ(whole.node_h_sum, other->node_h_sum) << coupled;
    }
  }
}

}  // namespace

namespace {

using namespace tarvolt;

TEST(GrowMultiOutputOblivious, CategoricalPairReplacesAWeakLevelSplit) {
  // The class is an interaction of two categorical features that neither shows alone.
  const std::size_t n = 1200;
  std::vector<std::uint16_t> a(n), b(n);
  std::vector<std::size_t> labels(n);
  split_test::Lcg rng(9);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = static_cast<std::uint16_t>(rng.below(4));
    b[r] = static_cast<std::uint16_t>(rng.below(4));
    labels[r] = ((a[r] + b[r]) % 2 == 0) ? 0 : 1 + (rng.below(10) == 0);
  }
  const mo_test::MoData d = mo_test::from_labels(
      split_test::matrix_from_codes({a, b}, {5, 5}, {true, true}), labels, 3, 0.0);
  const std::vector<std::uint8_t> mask = {1, 1};
  MultiOutputGrowParams p = params(d, mask);
  p.max_depth = 2;
  const DecisionTree plain = grow_multi_output_oblivious(p);
  p.cat_pairs.enabled = true;
  p.cat_pairs.min_node_rows = 64;
  const DecisionTree paired = grow_multi_output_oblivious(p);
  ASSERT_GT(paired.n_nodes(), 1u);
  EXPECT_NE(paired.cat_pair_feat2[0], NO_FEATURE);
  EXPECT_TRUE(plain.n_nodes() == 1 || plain.cat_pair_feat2[0] == NO_FEATURE);
  // The pair must beat the level's own split by gain_margin: a margin no pair clears
  // leaves the plain tree.
  ASSERT_GT(plain.n_nodes(), 1u);
  p.cat_pairs.gain_margin = 1e6;
  const DecisionTree strict = grow_multi_output_oblivious(p);
  EXPECT_EQ(strict.cat_pair_feat2[0], NO_FEATURE);
  EXPECT_EQ(strict.split_features, plain.split_features);
  EXPECT_EQ(strict.split_bins, plain.split_bins);
}

}  // namespace
