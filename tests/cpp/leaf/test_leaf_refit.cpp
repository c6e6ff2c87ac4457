// Newton and robust leaf refits on a stump whose two leaves receive hand-picked
// gradient rows: the worked values of every mode, the mode order, the statistics
// written, and the rows a mode leaves out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "leaf/leaf_refit.hpp"
#include "platform/errors.hpp"
#include "tree/margins.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using tree_test::numeric_split;

constexpr std::uint32_t LEFT = 1;   // leaf of code 0
constexpr std::uint32_t RIGHT = 2;  // leaf of code 1
constexpr WeightlessLeaf ZERO = WeightlessLeaf::zero;

// Rows of a stump on feature 0: each row is (code, g, h); the leaves start at 1 and 2
// with node_h_sum 7 and node_count 7 so that untouched leaves are visible.
struct StumpRows {
  BinnedData binned;
  DecisionTree tree;
  std::vector<double> g, h;
  std::vector<std::uint32_t> rows;

  struct Row {
    std::uint16_t code;
    double g, h;
  };
  explicit StumpRows(const std::vector<Row>& given) {
    std::vector<std::uint16_t> codes;
    for (const Row& r : given) {
      codes.push_back(r.code);
      g.push_back(r.g);
      h.push_back(r.h);
      rows.push_back(static_cast<std::uint32_t>(rows.size()));
    }
    if (codes.empty()) codes.push_back(0), g.push_back(0.0), h.push_back(0.0);
    binned = tree_test::make_binned({codes});
    tree = tree_test::stump(numeric_split(0, 0, true));
    tree.node_h_sum = {14.0, 7.0, 7.0};
    tree.node_count = {14, 7, 7};
  }
  // Unit-hessian rows of one leaf with per-row values v = -g.
  static std::vector<Row> leaf_values(std::uint16_t code, const std::vector<double>& v) {
    std::vector<Row> out;
    for (double x : v) out.push_back({code, -x, 1.0});
    return out;
  }
};

TEST(NewtonRefit, WorkedValues) {
  struct Case {
    const char* name;
    std::vector<StumpRows::Row> rows;
    double lambda, blend, l1;
    double want_left;
  };
  const std::vector<Case> cases = {
      // One row: lambda counts ten times, 2 / (1 + 10).
      {"one row", {{0, -2.0, 1.0}}, 1.0, 0.0, 0.0, 2.0 / 11.0},
      // Ten rows or more: lambda counts once.
      {"ten rows", StumpRows::leaf_values(0, std::vector<double>(10, 0.5)), 2.0, 0.0, 0.0, 5.0 / 12.0},
      // L1 at or above |G| gives zero; below it shrinks G toward zero.
      {"l1 swallows", {{0, -2.0, 1.0}}, 1.0, 0.0, 2.0, 0.0},
      {"l1 shrinks", {{0, -3.0, 1.0}, {0, 0.0, 1.0}}, 1.0, 0.0, 1.0, 2.0 / (2.0 + 5.0)},
      {"l1 positive side", {{0, 3.0, 1.0}, {0, 0.0, 1.0}}, 1.0, 0.0, 1.0, -2.0 / (2.0 + 5.0)},
      // A blend prior equal to the row count keeps half of the old value (1.0).
      {"blend", {{0, -2.0, 1.0}}, 1.0, 1.0, 0.0, 0.5 * (2.0 / 11.0) + 0.5 * 1.0},
  };
  for (const Case& c : cases) {
    StumpRows s(c.rows);
    refit_leaves_newton(s.tree, s.binned, s.g, s.h, c.lambda, c.blend, ZERO, c.l1, s.rows);
    EXPECT_NEAR(s.tree.values[LEFT], c.want_left, 1e-15) << c.name;
    EXPECT_EQ(s.tree.values[RIGHT], 2.0) << c.name;  // no row: untouched
    EXPECT_EQ(s.tree.node_count[RIGHT], 7u) << c.name;
    EXPECT_EQ(s.tree.node_count[LEFT], c.rows.size()) << c.name;
  }
}

