// Vertical prior: buckets, the backfitting fits of both tasks, sample weights and the
// start score of new rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fit/base_score.hpp"
#include "model/model.hpp"
#include "train/vertical_prior.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Row-major n x 2: column 0 = row index (informative), column 1 = pseudo-random noise.
struct Data {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t n = 0;
  std::size_t d = 2;
};

Data regression_data(std::size_t n, std::uint64_t seed = 1) {
  Data out;
  out.n = n;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.1);
  for (std::size_t r = 0; r < n; ++r) {
    const double x0 = static_cast<double>(r);
    out.x.push_back(x0);
    out.x.push_back(noise(rng));
    out.y.push_back(x0 < n / 2.0 ? 0.0 : 10.0);
  }
  return out;
}

Data binary_data(std::size_t n, std::uint64_t seed = 2) {
  Data out = regression_data(n, seed);
  for (double& v : out.y) v = v > 5.0 ? 1.0 : 0.0;
  return out;
}

TarvoltModel prior_model(const char* task) {
  TarvoltModel m = make_default_model();
  m.task = task;
  m.vertical_init = true;
  return m;
}

double sse(const std::vector<double>& pred, const std::vector<double>& y) {
  double s = 0.0;
  for (std::size_t r = 0; r < y.size(); ++r) s += (pred[r] - y[r]) * (pred[r] - y[r]);
  return s;
}

TEST(VerticalPrior, BucketRule) {
  const std::vector<double> e = {1.0, 2.0, 4.0};
  struct Case { double v; std::size_t b; };
  const std::vector<Case> cases = {{0.5, 0}, {1.0, 0}, {1.5, 1}, {2.0, 1}, {3.0, 2},
                                   {4.0, 2}, {9.0, 3}, {NaN, 4}, {INF, 4}, {-INF, 4}};
  for (const Case& c : cases) EXPECT_EQ(vertical_prior_bucket(e, c.v), c.b) << c.v;
  EXPECT_EQ(vertical_prior_bucket({}, 3.0), 0u);
  EXPECT_EQ(vertical_prior_bucket({}, NaN), 1u);
}

TEST(VerticalPrior, RegressionFitMatchesRowRuleAndReducesError) {
  const Data d = regression_data(100);
  TarvoltModel m = prior_model("regression");
  const auto start = fit_vertical_prior(m, d.x, d.y, d.n, d.d, std::nullopt);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(start->size(), d.n);
  const VerticalPrior& p = m.vertical_prior;
  EXPECT_DOUBLE_EQ(p.mean, 5.0);
  ASSERT_EQ(p.edges.size(), 2u);
  ASSERT_EQ(p.effects.size(), 2u);
  // 100 distinct values: k = 10 buckets with edges at rounded t * 99 / 10.
  EXPECT_EQ(p.edges[0], (std::vector<double>{10, 20, 30, 40, 50, 59, 69, 79, 89}));
  EXPECT_EQ(p.effects[0].size(), p.edges[0].size() + 2);
  // The training start of every row is exactly what prediction computes for it.
  for (std::size_t r = 0; r < d.n; ++r)
    EXPECT_DOUBLE_EQ((*start)[r],
                     vertical_prior_row_score(p, std::span<const double>(d.x).subspan(r * 2, 2)));
  const std::vector<double> flat(d.n, 5.0);
  EXPECT_LT(sse(*start, d.y), 0.5 * sse(flat, d.y));
  EXPECT_EQ(vertical_prior_start_scores(p, d.x, d.n, d.d), *start);
}

// A regression prior adds nothing to the mean: each feature's effects average 0 over
// the training rows under their weights, so the weighted mean of the start is that of y.
TEST(VerticalPrior, RegressionEffectsAreCentred) {
  const Data d = regression_data(100);
  std::vector<double> uneven(d.n);
  for (std::size_t r = 0; r < d.n; ++r) uneven[r] = 1.0 + static_cast<double>(r % 3);
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    const std::vector<double> w = weighted ? uneven : std::vector<double>(d.n, 1.0);
    TarvoltModel m = prior_model("regression");
    const auto start = fit_vertical_prior(m, d.x, d.y, d.n, d.d, std::span<const double>(w));
    ASSERT_TRUE(start.has_value());
    const VerticalPrior& p = m.vertical_prior;
    double sw = 0.0, swy = 0.0, sws = 0.0;
    for (std::size_t r = 0; r < d.n; ++r) {
      sw += w[r];
      swy += w[r] * d.y[r];
      sws += w[r] * (*start)[r];
    }
    EXPECT_NEAR(p.mean, swy / sw, 1e-12);
    EXPECT_NEAR(sws / sw, swy / sw, 1e-12);
    for (std::size_t f = 0; f < d.d; ++f) {
      if (p.effects[f].size() <= 1) continue;
      double swe = 0.0;
      for (std::size_t r = 0; r < d.n; ++r)
        swe += w[r] * p.effects[f][vertical_prior_bucket(p.edges[f], d.x[r * d.d + f])];
      EXPECT_NEAR(swe / sw, 0.0, 1e-12) << "feature " << f;
    }
  }
}

