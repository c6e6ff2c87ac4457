// Margin updates: thread-count independence, the cached form, leave-one-out, score
// splits, pinning thresholds and the small per-row loop bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

// Row count of the shared matrix, and so also the distance between two feature columns in its
// bin_indices. Tests that need fewer rows use the first n.
constexpr std::size_t BIG = 100000;
// Four numeric features and, at index 4, one categorical feature, matching the flags passed to the
// build.
constexpr std::size_t WIDTH = 5;

const BinnedData& big_matrix() {
  // Built on the first call and kept until the program ends, so tests share one matrix and may
  // hold the reference. It is const because a change would leak from one test into the next.
  static const BinnedData b = [] {
    const std::vector<double> raw = random_raw_rows(BIG, WIDTH - 1, 11);
    return BinnedData::build(raw, BIG, WIDTH, 32, {false, false, false, false, true}, 0);
  }();
  return b;
}

// A tree whose leaves carry ramp terms and one lookup table, so the full rule runs.
DecisionTree tree_with_leaf_models(const BinnedData& b) {
  DecisionTree t = random_plain_tree(b, 5, 7, true);
  const std::size_t n = t.n_nodes();
  t.edit_terms().ramp_k = 1;
  // Each node gets an entry, inner nodes included, because these columns are indexed by node id.
  t.edit_terms().ramp_features.assign(n, 1);
  t.edit_terms().ramp_slopes.assign(n, 0.03125);
  for (std::size_t v = 0; v < n; ++v) {
    // NO_FEATURE marks a leaf. The loop stops at the first one, so that leaf has a table as well
    // as a ramp while the others have only the ramp, and one tree covers both kinds.
    if (t.split_features[v] == NO_FEATURE) {
      t.cat_lookups[v] = CatLookup{.feature = WIDTH - 1,
                                   .bin_values = {0.5, -0.25, 1.5, 2.0, -3.0},
                                   .default_value = 0.125};
      break;
    }
  }
  return t;
}

// Each entry depends only on its row index, so a shorter result is a prefix of a longer one and
// row 0 starts at exactly 0. Later checks use both facts.
std::vector<double> start_margin(std::size_t n) {
  std::vector<double> m(n);
  for (std::size_t r = 0; r < n; ++r) m[r] = std::sin(double(r)) * 3.0;
  return m;
}

