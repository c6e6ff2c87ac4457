// Best-split drivers: sequential and parallel runs agree with a plain loop, ties go
// to the earlier feature, the cached driver and its gain prior, and the honest
// half-sample re-score.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/parallel.hpp"
#include "search/histogram.hpp"
#include "search/split_drivers.hpp"
#include "search/split_numeric.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// Four features over n rows; feature 3 is a copy of feature 1, the informative one.
struct Fixture {
  // Codes are stored feature after feature, n per feature, so bin_indices[n + r] is row r's code
  // on feature 1 and bin_indices[r] its code on feature 0.
  BinnedData b;
  Grads g;
  std::vector<std::uint32_t> rows;
  // Gradient and hessian totals over rows. They are plain copies of the sums, so a test that
  // changes g.grad afterwards has to recompute gp before searching.
  double gp, hp;
};

// Builds the data in a fixed order: random codes, then the copied column, then the gradient shift,
// then the totals. The generator seeds are constants, so two calls with the same n give the same
// codes and gradients, and pessimism changes just the strength of the honest re-score.
Fixture make_fixture(std::size_t n, double pessimism = 0.0) {
  BinnedData b = random_matrix(n, {32, 64, 5, 64}, {0.1, 0.0, 0.3, 0.0}, 17, {false, false, true, false});
  std::vector<std::uint16_t>& codes = b.bin_indices.mut();
  // The block [n, 2n) is feature 1 and the destination 3n is feature 3. Both have 64 slots, so the
  // codes fit, and the two features offer identical splits, which is what makes the tie tests
  // possible.
  std::copy(codes.begin() + n, codes.begin() + 2 * n, codes.begin() + 3 * n);
  b.split_pessimism = pessimism;
  Grads g = random_grads(n, 5);
  // Rows with a feature 1 code of 0 to 19 get a lower gradient, which puts a real step between
  // bins 19 and 20. Feature 3 carries the same step because its codes were copied before this
  // point.
  for (std::size_t r = 0; r < n; ++r)
    if (b.bin_indices[n + r] < 20) g.grad[r] -= 0.7;
  std::vector<std::uint32_t> rows = all_rows(n);
  // The totals are taken after the shift, so they match the gradients being searched, and before
  // the return statement moves g and rows away.
  const double gp = sum_of(g.grad, rows), hp = sum_of(g.hess, rows);
  return {std::move(b), std::move(g), std::move(rows), gp, hp};
}

// Search settings shared by the driver tests. The seed matters to the honest re-score: tests that
// recompute its halves derive the same split seed from it.
SplitParams params() {
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = 1.0;
  p.min_child_weight = 1.0;
  p.cat_smooth = 10.0;
  p.seed = 42;
  return p;
}

// Leaf-fit settings of the honest scores: lambda, no L1, min_child_weight.
SplitParams fit_params(const BinnedData& b, const Grads& g, double lambda, double mcw) {
  // The tests that call the honest scoring functions directly must pass the same lambda and
  // min_child_weight as params() when they compare with a driver's result, or the leaf values
  // would differ.
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = lambda;
  p.min_child_weight = mcw;
  return on_data(p, b, g);
}

