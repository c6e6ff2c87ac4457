// Multi-output categorical-pair search: the gate, the exhaustive stage over raw
// category combinations against brute force (diagonal and coupled), and the
// bucketed stage on an 8 x 8 interaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "multi_output_test_util.hpp"
#include "multi_output_search/split_multi_output_pair.hpp"

namespace {

using namespace mo_test;
using split_test::MISS;
using split_test::NEG_INF;

std::uint16_t code(const MoData& d, std::uint64_t f, std::uint32_t r) {
  return d.b.bin_indices[f * d.b.n_rows + r];
}

// Two categorical features of `ca` and `cb` categories (slots ca + 1 and cb + 1) and a
// numeric one; label 2 where `two(a, b)` holds, else class 0 or 1 at random. Rows
// missing feature 1 (a share `missing`) are class 2.
MoData pair_data(std::size_t n, std::size_t ca, std::size_t cb,
                 const std::function<bool(std::size_t, std::size_t)>& two, double lean,
                 std::uint64_t seed = 2, double missing = 0.0) {
  Lcg rng(seed);
  std::vector<std::vector<std::uint16_t>> codes(3, std::vector<std::uint16_t>(n));
  std::vector<std::size_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    codes[0][r] = static_cast<std::uint16_t>(rng.below(ca));
    codes[1][r] = static_cast<std::uint16_t>(rng.below(cb));
    codes[2][r] = static_cast<std::uint16_t>(rng.below(10));
    labels[r] = two(codes[0][r], codes[1][r]) ? 2 : rng.below(2);
    if (rng.uniform() < missing) {
      codes[1][r] = MISS;
      labels[r] = 2;
    }
  }
  return from_labels(split_test::matrix_from_codes(codes, {ca + 1, cb + 1, 10}, {true, true, false}),
                     labels, 3, lean);
}

JitCatPairSettings on() {
  JitCatPairSettings s;
  s.enabled = true;
  s.min_node_rows = 16;
  return s;
}

SplitCandidate pair_search(const MoData& d, const MultiOutputSettings& st, bool coupled,
                           const JitCatPairSettings& s = on(), double best_gain = NEG_INF,
                           std::uint64_t depth = 0, std::vector<std::uint64_t> list = {0, 1, 2}) {
  const MultiOutputNode node = prepare_multi_output_node(d.inputs(), st, 3, coupled);
  return multi_output_cat_pair_split_search(node, best_gain, list, depth, s);
}

TEST(MultiOutputPairSearch, ClosedGateGivesTheEmptyCandidate) {
  const MoData d = pair_data(600, 8, 8, [](auto a, auto b) { return (a < 4) == (b < 4); }, 0.0);
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  auto with = [](auto edit) {
    JitCatPairSettings s = on();
    edit(s);
    return s;
  };
  EXPECT_TRUE(pair_search(d, st, false).is_cat_pair_split);
  const std::vector<std::pair<const char*, SplitCandidate>> cases = {
      {"disabled", pair_search(d, st, false, with([](auto& s) { s.enabled = false; }))},
      {"too_deep", pair_search(d, st, false, on(), NEG_INF, 3)},
      {"too_few_rows", pair_search(d, st, false, with([](auto& s) { s.min_node_rows = 601; }))},
      {"k_zero", pair_search(d, st, false, with([](auto& s) { s.k_buckets = 0; }))},
      {"one_categorical", pair_search(d, st, false, on(), NEG_INF, 0, {0, 2})},
      {"bar_too_high", pair_search(d, st, false, on(), 1e9)},
  };
  for (const auto& [name, c] : cases) {
    EXPECT_EQ(c.gain, NEG_INF) << name;
    EXPECT_FALSE(c.is_cat_pair_split) << name;
    EXPECT_EQ(c.cat_pair_feat2, NO_FEATURE) << name;
  }
  // One output: no pair search.
  MoData one = d;
  MultiOutputInputs in = one.inputs();
  in.n_outputs = 1;
  const MultiOutputNode node = prepare_multi_output_node(in, st, 0, false);
  EXPECT_EQ(multi_output_cat_pair_split_search(node, NEG_INF, std::vector<std::uint64_t>{0, 1}, 0, on()).gain,
            NEG_INF);
}