// Compares bytes, which is stricter than ==: 0.0 and -0.0 differ here, while NaNs with the same
// bits match. The size test comes first so that memcmp stays within both vectors.
bool bit_identical(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

template <class F>
std::vector<double> run_on(std::size_t threads, std::size_t n, F&& update) {
  // Each run gets its own pool and a fresh starting margin, so results from different thread
  // counts are independent and can be compared directly.
  par::Pool pool(threads);
  std::vector<double> m = start_margin(n);
  pool.install([&] { update(std::span<double>(m)); });
  return m;
}

TEST(TreeMargins, UpdatesAreBitIdenticalWithOneAndEightThreads) {
  const BinnedData& b = big_matrix();
  const double rate = 0.1;
  const std::vector<DecisionTree> trees = {random_plain_tree(b, 3, 8, true),
                                           tree_with_leaf_models(b)};
  DecisionTree scored = random_plain_tree(b, 8, 6, false);
  std::vector<double> score_edges;
  // Forty ascending edges from -2.0 to about 1.9, which lie inside the -3 to 3 range of the
  // starting margins, so rows can fall on both sides.
  for (int k = 0; k < 40; ++k) score_edges.push_back(-2.0 + 0.1 * k);
  for (std::uint32_t f = 0; f < 3; ++f) pin_feature_thresholds(scored, f, score_edges);
  // Without this guard the score-split comparison at the end could pass on a tree that has no such
  // split.
  ASSERT_TRUE(has_score_splits(scored));
  // One row below and exactly at 4096 and 8192, then the full matrix, to catch errors where the
  // work is divided differently.
  for (const std::size_t n : {std::size_t{4095}, std::size_t{4096}, std::size_t{8191},
                              std::size_t{8192}, BIG}) {
    SCOPED_TRACE("rows " + std::to_string(n));
    // Strided evaluation codes: the first n rows, re-laid with stride n.
    std::vector<std::uint16_t> codes(WIDTH * n);
    // Feature f starts at f * BIG in the matrix and at f * n in the copy. For f = 2 and n = 4095,
    // that is 200000 and 8190.
    for (std::size_t f = 0; f < WIDTH; ++f)
      std::copy_n(b.bin_indices.begin() + f * BIG, n, codes.begin() + f * n);
    for (const DecisionTree& t : trees) {
      // The reference is a plain loop over the one-row function. It multiplies by the rate first
      // and then adds the old margin, since another order could round differently and break bit
      // equality.
      std::vector<double> expected = start_margin(n);
      for (std::size_t r = 0; r < n; ++r)
        expected[r] = leaf_value_binned(t, b, r) * rate + expected[r];
      // Rows 0, 3, 6 and so on have no cached leaf and must be walked, while the rest carry the
      // right id. Both paths therefore mix within one run.
      std::vector<std::uint32_t> cache(n);
      for (std::size_t r = 0; r < n; ++r)
        cache[r] = r % 3 == 0 ? NO_CACHED_LEAF : leaf_index_binned(t, b, r);
      for (const std::size_t threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_TRUE(bit_identical(
            run_on(threads, n, [&](std::span<double> m) { add_tree_to_margin(t, b, m, rate); }),
            expected));
        EXPECT_TRUE(bit_identical(run_on(threads, n,
                                         [&](std::span<double> m) {
                                           add_tree_to_margin_cached(t, b, cache, m, rate);
                                         }),
                                  expected));
        EXPECT_TRUE(bit_identical(run_on(threads, n,
                                         [&](std::span<double> m) {
                                           add_tree_to_margin_strided(t, codes, n, m, rate, {});
                                         }),
                                  expected));
      }
    }
    // The old margin is used twice for each row: it decides the score splits and it is the value
    // added to. Both reads happen before the entry is overwritten.
    std::vector<double> expected = start_margin(n);
    for (std::size_t r = 0; r < n; ++r)
      expected[r] = leaf_value_strided_score_splits(scored, codes, n, r, {}, expected[r]) * rate +
                    expected[r];
    for (const std::size_t threads : {1, 8})
      EXPECT_TRUE(bit_identical(run_on(threads, n,
                                       [&](std::span<double> m) {
                                         add_tree_to_margin_score_splits(scored, codes, n, m,
                                                                         rate, {});
                                       }),
                                expected));
  }
}

TEST(TreeMargins, CacheIsUsedOnlyWhereItApplies) {
  const BinnedData& b = big_matrix();
  const std::size_t n = 9000;
  const DecisionTree plain = random_plain_tree(b, 21, 6, true);
  std::vector<double> full = start_margin(n), cached = start_margin(n);
  add_tree_to_margin(plain, b, full, 0.5);
  // Odd rows keep NO_CACHED_LEAF and even rows get their true leaf, so half the rows are walked
  // and the result must still equal the full update.
  std::vector<std::uint32_t> cache(n, NO_CACHED_LEAF);
  for (std::size_t r = 0; r < n; r += 2) cache[r] = leaf_index_binned(plain, b, r);
  add_tree_to_margin_cached(plain, b, cache, cached, 0.5);
  EXPECT_TRUE(bit_identical(full, cached));

  // Entries are used as they stand: a wrong (but valid) id changes that row only.
  std::vector<double> wrong = start_margin(n);
  // Id 0 is the root, a valid index into values although no row ends there in a split tree. Row 2
  // keeps its correct id and shows that the change does not spread.
  cache[0] = 0;
  add_tree_to_margin_cached(plain, b, cache, wrong, 0.5);
  EXPECT_EQ(wrong[0], 0.5 * plain.values[0] + start_margin(1)[0]);
  EXPECT_EQ(wrong[2], full[2]);

  // A cache of another length, or a tree with leaf models, takes the full walk.
  std::vector<std::uint32_t> bogus(n, 0);
  const DecisionTree rich = tree_with_leaf_models(b);
  std::vector<double> rich_full = start_margin(n), rich_cached = start_margin(n);
  add_tree_to_margin(rich, b, rich_full, 0.5);
  // If the all-zero cache were used, rows would receive the root's value, so equality with the
  // full walk shows that it was ignored.
  add_tree_to_margin_cached(rich, b, bogus, rich_cached, 0.5);
  EXPECT_TRUE(bit_identical(rich_full, rich_cached));
  std::vector<double> short_cache = start_margin(n);
  // Here short_cache is the margin, and the cache is the temporary with n - 1 entries. Its length
  // alone rules it out, so its zeros are not used.
  add_tree_to_margin_cached(plain, b, std::vector<std::uint32_t>(n - 1, 0), short_cache, 0.5);
  EXPECT_TRUE(bit_identical(full, short_cache));

  // The node count is the smallest id out of range, so this checks the exact edge of the bounds
  // test.
  std::vector<std::uint32_t> beyond(n, static_cast<std::uint32_t>(plain.n_nodes()));
  std::vector<double> m = start_margin(n);
  EXPECT_THROW(add_tree_to_margin_cached(plain, b, beyond, m, 0.5), InternalError);

  // Zero rows with an empty cache is valid input and must leave the margin empty.
  std::vector<double> none;
  add_tree_to_margin(plain, b, none, 1.0);
  add_tree_to_margin_cached(plain, b, {}, none, 1.0);
  EXPECT_TRUE(none.empty());
}

TEST(TreeMargins, PinFeatureThresholdsRewritesOnlyPlainSplitsOnTheFeature) {
  // Four splits give nine nodes: 0 has children 1 and 2, 1 has 3 and 4, 2 has 5 and 6, and 3 has 7
  // and 8. Nodes 4 to 8 are leaves.
  TreeBuilder tb = TreeBuilder::with_capacity(9);
  tb.push_leaf();
  tb.apply_split_candidate(0, numeric_split(3, 1, false), 0.0);  // pinned
  tb.apply_split_candidate(1, numeric_split(3, 4, true), 0.0);   // bin beyond the list
  // Bin 0 would be a valid index into the thresholds, so it is the categorical flag that keeps
  // node 2 from being pinned.
  SplitCandidate cat = numeric_split(3, 0, true);
  cat.is_cat_split = true;
  cat.cat_left_mask = {1};
  tb.apply_split_candidate(2, std::move(cat), 0.0);
  tb.apply_split_candidate(3, numeric_split(2, 0, true), 0.0);  // other feature
  DecisionTree t = DecisionTree::from_builder(std::move(tb));
  // The split's bin indexes this list. Node 0 has bin 1 and gets 0.7, while node 1 has bin 4, one
  // past the last index.
  const std::vector<double> thresholds = {0.1, 0.7, 1.5, 9.0};
  EXPECT_TRUE(pin_feature_thresholds(t, 3, thresholds));
  EXPECT_EQ(t.split_features, (std::vector<std::uint32_t>{SCORE_FEATURE, 3, 3, 2, NO_FEATURE,
                                                          NO_FEATURE, NO_FEATURE, NO_FEATURE,
                                                          NO_FEATURE}));
  // 0.7f lies below 0.7: the least f32 not below the edge keeps a row at 0.7 on the left,
  // where the tree was fitted with it.
  EXPECT_EQ(t.oblique_thresholds[0], std::nextafter(0.7f, 1.0f));
  // Shows that the case above matters: 0.7f is about 0.69999999 as a double, and the next float up
  // is about 0.70000005.
  EXPECT_LT(double(0.7f), 0.7);
  // Pinning leaves the missing direction as the split had it.
  EXPECT_FALSE(t.missing_goes_left[0]);
  // A second call finds nothing to do, because node 0 now carries SCORE_FEATURE and nodes 1 and 2
  // do not qualify. Feature 7 has no split at all.
  EXPECT_FALSE(pin_feature_thresholds(t, 3, thresholds));
  EXPECT_FALSE(pin_feature_thresholds(t, 7, thresholds));
}

TEST(TreeMargins, ScoreSplitsSeeTheMarginBeforeTheTree) {
  // All four rows share bin 0, so a split on the codes would send them the same way. Different
  // leaves can only come from the margin.
  const BinnedData b = make_binned({{0, 0, 0, 0}});
  DecisionTree t = stump(numeric_split(0, 0, false));
  t.split_features[0] = SCORE_FEATURE;
  t.oblique_thresholds[0] = 1.0f;
  std::vector<double> m = {1.0, 1.5, NaN, INF};
  add_tree_to_margin_score_splits(t, b.bin_indices, 4, m, 1.0, {});
  EXPECT_EQ(m[0], 2.0);  // 1.0 <= 1.0: left leaf (1.0)
  EXPECT_EQ(m[1], 3.5);  // right leaf (2.0)
  // Adding either leaf to NaN gives NaN, and to infinity gives infinity, so these two checks do
  // not tell which side the row took.
  EXPECT_TRUE(std::isnan(m[2]));
  EXPECT_EQ(m[3], INF);
}

TEST(TreeMargins, LoopBodies) {
  const BinnedData& b = big_matrix();
  const DecisionTree t = random_plain_tree(b, 4, 6, true);
  const DecisionTree u = tree_with_leaf_models(b);
  const std::size_t n = 5000;
  std::vector<std::uint32_t> ids(n);
  std::vector<double> vals(n);
  collect_leaf_ids(t, b, ids);
  for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(ids[r], leaf_index_binned(t, b, r));
  // Clearing the ids makes sure the next call fills them itself and does not pass on what the
  // first call left.
  std::fill(ids.begin(), ids.end(), 0);
  collect_leaf_ids_and_values_second_pass(t, b, ids, vals);
  const auto pairs = collect_leaf_id_value_pairs(t, b, n);
  for (std::size_t r = 0; r < n; ++r) {
    ASSERT_EQ(ids[r], leaf_index_binned(t, b, r));
    ASSERT_EQ(vals[r], t.values[ids[r]]);
    ASSERT_EQ(pairs[r], std::make_pair(ids[r], vals[r]));
  }
  std::vector<DecisionTree> trees = {t, u};
  const auto rec = recompute_margin_from_trees(trees, b, 0.5, 0.1, n);
  // The reference adds the trees in list order, starting from 0.5. Floating-point addition is not
  // associative, so the grouping has to match for exact equality.
  for (std::size_t r = 0; r < n; ++r)
    ASSERT_EQ(rec[r], (0.5 + leaf_value_binned(t, b, r) * 0.1) + leaf_value_binned(u, b, r) * 0.1);

  std::vector<double> m = start_margin(n);
  add_scaled_outputs_to_margin(m, vals, 0.3);
  subtract_scaled_outputs_from_margin(m, vals, 0.3);
  for (std::size_t r = 0; r < n; ++r) {
    const double s = start_margin(r + 1)[r];
    // Adding and then subtracting the same amount need not give back s exactly, so the expected
    // value repeats both roundings instead of comparing with s.
    ASSERT_EQ(m[r], (0.3 * vals[r] + s) - 0.3 * vals[r]);
  }
  // One output too few must throw, so the lengths are checked and not silently cut to the shorter
  // one.
  EXPECT_THROW(add_scaled_outputs_to_margin(m, std::vector<double>(n - 1), 1.0), InternalError);
}

}  // namespace