TEST(VerticalPrior, BinaryFitStartsFromBaseScore) {
  const Data d = binary_data(200);
  TarvoltModel m = prior_model("binary");
  set_base_score(m, d.y, d.n, std::nullopt);
  const auto start = fit_vertical_prior(m, d.x, d.y, d.n, d.d, std::nullopt);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(m.vertical_prior.mean, m.base_score);
  // Positives (upper half) start above negatives.
  EXPECT_GT((*start)[d.n - 1], (*start)[0]);
  for (std::size_t r = 0; r < d.n; ++r)
    EXPECT_DOUBLE_EQ((*start)[r], vertical_prior_row_score(
                                      m.vertical_prior, std::span<const double>(d.x).subspan(r * 2, 2)));
}

TEST(VerticalPrior, NotFittedLeavesEmptyPrior) {
  const Data d = regression_data(100);
  struct Case {
    const char* name;
    const char* task;
    bool vertical_init;
    std::size_t rows;
    std::size_t y_len;
  };
  const std::vector<Case> cases = {
      {"off", "regression", false, 100, 100}, {"poisson", "poisson", true, 100, 100},
      {"multiclass", "multiclass", true, 100, 100}, {"rank", "rank", true, 100, 100},
      {"y too short", "regression", true, 100, 99}, {"no rows", "regression", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = prior_model(c.task);
    m.vertical_init = c.vertical_init;
    m.vertical_prior.mean = 3.0;
    m.vertical_prior.effects = {{1.0, 2.0}};
    const std::vector<double> y(d.y.begin(), d.y.begin() + c.y_len);
    EXPECT_FALSE(fit_vertical_prior(m, d.x, y, c.rows, d.d, std::nullopt).has_value());
    EXPECT_EQ(m.vertical_prior.mean, 0.0);
    EXPECT_TRUE(m.vertical_prior.edges.empty());
    EXPECT_TRUE(m.vertical_prior.effects.empty());
  }
  // Constant targets: no step passes, every effect stays zero, the prior ends empty.
  TarvoltModel m = prior_model("regression");
  const std::vector<double> flat(d.n, 2.0);
  EXPECT_FALSE(fit_vertical_prior(m, d.x, flat, d.n, d.d, std::nullopt).has_value());
  EXPECT_TRUE(m.vertical_prior.effects.empty());
}

// Edges of an informative regression feature with n distinct values: the bucket cap
// M = clamp(round(sqrt(n)), 4, 64) limits k, and k - 1 edges result.
TEST(VerticalPrior, BucketCountsFollowRowCount) {
  struct Case { std::size_t n; std::size_t edges; };
  const std::vector<Case> cases = {{20, 3}, {100, 9}, {1000, 31}, {4033, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const Data d = regression_data(c.n);
    TarvoltModel m = prior_model("regression");
    ASSERT_TRUE(fit_vertical_prior(m, d.x, d.y, d.n, d.d, std::nullopt).has_value());
    EXPECT_EQ(m.vertical_prior.edges[0].size(), c.edges);
  }
}

TEST(VerticalPrior, FeaturesWithoutBuckets) {
  // Column 0 informative, column 1 as given per case.
  struct Case {
    const char* name;
    const char* task;
    std::vector<double> col1;  // 8 rows, repeated
    bool bucketed;
  };
  const std::vector<Case> cases = {
      {"binary 7 finite", "binary", {1, 2, 3, 4, 5, 6, 7, NaN}, false},
      {"binary 8 finite", "binary", {1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"regression 3 finite", "regression", {1, 2, 3, NaN, NaN, NaN, NaN, NaN}, false},
      {"regression 4 finite", "regression", {1, 2, 3, 4, NaN, NaN, NaN, NaN}, true},
      {"all equal", "regression", {5, 5, 5, 5, 5, 5, 5, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 64;
    std::vector<double> x, y;
    for (std::size_t r = 0; r < n; ++r) {
      x.push_back(static_cast<double>(r));
      // Only the first 8 rows carry the case's values; the rest are missing.
      x.push_back(r < 8 ? c.col1[r] : NaN);
      y.push_back(r < n / 2 ? 0.0 : 1.0);
    }
    TarvoltModel m = prior_model(c.task);
    set_base_score(m, y, n, std::nullopt);
    ASSERT_TRUE(fit_vertical_prior(m, x, y, n, 2, std::nullopt).has_value());
    EXPECT_EQ(!m.vertical_prior.edges[1].empty(), c.bucketed);
    if (!c.bucketed) {
      EXPECT_EQ(m.vertical_prior.effects[1], (std::vector<double>{0.0}));
    }
  }
}

TEST(VerticalPrior, CategoricalFlagsOnlyWhenFullLength) {
  const Data two = regression_data(100);
  std::vector<double> x;  // the informative column alone
  for (std::size_t r = 0; r < two.n; ++r) x.push_back(two.x[r * 2]);
  TarvoltModel m = prior_model("regression");
  // A categorical column gets no buckets, so there is nothing to fit.
  m.cat_features = {true};
  EXPECT_FALSE(fit_vertical_prior(m, x, two.y, two.n, 1, std::nullopt).has_value());
  // A flag list of another length is ignored.
  m.cat_features = {true, true};
  ASSERT_TRUE(fit_vertical_prior(m, x, two.y, two.n, 1, std::nullopt).has_value());
  EXPECT_FALSE(m.vertical_prior.edges[0].empty());
}

TEST(VerticalPrior, CyclesAreClamped) {
  const Data d = regression_data(300);
  auto fit_with = [&](std::uint64_t cycles) {
    TarvoltModel m = prior_model("regression");
    m.vertical_init_cycles = cycles;
    return fit_vertical_prior(m, d.x, d.y, d.n, d.d, std::nullopt).value();
  };
  EXPECT_EQ(fit_with(0), fit_with(1));
  EXPECT_EQ(fit_with(50), fit_with(8));
}

// A zero sample weight removes the row from the fit: whatever its target, the prior is
// the same.
TEST(VerticalPrior, ZeroWeightRowsCountNothing) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    const Data d = std::string(task) == "binary" ? binary_data(200) : regression_data(200);
    std::vector<double> w(d.n, 1.0);
    std::vector<double> y_other = d.y;
    for (std::size_t r = 0; r < d.n; r += 3) {
      w[r] = 0.0;
      y_other[r] = std::string(task) == "binary" ? 1.0 - d.y[r] : 1000.0;
    }
    auto fit_with = [&](const std::vector<double>& y) {
      TarvoltModel m = prior_model(task);
      m.base_score = 0.1;
      const auto s = fit_vertical_prior(m, d.x, y, d.n, d.d, std::span<const double>(w));
      EXPECT_TRUE(s.has_value());
      return m.vertical_prior;
    };
    const VerticalPrior a = fit_with(d.y), b = fit_with(y_other);
    EXPECT_EQ(a.mean, b.mean);
    EXPECT_EQ(a.edges, b.edges);
    EXPECT_EQ(a.effects, b.effects);
  }
}

TEST(VerticalPrior, WeightRules) {
  const Data d = regression_data(100);
  auto fit_with = [&](std::optional<std::vector<double>> w) {
    TarvoltModel m = prior_model("regression");
    std::optional<std::span<const double>> sw;
    if (w) sw = std::span<const double>(*w);
    EXPECT_TRUE(fit_vertical_prior(m, d.x, d.y, d.n, d.d, sw).has_value());
    return m.vertical_prior;
  };
  const VerticalPrior plain = fit_with(std::nullopt);
  // All zero falls back to every row counting 1; negative and NaN weights count 1.
  for (double v : {0.0, -2.0, NaN}) {
    const VerticalPrior p = fit_with(std::vector<double>(d.n, v));
    EXPECT_EQ(p.mean, plain.mean) << v;
    EXPECT_EQ(p.effects, plain.effects) << v;
  }
  // Uniform positive weights do not change the weighted fit's mean.
  EXPECT_DOUBLE_EQ(fit_with(std::vector<double>(d.n, 3.0)).mean, plain.mean);
}

TEST(VerticalPrior, RowScoreEdgeCases) {
  VerticalPrior p;
  p.mean = 1.0;
  p.edges = {{0.0, 1.0}, {}, {5.0}};
  p.effects = {{0.1, 0.2, 0.3, 0.4}, {7.0}, {0.5, 0.6}};
  // Feature 0: bucket of 0.5 is 1; feature 1 has a single effect (skipped); feature 2:
  // 9.0 is above every edge (bucket 1).
  const std::vector<double> row = {0.5, 3.0, 9.0};
  EXPECT_DOUBLE_EQ(vertical_prior_row_score(p, row), 1.0 + 0.2 + 0.6);
  // Missing value: bucket n_edges + 1 = 3; feature 2's missing bucket 2 is beyond its
  // two effects and adds nothing.
  const std::vector<double> missing = {NaN, 3.0, NaN};
  EXPECT_DOUBLE_EQ(vertical_prior_row_score(p, missing), 1.0 + 0.4);
  // A narrower row uses only its own columns.
  const std::vector<double> narrow = {2.0};
  EXPECT_DOUBLE_EQ(vertical_prior_row_score(p, narrow), 1.0 + 0.3);
  EXPECT_DOUBLE_EQ(vertical_prior_row_score(VerticalPrior{}, narrow), 0.0);
}

}  // namespace