TEST(MultiOutputPairSearch, BucketedStageRoutesAnEightByEightInteraction) {
  const auto same_half = [](auto a, auto b) { return (a < 4) == (b < 4); };
  const MoData d = pair_data(4000, 8, 8, same_half, 0.4, 5, 0.05);
  for (const bool coupled : {false, true}) {
    const double dispersion = 2.5;
    const SplitCandidate c = pair_search(d, {1.0, 0.0, 1.0, 0.0, 0.0, 0.3, dispersion}, coupled);
    ASSERT_TRUE(c.is_cat_pair_split) << coupled;
    EXPECT_EQ(std::set<std::uint64_t>({c.feature, std::uint64_t{c.cat_pair_feat2}}),
              (std::set<std::uint64_t>{0, 1}));
    EXPECT_EQ(c.cat_pair_k_buckets, 8);
    EXPECT_EQ(c.cat_pair_bucket_map_a.size(), 9u);
    EXPECT_FALSE(c.is_cat_split || c.is_oblique_split);
    // Every row with both categories known lands by its pair of halves; the rows
    // missing feature 1 (all class 2) join the same-half side.
    std::int8_t same_side = -1;
    for (std::uint32_t r = 0; r < d.b.n_rows; ++r) {
      if (code(d, 1, r) == MISS) {
        ASSERT_EQ(goes_left(c, d.b, r), c.missing_goes_left);
        continue;
      }
      const bool want = same_half(code(d, 0, r), code(d, 1, r));
      if (same_side < 0) same_side = goes_left(c, d.b, r) == want;
      ASSERT_EQ(goes_left(c, d.b, r) == want, same_side == 1) << r;
    }
    EXPECT_EQ(c.missing_goes_left, same_side == 1);
    // The reported gain is the gain of the routed split (with its variance penalty),
    // less the missing-value charge every split of a column with missing cells pays:
    // one bit in the gains' unit times the missing rows' share of the node's hessian.
    auto left = [&](std::uint32_t r) { return goes_left(c, d.b, r); };
    const Side l = side_sums(d, left), rt = side_sums(d, [&](std::uint32_t x) { return !left(x); });
    const Side all = side_sums(d, [](std::uint32_t) { return true; });
    const Side miss = side_sums(d, [&](std::uint32_t r) { return code(d, 1, r) == MISS; });
    double var = 0.0, h_all = 0.0, h_miss = 0.0;
    for (std::size_t j = 0; j < 3; ++j) {
      var += 1.0 / (l.h[j] + 1.0) + 1.0 / (rt.h[j] + 1.0) - 1.0 / (all.h[j] + 1.0);
      h_all += all.h[j];
      h_miss += miss.h[j];
    }
    ASSERT_GT(h_miss, 0.0);
    const double charge = dispersion * std::log(2.0) * h_miss / h_all;
    const double want = brute_gain(d, left, 1.0, 0.0, coupled) - 0.5 * 0.3 * var - charge;
    EXPECT_NEAR(c.gain, want, 1e-9 * want);
  }
}

