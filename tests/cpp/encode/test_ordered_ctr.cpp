// Ordered target statistics: the out-of-fold column encoding, the per-task fits on
// hand-computed fixtures, selection of singles, pairs and triples, and the replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "encode/keys.hpp"
#include "encode/ordered_ctr.hpp"
#include "model/model.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();

TarvoltModel ctr_model(const std::string& task, std::vector<bool> cats, double smooth = 1.0,
                       std::uint64_t min_count = 1) {
  TarvoltModel m = make_default_model();
  m.task = task;
  m.cat_features = std::move(cats);
  m.ordered_ctr = true;
  m.ordered_ctr_smooth = smooth;
  m.ordered_ctr_min_count = min_count;
  m.seed = 11;
  return m;
}

// Row-major matrix from columns.
std::vector<double> rows_of(const std::vector<std::vector<double>>& cols) {
  std::vector<double> x;
  for (std::size_t r = 0; r < cols[0].size(); ++r)
    for (const auto& c : cols) x.push_back(c[r]);
  return x;
}

void expect_column(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) EXPECT_DOUBLE_EQ(got[r], want[r]) << "row " << r;
}

TEST(OrderedCtrColumn, OneRowGetsThePriorAndTheMapTheRow) {
  ChaCha12Rng gen(1);
  const std::vector<std::int64_t> keys = {4};
  const std::vector<double> t = {3.0};
  const OrderedCtrEncoding e = fit_ordered_ctr_column(keys, t, 1, 0.5, 2.0, 1, gen);
  EXPECT_DOUBLE_EQ(e.ctr[0], 0.5);
  EXPECT_EQ(e.count[0], 0.0);
  EXPECT_DOUBLE_EQ(e.ctr_map.at(4), (3.0 + 2.0 * 0.5) / 3.0);
  EXPECT_DOUBLE_EQ(e.count_map.at(4), std::log(2.0));
}

TEST(OrderedCtrColumn, UpToFiveRowsLeaveOneOutWhateverThePermutation) {
  const std::vector<std::int64_t> keys = {1, 1, 1, 2, 2};
  const std::vector<double> t = {1, 2, 3, 10, 20};
  for (std::uint64_t seed : {1, 2, 3}) {
    ChaCha12Rng gen(seed);
    const OrderedCtrEncoding e = fit_ordered_ctr_column(keys, t, 5, 7.0, 1.0, 1, gen);
    expect_column(e.ctr, {(5 + 7.0) / 3, (4 + 7.0) / 3, (3 + 7.0) / 3, (20 + 7.0) / 2, (10 + 7.0) / 2});
    expect_column(e.count, {std::log(3.0), std::log(3.0), std::log(3.0), std::log(2.0), std::log(2.0)});
  }
}

TEST(OrderedCtrColumn, ARowNeverSeesItsOwnBlock) {
  // 40 rows, integer targets (exact sums): changing one row's target must leave every
  // value of its own block unchanged and move the other rows of its key.
  const std::size_t n = 40;
  std::vector<std::int64_t> keys(n);
  std::vector<double> t(n);
  for (std::size_t r = 0; r < n; ++r) {
    keys[r] = static_cast<std::int64_t>(r % 3);
    t[r] = static_cast<double>((r * 7) % 5);
  }
  ChaCha12Rng gen(9);
  ChaCha12Rng replay = gen;  // the permutation the encoding will draw
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  replay.shuffle(std::span<std::size_t>(order));
  std::vector<int> block(n);
  for (std::size_t i = 0; i < n; ++i) block[order[i]] = static_cast<int>(i / 8);
  const OrderedCtrEncoding before = fit_ordered_ctr_column(keys, t, n, 0.3, 2.0, 1, gen);
  const std::size_t changed = order[3];
  std::vector<double> t2 = t;
  t2[changed] += 50.0;
  ChaCha12Rng gen2(9);
  const OrderedCtrEncoding after = fit_ordered_ctr_column(keys, t2, n, 0.3, 2.0, 1, gen2);
  std::size_t moved = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (block[r] == block[changed]) {
      EXPECT_EQ(after.ctr[r], before.ctr[r]) << r;
    } else if (keys[r] == keys[changed]) {
      EXPECT_NE(after.ctr[r], before.ctr[r]) << r;
      ++moved;
    }
    EXPECT_EQ(after.count[r], before.count[r]);
  }
  EXPECT_GT(moved, 0u);
  EXPECT_NE(after.ctr_map.at(keys[changed]), before.ctr_map.at(keys[changed]));
}