TEST(FindBestSplit, SequentialAndParallelRunsAgreeAndTheEarlierFeatureWinsTies) {
  const Fixture fx = make_fixture(25000);
  const SplitParams p = params();
  // The lists put feature 3 before 1, 1 before 3, and an uninformative feature in front of both,
  // so the tie is decided by list position and not by feature number.
  for (const auto& list : {std::vector<std::uint64_t>{3, 0, 1, 2}, std::vector<std::uint64_t>{1, 0, 2, 3},
                           std::vector<std::uint64_t>{0, 2, 3, 1}}) {
    // The plain loop the drivers must reproduce.
    std::vector<double> sg(64), sh(64);
    // The empty candidate has a gain of minus infinity, so the first feature with a finite gain
    // replaces it.
    SplitCandidate want = SplitCandidate::empty(0);
    for (const std::uint64_t f : list) {
      SplitCandidate c = feature_split(f, on_data(p, fx.b, fx.g),
                                            {fx.rows, fx.gp, fx.hp}, sg, sh);
      // The strict comparison keeps the earlier feature on equal gains. With >= the later of the
      // twin features 1 and 3 would win and the reference itself would be wrong.
      if (c.gain > want.gain) want = c;
    }
    // The lists starting with 3 and 1 are won by their first entry. The list 0, 2, 3, 1 is won by
    // 3, since it comes before its twin 1.
    EXPECT_EQ(want.feature, list[0] == 0 ? 3u : list[0]);  // 1 and 3 tie; the earlier wins
    for (const std::size_t threads : {1, 4, 8}) {
      // Running the search through install puts it under a pool of the given size, so the same
      // call is checked with one thread and with several.
      par::Pool pool(threads);
      const SplitCandidate got = pool.install([&] {
        return find_best_split(on_data(p, fx.b, fx.g), {fx.rows, fx.gp, fx.hp}, list, sg, sh);
      });
      EXPECT_TRUE(same_candidate(got, want)) << threads << " threads, first " << list[0];
    }
  }
}

TEST(FindBestSplit, HonestReScoreIsThreadIndependentAndOnlyLowersGains) {
  const Fixture fx = make_fixture(25000, 0.3);
  const SplitParams p = params();
  const std::vector<std::uint64_t> list = {0, 1, 2, 3};
  std::vector<double> sg(64), sh(64);
  std::vector<SplitCandidate> results;
  for (const std::size_t threads : {1, 4}) {
    par::Pool pool(threads);
    results.push_back(pool.install([&] {
      return find_best_split(on_data(p, fx.b, fx.g), {fx.rows, fx.gp, fx.hp}, list, sg, sh);
    }));
  }
  EXPECT_TRUE(same_candidate(results[0], results[1]));
  // feature_split gives the gain before any honest re-score, so searching the winning feature
  // again recovers the value that the driver blended.
  const SplitCandidate raw = feature_split(results[0].feature, on_data(p, fx.b, fx.g),
                                                {fx.rows, fx.gp, fx.hp}, sg, sh);
  // The half-sample seed mixes the run seed with the feature number and nothing about threads or
  // timing, so the halves can be reproduced here and do not depend on which thread handled the
  // feature.
  const auto halves = score_split_honest(fit_params(fx.b, fx.g, 1.0, 1.0), {fx.rows, fx.gp, fx.hp},
                                         raw, p.seed ^ (raw.feature * 0x9E3779B97F4A7C15ull));
  ASSERT_TRUE(halves.has_value());
  EXPECT_DOUBLE_EQ(results[0].gain, blend_honest_gain(raw.gain, halves->first + halves->second, 0.3));
  // Holds because the blend does not lift a gain: when the halves score higher than the raw gain,
  // the raw gain stays.
  EXPECT_LE(results[0].gain, raw.gain);
}

TEST(FindBestSplit, HonestReScoreNeedsPessimismAnd96Rows) {
  // The two sizes sit on either side of the row limit. At 95 rows the gain must stay raw whatever
  // the pessimism; at 96 it may be blended.
  for (const std::size_t n : {std::size_t{95}, std::size_t{96}}) {
    for (const double pess : {0.0, 0.5}) {
      const Fixture fx = make_fixture(n, pess);
      const SplitParams p = params();
      const std::vector<std::uint64_t> one = {1};
      std::vector<double> sg(64), sh(64);
      const SplitCandidate raw = feature_split(1, on_data(p, fx.b, fx.g),
                                                    {fx.rows, fx.gp, fx.hp}, sg, sh);
      const SplitCandidate got = find_best_split(on_data(p, fx.b, fx.g),
                                                 {fx.rows, fx.gp, fx.hp}, one, sg, sh);
      // For feature 1 the product of feature number and multiplier is the multiplier itself, so
      // this is the same seed formula as in the test above.
      const auto halves = score_split_honest(fit_params(fx.b, fx.g, 1.0, 1.0),
                                             {fx.rows, fx.gp, fx.hp}, raw,
                                             p.seed ^ 0x9E3779B97F4A7C15ull);
      // Enough rows and a positive pessimism are not sufficient. The raw gain must also be finite
      // and positive, and both halves must be scorable; otherwise the driver is expected to return
      // the raw gain unchanged.
      if (n == 96 && pess > 0.0 && halves && std::isfinite(raw.gain) && raw.gain > 0.0)
        EXPECT_DOUBLE_EQ(got.gain, blend_honest_gain(raw.gain, halves->first + halves->second, pess));
      else
        EXPECT_EQ(got.gain, raw.gain) << n << " rows, p " << pess;
    }
  }
}

