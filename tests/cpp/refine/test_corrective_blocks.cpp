// Corrective block weights on block outputs: block layout, hashed folds, the ridge and
// logistic fits, and the held-out tests that decide whether weights are written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "model/model.hpp"
#include "refine/corrective_blocks.hpp"

namespace {

using namespace tarvolt;

TEST(CorrectiveBlocks, BlocksAreContiguousAndCoverEveryTree) {
  TreeBlocks b = corrective_tree_blocks(10, 4);
  EXPECT_EQ(b.start, (std::vector<std::size_t>{0, 2, 5, 7}));
  EXPECT_EQ(b.end, (std::vector<std::size_t>{2, 5, 7, 10}));
  EXPECT_EQ(b.block_of_tree, (std::vector<std::size_t>{0, 0, 1, 1, 1, 2, 2, 3, 3, 3}));
  b = corrective_tree_blocks(20, 32);
  ASSERT_EQ(b.k(), 20u);
  for (std::size_t t = 0; t < 20; ++t) EXPECT_EQ(b.block_of_tree[t], t);
  EXPECT_EQ(corrective_tree_blocks(5, 0).k(), 1u);
}

TEST(CorrectiveBlocks, FoldCountFollowsTheAuditFraction) {
  struct Case {
    double fraction;
    std::size_t rows;
    std::uint64_t folds;  // 0: no folds
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {{0.2, 1000, 5}, {0.3, 1000, 3}, {0.01, 1000, 10}, {0.5, 1000, 2},
                                   {0.0, 1000, 0}, {0.2, 79, 0},   {0.2, 80, 5},     {nan, 1000, 0}};
  for (const Case& c : cases) {
    TarvoltModel m;
    m.task = "regression";
    m.corrective_audit_fraction = c.fraction;
    std::uint64_t n = 0;
    const auto fold = corrective_folds(m, c.rows, 4, &n);
    EXPECT_EQ(fold.has_value(), c.folds != 0) << c.fraction << " " << c.rows;
    if (!fold) continue;
    EXPECT_EQ(n, c.folds);
    std::set<std::uint64_t> seen(fold->begin(), fold->end());
    EXPECT_EQ(seen.size(), c.folds);
  }
}

TEST(CorrectiveBlocks, FoldsDependOnSeedAndTaskOnly) {
  TarvoltModel m;
  m.corrective_audit_fraction = 0.2;
  m.task = "regression";
  m.seed = 7;
  const auto a = corrective_folds(m, 500, 4);
  EXPECT_EQ(corrective_folds(m, 500, 4), a);
  m.task = "binary";
  EXPECT_NE(corrective_folds(m, 500, 4), a);
  m.task = "regression";
  m.seed = 8;
  EXPECT_NE(corrective_folds(m, 500, 4), a);
}

BlockRows make_rows(std::size_t k, std::vector<double> x, std::vector<double> y,
                    std::vector<double> start = {}) {
  BlockRows b;
  b.k = k;
  b.n = y.size();
  b.x = std::move(x);
  b.y = std::move(y);
  b.start = start.empty() ? std::vector<double>(b.n, 0.0) : std::move(start);
  return b;
}

TEST(CorrectiveBlocks, RidgeShrinksTowardOneWithAPerRowScale) {
  // Two blocks, four rows; residual y - start. The penalty is lambda x mean(x^2).
  const BlockRows rows = make_rows(2, {1, 0, 0, 1, 1, 1, 2, 1}, {3, 1, 4, 5}, {1, 0, 0, 0});
  const double lambda = 0.5;
  const std::optional<std::vector<double>> w = solve_block_weights_ridge(rows, lambda, RowFilter{});
  ASSERT_TRUE(w.has_value());
  // A = X'X, b = X'e with e = (2, 1, 4, 5); c = trace / (4 x 2) = 9 / 8.
  const double a11 = 6, a12 = 3, a22 = 3, b1 = 16, b2 = 10;
  const double c = 9.0 / 8.0, p = c * lambda + c * 1e-12;
  const double m11 = a11 + p, m22 = a22 + p, r1 = b1 + p, r2 = b2 + p;
  const double det = m11 * m22 - a12 * a12;
  EXPECT_NEAR((*w)[0], (r1 * m22 - a12 * r2) / det, 1e-12);
  EXPECT_NEAR((*w)[1], (m11 * r2 - a12 * r1) / det, 1e-12);

  // A huge penalty leaves the weights at 1, not at 0.
  const auto strong = solve_block_weights_ridge(rows, 1e12, RowFilter{});
  ASSERT_TRUE(strong.has_value());
  EXPECT_NEAR((*strong)[0], 1.0, 1e-9);
  EXPECT_NEAR((*strong)[1], 1.0, 1e-9);
}

TEST(CorrectiveBlocks, RidgeHasNoSolutionWithoutEnoughUsableRows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(solve_block_weights_ridge(make_rows(2, {1, 0, 0, 1}, {1, 2}), 1.0, RowFilter{}));
  EXPECT_FALSE(solve_block_weights_ridge(make_rows(1, {0, 0, 0}, {1, 2, 3}), 1.0, RowFilter{}));
  EXPECT_FALSE(solve_block_weights_ridge(make_rows(1, {1, nan, 2}, {1, 2, 3}), 1.0, RowFilter{}));
  // A row with a non-finite residual is skipped, not fatal.
  EXPECT_TRUE(solve_block_weights_ridge(make_rows(1, {1, nan, 2}, {1, nan, 3}), 1.0, RowFilter{}));
  // Without a penalty the tiny jitter still solves two identical blocks, sharing the fit.
  const auto shared = solve_block_weights_ridge(make_rows(2, {1, 1, 2, 2, 3, 3}, {1, 2, 3}), 0.0, RowFilter{});
  ASSERT_TRUE(shared.has_value());
  EXPECT_NEAR((*shared)[0] + (*shared)[1], 1.0, 1e-6);
}

TEST(CorrectiveBlocks, LogisticFitRecoversAScaleAndShrinksTowardOne) {
  // Deterministic labels drawn at probability sigmoid(2 x): the fitted weight is near 2.
  std::vector<double> x, y;
  std::uint64_t state = 1;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = double(state >> 11) * 0x1.0p-53;
    const double xi = -2.0 + 4.0 * (i % 97) / 96.0;
    x.push_back(xi);
    y.push_back(u < 1.0 / (1.0 + std::exp(-2.0 * xi)) ? 1.0 : 0.0);
  }
  const BlockRows rows = make_rows(1, x, y);
  const auto w = fit_logistic_weights(rows, 1e-6, RowFilter{});
  ASSERT_TRUE(w.has_value());
  EXPECT_NEAR((*w)[0], 2.0, 0.25);
  const auto strong = fit_logistic_weights(rows, 1e9, RowFilter{});
  ASSERT_TRUE(strong.has_value());
  EXPECT_NEAR((*strong)[0], 1.0, 1e-6);
  EXPECT_FALSE(fit_logistic_weights(make_rows(1, {1}, {1}), 1.0, RowFilter{}));
}

TarvoltModel regression_settings() {
  TarvoltModel m;
  m.task = "regression";
  m.corrective_lambda = 1e-9;
  m.corrective_blend = 1.0;
  return m;
}

// Block outputs that are half of what the targets need: the right weight is 2.
BlockRows half_scaled(std::size_t n, std::uint64_t offset) {
  std::vector<double> x, y;
  for (std::size_t r = 0; r < n; ++r) {
    const double v = std::sin(double(r + offset));
    x.push_back(0.5 * v);
    y.push_back(v + 0.01 * std::cos(double(7 * r)));
  }
  return make_rows(1, x, y);
}

TEST(CorrectiveBlocks, WeightsNeedAHeldOutTestThatTheyPass) {
  const TarvoltModel m = regression_settings();
  const BlockRows train = half_scaled(200, 0);
  const BlockRows eval = half_scaled(100, 1000);
  // No folds and no evaluation rows: nothing has judged the weights.
  EXPECT_FALSE(choose_block_weights(m, train, nullptr).has_value());
  const auto w = choose_block_weights(m, train, &eval);
  ASSERT_TRUE(w.has_value());
  EXPECT_NEAR((*w)[0], 2.0, 0.01);
  // Evaluation rows whose blocks already fit reject a refit that moves them.
  BlockRows wrong = eval;
  for (std::size_t r = 0; r < wrong.n; ++r) wrong.y[r] = wrong.x[r];
  EXPECT_FALSE(choose_block_weights(m, train, &wrong).has_value());
  // Cross-validation alone can accept.
  TarvoltModel cv = m;
  cv.corrective_audit_fraction = 0.25;
  EXPECT_TRUE(choose_block_weights(cv, train, nullptr).has_value());
}

TEST(CorrectiveBlocks, FinalWeightsAreClampedThenBlended) {
  TarvoltModel m = regression_settings();
  BlockRows train = half_scaled(200, 0);
  for (double& v : train.x) v *= 0.1;  // the right weight is 20
  BlockRows eval = half_scaled(100, 1000);
  for (double& v : eval.x) v *= 0.1;
  auto w = choose_block_weights(m, train, &eval);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)[0], 5.0);
  m.corrective_blend = 0.5;
  w = choose_block_weights(m, train, &eval);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)[0], 3.0);
  m.corrective_blend = 0.0;
  w = choose_block_weights(m, train, &eval);
  EXPECT_FALSE(w.has_value());  // all weights 1: no better than the base on held-out rows
}

}  // namespace