TEST(NewtonRefit, StatisticsRepeatsAndEmptyRows) {
  StumpRows s({{0, -1.0, 0.5}, {1, 2.0, 0.25}});
  // Row 0 listed three times counts three times.
  const std::vector<std::uint32_t> rows = {0, 0, 1, 0};
  refit_leaves_newton(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, 0.0, rows);
  EXPECT_DOUBLE_EQ(s.tree.node_h_sum[LEFT], 1.5);
  EXPECT_EQ(s.tree.node_count[LEFT], 3u);
  EXPECT_DOUBLE_EQ(s.tree.values[LEFT], 3.0 / (1.5 + 10.0 / 3.0));
  EXPECT_DOUBLE_EQ(s.tree.node_h_sum[RIGHT], 0.25);
  EXPECT_EQ(s.tree.node_count[RIGHT], 1u);
  // The root is not a leaf and keeps everything.
  EXPECT_EQ(s.tree.node_count[0], 14u);

  StumpRows e({{0, -1.0, 1.0}});
  refit_leaves_newton(e.tree, e.binned, e.g, e.h, 1.0, 0.0, ZERO, 0.0, {});
  EXPECT_EQ(e.tree.values[LEFT], 1.0);
  EXPECT_EQ(e.tree.node_h_sum[LEFT], 7.0);

  // A non-positive hessian sum leaves the leaf as it was.
  StumpRows z({{0, -1.0, 0.0}, {0, -1.0, -0.5}});
  refit_leaves_newton(z.tree, z.binned, z.g, z.h, 1.0, 0.0, ZERO, 0.0, z.rows);
  EXPECT_EQ(z.tree.values[LEFT], 1.0);
  EXPECT_EQ(z.tree.node_count[LEFT], 7u);

  // Rows of weight 0 (no gradient, no hessian) leave no value: the leaf gets 0 or keeps
  // its value (1) and statistics as the caller says, whether or not it blends.
  struct Weightless {
    WeightlessLeaf rule;
    double blend, want;
    std::uint32_t count;
  };
  const std::vector<Weightless> weightless = {{ZERO, 0.0, 0.0, 2},
                                              {WeightlessLeaf::keep, 0.0, 1.0, 7},
                                              {WeightlessLeaf::keep, 0.5, 1.0, 7}};
  for (const Weightless& c : weightless) {
    StumpRows w({{0, 0.0, 0.0}, {0, 0.0, 0.0}});
    refit_leaves_newton(w.tree, w.binned, w.g, w.h, 1.0, c.blend, c.rule, 0.0, w.rows);
    EXPECT_EQ(w.tree.values[LEFT], c.want) << c.blend;
    EXPECT_EQ(w.tree.node_count[LEFT], c.count) << c.blend;
  }
  // The honest refit keeps them when it blends with the structure rows' value.
  EXPECT_EQ(honest_weightless_leaf(0.0), ZERO);
  EXPECT_EQ(honest_weightless_leaf(0.5), WeightlessLeaf::keep);
}

TEST(NewtonRefit, InternalNodesTakeTheNewtonValueOfTheRowsBelow) {
  // Root of a stump: G = 1, H = 0.75 over 2 rows, lambda scaled by max(10 / 2, 1).
  StumpRows s({{0, -1.0, 0.5}, {1, 2.0, 0.25}});
  refit_internal_nodes_newton(s.tree, s.binned, s.g, s.h, 1.0, 0.0, s.rows);
  EXPECT_DOUBLE_EQ(s.tree.values[0], -1.0 / (0.75 + 5.0));
  EXPECT_EQ(s.tree.node_count[0], 2u);
  // Rows that all weigh 0 leave the node 0, not the value it had.
  StumpRows w({{0, 0.0, 0.0}, {1, 0.0, 0.0}});
  w.tree.values[0] = 44.0;
  refit_internal_nodes_newton(w.tree, w.binned, w.g, w.h, 1.0, 0.0, w.rows);
  EXPECT_EQ(w.tree.values[0], 0.0);
}

TEST(NewtonRefit, RowBeyondTheGradientsIsABrokenInvariant) {
  StumpRows s({{0, -1.0, 1.0}});
  const std::vector<std::uint32_t> rows = {5};
  EXPECT_THROW(refit_leaves_newton(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, 0.0, rows),
               InternalError);
}