TEST(FindBestSplit, EmptyFeatureListGivesTheEmptyCandidate) {
  const Fixture fx = make_fixture(100);
  std::vector<double> sg(64), sh(64);
  const SplitCandidate c = find_best_split(on_data(params(), fx.b, fx.g),
                                           {fx.rows, fx.gp, fx.hp}, {}, sg, sh);
  // With nothing to search, the result has to be recognisable as no split by its gain of minus
  // infinity. The feature number 0 does not mean that feature 0 was chosen.
  EXPECT_EQ(c.gain, NEG_INF);
  EXPECT_EQ(c.feature, 0u);
  EXPECT_TRUE(c.missing_goes_left);
}

// Builds one histogram row per entry of build, 64 slots wide to fit the widest feature. Callers
// must hand the same build list to the cached driver, since it tells which row belongs to which
// feature.
NodeHistogram histogram_of(const Fixture& fx, const std::vector<std::uint64_t>& build) {
  HistogramPool pool;
  pool.n_features = build.size();
  pool.stride = 64;
  NodeHistogram h = pool.take();
  build_node_histograms(fx.b, fx.g.grad, fx.g.hess, fx.rows, build, h);
  return h;
}

TEST(FindBestSplit, ShuffledRowsAreSummedInListOrder) {
  // A node of shuffled rows, some with missing values: each feature's search is the
  // search of the histogram summed over the list by definition, bit for bit.
  const Fixture fx = make_fixture(3000);
  std::vector<std::uint32_t> rows;
  // Takes the 1500 odd row ids, so the node is a proper subset of the data and its totals differ
  // from those in the fixture.
  for (std::uint32_t r = 1; r < 3000; r += 2) rows.push_back(r);
  Lcg rng(41);
  // A Fisher-Yates shuffle with a fixed seed. Floating-point addition depends on order, so a
  // driver that summed the rows in ascending order could differ in the last bits from the
  // list-order reference.
  for (std::size_t i = rows.size() - 1; i > 0; --i) std::swap(rows[i], rows[rng.below(i + 1)]);
  const SplitNode node{rows, sum_of(fx.g.grad, rows), sum_of(fx.g.hess, rows)};
  const SplitParams p = on_data(params(), fx.b, fx.g);
  std::vector<double> sg(64), sh(64);
  for (std::uint64_t f = 0; f < 4; ++f) {
    const BruteHistogram h = brute_histogram(fx.b, f, fx.g, rows);
    const SplitCandidate want =
        find_feature_split_cached(f, p, {h.grad, h.hess, h.missing_grad, h.missing_hess}, node);
    // A list of one feature makes the driver's answer that feature's own split, so a mismatch
    // cannot be hidden by a stronger feature.
    const std::uint64_t one[] = {f};
    EXPECT_TRUE(same_candidate(find_best_split(p, node, one, sg, sh), want)) << f;
    // Guards against an empty comparison: two candidates with no split would also be equal.
    EXPECT_TRUE(std::isfinite(want.gain)) << f;
  }
}

