// Row samples and feature masks: sizes, the documented order of generator draws (a
// twin generator replays it) and the cases that must not draw at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/parallel.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/row_sampling.hpp"
#include "train/trees_per_round.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// True when both generators are at the same position of the same stream.
bool same_position(ChaCha12Rng a, ChaCha12Rng b) {
  for (int i = 0; i < 4; ++i)
    if (a.next_u64() != b.next_u64()) return false;
  return true;
}

// Partial Fisher-Yates of 0..n-1 as documented: for j < k swap j with [j, n).
RowSample replay_partial_shuffle(ChaCha12Rng& rng, std::size_t n, std::size_t k) {
  RowSample v(n);
  std::iota(v.begin(), v.end(), 0u);
  for (std::size_t j = 0; j < k; ++j) std::swap(v[j], v[rng.gen_range(j, n)]);
  v.resize(k);
  return v;
}

TEST(SampleRows, Table) {
  struct Case {
    std::string name;
    bool bootstrap;
    std::size_t n;
    double rate;
    std::size_t k;
    bool draws;
  };
  const std::vector<Case> cases = {
      {"rate 1.0 keeps every row in order", false, 10, 1.0, 10, false},
      {"rate above 1 without bootstrap", false, 10, 3.0, 10, false},
      {"rate 0.05 of 10 rows: k = 0", false, 10, 0.05, 0, false},
      {"NaN rate", false, 10, NaN, 0, false},
      {"negative rate", true, 10, -1.0, 0, false},
      {"partial shuffle", false, 10, 0.35, 3, true},
      {"bootstrap rate 2.0: n draws", true, 10, 2.0, 10, true},
      {"bootstrap rate 0.5", true, 10, 0.5, 5, true},
      {"no rows", true, 0, 1.0, 0, false},
  };
  for (const Case& c : cases) {
    ChaCha12Rng rng(17), twin(17);
    const RowSample s = sample_rows(rng, c.bootstrap, c.n, c.rate);
    ASSERT_EQ(s.size(), c.k) << c.name;
    EXPECT_EQ(!same_position(rng, ChaCha12Rng(17)), c.draws) << c.name;
    RowSample want;
    if (!c.draws) {
      want.resize(c.k);
      std::iota(want.begin(), want.end(), 0u);
    } else if (c.bootstrap) {
      for (std::size_t j = 0; j < c.k; ++j) want.push_back(twin.gen_range(0, c.n));
    } else {
      want = replay_partial_shuffle(twin, c.n, c.k);
    }
    EXPECT_EQ(s, want) << c.name;
    if (c.draws) {
      EXPECT_TRUE(same_position(rng, twin)) << c.name;
    }
    if (!c.bootstrap) {
      EXPECT_EQ(std::set<std::uint32_t>(s.begin(), s.end()).size(), s.size()) << c.name;
    }
  }
}

// A loop hands its last sample back as storage to refill: whatever it held (another
// length, stale rows), the draw is the one a fresh list gets, on one thread or across
// the pool (the long list is written there).
TEST(SampleRows, StorageHandedBackDoesNotChangeTheSample) {
  for (const std::size_t threads : {1, 4}) {
    par::Pool pool(threads);
    pool.install([&] {
      for (const std::size_t n : {std::size_t{10}, std::size_t{300000}}) {
        for (const double rate : {1.0, 0.5}) {
          for (const std::size_t stale : {std::size_t{0}, n / 2, n, n + 5}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " n " + std::to_string(n) +
                         " rate " + std::to_string(rate) + " stale " + std::to_string(stale));
            ChaCha12Rng rng(5), twin(5);
            RowSample old(stale);
            for (std::size_t i = 0; i < stale; ++i) old[i] = static_cast<std::uint32_t>(7 * i + 3);
            const RowSample fresh = sample_rows(twin, false, n, rate);
            EXPECT_EQ(sample_rows(rng, false, n, rate, std::move(old)), fresh);
            EXPECT_TRUE(same_position(rng, twin));
          }
        }
      }
    });
  }
}

TEST(SampleRowsPerMember, AntitheticWindowsOfOneShuffle) {
  TarvoltModel model;
  model.antithetic_subtrees = true;
  model.subsample_rate = 0.5;
  ChaCha12Rng rng(99), twin(99);
  const std::vector<RowSample> s = sample_rows_per_member(model, rng, 10, 3);
  std::vector<std::uint32_t> perm(10);
  std::iota(perm.begin(), perm.end(), 0u);
  twin.shuffle(std::span<std::uint32_t>(perm));
  EXPECT_TRUE(same_position(rng, twin));
  // k = 5; windows start at perm positions 0, 3 and 6; the third wraps to 6..9, 0.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (RowSample{perm[0], perm[1], perm[2], perm[3], perm[4]}));
  EXPECT_EQ(s[1], (RowSample{perm[3], perm[4], perm[5], perm[6], perm[7]}));
  EXPECT_EQ(s[2], (RowSample{perm[6], perm[7], perm[8], perm[9], perm[0]}));
}

