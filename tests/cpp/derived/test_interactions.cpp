// Automatic interaction columns: pair codes, the probe's pairs, the correlation
// screen, the selection, the appended columns and what the model records, and the
// same columns rebuilt for new rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "derived/interactions.hpp"
#include "derived_test_util.hpp"
#include "fit/derived_columns.hpp"
#include "model/model.hpp"
#include "platform/parallel.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace derived_test;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(Interactions, PairCodes) {
  EXPECT_EQ(categorical_pair_code(3.0, 5.0), 44.0);
  EXPECT_EQ(categorical_pair_code(2.9, 5.0), categorical_pair_code(2.0, 5.0));
  EXPECT_EQ(categorical_pair_code(1.0, 1.0), 34.0);
  EXPECT_EQ(categorical_pair_code(3.9, 0.0), 201.0);
  EXPECT_TRUE(std::isnan(categorical_pair_code(NaN, 1.0)));
  EXPECT_TRUE(std::isnan(categorical_pair_code(1.0, NaN)));
  // Saturation: 1e300 and +inf both become the largest signed 64-bit integer.
  EXPECT_EQ(categorical_pair_code(1e300, 2.0), categorical_pair_code(INF, 2.0));
  const double big = static_cast<double>((static_cast<std::uint64_t>(INT64_MAX) * 67 ^ 2 * 97) & 0xFF);
  EXPECT_EQ(categorical_pair_code(1e300, 2.0), big);
}

// Probe-like trees built by hand: (f0 -> f1, f2) and (f1 -> f1, f0).
std::vector<DecisionTree> hand_trees() {
  using tree_test::numeric_split;
  std::vector<DecisionTree> out;
  {
    TreeBuilder b = TreeBuilder::with_capacity(7);
    b.push_leaf();
    const auto [l, r] = b.apply_split_candidate(0, numeric_split(0, 0, true), 0.5);
    b.apply_split_candidate(l, numeric_split(1, 0, true), 0.5);
    b.apply_split_candidate(r, numeric_split(2, 0, true), 0.5);
    out.push_back(DecisionTree::from_builder(std::move(b)));
  }
  {
    TreeBuilder b = TreeBuilder::with_capacity(7);
    b.push_leaf();
    const auto [l, r] = b.apply_split_candidate(0, numeric_split(1, 0, true), 0.5);
    b.apply_split_candidate(l, numeric_split(1, 0, true), 0.5);  // same feature: no pair
    b.apply_split_candidate(r, numeric_split(0, 0, true), 0.5);
    out.push_back(DecisionTree::from_builder(std::move(b)));
  }
  return out;
}

TEST(Interactions, ProbeTreePairs) {
  const std::vector<DecisionTree> trees = hand_trees();
  // Split counts: f0 2, f1 3, f2 1. Adjacent pairs: (0,1) twice, (0,2) once.
  const std::vector<std::uint64_t> all = {0, 1, 2};
  const std::vector<ScoredPair> p = probe_tree_pairs(trees, 3, all);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].i, 0u);
  EXPECT_EQ(p[0].j, 1u);
  EXPECT_DOUBLE_EQ(p[0].score, 2.0 * std::sqrt(6.0));
  EXPECT_EQ(p[1].j, 2u);
  EXPECT_DOUBLE_EQ(p[1].score, std::sqrt(2.0));
  // Restricted to {0, 2}; features at or beyond n_features never pair.
  const std::vector<std::uint64_t> some = {0, 2};
  ASSERT_EQ(probe_tree_pairs(trees, 3, some).size(), 1u);
  EXPECT_TRUE(probe_tree_pairs(trees, 1, all).empty());
  EXPECT_TRUE(probe_tree_pairs({}, 3, all).empty());
}

// Row-major matrix of `w` standard normal columns and a target.
struct Matrix {
  std::vector<double> x, y;
  std::uint64_t n = 0, w = 0;
};

template <class F>
Matrix make_matrix(std::uint64_t n, std::uint64_t w, std::uint64_t seed, F&& target) {
  Draws d(seed);
  Matrix m;
  m.n = n;
  m.w = w;
  for (std::uint64_t r = 0; r < n; ++r) {
    std::vector<double> row(w);
    for (double& v : row) v = d.normal();
    m.x.insert(m.x.end(), row.begin(), row.end());
    m.y.push_back(target(row, r) + 0.1 * d.normal());
  }
  return m;
}

std::vector<std::uint64_t> ids(std::uint64_t w) {
  std::vector<std::uint64_t> v(w);
  for (std::uint64_t i = 0; i < w; ++i) v[i] = i;
  return v;
}