TEST(FindBestSplitCached, AgreesWithTheBuildingDriverAndSkipsUnbuiltFeatures) {
  const Fixture fx = make_fixture(3000);
  const SplitParams p = params();
  // The order differs from the feature numbers on purpose. Feature 2 is in histogram row 0 and
  // feature 0 in row 1, so using the feature number as the row index would fail.
  const std::vector<std::uint64_t> build = {2, 0, 1};  // feature 3 has no histogram row
  const NodeHistogram hist = histogram_of(fx, build);
  std::vector<double> sg(64), sh(64);
  for (const auto& list : {std::vector<std::uint64_t>{0, 2}, std::vector<std::uint64_t>{3, 2, 0, 1},
                           std::vector<std::uint64_t>{3, 7, 0}}) {
    // The reference searches just the features that have a histogram. For the list 3, 7, 0 that
    // leaves 0 alone: 3 was not built and 7 does not exist in the data.
    std::vector<std::uint64_t> known;
    for (const std::uint64_t f : list)
      if (f < 3) known.push_back(f);
    const SplitCandidate want =
        find_best_split(on_data(p, fx.b, fx.g), {fx.rows, fx.gp, fx.hp}, known, sg, sh);
    for (const std::size_t threads : {1, 4}) {
      par::Pool pool(threads);
      const SplitCandidate got = pool.install([&] {
        // The node carries totals but no rows. That is enough for the search from histograms,
        // while the honest re-score needs the rows to form its halves.
        return find_best_split_cached(on_data(p, fx.b, fx.g), {{}, fx.gp, fx.hp}, hist, build,
                                      list);
      });
      EXPECT_TRUE(same_candidate(got, want)) << list.size() << " features, " << threads << " threads";
    }
  }
  // With the node's rows the cached driver tempers gains like the building one.
  const Fixture honest = make_fixture(3000, 0.4);
  const NodeHistogram hh = histogram_of(honest, build);
  const std::vector<std::uint64_t> list = {0, 1, 2};
  const SplitCandidate want =
      find_best_split(on_data(p, honest.b, honest.g),
                      {honest.rows, honest.gp, honest.hp}, list, sg, sh);
  const SplitCandidate got = find_best_split_cached(
      on_data(p, honest.b, honest.g), {honest.rows, honest.gp, honest.hp}, hh, build, list);
  EXPECT_TRUE(same_candidate(got, want));
}

TEST(FindBestSplitCached, GainPriorWeighsTheComparisonButNotTheGain) {
  Fixture fx = make_fixture(3000);
  // A weaker signal on feature 0 as well.
  for (std::size_t r = 0; r < 3000; ++r)
    if (fx.b.bin_indices[r] < 10) fx.g.grad[r] -= 0.4;
  // The extra shift on feature 0 changed the gradients, so the stored total is stale and has to be
  // summed again. The hessians were not touched, so hp still holds.
  fx.gp = sum_of(fx.g.grad, fx.rows);
  SplitParams p = params();
  const std::vector<std::uint64_t> build = {0, 1};
  const NodeHistogram hist = histogram_of(fx, build);
  // Searches one feature by itself while the prior table is still empty, which gives its
  // unweighted gain. The lambda reads p by reference, so calling it after a prior is set would use
  // that prior.
  auto gain_of = [&](std::uint64_t f) {
    const std::vector<std::uint64_t> one = {f};
    return find_best_split_cached(on_data(p, fx.b, fx.g), {{}, fx.gp, fx.hp}, hist, build, one)
        .gain;
  };
  const double g0 = gain_of(0), g1 = gain_of(1);
  // The cases below rely on this order: feature 1 must win without a prior, and g0 must be
  // positive for the ratio g1 / g0 to be a usable weight.
  ASSERT_GT(g1, g0);
  ASSERT_GT(g0, 0.0);
  const std::vector<std::uint64_t> list = {1, 0};
  struct Case {
    std::vector<double> prior;
    std::uint64_t winner;
  };
  // In the second case feature 0 is compared as 1.01 * g1 / g0 * g0 = 1.01 * g1, just above g1 for
  // feature 1. In the last case it is compared as 5 * g0 against g1 with the default weight of 1.
  const std::vector<Case> cases = {
      {{}, 1},
      {{1.01 * g1 / g0, 1.0}, 0},  // feature 0 weighed just past feature 1
      {{g1 / g0, 1.0}, 1},         // equal weighted gains: the earlier in the list
      {{0.0, 0.0}, 1},             // zero weights still beat "no split"
      {{5.0}, 0},                  // features beyond the table weigh 1
  };
  for (const Case& c : cases) {
    p.feature_gain_prior = c.prior;
    const SplitCandidate got =
        find_best_split_cached(on_data(p, fx.b, fx.g), {{}, fx.gp, fx.hp}, hist, build, list);
    EXPECT_EQ(got.feature, c.winner) << c.prior.size();
    // The weight affects the choice alone. Even when feature 0 wins through its prior, the gain
    // handed back must be exactly the unweighted g0.
    EXPECT_EQ(got.gain, c.winner == 0 ? g0 : g1);
  }
}