TEST(SampleRowsPerMember, AntitheticWindowsOverARowList) {
  // A complement list of ten rows, two members at rate 0.5: windows of five at shuffled
  // positions 0..4 and 5..9, so together they hold every listed row once.
  const RowSample list = {3, 4, 7, 8, 11, 12, 15, 16, 19, 20};
  ChaCha12Rng rng(8), twin(8);
  const std::vector<RowSample> s = antithetic_windows(rng, list, 0.5, 2);
  RowSample shuffled = list;
  twin.shuffle(std::span<std::uint32_t>(shuffled));
  EXPECT_TRUE(same_position(rng, twin));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], RowSample(shuffled.begin(), shuffled.begin() + 5));
  EXPECT_EQ(s[1], RowSample(shuffled.begin() + 5, shuffled.end()));
  // One listed row: no shuffle, every member takes it; an empty list: empty windows.
  ChaCha12Rng quiet(8);
  EXPECT_EQ(antithetic_windows(quiet, RowSample{6}, 0.5, 3), std::vector<RowSample>(3, RowSample{6}));
  EXPECT_EQ(antithetic_windows(quiet, RowSample{}, 0.5, 2), std::vector<RowSample>(2));
  EXPECT_TRUE(same_position(quiet, ChaCha12Rng(8)));
}

TEST(SampleRowsPerMember, AntitheticBoundsAndOtherModes) {
  TarvoltModel model;
  model.antithetic_subtrees = true;
  model.subsample_rate = 0.999;
  {
    ChaCha12Rng rng(1);
    const auto s = sample_rows_per_member(model, rng, 10, 2);
    EXPECT_EQ(s[0].size(), 9u);  // at most N - 1
    EXPECT_EQ(std::set<std::uint32_t>(s[1].begin(), s[1].end()).size(), 9u);
  }
  {
    model.subsample_rate = 0.01;
    ChaCha12Rng rng(1);
    const auto s = sample_rows_per_member(model, rng, 1, 4);  // k = 1, no shuffle
    EXPECT_EQ(s, std::vector<RowSample>(4, RowSample{0}));
    EXPECT_TRUE(same_position(rng, ChaCha12Rng(1)));
    EXPECT_EQ(sample_rows_per_member(model, rng, 0, 3), std::vector<RowSample>(3));
  }
  // Bootstrap, or a rate of 1, turns antithetic windows off: independent samples in
  // member order from the same generator.
  for (const bool bootstrap : {true, false}) {
    model.use_bootstrap = bootstrap;
    model.subsample_rate = bootstrap ? 0.5 : 1.0;
    ChaCha12Rng rng(5), twin(5);
    const auto s = sample_rows_per_member(model, rng, 20, 3);
    ASSERT_EQ(s.size(), 3u);
    for (const RowSample& member : s)
      EXPECT_EQ(member, sample_rows(twin, bootstrap, 20, model.subsample_rate));
    EXPECT_TRUE(same_position(rng, twin));
  }
  // One member or none: one sample.
  model.use_bootstrap = false;
  model.subsample_rate = 0.5;
  for (const std::size_t m : {0, 1}) {
    ChaCha12Rng rng(5), twin(5);
    const auto s = sample_rows_per_member(model, rng, 20, m);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], sample_rows(twin, false, 20, 0.5));
  }
}

TEST(SubsampleIndices, Table) {
  const RowSample list = {40, 41, 42, 43, 44};
  {
    ChaCha12Rng rng(3), twin(3);
    const RowSample s = subsample_indices(false, rng, list, 0.01);  // at least 1
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], list[twin.gen_range(0, 5)]);
  }
  {
    ChaCha12Rng rng(3);
    EXPECT_EQ(subsample_indices(false, rng, list, 1.0), list);
    EXPECT_TRUE(same_position(rng, ChaCha12Rng(3)));
    EXPECT_TRUE(subsample_indices(true, rng, {}, 1.0).empty());
    EXPECT_TRUE(same_position(rng, ChaCha12Rng(3)));
  }
  {
    ChaCha12Rng rng(3), twin(3);
    const RowSample s = subsample_indices(true, rng, list, 3.0);  // k capped at len
    RowSample want;
    for (int j = 0; j < 5; ++j) want.push_back(list[twin.gen_range(0, 5)]);
    EXPECT_EQ(s, want);
  }
  {
    ChaCha12Rng rng(3), twin(3);
    const RowSample s = subsample_indices(false, rng, list, 0.6);
    RowSample want = list;
    for (std::size_t j = 0; j < 3; ++j) std::swap(want[j], want[twin.gen_range(j, 5)]);
    want.resize(3);
    EXPECT_EQ(s, want);
  }
}

