// Demotion of raw high-cardinality categorical columns and the fold-evidence residual
// rounds with their replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "encode/cfe.hpp"
#include "encode/cfe_residuals.hpp"
#include "encode/keys.hpp"
#include "model/model.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Column 0: 50 categories (NaN every 9th row); column 1: 5 categories; column 2
// numeric. y follows column 0's category and column 2.
struct Rows {
  std::vector<double> x, y;
  std::size_t n;
  explicit Rows(std::size_t rows, bool binary = false) : n(rows) {
    for (std::size_t r = 0; r < n; ++r) {
      // A third missing, so feature 0 keeps a non-missing index range.
      const double c0 = r % 3 == 1 ? NaN : double((r * 7) % 50);
      x.insert(x.end(), {c0, double(r % 5), double(r % 17) * 0.1});
      const double v = (std::isnan(c0) ? 0.0 : double(int(c0) % 4)) + double(r % 17) * 0.05;
      y.push_back(binary ? (v > 1.7 ? 1.0 : 0.0) : v);
    }
  }
};

TarvoltModel evidence_model(const std::string& task) {
  TarvoltModel m = make_default_model();
  m.task = task;
  m.cat_fold_evidence = true;
  m.cat_features = {true, true, false};
  m.seed = 2;
  return m;
}

BinnedData bins_of(const TarvoltModel& m, const Rows& d) {
  return BinnedData::build(d.x, d.n, 3, 64, m.cat_features, 0);
}