// Several nodes searched in one loop: each result is the one-node search's, whatever
// the other nodes, the order they come in, the list's length (below and above the
// parallel threshold), a gain prior, the honest re-score or the thread count.
TEST(FindBestSplitCached, NodesSearchedTogetherGetTheirOwnSearchesResults) {
  for (const double pessimism : {0.0, 0.4}) {
    const Fixture fx = make_fixture(3000, pessimism);
    const std::vector<std::uint64_t> build = {0, 1, 2, 3};
    // The whole node, two children of a split on feature 1, and a strided node.
    std::vector<std::uint32_t> left, right, strided = strided_rows(3000, 3, 1);
    // Offset 3000 selects feature 1's codes. The cut at 20 is where the fixture planted its step,
    // so the two children have clearly different gradients.
    for (const std::uint32_t r : fx.rows) (fx.b.bin_indices[3000 + r] < 20 ? left : right).push_back(r);
    std::vector<NodeHistogram> hists;
    std::vector<SplitNode> nodes;
    for (const std::vector<std::uint32_t>* rows :
         std::vector<const std::vector<std::uint32_t>*>{&fx.rows, &left, &right, &strided}) {
      HistogramPool shape;
      shape.n_features = 4;
      shape.stride = 64;
      NodeHistogram h = shape.take();
      build_node_histograms(fx.b, fx.g.grad, fx.g.hess, *rows, build, h);
      hists.push_back(std::move(h));
      nodes.push_back({*rows, sum_of(fx.g.grad, *rows), sum_of(fx.g.hess, *rows)});
    }
    // The second table separates the twins: feature 1 is weighed at 0.3 and its copy 3 at 1.0, so
    // they no longer tie as they do without a prior.
    for (const auto& prior : {std::vector<double>{}, std::vector<double>{1.0, 0.3, 2.0, 1.0}}) {
      SplitParams p = params();
      p.feature_gain_prior = prior;
      const SplitParams prm = on_data(p, fx.b, fx.g);
      // The last list repeats features 1, 0 and 2 to reach seven entries, so repeated features
      // must be harmless too.
      for (const auto& list : {std::vector<std::uint64_t>{1, 0}, std::vector<std::uint64_t>{3, 2, 0, 1},
                               std::vector<std::uint64_t>{0, 1, 2, 3, 1, 0, 2}}) {
        // The picks include the same pair in both orders, all nodes together, and a single node,
        // which checks that result j belongs to node j.
        for (const std::vector<std::size_t>& pick :
             {std::vector<std::size_t>{1, 2}, std::vector<std::size_t>{2, 1}, std::vector<std::size_t>{0, 1, 2, 3},
              std::vector<std::size_t>{3}}) {
          std::vector<SplitNode> some;
          // Histograms are matched to nodes by position, so both lists have to be filled in the
          // same loop and order.
          std::vector<const NodeHistogram*> their;
          for (const std::size_t k : pick) {
            some.push_back(nodes[k]);
            their.push_back(&hists[k]);
          }
          for (const std::size_t threads : {1, 4}) {
            par::Pool pool(threads);
            const std::vector<SplitCandidate> got = pool.install(
                [&] { return find_best_splits_cached(prm, some, their, build, list); });
            ASSERT_EQ(got.size(), pick.size());
            for (std::size_t j = 0; j < pick.size(); ++j) {
              const SplitCandidate want = pool.install([&] {
                return find_best_split_cached(prm, nodes[pick[j]], hists[pick[j]], build, list);
              });
              EXPECT_TRUE(same_candidate(got[j], want))
                  << "node " << pick[j] << " of " << pick.size() << ", " << list.size()
                  << " features, " << threads << " threads, pessimism " << pessimism;
            }
          }
        }
      }
    }
  }
}