std::vector<std::size_t> chosen(const FeatureMask& mask) {
  std::vector<std::size_t> out;
  for (std::size_t f = 0; f < mask.size(); ++f)
    if (mask[f]) out.push_back(f);
  return out;
}

TEST(FeatureMasks, ColumnSampling) {
  TarvoltModel model;
  {
    ChaCha12Rng rng(8);
    EXPECT_EQ(sample_features_for_round(model, rng, 6, 0, 0), FeatureMask(6, 1));
    EXPECT_TRUE(same_position(rng, ChaCha12Rng(8)));
  }
  model.colsample_bytree = 0.01;
  {
    ChaCha12Rng rng(8);
    EXPECT_EQ(chosen(sample_features_for_round(model, rng, 10, 0, 0)).size(), 1u);
  }
  model.colsample_bytree = 0.5;
  {
    ChaCha12Rng rng(8), twin(8);
    const FeatureMask mask = sample_features_for_round(model, rng, 10, 4, 1);
    std::vector<std::uint32_t> order(10);
    std::iota(order.begin(), order.end(), 0u);
    twin.shuffle(std::span<std::uint32_t>(order));
    FeatureMask want(10, 0);
    for (int i = 0; i < 5; ++i) want[order[i]] = 1;
    EXPECT_EQ(mask, want);
    EXPECT_TRUE(same_position(rng, twin));
  }
}

