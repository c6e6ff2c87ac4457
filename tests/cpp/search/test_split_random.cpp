// Random (extra-trees) splits: the candidate cuts drawn, categorical prefixes,
// reproducibility and the position-keyed draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/parallel.hpp"
#include "search/split_random.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// One feature whose rows sit in the given bins only, values alternating in sign;
// when asked every fifth row is missing with a far lower gradient, so that a cut
// splitting the missing rows off beats any other.
SearchNode node_in_bins(std::size_t slots, const std::vector<std::uint16_t>& occupied,
                  bool categorical = false, bool with_missing = false) {
  const std::size_t n = 40 * occupied.size();
  std::vector<std::vector<std::uint16_t>> codes(1, std::vector<std::uint16_t>(n));
  Grads g{std::vector<double>(n), std::vector<double>(n, 1.0)};
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t which = r % occupied.size();
    const bool missing = with_missing && r % 5 == 4;
    codes[0][r] = missing ? MISS : occupied[which];
    g.grad[r] = missing ? -5.0 : (which % 2 == 0 ? -1.0 : 1.0 + 0.1 * static_cast<double>(which));
  }
  SearchNode node{matrix_from_codes(codes, {slots}, {categorical}), std::move(g), all_rows(n), 0, 0};
  node.gp = sum_of(node.g.grad, node.rows);
  node.hp = sum_of(node.g.hess, node.rows);
  return node;
}

SplitCandidate run(const SearchNode& node, const std::vector<std::uint64_t>& features, std::uint64_t seed,
                   std::span<const std::int8_t> signs = {}) {
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = 1.0;
  p.min_child_weight = 1.0;
  p.seed = seed;
  p.monotone_constraints = signs;
  return find_random_split(on_data(p, node.b, node.g), {node.rows, node.gp, node.hp}, features);
}

// The cuts the search should try for a numeric feature at list position q: draws
// among the candidate cuts as the hashed-draw rule states them.
std::vector<int> drawn_cuts(const std::vector<int>& candidates, std::uint64_t seed, std::uint64_t q) {
  const std::uint64_t c = candidates.size();
  const std::uint64_t base = q + seed * 0x517CC1B727220A95ull;
  std::vector<int> out;
  for (std::uint64_t t = 0; t < std::min<std::uint64_t>(c, 3); ++t) {
    std::uint64_t u = ((t * 0x9FB21C651E98DF25ull + base) * 0x9E3779B97F4A7C15ull) >> 33;
    if (u >= c) u %= c;
    out.push_back(candidates[u]);
  }
  return out;
}

// The best of the drawn cuts and directions by plain gain minus the missing
// penalty (lambda 1, min_child_weight 1 as run() passes them); every (cut,
// direction) within rounding of the best, since mirrored partitions tie.
std::vector<std::pair<int, bool>> best_drawn(const SearchNode& node, const std::vector<int>& drawn) {
  std::vector<std::pair<double, std::pair<int, bool>>> scored;
  double gm = 0, hm = 0;
  for (const std::uint32_t r : node.rows)
    if (node.b.bin_indices[r] == MISS) {
      gm += node.g.grad[r];
      hm += node.g.hess[r];
    }
  const double mp = hm > 0 ? std::log(2.0) * hm / node.hp : 0.0;
  for (const int k : drawn) {
    double gl = 0, hl = 0;
    for (const std::uint32_t r : node.rows) {
      const std::uint16_t c = node.b.bin_indices[r];
      if (c != MISS && c <= k) {
        gl += node.g.grad[r];
        hl += node.g.hess[r];
      }
    }
    for (const bool ml : {true, false}) {
      const double GL = ml ? gl + gm : gl, HL = ml ? hl + hm : hl;
      const double GR = node.gp - GL, HR = node.hp - HL;
      if (HL < 1.0 || HR < 1.0) continue;
      const double gain = 0.5 * (GL * GL / (HL + 1) + GR * GR / (HR + 1) - node.gp * node.gp / (node.hp + 1)) - mp;
      scored.push_back({gain, {k, ml}});
    }
  }
  double best = NEG_INF;
  for (const auto& s : scored) best = std::max(best, s.first);
  std::vector<std::pair<int, bool>> out;
  for (const auto& s : scored)
    if (s.first >= best - 1e-9) out.push_back(s.second);
  return out;
}