TEST(HonestReScore, BlendTable) {
  struct Case {
    double gain, halves, p, want;
  };
  // The weight on the halves is 0.2 at p = 0.05, 0.28 at 0.1 and 0.32 at 0.5. Halves of 20 against
  // a gain of 10 leave 10, and the last case gives -0.84 + 0.72 = -0.12, so a blended gain can
  // turn negative.
  for (const Case c : {Case{10, 4, 0.5, 0.32 * 4 + 0.68 * 10}, Case{10, 20, 0.5, 10},
                       Case{10, 4, 0.05, 0.2 * 4 + 0.8 * 10}, Case{1, -3, 0.1, 0.28 * -3 + 0.72 * 1}})
    EXPECT_DOUBLE_EQ(blend_honest_gain(c.gain, c.halves, c.p), c.want);
  EXPECT_NEAR(blend_honest_gain(10, 4, 0.5), 8.08, 1e-12);
}

// Row ids whose hash puts them in half B (true) or A (false) for `seed`.
std::vector<std::uint32_t> rows_in_half(bool half_b, std::size_t count, std::uint64_t seed,
                                        std::uint32_t start = 0) {
  // Walks the row ids upwards from start and keeps those in the wanted half until count are found.
  // The ids come out ascending and distinct, and the data must have enough rows to cover the
  // highest one.
  std::vector<std::uint32_t> out;
  for (std::uint32_t m = start; out.size() < count; ++m) {
    // The mixing must match the re-score's own row by row, or the sets built here would not be its
    // halves. The products wrap modulo 2^64, which unsigned arithmetic defines.
    const std::uint64_t x = (std::uint64_t{m} * 0xD6E8FD9D50D51735ull) ^ seed;
    const std::uint64_t y = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    if ((((y ^ (y >> 33)) & 1u) != 0) == half_b) out.push_back(m);
  }
  return out;
}

TEST(HonestReScore, HalfSizesDecideWhetherAScoreExists) {
  const std::size_t n = 2000;
  const BinnedData b = random_matrix(n, {8}, {0.0}, 3);
  Grads g = random_grads(n, 9);
  // The step lies between bins 3 and 4, exactly where the split below cuts, so the rule holds on
  // rows it was not fitted to.
  for (std::size_t r = 0; r < n; ++r) g.grad[r] += b.bin_indices[r] < 4 ? -1.0 : 1.0;
  SplitCandidate split = SplitCandidate::empty(0);
  split.gain = 1.0;
  split.split_bin = 3;
  const std::uint64_t seed = 77;
  struct Case {
    std::size_t in_a, in_b;
    bool scored;
  };
  // 40/24 and 41/23 both total 64 rows, yet the second gets no score: the smaller half decides,
  // and it needs 24 rows. 24/40 shows that the limit applies to half A as well.
  for (const Case c : {Case{40, 24, true}, Case{41, 23, false}, Case{24, 40, true}, Case{40, 23, false}}) {
    std::vector<std::uint32_t> rows = rows_in_half(false, c.in_a, seed);
    const std::vector<std::uint32_t> bs = rows_in_half(true, c.in_b, seed);
    rows.insert(rows.end(), bs.begin(), bs.end());
    const double gp = sum_of(g.grad, rows), hp = sum_of(g.hess, rows);
    const SplitParams fit = fit_params(b, g, 1.0, 1.0);
    const auto got = score_split_honest(fit, {rows, gp, hp}, split, seed);
    ASSERT_EQ(got.has_value(), c.scored) << c.in_a << "/" << c.in_b;
    if (!got) continue;
    const std::vector<std::uint32_t> a = rows_in_half(false, c.in_a, seed);
    const GradHessSum sa = sum_grad_hess(g.grad, g.hess, a);
    const SplitNode half_a{a, sa.grad, sa.hess};
    // Half B's totals are the node's minus half A's, not a fresh sum. The re-score obtains them
    // this way, and a separate sum could round differently.
    const SplitNode half_b{bs, gp - sa.grad, hp - sa.hess};
    // The first score fits on half A and evaluates on half B; the second swaps the roles.
    EXPECT_DOUBLE_EQ(got->first, score_split_on_holdout(fit, half_a, half_b, split));
    EXPECT_DOUBLE_EQ(got->second, score_split_on_holdout(fit, half_b, half_a, split));
    EXPECT_GT(got->first + got->second, 0.0);  // the split is real, so it holds out
  }
  // A half lighter than min_child_weight: nothing.
  std::vector<std::uint32_t> rows = rows_in_half(false, 40, seed);
  const std::vector<std::uint32_t> bs = rows_in_half(true, 40, seed);
  rows.insert(rows.end(), bs.begin(), bs.end());
  // Both halves have 40 rows, enough by count, so the refusal comes from min_child_weight alone.
  EXPECT_FALSE(score_split_honest(fit_params(b, g, 1.0, 1000.0),
                                  {rows, sum_of(g.grad, rows), sum_of(g.hess, rows)}, split, seed));
}