TEST(Interactions, CorrelationScreen) {
  const Matrix prod = make_matrix(2000, 4, 1, [](const auto& x, auto) { return x[1] * x[3]; });
  const std::vector<ScoredPair> s = screen_numeric_pairs(prod.x, prod.n, prod.w, prod.y, ids(4), 10);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].i, 1u);
  EXPECT_EQ(s[0].j, 3u);
  EXPECT_GT(s[0].score, 0.5);
  // An additive target: the product adds nothing over its factors.
  const Matrix add = make_matrix(2000, 4, 2, [](const auto& x, auto) { return x[1] + x[3]; });
  EXPECT_TRUE(screen_numeric_pairs(add.x, add.n, add.w, add.y, ids(4), 10).empty());
  // The sign flips between even and odd rows: never screened in.
  const Matrix flip = make_matrix(2000, 4, 3, [](const auto& x, auto r) {
    return (r % 2 == 0 ? 1.0 : -1.0) * x[1] * x[3];
  });
  EXPECT_TRUE(screen_numeric_pairs(flip.x, flip.n, flip.w, flip.y, ids(4), 10).empty());
  // Limits: 63 rows, one numeric feature, more than 128 of them, a short matrix.
  EXPECT_TRUE(screen_numeric_pairs(prod.x, 63, prod.w, prod.y, ids(4), 10).empty());
  EXPECT_TRUE(screen_numeric_pairs(prod.x, prod.n, prod.w, prod.y, std::vector<std::uint64_t>{1}, 10).empty());
  const Matrix wide = make_matrix(70, 200, 4, [](const auto& x, auto) { return x[0] * x[1]; });
  EXPECT_TRUE(screen_numeric_pairs(wide.x, wide.n, wide.w, wide.y, ids(200), 10).empty());
  EXPECT_FALSE(screen_numeric_pairs(wide.x, wide.n, wide.w, wide.y, ids(128), 10).empty());
  EXPECT_TRUE(screen_numeric_pairs(std::span<const double>(prod.x).first(100), prod.n, prod.w,
                                   prod.y, ids(4), 10).empty());
}

TEST(Interactions, Selection) {
  const std::vector<ScoredPair> screened = {{0, 1, 0.9}, {2, 3, 0.8}, {1, 2, 0.7}};
  const std::vector<ScoredPair> trees = {{2, 3, 5.0}, {0, 4, 4.0}, {1, 4, 3.0}};
  using P = std::vector<FeaturePair>;
  EXPECT_EQ(select_numeric_pairs(screened, trees, 1), (P{{0, 1}}));
  EXPECT_EQ(select_numeric_pairs({}, trees, 1), (P{{2, 3}}));
  // P = 4: at most 2 from the screen, then tree pairs not yet chosen.
  EXPECT_EQ(select_numeric_pairs(screened, trees, 4), (P{{0, 1}, {2, 3}, {0, 4}, {1, 4}}));
  // P = 10: up to 5 screened ones, so all three.
  EXPECT_EQ(select_numeric_pairs(screened, trees, 10), (P{{0, 1}, {2, 3}, {1, 2}, {0, 4}, {1, 4}}));
}

TEST(Interactions, PairCodeColumn) {
  BinnedData b = BinnedData::build(std::vector<double>{1, 2, 3, 4}, 4, 1, 8, {}, 0);
  const std::vector<double> cats = append_pair_code_column(b, std::vector<double>{44, NaN, 3, 44});
  EXPECT_EQ(cats, (std::vector<double>{3, 44}));
  EXPECT_EQ(b.n_features, 2u);
  EXPECT_EQ(b.n_raw_features, 2u);
  EXPECT_TRUE(b.is_categorical[1]);
  const auto codes = b.feature_codes(1);
  EXPECT_EQ(std::vector<std::uint16_t>(codes.begin(), codes.end()),
            (std::vector<std::uint16_t>{1, MISSING_BIN, 0, 1}));
  EXPECT_TRUE(b.feature_has_missing[1]);
  EXPECT_EQ(b.feature_non_missing_count[1], 3u);
  // The lookup column holds the codes, so a table on the pair codes reads the same cell
  // in training as prediction's category codes give; it is no lookup-search candidate.
  ASSERT_EQ(b.cll_hash_columns.size(), 2u);
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(b.lookup_bucket(1, r), codes[r]);
  EXPECT_FALSE(b.cll_is_categorical[1]);
  EXPECT_EQ(b.cll_n_bins[1], 3u);
  DecisionTree t = tree_test::leaf_tree(0.5);
  CatLookup table;
  table.feature = 1;
  table.bin_values = {-1.0, 2.0, 7.0};
  table.default_value = 0.5;
  t.cat_lookups[0] = table;
  EXPECT_EQ(leaf_value_binned(t, b, 0), 2.0);
  EXPECT_EQ(leaf_value_binned(t, b, 1), 0.5);
  EXPECT_EQ(leaf_value_binned(t, b, 2), -1.0);
  // Every row missing: the single category 0.0.
  EXPECT_EQ(append_pair_code_column(b, std::vector<double>(4, NaN)), std::vector<double>{0.0});
  for (std::uint16_t c : b.feature_codes(2)) EXPECT_EQ(c, MISSING_BIN);
}