TEST(OrderedCtrColumn, PermutationsAverageAndZeroMeansOne) {
  std::vector<std::int64_t> keys(30);
  std::vector<double> t(30);
  for (std::size_t r = 0; r < 30; ++r) {
    keys[r] = static_cast<std::int64_t>(r % 4);
    t[r] = static_cast<double>(r % 3);
  }
  ChaCha12Rng g0(5), g1(5), g3(5), g3_parts(5);
  const OrderedCtrEncoding p0 = fit_ordered_ctr_column(keys, t, 30, 0.9, 3.0, 0, g0);
  const OrderedCtrEncoding p1 = fit_ordered_ctr_column(keys, t, 30, 0.9, 3.0, 1, g1);
  const OrderedCtrEncoding p3 = fit_ordered_ctr_column(keys, t, 30, 0.9, 3.0, 3, g3);
  EXPECT_EQ(p0.ctr, p1.ctr);
  // Three permutations average three single-permutation encodings drawn in turn.
  std::vector<double> sum(30, 0.0);
  for (int i = 0; i < 3; ++i) {
    const OrderedCtrEncoding one = fit_ordered_ctr_column(keys, t, 30, 0.9, 3.0, 1, g3_parts);
    for (std::size_t r = 0; r < 30; ++r) sum[r] += one.ctr[r];
  }
  for (std::size_t r = 0; r < 30; ++r) EXPECT_DOUBLE_EQ(p3.ctr[r], sum[r] / 3.0);
  EXPECT_EQ(p3.ctr_map, p1.ctr_map);
  EXPECT_EQ(p3.count_map, p1.count_map);
}