TEST(MultiOutputPairSearch, ExhaustiveStageMatchesBruteForceOverRawCombinations) {
  // Two and three categories: 3 x 4 slots, 12 raw combinations, 6 present. Class 2
  // on three scattered combinations that no bucketing by rank can isolate with
  // k = 2, so the exhaustive result stands; and class 2 on the last present
  // combination alone, the one division that puts every other combination left (one
  // bucket: the bucketed stage finds nothing).
  struct Case {
    const char* name;
    std::function<bool(std::size_t, std::size_t)> two;
    std::uint64_t k_buckets;
  } cases[] = {
      {"scattered",
       [](std::size_t a, std::size_t b) { return (a == 0 && b == 0) || (a == 1 && b == 2) || (a == 0 && b == 1); },
       2},
      {"the last combination alone", [](std::size_t a, std::size_t b) { return a == 1 && b == 2; }, 1},
  };
  for (const Case& k : cases) {
    const MoData d = pair_data(1500, 2, 3, k.two, 0.5, 9);
    JitCatPairSettings s = on();
    s.k_buckets = k.k_buckets;
    const double lambda = 0.7, penalty = 0.4;
    for (const bool coupled : {false, true}) {
      SCOPED_TRACE(k.name);
      const SplitCandidate c = pair_search(d, {lambda, 0.0, 1.0, 0.0, 0.0, penalty}, coupled, s);
      ASSERT_TRUE(c.is_cat_pair_split) << coupled;
      const std::uint64_t fa = c.feature, fb = c.cat_pair_feat2;
      const std::size_t sa = d.b.bin_edges[fa].size() + 1, sb = d.b.bin_edges[fb].size() + 1;
      ASSERT_EQ(sa * sb, 12u);
      EXPECT_EQ(c.cat_pair_k_buckets, sb);
      for (std::size_t x = 0; x < sa; ++x) EXPECT_EQ(c.cat_pair_bucket_map_a[x], x);
      for (std::size_t y = 0; y < sb; ++y) EXPECT_EQ(c.cat_pair_bucket_map_b[y], y);
      // Brute force over every division of the raw combinations (no missing rows).
      const Side all = side_sums(d, [](std::uint32_t) { return true; });
      auto raw = [&](std::uint32_t r) { return code(d, fa, r) * sb + code(d, fb, r); };
      std::vector<std::size_t> present;
      for (std::uint32_t r = 0; r < d.b.n_rows; ++r)
        if (std::find(present.begin(), present.end(), raw(r)) == present.end()) present.push_back(raw(r));
      ASSERT_EQ(present.size(), 6u);
      double best = NEG_INF;
      for (std::uint64_t sub = 1; sub + 1 < (std::uint64_t{1} << present.size()); ++sub) {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < present.size(); ++i)
          if ((sub >> i) & 1u) mask |= std::uint64_t{1} << present[i];
        auto left = [&](std::uint32_t r) { return (mask >> raw(r)) & 1u; };
        const Side l = side_sums(d, left), rt = side_sums(d, [&](std::uint32_t x) { return !left(x); });
        if (total(l.h) < 1.0 || total(rt.h) < 1.0) continue;
        double var = 0.0;
        for (std::size_t j = 0; j < 3; ++j)
          var += 1.0 / (l.h[j] + lambda) + 1.0 / (rt.h[j] + lambda) - 1.0 / (all.h[j] + lambda);
        best = std::max(best, brute_gain(d, left, lambda, 0.0, coupled) - 0.5 * penalty * var);
      }
      EXPECT_NEAR(c.gain, best, 1e-9 * best) << coupled;
      for (std::uint32_t r = 0; r < d.b.n_rows; ++r)
        ASSERT_EQ(goes_left(c, d.b, r), ((c.cat_pair_cell_mask >> raw(r)) & 1u) != 0);
    }
  }
}

TEST(MultiOutputPairSearch, PessimismAndAuditOnlyLowerThePairGain) {
  MoData d = pair_data(2000, 8, 8, [](auto a, auto b) { return (a < 4) == (b < 4); }, 0.2, 6);
  const MultiOutputSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  const SplitCandidate plain = pair_search(d, st, false);
  d.b.split_pessimism = 0.3;
  const SplitCandidate pessimistic = pair_search(d, st, false);
  d.b.cat_audit_strength = 0.5;
  const SplitCandidate audited = pair_search(d, st, false);
  ASSERT_TRUE(plain.is_cat_pair_split && pessimistic.is_cat_pair_split && audited.is_cat_pair_split);
  EXPECT_LT(pessimistic.gain, plain.gain);
  EXPECT_LT(audited.gain, pessimistic.gain);
}

}  // namespace