struct PhaseResult {
  TarvoltModel m = make_default_model();
  BinnedData bins;
};

template <class F>
PhaseResult run_phase(const Matrix& mx, F&& configure, std::uint64_t n_rounds = 10) {
  PhaseResult p;
  configure(p.m);
  p.bins = BinnedData::build(mx.x, mx.n, mx.w, 32, p.m.cat_features, 0);
  add_interaction_columns(p.m, p.bins, mx.x, mx.n, mx.w, mx.y, n_rounds, 32);
  return p;
}

TEST(Interactions, ProductColumns) {
  const Matrix prod = make_matrix(3000, 4, 5, [](const auto& x, auto) { return x[0] * x[2]; });
  // Stumps in the probe hold no parent-child pairs: only the screen speaks.
  const auto stumps = [](TarvoltModel& m) {
    m.auto_interactions = true;
    m.max_depth = 1;
  };
  const PhaseResult p = run_phase(prod, stumps);
  ASSERT_EQ(p.m.numeric_interaction_pairs.size(), 1u);
  EXPECT_EQ(p.m.numeric_interaction_pairs[0], (FeaturePair{0, 2}));
  EXPECT_EQ(p.bins.n_features, 5u);
  EXPECT_EQ(p.bins.n_raw_features, 5u);
  EXPECT_EQ(p.m.numeric_interaction_edges, std::vector<std::vector<double>>{p.bins.bin_edges[4]});
  // The appended codes are those of the product column, as new rows are coded.
  std::vector<double> col(prod.n);
  for (std::uint64_t r = 0; r < prod.n; ++r) col[r] = prod.x[r * 4] * prod.x[r * 4 + 2];
  std::vector<std::uint16_t> again;
  append_columns_with_edges(again, prod.n, {col}, p.m.numeric_interaction_edges);
  const auto codes = p.bins.feature_codes(4);
  EXPECT_TRUE(std::equal(codes.begin(), codes.end(), again.begin()));
  // An additive target gets no column.
  const Matrix add = make_matrix(3000, 4, 6, [](const auto& x, auto) { return x[0] + x[2]; });
  EXPECT_TRUE(run_phase(add, stumps).m.numeric_interaction_pairs.empty());
  // Deeper probe trees nest the two features in each other and fill the cap with
  // their pairs whatever the target.
  const PhaseResult deep = run_phase(add, [](TarvoltModel& m) {
    m.auto_interactions = true;
    m.max_interaction_features = 2;
  });
  EXPECT_EQ(deep.m.numeric_interaction_pairs.size(), 2u);
  // Off, or a single numeric feature: nothing.
  EXPECT_TRUE(run_phase(prod, [](TarvoltModel&) {}).m.numeric_interaction_pairs.empty());
  const PhaseResult one = run_phase(prod, [](TarvoltModel& m) {
    m.auto_interactions = true;
    m.cat_features = {false, true, true, true};
  });
  EXPECT_TRUE(one.m.numeric_interaction_pairs.empty());
  EXPECT_EQ(one.bins.n_features, 4u);
  // No probe rounds: the screen alone still finds the product.
  EXPECT_EQ(run_phase(prod, [](TarvoltModel& m) { m.auto_interactions = true; }, 0)
                .m.numeric_interaction_pairs.size(),
            1u);
}