TEST(NewtonRefit, RoutedOnceServesEveryRefitOfTheStructure) {
  // The leaves routed once give each later refit exactly the values of its own routing.
  StumpRows s({{0, -1.0, 0.5}, {1, 2.0, 0.25}, {0, 0.5, 1.0}, {1, -3.0, 2.0}});
  const std::vector<std::uint32_t> rows = {3, 0, 2, 0, 1};
  std::vector<std::uint32_t> ids;
  route_rows_to_leaves(s.tree, s.binned, rows, ids);
  for (const double l1 : {0.0, 0.7}) {
    StumpRows a = s, b = s;
    refit_leaves_newton(a.tree, a.binned, a.g, a.h, 1.0, 0.5, ZERO, l1, rows);
    refit_leaves_newton_routed(b.tree, b.binned, b.g, b.h, 1.0, 0.5, ZERO, l1, rows, ids);
    EXPECT_EQ(a.tree.values, b.tree.values) << l1;
    EXPECT_EQ(a.tree.node_h_sum, b.tree.node_h_sum) << l1;
    EXPECT_EQ(a.tree.node_count, b.tree.node_count) << l1;
  }
  // Leaves that do not match the rows are a broken invariant.
  const std::vector<std::uint32_t> short_ids(ids.begin(), ids.end() - 1);
  EXPECT_THROW(
      refit_leaves_newton_routed(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, 0.0, rows, short_ids),
      InternalError);
  std::vector<std::uint32_t> far = ids;
  far[0] = 99;
  EXPECT_THROW(refit_leaves_newton_routed(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, 0.0, rows, far),
               InternalError);
}

TEST(NewtonRefit, MappedLeavesAreReadOnlyWhenEveryRefittedRowHasOne) {
  // Rows 0-3 of the stump; row 4 (code 1) is never refitted. The grower's map holds
  // the leaf of each row it grew; where one of the given rows lacks an entry, the rows
  // are routed and no entry of the map is read.
  StumpRows s({{0, -1.0, 0.5}, {1, 2.0, 0.25}, {0, 0.5, 1.0}, {1, -3.0, 2.0}, {1, 9.0, 1.0}});
  const std::vector<std::uint32_t> rows = {3, 0, 2, 0, 1};
  const std::uint32_t U = NO_CACHED_LEAF;
  StumpRows want = s;
  refit_leaves_newton(want.tree, want.binned, want.g, want.h, 1.0, 0.5, ZERO, 0.0, rows);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> map;
    bool read;  // the map's leaves are the ones used
  };
  const std::vector<Case> cases = {
      {"every row mapped", {LEFT, RIGHT, LEFT, RIGHT, RIGHT}, true},
      {"an unrefitted row unmapped", {LEFT, RIGHT, LEFT, RIGHT, U}, true},
      {"rows 0 and 2 swapped in the map", {RIGHT, RIGHT, RIGHT, RIGHT, U}, true},
      {"a refitted row unmapped", {RIGHT, U, LEFT, RIGHT, RIGHT}, false},
      {"a map of another length", {RIGHT, RIGHT, RIGHT, RIGHT}, false},
      {"no map", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StumpRows got = s;
    refit_leaves_newton_mapped(got.tree, got.binned, got.g, got.h, 1.0, 0.5, ZERO, 0.0, rows, c.map);
    if (c.read && c.map[0] != LEFT) {
      // Wrong leaves in a complete map are trusted: the values move.
      EXPECT_NE(got.tree.values, want.tree.values);
      continue;
    }
    EXPECT_EQ(got.tree.values, want.tree.values);
    EXPECT_EQ(got.tree.node_h_sum, want.tree.node_h_sum);
    EXPECT_EQ(got.tree.node_count, want.tree.node_count);
  }
  // A mapped leaf beyond the tree is a broken invariant.
  StumpRows bad = s;
  EXPECT_THROW(refit_leaves_newton_mapped(bad.tree, bad.binned, bad.g, bad.h, 1.0, 0.0, ZERO, 0.0,
                                          rows, std::vector<std::uint32_t>{LEFT, 99, LEFT, RIGHT, U}),
               InternalError);
}

// Per-row values 1 .. 7 and an outlier of 100, unit hessians.
const std::vector<double> EIGHT = {1, 2, 3, 4, 5, 6, 7, 100};