TEST(HonestReScore, OnePassEqualsTheHalvesScoredApart) {
  // The re-score splits the node's rows into halves, sums half A and both halves' left
  // rows, and scores each half on the other, in one pass. Against the halves built and
  // scored apart: bit for bit, for threshold rules with missing rows either way, a
  // category set and an oblique rule, with half A ending on each place of a group of
  // four (its total adds the rows past the last full group after the lanes).
  const std::size_t n = 3000;
  const BinnedData b = random_matrix(n, {16, 9, 16}, {0.15, 0.1, 0.0}, 31, {false, true, false});
  Grads g = random_grads(n, 32);
  for (std::size_t r = 0; r < n; ++r) g.grad[r] += b.bin_indices[r] < 7 ? -1.0 : 0.8;
  std::vector<SplitCandidate> splits;
  for (const bool mgl : {true, false}) {
    SplitCandidate c = SplitCandidate::empty(0);
    // Codes 0 to 6 go left, the same boundary as the gradient step planted above.
    c.split_bin = 6;
    c.missing_goes_left = mgl;
    splits.push_back(c);
  }
  SplitCandidate cat = SplitCandidate::empty(1);
  cat.is_cat_split = true;
  // Bits 1, 3 and 4 are set, so those three categories go left and the others right.
  cat.cat_left_mask = {0b11010};
  splits.push_back(cat);
  SplitCandidate oblique = SplitCandidate::empty(0);
  oblique.is_oblique_split = true;
  oblique.oblique_features = {0, 2};
  oblique.oblique_weights = {1.0f, -0.5f};
  oblique.oblique_threshold = 2.0f;
  splits.push_back(oblique);
  const std::uint64_t seed = 91;
  const SplitParams fit = fit_params(b, g, 1.0, 1.0);
  Lcg rng(92);
  // The four sizes leave remainders 0, 1, 2 and 3 when divided by four, while half B stays at 57
  // rows.
  for (const std::size_t in_a : {60, 61, 62, 63}) {
    std::vector<std::uint32_t> a = rows_in_half(false, in_a, seed);
    const std::vector<std::uint32_t> bs = rows_in_half(true, 57, seed);
    std::vector<std::uint32_t> rows = a;
    rows.insert(rows.end(), bs.begin(), bs.end());
    // Shuffling interleaves the halves, so the single pass has to sort rows into them as it goes
    // instead of meeting one half after the other.
    for (std::size_t i = rows.size() - 1; i > 0; --i) std::swap(rows[i], rows[rng.below(i + 1)]);
    // The halves keep the node's order.
    std::vector<std::uint32_t> half_a_rows, half_b_rows;
    for (const std::uint32_t m : rows)
      (std::find(bs.begin(), bs.end(), m) != bs.end() ? half_b_rows : half_a_rows).push_back(m);
    const double gp = sum_of(g.grad, rows), hp = sum_of(g.hess, rows);
    // Summed with sum_grad_hess and not sum_of, because the exact comparison below depends on how
    // the additions are grouped.
    const GradHessSum sa = sum_grad_hess(g.grad, g.hess, half_a_rows);
    const SplitNode half_a{half_a_rows, sa.grad, sa.hess};
    const SplitNode half_b{half_b_rows, gp - sa.grad, hp - sa.hess};
    for (std::size_t k = 0; k < splits.size(); ++k) {
      SCOPED_TRACE(testing::Message() << in_a << " rows in half A, rule " << k);
      const auto got = score_split_honest(fit, {rows, gp, hp}, splits[k], seed);
      ASSERT_TRUE(got.has_value());
      // EXPECT_EQ demands identical values, where EXPECT_DOUBLE_EQ would accept a difference of a
      // few units in the last place.
      EXPECT_EQ(got->first, score_split_on_holdout(fit, half_a, half_b, splits[k]));
      EXPECT_EQ(got->second, score_split_on_holdout(fit, half_b, half_a, splits[k]));
    }
  }
}

