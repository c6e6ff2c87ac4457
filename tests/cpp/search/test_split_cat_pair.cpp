// Single-output categorical-pair search: the gate, recovery of a two-feature
// interaction, the order of cells by their smoothed ratios, the reported (blended)
// gain, bucket maps, the acceptance bar and the placement of missing rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "search/split_cat_pair.hpp"
#include "search/split_drivers.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// Two 8-category features whose XOR-style interaction drives the target, a third
// pure-noise categorical feature and one numeric feature. Gradients are -y + noise,
// unit hessians; `missing_b` rows lose feature 1 and get a strong positive gradient.
struct PairNode {
  BinnedData b;
  Grads g;
  std::vector<std::uint32_t> rows;
};

bool xor_class(std::uint16_t a, std::uint16_t c) { return (a < 4) != (c % 2 == 0); }

PairNode xor_node(std::size_t n, double missing_b = 0.0, std::uint64_t seed = 3,
                  bool (*positive)(std::uint16_t, std::uint16_t) = xor_class) {
  Lcg rng(seed);
  std::vector<std::vector<std::uint16_t>> codes(4, std::vector<std::uint16_t>(n));
  PairNode node;
  node.g = Grads{std::vector<double>(n), std::vector<double>(n, 1.0)};
  for (std::size_t r = 0; r < n; ++r) {
    const auto a = static_cast<std::uint16_t>(rng.below(8));
    const auto c = static_cast<std::uint16_t>(rng.below(8));
    codes[0][r] = a;
    codes[1][r] = c;
    codes[2][r] = static_cast<std::uint16_t>(rng.below(8));
    codes[3][r] = static_cast<std::uint16_t>(rng.below(16));
    const double y = positive(a, c) ? 1.0 : -1.0;
    node.g.grad[r] = -y + 0.3 * (rng.uniform() - 0.5);
    if (rng.uniform() < missing_b) {
      codes[1][r] = MISS;
      node.g.grad[r] = 3.0;
    }
  }
  node.b = matrix_from_codes(codes, {9, 9, 9, 16}, {true, true, true, false});
  node.rows = all_rows(n);
  return node;
}

JitCatPairSettings on() {
  JitCatPairSettings s;
  s.enabled = true;
  s.min_node_rows = 16;
  return s;
}

// The regularisation the pair scores read (lambda_reg, l1_reg, gamma,
// min_child_weight, cat_smooth) on the node's matrix and gradients.
SplitParams pair_params(const PairNode& node, SplitParams gains = {.lambda_reg = 1.0,
                                                                   .min_child_weight = 1.0,
                                                                   .cat_smooth = 10.0,
                                                                   .dispersion = 1.0}) {
  return on_data(gains, node.b, node.g);
}

SplitNode split_node(const PairNode& node) {
  return {node.rows, sum_of(node.g.grad, node.rows), sum_of(node.g.hess, node.rows)};
}

SplitCandidate search(const PairNode& node, const JitCatPairSettings& s, double best_gain = NEG_INF,
                      std::uint64_t depth = 0, std::vector<std::uint64_t> features = {0, 1, 2, 3}) {
  return cat_pair_split_search(pair_params(node), split_node(node), best_gain, features, depth, s);
}

SplitCandidate search_with(const PairNode& node, const SplitParams& gains,
                           std::vector<std::uint64_t> features, std::uint64_t depth = 0) {
  return cat_pair_split_search(pair_params(node, gains), split_node(node), NEG_INF, features,
                               depth, on());
}