TEST(RobustRefit, MadClip) {
  RobustLeafSettings mad;
  mad.mad_clip = 1.0;
  {
    // Median 4 (first to reach half the hessian), deviations' median 2: values are
    // clipped to 4 -+ 1.4826 * 2; lambda' = max(10 / 8, 1).
    StumpRows s(StumpRows::leaf_values(0, EIGHT));
    refit_leaves_robust(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, mad, s.rows);
    const double w = 1.4826 * 2.0;
    const double num = (4.0 - w) + 2 + 3 + 4 + 5 + 6 + 2 * (4.0 + w);
    EXPECT_NEAR(s.tree.values[LEFT], num / (8.0 + 1.25), 1e-12);
    EXPECT_EQ(s.tree.node_count[LEFT], 8u);
    EXPECT_DOUBLE_EQ(s.tree.node_h_sum[LEFT], 8.0);
  }
  {
    // Seven kept rows use the plain numerator -G; a row with h = 0 is dropped from
    // the estimate but still counted.
    std::vector<StumpRows::Row> rows = StumpRows::leaf_values(0, {1, 2, 3, 4, 5, 6, 100});
    rows.push_back({0, -50.0, 0.0});
    StumpRows s(rows);
    refit_leaves_robust(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, mad, s.rows);
    EXPECT_NEAR(s.tree.values[LEFT], 121.0 / (7.0 + 10.0 / 7.0), 1e-12);
    EXPECT_EQ(s.tree.node_count[LEFT], 8u);
    EXPECT_DOUBLE_EQ(s.tree.node_h_sum[LEFT], 7.0);
  }
  {
    // Blend prior 8 with 8 kept rows: half the old value.
    StumpRows s(StumpRows::leaf_values(0, EIGHT));
    StumpRows ref(StumpRows::leaf_values(0, EIGHT));
    refit_leaves_robust(ref.tree, ref.binned, ref.g, ref.h, 1.0, 0.0, ZERO, mad, ref.rows);
    refit_leaves_robust(s.tree, s.binned, s.g, s.h, 1.0, 8.0, WeightlessLeaf::keep, mad, s.rows);
    EXPECT_NEAR(s.tree.values[LEFT], 0.5 * ref.tree.values[LEFT] + 0.5, 1e-12);
  }
}

TEST(RobustRefit, MedianBlendAndMedian) {
  // Values 1, 2, 10: the running hessian crosses 1.5 at the second, so mu = 2;
  // G = -13, lambda' = 10 / 3, D = 3 + 10 / 3.
  const double D = 3.0 + 10.0 / 3.0;
  struct Case {
    const char* name;
    RobustLeafSettings s;
    double want;
  };
  RobustLeafSettings half, median, median_wins;
  half.median_blend = 0.5;
  median.median = true;
  median_wins.median = true;
  median_wins.median_blend = 0.3;  // leaf_median makes the weight 1
  const std::vector<Case> cases = {
      {"blend 0.5", half, (2.0 * 3.0 / D) * 0.5 + (13.0 / D) * 0.5},
      {"median", median, 2.0 * 3.0 / D},
      {"median with a blend setting", median_wins, 2.0 * 3.0 / D},
  };
  for (const Case& c : cases) {
    StumpRows s(StumpRows::leaf_values(0, {10, 1, 2}));
    refit_leaves_robust(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, c.s, s.rows);
    EXPECT_NEAR(s.tree.values[LEFT], c.want, 1e-14) << c.name;
    EXPECT_EQ(s.tree.node_count[LEFT], 3u) << c.name;
  }
}

TEST(RobustRefit, AdaptiveBlend) {
  RobustLeafSettings a;
  a.kappa = 1.0;
  {
    // Eight rows: mean 16 against median 4 (robust scale 1.4826 * 2).
    StumpRows s(StumpRows::leaf_values(0, EIGHT));
    refit_leaves_robust(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, a, s.rows);
    const double z = 12.0 / (1.4826 * 2.0);
    const double w = z * z / (1.0 + z * z);
    const double centre = (1.0 - w) * 16.0 + w * 4.0;
    EXPECT_NEAR(s.tree.values[LEFT], centre * 8.0 / (1.25 + 8.0), 1e-12);
  }
  {
    // Seven rows: the mean alone.
    StumpRows s(StumpRows::leaf_values(0, {1, 2, 3, 4, 5, 6, 7}));
    refit_leaves_robust(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, a, s.rows);
    EXPECT_NEAR(s.tree.values[LEFT], 4.0 * 7.0 / (10.0 / 7.0 + 7.0), 1e-12);
  }
}

TEST(RobustRefit, TrimKeepsTheSmallestGradients) {
  std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 100};
  struct Case {
    const char* name;
    std::vector<double> values;
    double p;
    double want;
  };
  const std::vector<Case> cases = {
      // 10 x 0.75 = 7.5 rounds to 8 rows: 1 .. 8.
      {"ten rows", ten, 0.25, 36.0 / (1.25 + 8.0)},
      // Below ten rows nothing is trimmed.
      {"nine rows", {1, 2, 3, 4, 5, 6, 7, 8, 100}, 0.25, 136.0 / (10.0 / 9.0 + 9.0)},
      // p close to 1 still keeps one row.
      {"one row kept", ten, 0.99, 1.0 / (10.0 + 1.0)},
  };
  for (const Case& c : cases) {
    RobustLeafSettings t;
    t.trim_pct = c.p;
    StumpRows s(StumpRows::leaf_values(0, c.values));
    refit_leaves_robust(s.tree, s.binned, s.g, s.h, 1.0, 0.0, ZERO, t, s.rows);
    EXPECT_NEAR(s.tree.values[LEFT], c.want, 1e-12) << c.name;
    EXPECT_EQ(s.tree.node_count[LEFT], c.values.size()) << c.name;  // every routed row
  }
}