namespace {

// Rows whose weight is 2 count as two copies of themselves, rows of weight 0 as none.
BlockRows duplicated(const BlockRows& rows) {
  BlockRows out = make_rows(rows.k, {}, {}, {});
  for (std::size_t r = 0; r < rows.n; ++r)
    for (int copy = 0; copy < static_cast<int>(rows.weight[r]); ++copy) {
      out.x.insert(out.x.end(), rows.x.begin() + r * rows.k, rows.x.begin() + (r + 1) * rows.k);
      out.y.push_back(rows.y[r]);
      out.start.push_back(rows.start[r]);
    }
  out.n = out.y.size();
  return out;
}

}  // namespace

TEST(CorrectiveBlocks, RowWeightsWeighTheFitsAndLossesAsRepeatedRows) {
  std::vector<double> x, y, start, weight;
  std::uint64_t state = 3;
  for (int i = 0; i < 300; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = double(state >> 11) * 0x1.0p-53;
    const double a = -1.0 + 2.0 * (i % 31) / 30.0, b = -1.0 + 2.0 * (i % 17) / 16.0;
    x.push_back(a);
    x.push_back(b);
    y.push_back(u < 1.0 / (1.0 + std::exp(-(1.5 * a - 0.5 * b))) ? 1.0 : 0.0);
    start.push_back(0.1);
    weight.push_back(static_cast<double>(i % 3));  // 0, 1 or 2 copies
  }
  BlockRows weighted = make_rows(2, x, y, start);
  weighted.weight = weight;
  const BlockRows copies = duplicated(weighted);
  // The logistic fit: the same Newton steps from w = 1. Its penalty scales with the
  // rows counted, so the per-row scale is matched with lambda 0 (a tiny floor).
  const auto fw = fit_logistic_weights(weighted, 0.0, RowFilter{});
  const auto fc = fit_logistic_weights(copies, 0.0, RowFilter{});
  ASSERT_TRUE(fw && fc);
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR((*fw)[j], (*fc)[j], 1e-9);
  const auto rw = solve_block_weights_ridge(weighted, 0.0, RowFilter{});
  const auto rc = solve_block_weights_ridge(copies, 0.0, RowFilter{});
  ASSERT_TRUE(rw && rc);
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR((*rw)[j], (*rc)[j], 1e-6);
  const std::vector<double> w{0.5, 2.0};
  const LossSum lw = block_logistic_loss(weighted, w, RowFilter{});
  const LossSum lc = block_logistic_loss(copies, w, RowFilter{});
  EXPECT_NEAR(lw.sum, lc.sum, 1e-9 * lc.sum);
  EXPECT_DOUBLE_EQ(lw.weight, static_cast<double>(copies.n));
}