TEST(FeatureMasks, FeatureViews) {
  TarvoltModel model;
  model.feature_view_groups = {0, 1, 2, 2};
  ChaCha12Rng rng(2);
  EXPECT_EQ(chosen(sample_features_for_round(model, rng, 4, 0, 0)),
            (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(chosen(sample_features_for_round(model, rng, 4, 1, 0)),
            (std::vector<std::size_t>{0, 2, 3}));
  model.n_trees_per_round = 3;  // round 1, tree 1: view ((3 + 1) mod 2) + 1 = 1
  EXPECT_EQ(chosen(sample_features_for_round(model, rng, 4, 1, 1)),
            (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(same_position(rng, ChaCha12Rng(2)));

  // Views of the wrong length, all zero, or without a shared feature: the plain sampler.
  model.colsample_bytree = 0.5;
  for (const std::vector<std::uint32_t>& groups :
       {std::vector<std::uint32_t>{0, 1, 1}, std::vector<std::uint32_t>{0, 0, 0, 0},
        std::vector<std::uint32_t>{1, 1, 2, 2}}) {
    model.feature_view_groups = groups;
    ChaCha12Rng a(4), b(4);
    EXPECT_EQ(sample_features_for_round(model, a, 4, 0, 0), sample_columns_diverse(model, b, 4));
  }
}

TEST(FeatureMasks, ViewsKeepOneSharedAndOneViewFeature) {
  // Three shared and three view-1 features, one feature per tree: the shuffle picks one,
  // then the missing side is drawn. The twin replays shuffle, then the extra draw.
  TarvoltModel model;
  model.feature_view_groups = {0, 0, 0, 1, 1, 1};
  model.colsample_bytree = 0.1;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    ChaCha12Rng rng(seed), twin(seed);
    const FeatureMask mask = sample_features_for_round(model, rng, 6, 0, 0);
    std::vector<std::uint32_t> c = {0, 1, 2, 3, 4, 5};
    twin.shuffle(std::span<std::uint32_t>(c));
    FeatureMask want(6, 0);
    want[c[0]] = 1;
    if (c[0] >= 3) want[twin.gen_range(0, 3)] = 1;  // a shared feature
    else want[3 + twin.gen_range(0, 3)] = 1;        // a view feature
    EXPECT_EQ(mask, want) << seed;
    EXPECT_TRUE(same_position(rng, twin)) << seed;
    EXPECT_EQ(chosen(mask).size(), 2u);
  }
}

TEST(FeatureMasks, DiverseSamplerUsesGumbelKeysMinusUsage) {
  TarvoltModel model;
  model.diversity_penalty = 1.0;
  model.colsample_bytree = 0.4;
  model.feature_usage_ema.assign(5, 0.0);
  {
    // Zero usage: pure Gumbel noise, one uniform draw per feature in feature order.
    ChaCha12Rng rng(6), twin(6);
    const FeatureMask mask = sample_columns_diverse(model, rng, 5);
    std::vector<std::pair<double, std::size_t>> keys;
    for (std::size_t f = 0; f < 5; ++f)
      keys.emplace_back(-std::log(-std::log(std::max(twin.next_f64(), 1e-15))), f);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    FeatureMask want(5, 0);
    want[keys[0].second] = want[keys[1].second] = 1;
    EXPECT_EQ(mask, want);
    EXPECT_TRUE(same_position(rng, twin));
  }
  {
    // A heavily used feature is pushed out by a large penalty.
    model.diversity_penalty = 1000.0;
    model.feature_usage_ema = {0.0, 0.0, 5.0, 0.0, 0.0};
    for (std::uint64_t seed = 0; seed < 30; ++seed) {
      ChaCha12Rng rng(seed);
      EXPECT_EQ(sample_columns_diverse(model, rng, 5)[2], 0) << seed;
    }
  }
  {
    // colsample 1 with diversity on: still a shuffle, but every feature is set.
    model.colsample_bytree = 1.0;
    model.feature_usage_ema = {1.0};  // wrong length: no diversity branch
    ChaCha12Rng rng(6);
    EXPECT_EQ(sample_columns_diverse(model, rng, 5), FeatureMask(5, 1));
    EXPECT_FALSE(same_position(rng, ChaCha12Rng(6)));
  }
}

TEST(FeatureMasks, OneSeedReproducesOneMaskSequence) {
  TarvoltModel model;
  model.colsample_bytree = 0.3;
  model.diversity_penalty = 0.5;
  model.feature_usage_ema = {0.1, 0.9, 0.0, 0.3, 0.2, 0.0, 0.7, 0.4};
  auto sequence = [&](std::uint64_t seed) {
    ChaCha12Rng rng(seed);
    std::vector<FeatureMask> masks;
    for (std::uint64_t t = 0; t < 6; ++t)
      masks.push_back(sample_features_for_round(model, rng, 8, t, 0));
    return masks;
  };
  EXPECT_EQ(sequence(42), sequence(42));
  EXPECT_NE(sequence(42), sequence(43));
}

DecisionTree tree_splitting_on(std::vector<std::uint32_t> features) {
  DecisionTree t = tree_test::stump(tree_test::numeric_split(0, 0, true));
  t.split_features = std::move(features);
  return t;
}

TEST(FeatureUsageEma, AgeWeightedOncePerTree) {
  TarvoltModel model;
  model.diversity_penalty = 1.0;
  model.diversity_decay = 0.5;
  // Tree 0 splits on feature 3 twice, tree 1 on 3 and 1; ids at or beyond n_features
  // (and the sentinels) are ignored.
  model.trees = {tree_splitting_on({3, 3, NO_FEATURE, 9}),
                 tree_splitting_on({3, 1, SCORE_FEATURE})};
  update_feature_usage_ema(model, 5);
  EXPECT_EQ(model.feature_usage_ema, (std::vector<double>{0, 0.5, 0, 0.75, 0}));

  // Diversity off: the memory is left alone.
  model.diversity_penalty = 0.0;
  update_feature_usage_ema(model, 7);
  EXPECT_EQ(model.feature_usage_ema.size(), 5u);

  // No trees: zeros of the new width. A vanishing decay weighs every tree alike.
  model.diversity_penalty = 1.0;
  model.trees.clear();
  update_feature_usage_ema(model, 3);
  EXPECT_EQ(model.feature_usage_ema, std::vector<double>(3, 0.0));
  model.diversity_decay = 0.0;
  model.trees = {tree_splitting_on({0}), tree_splitting_on({1})};
  update_feature_usage_ema(model, 2);
  for (double v : model.feature_usage_ema) EXPECT_TRUE(std::isfinite(v));
}

TEST(TreesPerRound, Table) {
  struct Case {
    std::string name;
    std::uint64_t per_round, cap, revisit;
    bool cyclic, adaptive, reuse;
    std::size_t n_features;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"n_trees_per_round 0", 0, 0, 0, false, false, false, 10, 1},
      {"n_trees_per_round 4", 4, 0, 0, false, true, true, 10, 4},
      {"cyclic with a cap above the width", 1, 12, 0, true, false, false, 10, 10},
      {"cyclic with a cap equal to the width", 1, 10, 0, true, false, false, 10, 10},
      {"cyclic capped", 1, 3, 0, true, false, false, 10, 3},
      {"cyclic without features", 1, 0, 0, true, false, false, 0, 1},
      {"revisit trees capped at 16", 1, 0, 40, true, true, true, 10, 26},
      {"revisit defaults to n_trees_per_round", 5, 2, 0, true, true, true, 10, 7},
      {"reuse without adaptive order", 5, 2, 40, true, false, true, 10, 2},
  };
  for (const Case& c : cases) {
    TarvoltModel model;
    model.n_trees_per_round = c.per_round;
    model.cyclic_features = c.cyclic;
    model.cyclic_max_features_per_round = c.cap;
    model.adaptive_cyclic_order = c.adaptive;
    model.cyclic_feature_reuse = c.reuse;
    model.cyclic_revisit_trees = c.revisit;
    EXPECT_EQ(trees_per_round(model, c.n_features), c.want) << c.name;
  }
}

}  // namespace