TEST(OrderedCtrColumn, SumByKeyCountsInFirstAppearanceOrder) {
  const std::vector<std::int64_t> keys = {5, -1, 5, 9};
  const std::vector<double> v = {1.0, 2.0, 3.0};  // the shorter length decides
  const KeySums s = sum_by_key(keys, v);
  EXPECT_EQ(s.keys, (std::vector<std::int64_t>{5, -1}));
  EXPECT_EQ(s.count, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(s.sum, (std::vector<double>{4.0, 2.0}));
}

// One categorical feature (keys 1, 1, 1, 2, 2) beside a numeric one: five rows make
// every block one row, so the training columns are leave-one-out statistics.
struct TaskCase {
  std::string task;
  std::vector<double> y;
  double prior;                      // the stored global prior
  std::vector<double> ctr;           // training CTR column
  std::vector<double> ctr_map;       // full-data values of keys 1 and 2
};

TEST(OrderedCtrFit, SingleOutputTasksOnAHandComputedTable) {
  const double p_reg = 36.0 / 5, p_poi = 10.0 / 5, p_bin = 0.4;
  const std::vector<TaskCase> cases = {
      {"regression", {1, 2, 3, 10, 20}, p_reg,
       {(5 + p_reg) / 3, (4 + p_reg) / 3, (3 + p_reg) / 3, (20 + p_reg) / 2, (10 + p_reg) / 2},
       {(6 + p_reg) / 4, (30 + p_reg) / 3}},
      {"poisson", {0, 1, 0, 4, 5}, p_poi,
       {(1 + p_poi) / 3, (0 + p_poi) / 3, (1 + p_poi) / 3, (5 + p_poi) / 2, (4 + p_poi) / 2},
       {(1 + p_poi) / 4, (9 + p_poi) / 3}},
      {"binary", {1, 1, 0, 0, 0}, p_bin,
       {(1 + p_bin) / 3, (1 + p_bin) / 3, (2 + p_bin) / 3, p_bin / 2, p_bin / 2},
       {(2 + p_bin) / 4, p_bin / 3}},
  };
  const std::vector<double> x = rows_of({{0.1, 0.2, 0.3, 0.4, 0.5}, {1, 1, 1.9, 2, 2.5}});
  for (const TaskCase& c : cases) {
    SCOPED_TRACE(c.task);
    TarvoltModel m = ctr_model(c.task, {false, true});
    const auto cols = fit_ordered_ctr(m, x, c.y, 5, 2);
    ASSERT_EQ(cols.size(), 2u);  // one single; five rows are too few for any pair
    expect_column(cols[0], c.ctr);
    expect_column(cols[1], {std::log(3.0), std::log(3.0), std::log(3.0), std::log(2.0), std::log(2.0)});
    EXPECT_DOUBLE_EQ(m.ordered_ctr_prior, c.prior);
    EXPECT_EQ(m.ordered_ctr_features, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(m.ordered_ctr_priors, (std::vector<double>{m.ordered_ctr_prior}));
    ASSERT_EQ(m.ordered_ctr_maps.size(), 1u);
    EXPECT_DOUBLE_EQ(m.ordered_ctr_maps[0].at(1), c.ctr_map[0]);
    EXPECT_DOUBLE_EQ(m.ordered_ctr_maps[0].at(2), c.ctr_map[1]);
    EXPECT_DOUBLE_EQ(m.ordered_ctr_count_maps[0].at(1), std::log(4.0));
    EXPECT_TRUE(m.ordered_ctr_pair_features.empty());
  }
}

TEST(OrderedCtrFit, MulticlassOnAHandComputedTable) {
  // Classes 0, 0, 1, 2, 2 over keys 1, 1, 1, 2, 2: counts 2, 1, 2 of 5.
  const std::vector<double> x = {1, 1, 1, 2, 2};
  const std::vector<double> y = {0, 0, 1, 2, 2};
  TarvoltModel m = ctr_model("multiclass", {true});
  const auto cols = fit_ordered_ctr(m, x, y, 5, 1);
  ASSERT_EQ(cols.size(), 6u);  // CTR and count for classes 0, 1, 2
  const double f0 = 0.4, f1 = 0.2, f2 = 0.4;
  expect_column(cols[0], {(1 + f0) / 3, (1 + f0) / 3, (2 + f0) / 3, f0 / 2, f0 / 2});
  expect_column(cols[2], {(1 + f1) / 3, (1 + f1) / 3, (0 + f1) / 3, f1 / 2, f1 / 2});
  expect_column(cols[4], {f2 / 3, f2 / 3, f2 / 3, (1 + f2) / 2, (1 + f2) / 2});
  EXPECT_EQ(cols[1], cols[3]);
  EXPECT_EQ(cols[1], cols[5]);
  EXPECT_DOUBLE_EQ(m.ordered_ctr_prior, 1.0 / 3);
  EXPECT_EQ(m.ordered_ctr_features, (std::vector<std::uint64_t>{0, 0, 0}));
  ASSERT_EQ(m.ordered_ctr_priors.size(), 3u);
  EXPECT_DOUBLE_EQ(m.ordered_ctr_priors[1], f1);
  EXPECT_DOUBLE_EQ(m.ordered_ctr_maps[2].at(2), (2 + f2) / 3);
  EXPECT_TRUE(m.ordered_ctr_pair_features.empty());
}

TEST(OrderedCtrFit, MulticlassLabelsTruncateLikeTheTrainer) {
  // 2.6 is class 2, as the trainer reads it: three classes, not four. It takes no part
  // in the class frequencies (not within 1e-6 of 2) but is a class-2 row of the
  // one-hot targets.
  const std::vector<double> x = {1, 1, 1, 2, 2, 2};
  const std::vector<double> y = {0, 0, 1, 2, 2, 2.6};
  TarvoltModel m = ctr_model("multiclass", {true});
  const auto cols = fit_ordered_ctr(m, x, y, 6, 1);
  ASSERT_EQ(cols.size(), 6u);
  ASSERT_EQ(m.ordered_ctr_priors.size(), 3u);
  EXPECT_DOUBLE_EQ(m.ordered_ctr_priors[2], 2.0 / 5);
  EXPECT_DOUBLE_EQ(m.ordered_ctr_maps[2].at(2), (3 + 0.4) / 4);
  // A single class, or no usable label: no columns and the prior stays 0.
  for (const std::vector<double>& yy : {std::vector<double>{0.3, 0.9, 0, 0, 0, 0},
                                        std::vector<double>{NaN, -1, NaN, -2, NaN, NaN}}) {
    TarvoltModel one = ctr_model("multiclass", {true});
    EXPECT_TRUE(fit_ordered_ctr(one, x, yy, 6, 1).empty());
    EXPECT_EQ(one.ordered_ctr_prior, 0.0);
  }
}

TEST(OrderedCtrFit, GatesAndResets) {
  const std::vector<double> x = rows_of({{1, 1, 1, 2, 2}, {1, 1, 1, 2, 2}});
  const std::vector<double> y = {1, 2, 3, 10, 20};
  TarvoltModel m = ctr_model("regression", {true, true});
  ASSERT_FALSE(fit_ordered_ctr(m, x, y, 5, 2).empty());
  // Off, no rows, no features, K_top 0: no columns, every field reset.
  const auto run_off = [&](auto edit, std::size_t rows, std::size_t width) {
    TarvoltModel again = m;
    edit(again);
    EXPECT_TRUE(fit_ordered_ctr(again, x, y, rows, width).empty());
    EXPECT_TRUE(again.ordered_ctr_features.empty() && again.ordered_ctr_maps.empty() &&
                again.ordered_ctr_priors.empty() && again.ordered_ctr_count_maps.empty());
    return again.ordered_ctr_prior;
  };
  EXPECT_EQ(run_off([](TarvoltModel& t) { t.ordered_ctr = false; }, 5, 2), 0.0);
  EXPECT_EQ(run_off([](TarvoltModel& t) { t.ordered_ctr_top_features = 0; }, 5, 2), 0.0);
  EXPECT_EQ(run_off([](TarvoltModel&) {}, 0, 2), 0.0);
  EXPECT_EQ(run_off([](TarvoltModel&) {}, 5, 0), 0.0);
  // No qualifying feature: no columns, the prior still holds the mean target.
  EXPECT_DOUBLE_EQ(run_off([](TarvoltModel& t) { t.cat_features = {false, false}; }, 5, 2), 7.2);
  // A column of NaN is one category and never selected.
  const std::vector<double> nan_col = {NaN, NaN, NaN, NaN, NaN};
  TarvoltModel n1 = ctr_model("regression", {true});
  EXPECT_TRUE(fit_ordered_ctr(n1, nan_col, y, 5, 1).empty());
}

// 60 rows of three categorical features with a binary target that depends on each and
// on their combination; used for selection of pairs and triples.
struct WideFixture {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t n = 60;
  WideFixture() {
    for (std::size_t r = 0; r < n; ++r) {
      const double a = double(r % 2), b = double((r / 2) % 2), c = double((r / 4) % 3);
      x.insert(x.end(), {a, b, c});
      y.push_back(((r % 2) ^ ((r / 2) % 2)) == 1 || (r % 7 == 0) || ((r / 4) % 3 == 2 && r % 3 == 0) ? 1.0 : 0.0);
    }
  }
};

TEST(OrderedCtrFit, PairsAndTriplesTakeTheirMembersStatistics) {
  const WideFixture w;
  TarvoltModel m = ctr_model("binary", {true, true, true}, 2.0, 2);
  const auto cols = fit_ordered_ctr(m, w.x, w.y, w.n, 3);
  ASSERT_EQ(m.ordered_ctr_features.size(), 3u);
  const std::size_t singles = 3, pairs = m.ordered_ctr_pair_features.size(),
                    triples = m.ordered_ctr_triple_features.size();
  ASSERT_GE(pairs, 1u);
  ASSERT_EQ(cols.size(), 2 * singles + 3 * pairs + 3 * triples);
  EXPECT_EQ(m.ordered_ctr_pair_maps.size(), pairs);
  EXPECT_EQ(m.ordered_ctr_triple_count_maps.size(), triples);
  // The difference column of the first pair: its CTR minus its members' training CTRs.
  const auto pos = [&](std::uint64_t f) {
    return std::find(m.ordered_ctr_features.begin(), m.ordered_ctr_features.end(), f) -
           m.ordered_ctr_features.begin();
  };
  const U64Pair pf = m.ordered_ctr_pair_features[0];
  const std::vector<double>& ca = cols[2 * pos(pf[0])];
  const std::vector<double>& cb = cols[2 * pos(pf[1])];
  for (std::size_t r = 0; r < w.n; ++r)
    EXPECT_EQ(cols[6][r] - (ca[r] + cb[r]) / 2, cols[8][r]);

  // The same data as "regression": no triples; with K_top = 1 no pairs either.
  TarvoltModel reg = ctr_model("regression", {true, true, true}, 2.0, 2);
  fit_ordered_ctr(reg, w.x, w.y, w.n, 3);
  EXPECT_TRUE(reg.ordered_ctr_triple_features.empty());
  TarvoltModel one = ctr_model("binary", {true, true, true}, 2.0, 2);
  one.ordered_ctr_top_features = 1;
  EXPECT_EQ(fit_ordered_ctr(one, w.x, w.y, w.n, 3).size(), 2u);
  // Triples need max(min_count, 5) rows per distinct key: 12 triple keys over 60 rows
  // is 5 rows each, so a min count of 6 leaves no triple.
  EXPECT_GE(triples, 1u);
  TarvoltModel strict = ctr_model("binary", {true, true, true}, 2.0, 6);
  fit_ordered_ctr(strict, w.x, w.y, w.n, 3);
  EXPECT_EQ(strict.ordered_ctr_features.size(), 3u);
  EXPECT_TRUE(strict.ordered_ctr_triple_features.empty());
}

TEST(OrderedCtrApply, ReplaysFullTablesWithPriorForUnseenKeys) {
  const WideFixture w;
  TarvoltModel m = ctr_model("binary", {true, true, true}, 2.0, 2);
  const auto train = fit_ordered_ctr(m, w.x, w.y, w.n, 3);
  ASSERT_GE(m.ordered_ctr_pair_features.size(), 1u);
  const std::size_t n_cols = ordered_ctr_column_count(m, 3);
  ASSERT_EQ(n_cols, train.size());
  // Row 0 is a training row; row 1 has a category never seen (7) in feature 0.
  const std::vector<double> rows = {w.x[0], w.x[1], w.x[2], 7.0, w.x[1], w.x[2]};
  const auto cols = apply_ordered_ctr(m, rows, 2, 3);
  ASSERT_EQ(cols.size(), n_cols);
  const double g = m.ordered_ctr_prior;
  for (std::size_t u = 0; u < m.ordered_ctr_features.size(); ++u) {
    const std::uint64_t f = m.ordered_ctr_features[u];
    const std::int64_t k0 = ctr_category_key(rows[f]);
    EXPECT_EQ(cols[2 * u][0], m.ordered_ctr_maps[u].at(k0));
    EXPECT_EQ(cols[2 * u + 1][0], m.ordered_ctr_count_maps[u].at(k0));
    if (f == 0) {
      EXPECT_EQ(cols[2 * u][1], m.ordered_ctr_priors[u]);
      EXPECT_EQ(cols[2 * u + 1][1], 0.0);
    }
  }
  // A pair with feature 0 on the unseen row: g, 0 and g minus its members' mean.
  const std::size_t singles = 2 * m.ordered_ctr_features.size();
  for (std::size_t v = 0; v < m.ordered_ctr_pair_features.size(); ++v) {
    const U64Pair pf = m.ordered_ctr_pair_features[v];
    if (pf[0] != 0 && pf[1] != 0) continue;
    const std::uint64_t other = pf[0] == 0 ? pf[1] : pf[0];
    const std::size_t j = std::find(m.ordered_ctr_features.begin(), m.ordered_ctr_features.end(), other) -
                          m.ordered_ctr_features.begin();
    const double s_other = m.ordered_ctr_maps[j].at(ctr_category_key(rows[3 + other]));
    EXPECT_EQ(cols[singles + 3 * v][1], g);
    EXPECT_EQ(cols[singles + 3 * v + 1][1], 0.0);
    EXPECT_EQ(cols[singles + 3 * v + 2][1], g - (g + s_other) / 2);
  }
  // A narrower matrix skips the entries that need a missing column.
  const std::vector<double> narrow = {w.x[0], w.x[1]};
  std::size_t expected = 0;
  for (std::uint64_t f : m.ordered_ctr_features) expected += f < 2 ? 2 : 0;
  for (const U64Pair& p : m.ordered_ctr_pair_features) expected += p[0] < 2 && p[1] < 2 ? 3 : 0;
  EXPECT_EQ(apply_ordered_ctr(m, narrow, 1, 2).size(), expected);
  EXPECT_EQ(ordered_ctr_column_count(m, 2), expected);
  // No stored statistics: no columns.
  EXPECT_TRUE(apply_ordered_ctr(make_default_model(), rows, 2, 3).empty());
}

TEST(OrderedCtrApply, NanIsACategoryWhenSeenInTraining) {
  const std::vector<double> x = {NaN, NaN, 1, 1, 1, 2, 2, 2};
  const std::vector<double> y = {5, 7, 0, 1, 0, 3, 3, 4};
  TarvoltModel m = ctr_model("regression", {true});
  ASSERT_EQ(fit_ordered_ctr(m, x, y, 8, 1).size(), 2u);
  const std::vector<double> rows = {NaN, -1e300, 9};
  const auto cols = apply_ordered_ctr(m, rows, 3, 1);
  const double nan_stat = (12 + 1.0 * m.ordered_ctr_prior) / (2 + 1.0);
  EXPECT_DOUBLE_EQ(cols[0][0], nan_stat);
  EXPECT_DOUBLE_EQ(cols[0][1], nan_stat);  // shares the key of NaN
  EXPECT_EQ(cols[0][2], m.ordered_ctr_priors[0]);
}

TEST(OrderedCtrApply, MulticlassGivesTwoColumnsPerClassAndFeature) {
  const std::vector<double> x = rows_of({{1, 1, 1, 2, 2, 3, 3, 3}, {0, 1, 0, 1, 0, 1, 0, 1}});
  const std::vector<double> y = {0, 0, 1, 2, 2, 1, 1, 0};
  TarvoltModel m = ctr_model("multiclass", {true, true});
  const auto train = fit_ordered_ctr(m, x, y, 8, 2);
  ASSERT_EQ(train.size() % 6, 0u);
  ASSERT_FALSE(train.empty());
  const auto cols = apply_ordered_ctr(m, x, 8, 2);
  EXPECT_EQ(cols.size(), train.size());
  // Unseen category: each class's own prior.
  const std::vector<double> unseen = {9, 9};
  const auto u = apply_ordered_ctr(m, unseen, 1, 2);
  for (std::size_t e = 0; e < m.ordered_ctr_features.size(); ++e) {
    EXPECT_EQ(u[2 * e][0], m.ordered_ctr_priors[e]);
    EXPECT_EQ(u[2 * e + 1][0], 0.0);
  }
}

}  // namespace