TEST(RandomSplit, NumericCutsAreDrawnAmongCutsNextToOccupiedBins) {
  struct Case {
    std::size_t slots;
    std::vector<std::uint16_t> occupied;
    std::vector<int> candidates;
  };
  const std::vector<Case> cases = {
      {10, {2, 7}, {1, 2, 6, 7}},
      {5, {0, 3}, {0, 2, 3}},
      {6, {1, 2, 4}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    for (const bool with_missing : {false, true}) {
      const SearchNode node = node_in_bins(c.slots, c.occupied, false, with_missing);
      for (std::uint64_t seed = 0; seed < 60; ++seed) {
        const SplitCandidate s = run(node, {0}, seed);
        const auto want = best_drawn(node, drawn_cuts(c.candidates, seed, 0));
        ASSERT_EQ(s.gain == NEG_INF, want.empty()) << seed;
        if (want.empty()) continue;
        const std::pair<int, bool> got{s.split_bin, s.missing_goes_left};
        EXPECT_NE(std::find(want.begin(), want.end(), got), want.end())
            << c.slots << " seed " << seed << ": cut " << got.first;
        EXPECT_FALSE(s.is_cat_split);
        EXPECT_TRUE(std::isnan(s.left_grad_sum) && std::isnan(s.left_hess_sum));
      }
    }
  }
  // Only bin 0 of 5 occupied: the single candidate cut 0 splits the missing rows
  // off; without missing rows nothing is admissible.
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    const SplitCandidate s = run(node_in_bins(5, {0}, false, true), {0}, seed);
    EXPECT_EQ(s.split_bin, 0);
    EXPECT_FALSE(s.missing_goes_left);
    EXPECT_EQ(run(node_in_bins(5, {0}), {0}, seed).gain, NEG_INF);
  }
}

TEST(RandomSplit, TwoCategoriesPutTheSmallerSmoothedRatioLeft) {
  for (const auto& occupied : {std::vector<std::uint16_t>{1, 4}, std::vector<std::uint16_t>{4, 1}}) {
    // Category occupied[0] gets gradient -1 (the smaller ratio).
    const SearchNode node = node_in_bins(6, occupied, true);
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      const SplitCandidate s = run(node, {0}, seed);
      ASSERT_TRUE(s.is_cat_split);
      EXPECT_EQ(s.cat_left_mask, (std::vector<std::uint64_t>{std::uint64_t{1} << occupied[0]}));
      EXPECT_TRUE(s.missing_goes_left);
    }
  }
}

TEST(RandomSplit, DrawsDependOnSeedAndListPositionOnly) {
  const std::size_t n = 3000;
  BinnedData b = random_matrix(n, {64, 64, 9}, {0.1, 0.0, 0.2}, 8, {false, false, true});
  Grads g = random_grads(n, 2);
  for (std::size_t r = 0; r < n; ++r) g.grad[r] += b.bin_indices[r] % 7 < 3 ? -0.5 : 0.5;
  const SearchNode node{b, g, all_rows(n), sum_of(g.grad, all_rows(n)), sum_of(g.hess, all_rows(n))};
  EXPECT_TRUE(same_candidate(run(node, {0, 1, 2}, 11), run(node, {0, 1, 2}, 11)));
  // Feature 0 at position 0 alone, or listed twice (positions 0 and 1): the second
  // listing draws other cuts, which sometimes win.
  bool moved = false;
  for (std::uint64_t seed = 0; seed < 20 && !moved; ++seed) {
    const SplitCandidate first = run(node, {0}, seed);
    const SplitCandidate second = run(node, {0, 0}, seed);  // the best of positions 0 and 1
    moved = first.split_bin != second.split_bin || first.missing_goes_left != second.missing_goes_left;
  }
  EXPECT_TRUE(moved);
  bool seeds_differ = false;
  for (std::uint64_t seed = 0; seed < 20; ++seed)
    seeds_differ = seeds_differ || run(node, {0}, seed).split_bin != run(node, {0}, seed + 1).split_bin;
  EXPECT_TRUE(seeds_differ);
}