TEST(CfeDemotion, HighCardinalityColumnsLoseTheirCategories) {
  const Rows d(300);
  TarvoltModel m = evidence_model("regression");
  m.cfe_demote_min_card = 10;
  fit_cfe(m, d.x, d.y, d.n, 3);
  ASSERT_FALSE(m.cfe_tuples.empty());
  BinnedData bins = bins_of(m, d);
  const BinnedData before = bins.clone();
  ASSERT_GT(cfe_feature_bins(bins, 0), 10u);
  EXPECT_EQ(demote_raw_categorical_columns(m, bins, 3), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(bins.bin_edges[0], (std::vector<double>{0.0}));
  for (std::size_t r = 0; r < d.n; ++r) {
    const std::uint16_t was = before.bin_indices[r];
    EXPECT_EQ(bins.bin_indices[r], was == MISSING_BIN ? MISSING_BIN : 0);
  }
  ASSERT_LT(bins.non_missing_offsets[0], bins.non_missing_offsets[1]);
  for (std::uint64_t i = bins.non_missing_offsets[0]; i < bins.non_missing_offsets[1]; ++i)
    EXPECT_EQ(bins.non_missing_bin_values[i], 0u);
  // Feature 1 (5 categories) and the numeric feature are untouched.
  EXPECT_EQ(bins.bin_edges[1], before.bin_edges[1]);
  EXPECT_TRUE(std::equal(bins.bin_indices.begin() + d.n, bins.bin_indices.end(),
                         before.bin_indices.begin() + d.n));
  // New rows of any value code as the training rows now do: 0, or missing for NaN.
  const std::vector<double> fresh = {7.0, 1, 0.2, 49.0, 1, 0.2, 123.0, 1, 0.2, NaN, 1, 0.2};
  const std::vector<std::uint16_t> codes = bin_rows_column_major(
      fresh, 4, 3, bins.bin_edges, bins.is_categorical, bins.other_category_rows);
  EXPECT_EQ(std::vector<std::uint16_t>(codes.begin(), codes.begin() + 4),
            (std::vector<std::uint16_t>{0, 0, 0, MISSING_BIN}));
  // Nothing without fold evidence or with demotion off.
  for (bool off_by_setting : {true, false}) {
    TarvoltModel o = m;
    if (off_by_setting) o.cfe_demote_raw = false;
    else o.cfe_tuples.clear();
    BinnedData b = bins_of(o, d);
    EXPECT_TRUE(demote_raw_categorical_columns(o, b, 3).empty());
    EXPECT_EQ(b.bin_edges[0], before.bin_edges[0]);
  }
}

TEST(CfeDemotion, ColumnsDemoteOnlyAboveTheMinimumCardinality) {
  // A categorical column's count is its categories plus the "other" bin: 63 levels
  // (with missing rows) make 64, which is not above the default 64 and stays; 65
  // levels are above it. A numeric column of many values is never demoted.
  struct Case {
    std::size_t levels;
    std::uint64_t min_card;
    bool demoted;
  };
  const std::vector<Case> cases = {{63, 64, false}, {65, 64, true}, {9, 10, false}, {11, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels, min " + std::to_string(c.min_card));
    const std::size_t n = 400;
    std::vector<double> x;
    for (std::size_t r = 0; r < n; ++r)
      x.insert(x.end(), {r % 17 == 5 ? NaN : double(r % c.levels), double(r % 101) * 0.5, 0.0});
    TarvoltModel m = evidence_model("regression");
    m.cfe_demote_min_card = c.min_card;
    m.cfe_tuples = {{0}};
    m.cat_features = {true, false, false};
    BinnedData bins = BinnedData::build(x, n, 3, 255, m.cat_features, 0);
    ASSERT_EQ(cfe_feature_bins(bins, 0), c.levels + 1);
    const std::vector<std::uint64_t> want = c.demoted ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{};
    EXPECT_EQ(demote_raw_categorical_columns(m, bins, 3), want);
    EXPECT_EQ(bins.bin_edges[0].size() == 1, c.demoted);
  }
}

TEST(CfeResiduals, GatesClearTheResidualState) {
  struct Case { std::string task; std::size_t rows; std::uint64_t rounds; };
  const std::vector<Case> cases = {{"poisson", 200, 2}, {"rank", 200, 2}, {"regression", 79, 2},
                                   {"regression", 200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + "/" + std::to_string(c.rows));
    const Rows d(c.rows);
    TarvoltModel m = evidence_model(c.task);
    fit_cfe(m, d.x, d.y, d.n, 3);
    m.cfe_residual_rounds = c.rounds;
    m.cfe_resid_tables.resize(2);
    m.cfe_resid_prior = 0.7;
    const BinnedData bins = bins_of(m, d);
    EXPECT_TRUE(fit_cfe_residuals(m, bins, d.x, d.y, d.n, 3).empty());
    EXPECT_TRUE(m.cfe_resid_tables.empty());
    EXPECT_EQ(m.cfe_resid_prior, 0.0);
    EXPECT_EQ(cfe_residual_column_count(m), 0u);
  }
}

TEST(CfeResiduals, ColumnsTablesAndReplay) {
  for (const std::string task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    const Rows d(240, task == "binary");
    TarvoltModel m = evidence_model(task);
    fit_cfe(m, d.x, d.y, d.n, 3);
    ASSERT_FALSE(m.cfe_tuples.empty());
    m.cfe_residual_rounds = 3;
    const BinnedData bins = bins_of(m, d);
    const auto cols = fit_cfe_residuals(m, bins, d.x, d.y, d.n, 3);
    const std::size_t v = m.cfe_tuples.size();
    ASSERT_EQ(cols.size(), v + 1);
    ASSERT_EQ(m.cfe_resid_tables.size(), v);
    for (const auto& [key, e] : m.cfe_resid_tables[0]) EXPECT_EQ(e.sums.size(), 1u);
    EXPECT_EQ(cfe_residual_column_count(m), v + 1);
    const double scale = std::pow(double(v), 0.723);
    for (std::size_t r = 0; r < d.n; r += 17) {
      double s = 0;
      for (std::size_t i = 0; i < v; ++i) s += cols[i][r];
      EXPECT_DOUBLE_EQ(cols[v][r], m.cfe_resid_prior + s / scale);
    }
    // Replay: full-table values; a row whose keys were never seen gets 0 per tuple and
    // the prior as its aggregate.
    const auto same = apply_cfe_residuals(m, d.x, d.n, 3);
    ASSERT_EQ(same.size(), v + 1);
    const std::vector<double> unseen = {77.0, 9.0, 0.5};
    const auto u = apply_cfe_residuals(m, unseen, 1, 3);
    for (std::size_t i = 0; i < v; ++i) EXPECT_EQ(u[i][0], 0.0);
    EXPECT_DOUBLE_EQ(u[v][0], m.cfe_resid_prior);
    // By hand for tuple 0 on training row 0, from its full-table entry.
    const double t = 20.0, rho = m.cfe_resid_prior;
    const std::int64_t k0 = hash_cfe_tuple_keys(d.x, 1, 3, m.cfe_tuples[0])[0];
    ASSERT_NE(k0, MISSING_TUPLE_KEY);
    const CfeEntry& e = m.cfe_resid_tables[0].at(k0);
    EXPECT_DOUBLE_EQ(same[0][0], ((e.sums[0] + t * rho) / (e.count + t) - rho) * e.count /
                                     (e.count + 1.32 * t));
  }
}

}  // namespace