TEST(Interactions, PairCodeColumnsAndNewRows) {
  // Five categorical columns with a target on the pair (0, 1); a numeric column.
  const Matrix base = make_matrix(3000, 6, 8, [](const auto&, auto) { return 0.0; });
  Matrix mx = base;
  for (std::uint64_t r = 0; r < mx.n; ++r) {
    for (std::uint64_t c = 0; c < 5; ++c)
      mx.x[r * 6 + c] = std::floor(std::fabs(base.x[r * 6 + c]) * 2.0);
    if (r % 31 == 0) mx.x[r * 6 + 1] = NaN;
    const double a = mx.x[r * 6], b = mx.x[r * 6 + 1];
    mx.y[r] = ((a == 1.0) != (b == 2.0)) ? 1.0 : 0.0;
  }
  const auto cats = [](const std::string& task, std::uint64_t cap) {
    return [task, cap](TarvoltModel& m) {
      m.auto_cat_interactions = true;
      m.task = task;
      m.max_interaction_features = cap;
      m.cat_features = {true, true, true, true, true, false};
    };
  };
  const PhaseResult p = run_phase(mx, cats("binary", 20));
  ASSERT_FALSE(p.m.categorical_interaction_pairs.empty());
  EXPECT_LE(p.m.categorical_interaction_pairs.size(), 8u);
  EXPECT_EQ(p.m.categorical_interaction_pairs[0], (FeaturePair{0, 1}));
  EXPECT_EQ(p.bins.n_features, 6 + p.m.categorical_interaction_pairs.size());
  EXPECT_TRUE(p.m.numeric_interaction_pairs.empty());
  // Regression and Poisson get no pair codes; a cap of 1 keeps one.
  EXPECT_TRUE(run_phase(mx, cats("regression", 20)).m.categorical_interaction_pairs.empty());
  EXPECT_TRUE(run_phase(mx, cats("poisson", 20)).m.categorical_interaction_pairs.empty());
  EXPECT_EQ(run_phase(mx, cats("binary", 1)).m.categorical_interaction_pairs.size(), 1u);

  // Prediction rebuilds the same columns: coded with the stored categories they give
  // the training codes row for row (NaN rows included).
  const DerivedRows wide = materialize_derived_features(p.m, mx.x, mx.n, mx.w);
  ASSERT_EQ(wide.width, p.bins.n_features);
  const std::vector<std::uint16_t> codes = bin_rows_column_major(
      wide.values, mx.n, wide.width, p.bins.bin_edges, p.bins.is_categorical,
      p.bins.other_category_rows);
  for (std::uint64_t f = 6; f < p.bins.n_features; ++f) {
    const auto train = p.bins.feature_codes(f);
    EXPECT_TRUE(std::equal(train.begin(), train.end(), codes.begin() + f * mx.n)) << f;
  }
  EXPECT_EQ(p.bins.feature_codes(6)[0], MISSING_BIN);
}

TEST(Interactions, ProbeIsDeterministicAndSized) {
  const Matrix mx = make_matrix(600, 3, 9, [](const auto& x, auto) { return x[0] * x[1]; });
  TarvoltModel m = make_default_model();
  m.task = "binary";
  std::vector<double> y = mx.y;
  for (double& v : y) v = v > 0 ? 1.0 : 0.0;
  const BinnedData b = BinnedData::build(mx.x, mx.n, mx.w, 32, {}, 0);
  EXPECT_EQ(grow_interaction_probe(m, b, y, 100).size(), 15u);
  EXPECT_EQ(grow_interaction_probe(m, b, y, 4).size(), 4u);
  EXPECT_TRUE(grow_interaction_probe(m, b, y, 0).empty());
  const auto a1 = grow_interaction_probe(m, b, y, 5);
  const auto a2 = grow_interaction_probe(m, b, y, 5);
  for (std::size_t t = 0; t < a1.size(); ++t) {
    EXPECT_EQ(a1[t].split_features, a2[t].split_features);
    EXPECT_EQ(a1[t].values, a2[t].values);
    // Depth is capped at 6 (the default max_depth 6): at most 127 nodes.
    EXPECT_LE(a1[t].n_nodes(), 127u);
  }
  m.task = "poisson";
  for (double& v : y) v = v * 3.0;
  EXPECT_EQ(grow_interaction_probe(m, b, y, 3).size(), 3u);
}

TEST(Interactions, SameColumnsOnAnyThreadCount) {
  const Matrix mx = make_matrix(6000, 8, 10, [](const auto& x, auto) { return x[0] * x[5] + x[2]; });
  const auto run = [&](std::size_t threads) {
    par::Pool pool(threads);
    return pool.install([&] {
      return run_phase(mx, [](TarvoltModel& m) { m.auto_interactions = true; });
    });
  };
  const PhaseResult one = run(1), four = run(4);
  ASSERT_FALSE(one.m.numeric_interaction_pairs.empty());
  EXPECT_EQ(one.m.numeric_interaction_pairs, four.m.numeric_interaction_pairs);
  EXPECT_EQ(one.m.numeric_interaction_edges, four.m.numeric_interaction_edges);
  EXPECT_EQ(one.bins.bin_indices, four.bins.bin_indices);
}

}  // namespace