TEST(RandomSplit, MonotoneSignFiltersTheDrawnCuts) {
  const SearchNode node = node_in_bins(8, {0, 1, 2, 3, 4, 5, 6, 7});
  const std::vector<std::int8_t> up = {1};
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const SplitCandidate s = run(node, {0}, seed, up);
    if (s.gain == NEG_INF) continue;
    // Recompute the children of the drawn cut and check the order of their values.
    double gl = 0, hl = 0;
    for (const std::uint32_t r : node.rows)
      if (node.b.bin_indices[r] <= s.split_bin) {
        gl += node.g.grad[r];
        hl += node.g.hess[r];
      }
    EXPECT_GE(-(node.gp - gl) / (node.hp - hl + 1.0), -gl / (hl + 1.0));
  }
}

TEST(RandomSplit, ManyFeaturesOnAnyThreadCountAreOnePassInListOrder) {
  // Forty features (numeric with missing values, categorical, one of a single slot, and
  // two identical columns that tie), a node of shuffled rows. The list's result is the
  // first strictly best of each feature's own result at its position (a feature at
  // position q is scored alone behind q single-slot features), on one thread or four.
  const std::size_t n = 6000, nf = 40;
  std::vector<std::size_t> bins(nf, 32);
  std::vector<double> missing(nf, 0.0);
  std::vector<bool> categorical(nf, false);
  for (std::size_t f = 0; f < nf; ++f) {
    if (f % 3 == 0) missing[f] = 0.1;
    if (f % 7 == 2) categorical[f] = true;
  }
  bins[1] = 1;
  bins[11] = bins[29] = 2;
  categorical[11] = categorical[29] = true;
  Lcg rng(21);
  std::vector<std::vector<std::uint16_t>> codes(nf, std::vector<std::uint16_t>(n));
  for (std::size_t f = 0; f < nf; ++f)
    for (std::size_t r = 0; r < n; ++r)
      codes[f][r] = rng.uniform() < missing[f] ? MISS : static_cast<std::uint16_t>(rng.below(bins[f]));
  codes[29] = codes[11];
  const BinnedData b = matrix_from_codes(codes, bins, categorical);
  Grads g = random_grads(n, 22);
  for (std::size_t r = 0; r < n; ++r) g.grad[r] += codes[11][r] == 0 ? -3.0 : 3.0;
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; r += 2) rows.push_back(r);
  for (std::size_t i = rows.size() - 1; i > 0; --i) std::swap(rows[i], rows[rng.below(i + 1)]);
  const SearchNode node{b, g, rows, sum_of(g.grad, rows), sum_of(g.hess, rows)};
  std::vector<std::uint64_t> list(nf);
  std::iota(list.begin(), list.end(), std::uint64_t{0});
  for (const std::uint64_t seed : {5, 6}) {
    SplitCandidate want = SplitCandidate::empty(0);
    for (std::size_t q = 0; q < nf; ++q) {
      std::vector<std::uint64_t> alone(q, 1);
      alone.push_back(list[q]);
      const SplitCandidate c = run(node, alone, seed);
      if (c.gain > want.gain) want = c;
    }
    EXPECT_EQ(want.feature, 11u) << "the first of the tied columns";
    for (const std::size_t threads : {1, 4}) {
      tarvolt::par::Pool pool(threads);
      const SplitCandidate got = pool.install([&] { return run(node, list, seed); });
      EXPECT_TRUE(same_candidate(got, want)) << threads << " threads, seed " << seed;
    }
  }
}

}  // namespace