TEST(RobustRefit, FirstApplicableModeWins) {
  // Each configuration must give exactly what its winning mode gives alone.
  RobustLeafSettings mad_alone, everything, blend_alone, kappa_and_trim, adaptive_alone,
      adaptive_and_trim, trim_alone, none;
  mad_alone.mad_clip = 1.5;
  everything = {0.2, 0.4, 1.5, 2.0, true};
  blend_alone.median_blend = 0.4;
  RobustLeafSettings blend_and_rest = {0.2, 0.4, 0.0, 2.0, false};
  kappa_and_trim.kappa = -1.0;
  kappa_and_trim.trim_pct = 0.2;
  adaptive_alone.kappa = 2.0;
  adaptive_and_trim = {0.2, 0.0, 0.0, 2.0, false};
  trim_alone.trim_pct = 0.2;
  struct Case {
    const char* name;
    RobustLeafSettings given;
    bool newton;  // the winner is the Newton refit without L1
    RobustLeafSettings alone;
  };
  const std::vector<Case> cases = {
      {"MAD clip before everything", everything, false, mad_alone},
      {"median blend before kappa and trim", blend_and_rest, false, blend_alone},
      {"negative kappa is Newton, not trim", kappa_and_trim, true, none},
      {"adaptive before trim", adaptive_and_trim, false, adaptive_alone},
      {"trim", trim_alone, false, trim_alone},
      {"nothing configured is Newton", none, true, none},
  };
  std::vector<double> v;
  for (int i = 0; i < 12; ++i) v.push_back(std::pow(-1.3, i));
  for (const Case& c : cases) {
    StumpRows got(StumpRows::leaf_values(0, v));
    StumpRows want(StumpRows::leaf_values(0, v));
    refit_leaves_robust(got.tree, got.binned, got.g, got.h, 1.0, 0.0, ZERO, c.given, got.rows);
    if (c.newton)
      refit_leaves_newton(want.tree, want.binned, want.g, want.h, 1.0, 0.0, ZERO, 0.0, want.rows);
    else
      refit_leaves_robust(want.tree, want.binned, want.g, want.h, 1.0, 0.0, ZERO, c.alone,
                          want.rows);
    EXPECT_EQ(got.tree.values[LEFT], want.tree.values[LEFT]) << c.name;
  }
  // The four modes and Newton really differ on these rows, so the table above can fail.
  std::vector<double> seen;
  for (const RobustLeafSettings& s : {mad_alone, blend_alone, adaptive_alone, trim_alone, none}) {
    StumpRows r(StumpRows::leaf_values(0, v));
    refit_leaves_robust(r.tree, r.binned, r.g, r.h, 1.0, 0.0, ZERO, s, r.rows);
    for (double x : seen) EXPECT_NE(x, r.tree.values[LEFT]);
    seen.push_back(r.tree.values[LEFT]);
  }
}

TEST(RobustRefit, NaNGradientsDoNotAbort) {
  std::vector<double> v = EIGHT;
  v[3] = std::numeric_limits<double>::quiet_NaN();
  for (double mad : {1.0, 0.0}) {
    RobustLeafSettings s;
    s.mad_clip = mad;
    s.kappa = mad > 0.0 ? 0.0 : 1.0;
    StumpRows r(StumpRows::leaf_values(0, v));
    EXPECT_NO_THROW(refit_leaves_robust(r.tree, r.binned, r.g, r.h, 1.0, 0.0, ZERO, s, r.rows));
    EXPECT_EQ(r.tree.node_count[LEFT], 8u);
  }
}

TEST(RobustRefit, AnyRobustModeMatchesTheSettingsThatSelectARobustRefit) {
  RobustLeafSettings s;
  EXPECT_FALSE(any_robust_leaf_mode(s));
  for (int k = 0; k < 5; ++k) {
    RobustLeafSettings t;
    if (k == 0) t.trim_pct = 0.1;
    if (k == 1) t.median = true;
    if (k == 2) t.median_blend = 0.1;
    if (k == 3) t.mad_clip = 0.1;
    if (k == 4) t.kappa = -0.1;
    EXPECT_TRUE(any_robust_leaf_mode(t)) << k;
  }
}

}  // namespace