TEST(HonestReScore, HoldoutScoreByHand) {
  // Fit rows: left {0, 1}, right {2, 3}; eval rows all right of the split.
  const BinnedData b = matrix_from_codes({{0, 0, 1, 1, 1, 1}}, {2});
  const Grads g{{-2, -2, 2, 2, 1, 3}, {1, 1, 1, 1, 1, 1}};
  SplitCandidate split = SplitCandidate::empty(0);
  split.split_bin = 0;
  const std::vector<std::uint32_t> fit = {0, 1, 2, 3}, eval = {4, 5};
  const double lambda = 1.0;
  const double got = score_split_on_holdout(fit_params(b, g, lambda, 1.0), {fit, 0.0, 4.0},
                                            {eval, 4.0, 2.0}, split);
  // Leaf values are -G / (H + lambda). The left fit rows sum to G = -4, H = 2, giving 4/3; the
  // right ones to G = 4, H = 2, giving -4/3; the parent has G = 0 and so value 0.
  const double vl = 4.0 / 3.0, vr = -4.0 / 3.0, vp = 0.0;
  auto loss = [](double v, double G, double H) { return 0.5 * H * v * v + G * v; };
  (void)vl;
  // The parent loss is 0 and no eval row goes left, so the score is minus the right loss: -(16/9 -
  // 16/3) = 32/9, about 3.56. The empty left side on the eval rows adds nothing and does not void
  // the score.
  EXPECT_DOUBLE_EQ(got, loss(vp, 4.0, 2.0) - (loss(vl, 0.0, 0.0) + loss(vr, 4.0, 2.0)));
  EXPECT_TRUE(std::isfinite(got));
  // A fit side below min_child_weight, or no eval rows: -inf.
  EXPECT_EQ(score_split_on_holdout(fit_params(b, g, lambda, 3.0), {fit, 0.0, 4.0}, {eval, 4.0, 2.0},
                                   split),
            NEG_INF);
  // The fit side is valid here, so the missing eval rows are what gives minus infinity.
  EXPECT_EQ(score_split_on_holdout(fit_params(b, g, lambda, 1.0), {fit, 0.0, 4.0}, {{}, 0.0, 0.0},
                                   split),
            NEG_INF);
  // Four rows cannot fill two halves of the required size. With min_child_weight at 0 the weight
  // check cannot be the cause.
  EXPECT_FALSE(
      score_split_honest(fit_params(b, g, lambda, 0.0), {fit, 4.0, 6.0}, split, 1).has_value());
}

}  // namespace