TEST(CatPairSearch, FindsTheInteractionAndRoutesEveryCellByIt) {
  const PairNode node = xor_node(4000);
  const SplitCandidate c = search(node, on());
  ASSERT_TRUE(c.is_cat_pair_split);
  EXPECT_GT(c.gain, 0.0);
  EXPECT_EQ(std::set<std::uint64_t>({c.feature, std::uint64_t{c.cat_pair_feat2}}),
            (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(c.cat_pair_k_buckets, 8);
  EXPECT_EQ(c.cat_pair_bucket_map_a.size(), 9u);
  EXPECT_EQ(c.cat_pair_bucket_map_b.size(), 9u);
  // Neutral fields of the other kinds.
  EXPECT_FALSE(c.is_cat_split || c.is_oblique_split);
  EXPECT_TRUE(c.cat_left_mask.empty());
  EXPECT_EQ(c.split_bin, 0);
  EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
  EXPECT_EQ(c.oblique_features[0], NO_FEATURE);
  // Eight present categories, eight buckets: each category has its own bucket, the
  // empty other-categories slot shares bucket 0.
  for (const auto* map : {&c.cat_pair_bucket_map_a, &c.cat_pair_bucket_map_b}) {
    std::set<std::uint8_t> seen(map->begin(), map->begin() + 8);
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ((*map)[8], 0);
  }
  // One side holds exactly one class: every training row is routed by the XOR.
  const bool class_left = xor_class(node.b.bin_indices[0], node.b.bin_indices[node.b.n_rows]) ==
                          goes_left(c, node.b, 0);
  for (std::uint32_t r = 0; r < node.b.n_rows; ++r) {
    const std::uint16_t a = node.b.bin_indices[r], v = node.b.bin_indices[node.b.n_rows + r];
    ASSERT_EQ(goes_left(c, node.b, r), xor_class(a, v) == class_left) << r;
  }
}

TEST(CatPairSearch, ARareCellIsOrderedByThePriorMeanAtItsStrength) {
  // Cells of (a, b), a of 3 categories and b of 2, with constant gradients (unit
  // hessians): (0, 0) 300 rows at 0.5, (0, 1) 100 at -0.5, (1, 0) 100 at 1, (1, 1) 300
  // at 2, and a rare cell (2, 0) of 2 rows at 5. The node's mean gradient is 1.01; at
  // cat_smooth 10 the rare cell's smoothed ratio (10 + 10 x 1.01) / 12 = 1.68 puts it
  // beside (1, 1), and the best cut, {(0, 1), (0, 0), (1, 0)} against the rest, sends
  // it right with them. (A prior mean not weighted by the smoothing, (10 + 1.01) / 12,
  // would order it before (1, 0) and send it left.)
  struct Cell {
    std::uint16_t a, b;
    std::size_t rows;
    double grad;
  } cells[] = {{0, 0, 300, 0.5}, {0, 1, 100, -0.5}, {1, 0, 100, 1.0}, {1, 1, 300, 2.0}, {2, 0, 2, 5.0}};
  PairNode node;
  std::vector<std::vector<std::uint16_t>> codes(2);
  std::vector<std::uint32_t> first_row;
  for (const Cell& c : cells) {
    first_row.push_back(static_cast<std::uint32_t>(codes[0].size()));
    for (std::size_t i = 0; i < c.rows; ++i) {
      codes[0].push_back(c.a);
      codes[1].push_back(c.b);
      node.g.grad.push_back(c.grad);
      node.g.hess.push_back(1.0);
    }
  }
  node.b = matrix_from_codes(codes, {4, 3}, {true, true});
  node.rows = all_rows(codes[0].size());
  const SplitCandidate c = search_with(node, {.lambda_reg = 1.0, .min_child_weight = 1.0, .cat_smooth = 10.0, .dispersion = 1.0}, {0, 1});
  ASSERT_TRUE(c.is_cat_pair_split);
  const auto left = [&](std::size_t cell) { return goes_left(c, node.b, first_row[cell]); };
  EXPECT_EQ(left(0), left(1));
  EXPECT_EQ(left(0), left(2));
  EXPECT_NE(left(2), left(3));
  EXPECT_EQ(left(4), left(3)) << "the rare cell";
}

// Less, where a column of the pair has missing cells, the charge a split of one such
// column pays for the side its missing rows go to: D ln 2 times their share of the
// node's hessian.
TEST(CatPairSearch, GainBlendsTheHonestHalvesWithTheScanScore) {
  for (const double missing : {0.0, 0.1}) {
    const PairNode node = xor_node(3000, missing, 11);
    const SplitParams gains{
        .lambda_reg = 0.5, .gamma = 0.25, .min_child_weight = 1.0, .cat_smooth = 3.0,
        .dispersion = 2.5};
    const SplitCandidate c = search_with(node, gains, {0, 1, 2, 3}, 1);
    ASSERT_TRUE(c.is_cat_pair_split);
    // Scan score of the same split from its routed sums, the missing rows on their side.
    double gl = 0.0, hl = 0.0, hm = 0.0;
    for (const std::uint32_t r : node.rows) {
      if (node.b.bin_indices[c.feature * node.b.n_rows + r] == MISS ||
          node.b.bin_indices[c.cat_pair_feat2 * node.b.n_rows + r] == MISS)
        hm += node.g.hess[r];
      if (goes_left(c, node.b, r)) {
        gl += node.g.grad[r];
        hl += node.g.hess[r];
      }
    }
    const double gp = sum_of(node.g.grad, node.rows), hp = sum_of(node.g.hess, node.rows);
    const double gr = gp - gl, hr = hp - hl;
    const double scan =
        0.5 * (gl * gl / (hl + 0.5) + gr * gr / (hr + 0.5) - gp * gp / (hp + 0.5)) - 0.25;
    const std::uint64_t depth_mix = 1 * 0x94d049bb133111ebull;
    const std::uint64_t seed =
        (c.feature * 0x9e3779b97f4a7c15ull) ^ depth_mix ^
        (c.cat_pair_feat2 * 0xbf58476d1ce4e5b9ull);
    const auto halves = score_split_honest(pair_params(node, gains), split_node(node), c, seed);
    ASSERT_TRUE(halves.has_value());
    EXPECT_EQ(hm > 0.0, missing > 0.0);
    const double charge = hm > 0.0 ? 2.5 * std::log(2.0) * hm / hp : 0.0;
    const double want = 0.55 * (halves->first + halves->second) + 0.45 * scan - charge;
    EXPECT_NEAR(c.gain, want, 1e-9 * std::abs(want)) << missing;
  }
}

TEST(CatPairSearch, ClosedGateAndDegenerateSettingsGiveTheEmptyCandidate) {
  const PairNode node = xor_node(600);
  struct Case {
    const char* name;
    JitCatPairSettings settings;
    std::uint64_t depth;
    std::vector<std::uint64_t> features;
  };
  auto with = [](auto edit) {
    JitCatPairSettings s = on();
    edit(s);
    return s;
  };
  const std::vector<std::uint64_t> all = {0, 1, 2, 3};
  const std::vector<Case> cases = {
      {"disabled", with([](auto& s) { s.enabled = false; }), 0, all},
      {"too_deep", on(), 3, all},
      {"too_few_rows", with([](auto& s) { s.min_node_rows = 601; }), 0, all},
      {"one_categorical_feature", on(), 0, {0, 3}},
      {"top_k_one", with([](auto& s) { s.top_k = 1; }), 0, all},
      {"top_k_zero", with([](auto& s) { s.top_k = 0; }), 0, all},
      {"k_zero", with([](auto& s) { s.k_buckets = 0; }), 0, all},
      {"k_nine", with([](auto& s) { s.k_buckets = 9; }), 0, all},
  };
  for (const Case& cs : cases) {
    const SplitCandidate c = search(node, cs.settings, NEG_INF, cs.depth, cs.features);
    EXPECT_EQ(c.gain, NEG_INF) << cs.name;
    EXPECT_FALSE(c.is_cat_pair_split) << cs.name;
    EXPECT_EQ(c.feature, 0u) << cs.name;
    EXPECT_EQ(c.cat_pair_feat2, NO_FEATURE) << cs.name;
    EXPECT_TRUE(c.missing_goes_left) << cs.name;
  }
  // The same node passes with the gate open, at the deepest searched depth.
  EXPECT_TRUE(search(node, on(), NEG_INF, 2).is_cat_pair_split);
}

TEST(CatPairSearch, NodesBelowTheHonestMinimumAcceptNothing) {
  // 63 rows: the honest re-score has too few rows, so no pair can be confirmed.
  const PairNode node = xor_node(63);
  EXPECT_EQ(search(node, on()).gain, NEG_INF);
}

TEST(CatPairSearch, APairMustClearTheMarginOverTheCallersBestGain) {
  const PairNode node = xor_node(2000, 0.0, 5);
  const SplitCandidate free = search(node, on());
  ASSERT_TRUE(free.is_cat_pair_split);
  // A non-positive best gain leaves the bar at 0.
  EXPECT_EQ(search(node, on(), 0.0).gain, free.gain);
  EXPECT_EQ(search(node, on(), -5.0).gain, free.gain);
  const double just_below = free.gain / 1.05 * (1.0 - 1e-9);
  const double just_above = free.gain / 1.05 * (1.0 + 1e-9);
  EXPECT_EQ(search(node, on(), just_below).gain, free.gain);
  EXPECT_EQ(search(node, on(), just_above).gain, NEG_INF);
}

TEST(CatPairSearch, OnlyTheTopRankedFeaturesArePaired) {
  // Features 0 and 1 carry the interaction and rank first; with top_k = 2 the noise
  // feature never enters a pair, and listing it first changes nothing.
  const PairNode node = xor_node(3000, 0.0, 8);
  JitCatPairSettings s = on();
  s.top_k = 2;
  const SplitCandidate a = search(node, s, NEG_INF, 0, {2, 0, 1});
  ASSERT_TRUE(a.is_cat_pair_split);
  EXPECT_NE(a.feature, 2u);
  EXPECT_NE(a.cat_pair_feat2, 2u);
}

TEST(CatPairSearch, MissingRowsGoToTheSideTheirGradientsFavour) {
  // Rows missing feature 1 carry gradient +3 (like the rows of the class with
  // gradient +1): they must follow those rows.
  const PairNode node = xor_node(4000, 0.1, 13);
  const SplitCandidate c = search(node, on(), NEG_INF, 0, {0, 1});
  ASSERT_TRUE(c.is_cat_pair_split);
  std::uint32_t missing_row = 0, positive_row = 0;
  bool found_missing = false, found_positive = false;
  for (std::uint32_t r = 0; r < node.b.n_rows; ++r) {
    if (node.b.bin_indices[node.b.n_rows + r] == MISS) {
      missing_row = r;
      found_missing = true;
    } else if (node.g.grad[r] > 0.0) {
      positive_row = r;
      found_positive = true;
    }
  }
  ASSERT_TRUE(found_missing && found_positive);
  EXPECT_EQ(goes_left(c, node.b, missing_row), c.missing_goes_left);
  EXPECT_EQ(goes_left(c, node.b, missing_row), goes_left(c, node.b, positive_row));
}

TEST(CatPairSearch, BothChildrenKeepTheMinimumWeight) {
  // One rare cell (about 30 rows of hessian 0.1) carries a strong signal; the other
  // rows are noise of hessian 2. Alone the rare cell is the best left side; with a
  // minimum weight of 20 it must take a neighbouring cell along (and that split
  // still passes the honest halves, which check the same minimum).
  PairNode node = xor_node(2000, 0.0, 17);
  Lcg rng(99);
  for (std::uint32_t r = 0; r < node.b.n_rows; ++r) {
    const bool rare = node.b.bin_indices[r] == 0 && node.b.bin_indices[node.b.n_rows + r] == 0;
    node.g.grad[r] = rare ? -5.0 : 0.3 * (rng.uniform() - 0.5);
    node.g.hess[r] = rare ? 0.1 : 2.0;
  }
  for (const double mcw : {0.25, 20.0}) {
    const SplitCandidate c =
        search_with(node, SplitParams{.lambda_reg = 1.0, .min_child_weight = mcw, .dispersion = 1.0}, {0, 1});
    ASSERT_TRUE(c.is_cat_pair_split) << mcw;
    double hl = 0.0, hr = 0.0;
    for (const std::uint32_t r : node.rows) (goes_left(c, node.b, r) ? hl : hr) += node.g.hess[r];
    EXPECT_GE(std::min(hl, hr), mcw);
    if (mcw < 1.0) EXPECT_LT(std::min(hl, hr), 20.0);  // the rare cell alone wins
  }
}

TEST(CatPairSearch, SmallBucketCountsGroupCategoriesByRank) {
  // Target: both categories below 4. Each feature alone ranks its low categories
  // apart from its high ones, so with k = 2 the bucket of a category is its half and
  // the 2 x 2 cells express the target exactly.
  const PairNode node =
      xor_node(3000, 0.0, 21, [](std::uint16_t a, std::uint16_t c) { return a < 4 && c < 4; });
  JitCatPairSettings s = on();
  s.k_buckets = 2;
  const SplitCandidate c = search(node, s, NEG_INF, 0, {0, 1});
  ASSERT_TRUE(c.is_cat_pair_split);
  EXPECT_EQ(c.cat_pair_k_buckets, 2);
  for (const auto* map : {&c.cat_pair_bucket_map_a, &c.cat_pair_bucket_map_b}) {
    for (std::size_t cat = 1; cat < 8; ++cat)
      EXPECT_EQ((*map)[cat] == (*map)[0], cat < 4) << cat;
    EXPECT_EQ((*map)[8], 0);  // the empty other-categories slot
  }
  EXPECT_EQ(c.cat_pair_cell_mask >> 4, 0u);  // only cells below k * k = 4
  // Every row lands on the side of its target class.
  auto target = [&](std::uint32_t r) {
    return node.b.bin_indices[r] < 4 && node.b.bin_indices[node.b.n_rows + r] < 4;
  };
  const bool target_left = target(0) == goes_left(c, node.b, 0);
  for (std::uint32_t r = 0; r < node.b.n_rows; ++r)
    ASSERT_EQ(goes_left(c, node.b, r), target(r) == target_left) << r;
}

}  // namespace
