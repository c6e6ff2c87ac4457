// Categorical fold evidence: folds, tuple scores, out-of-fold columns, the fit's
// gates, selection and column layout, multiclass targets, and the replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "encode/cfe.hpp"
#include "encode/keys.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// n rows of `n_cols` categorical columns: column c holds (r * (c + 2) + c) % (3 + c)
// categories; y depends on columns 0 and 1.
struct CatFixture {
  std::vector<double> x, y;
  std::size_t n = 0, n_cols = 0;
  CatFixture(std::size_t rows, std::size_t cols, bool binary = false) : n(rows), n_cols(cols) {
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < cols; ++c)
        x.push_back(double((r * (c + 2) + c + r / 7) % (3 + c)));
      const double v = x[r * cols] + (cols > 1 ? 0.5 * x[r * cols + 1] : 0.0) + double(r % 3) * 0.25;
      y.push_back(binary ? (v > 1.4 ? 1.0 : 0.0) : std::round(v * 4.0));
    }
  }
};

TarvoltModel cfe_model(const std::string& task, std::size_t n_cat) {
  TarvoltModel m = make_default_model();
  m.task = task;
  m.cat_fold_evidence = true;
  m.cat_features.assign(n_cat, true);
  m.seed = 5;
  return m;
}

CfeTargets raw_targets(std::vector<double> y) {
  CfeTargets t;
  t.y = std::move(y);
  return t;
}

TEST(CfeFolds, CountAndSizes) {
  struct Case { std::size_t rows; std::uint64_t folds; std::size_t f; };
  const std::vector<Case> cases = {{40, 5, 5}, {40, 0, 2}, {40, 1, 2}, {1000, 100, 16}, {48, 10, 6}, {100, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "/" + std::to_string(c.folds));
    std::size_t f = 0;
    const std::vector<std::uint8_t> ids = cfe_fold_ids(c.rows, c.folds, 7, f);
    EXPECT_EQ(f, c.f);
    std::vector<std::size_t> size(f, 0);
    for (std::uint8_t id : ids) ++size[id];
    for (std::size_t s : size) EXPECT_TRUE(s == c.rows / f || s == c.rows / f + 1);
  }
}

TEST(CfeScore, SmoothedBetweenCategorySquares) {
  const std::vector<std::int64_t> keys = {1, 1, 2, 2, MISSING_TUPLE_KEY};
  const CfeTargets t = raw_targets({1, 3, 10, 20, 1000});
  const double p[1] = {8.5};
  const double want = (169.0 / 3 + 169.0 / 3) / std::pow(std::log(2.0) + 1.0, 0.539);
  EXPECT_DOUBLE_EQ(score_cfe_tuple(keys, t, p, 1.0), want);
  const std::vector<std::int64_t> one = {4, 4, 4, MISSING_TUPLE_KEY, 4};
  EXPECT_EQ(score_cfe_tuple(one, t, p, 1.0), 0.0);
}

TEST(CfeTupleColumns, OutOfFoldValuesNeverUseTheRowsOwnTarget) {
  // Integer targets keep every sum exact: changing one row's target must leave every
  // row of its fold unchanged and move the rows of its key in the other folds.
  const CatFixture d(80, 1);
  std::size_t f = 0;
  const std::vector<std::uint8_t> folds = cfe_fold_ids(d.n, 5, 3, f);
  const double p[1] = {2.0};
  const std::uint64_t tuple[1] = {0};
  const CfeTupleColumns before =
      fit_cfe_tuple_columns(tuple, d.x, d.n, 1, raw_targets(d.y), p, 4.0, folds, f, CfeMode::raw);
  for (std::size_t changed : {0, 13, 79}) {
    std::vector<double> y2 = d.y;
    y2[changed] += 37.0;
    const CfeTupleColumns after =
        fit_cfe_tuple_columns(tuple, d.x, d.n, 1, raw_targets(y2), p, 4.0, folds, f, CfeMode::raw);
    std::size_t moved = 0;
    for (std::size_t r = 0; r < d.n; ++r) {
      if (folds[r] == folds[changed]) {
        EXPECT_EQ(after.evidence[r], before.evidence[r]) << r;
        EXPECT_EQ(after.dual_evidence[r], before.dual_evidence[r]) << r;
      } else if (d.x[r] == d.x[changed]) {
        EXPECT_NE(after.evidence[r], before.evidence[r]) << r;
        ++moved;
      }
    }
    EXPECT_GT(moved, 0u);
  }
  // Row 0 by hand: its key's rows in the other folds.
  double n = 0, s = 0;
  for (std::size_t r = 0; r < d.n; ++r)
    if (d.x[r] == d.x[0] && folds[r] != folds[0]) {
      n += 1;
      s += d.y[r];
    }
  const double m1 = (4.0 * 2.0 + s) / (4.0 + n);
  EXPECT_DOUBLE_EQ(before.evidence[0], (m1 - 2.0) * n / (1.32 * 4.0 + n));
  const double m16 = (s + 64.0 * 2.0) / (64.0 + n);
  EXPECT_DOUBLE_EQ(before.dual_evidence[0], (m16 - 2.0) * n / (64.0 + n));
  EXPECT_DOUBLE_EQ(before.counts[0], std::log(1.0 + n));
  // The table holds every row of each key.
  const CfeEntry& e = before.table.at(hash_cfe_tuple_keys(d.x, 1, 1, tuple)[0]);
  double all = 0, cnt = 0;
  for (std::size_t r = 0; r < d.n; ++r)
    if (d.x[r] == d.x[0]) {
      all += d.y[r];
      cnt += 1;
    }
  EXPECT_EQ(e.count, cnt);
  EXPECT_EQ(e.sums, (std::vector<double>{all}));
}

TEST(CfeTupleColumns, KeySeenInOneFoldOnlyAndMissingRowsGiveZero) {
  // 40 rows: category 9 only in row 4, NaN in row 5.
  std::vector<double> x(40), y(40);
  for (std::size_t r = 0; r < 40; ++r) {
    x[r] = double(r % 2);
    y[r] = double(r % 3);
  }
  x[4] = 9;
  x[5] = NaN;
  std::size_t f = 0;
  const std::vector<std::uint8_t> folds = cfe_fold_ids(40, 5, 1, f);
  const double p[1] = {0.5};
  const std::uint64_t tuple[1] = {0};
  const CfeTupleColumns c =
      fit_cfe_tuple_columns(tuple, x, 40, 1, raw_targets(y), p, 2.0, folds, f, CfeMode::logit);
  for (std::size_t r : {4, 5}) {
    EXPECT_EQ(c.evidence[r], 0.0);
    EXPECT_EQ(c.dual_evidence[r], 0.0);
    EXPECT_EQ(c.counts[r], 0.0);
  }
  EXPECT_EQ(c.table.size(), 3u);  // categories 0, 1 and 9; no entry for the NaN row
}

TEST(CfeFit, RowThresholdAndGates) {
  // 39 rows add nothing; 40 rows with a categorical feature run the encoding.
  const CatFixture d40(40, 2);
  TarvoltModel m = cfe_model("regression", 2);
  EXPECT_TRUE(fit_cfe(m, d40.x, d40.y, 39, 2).empty());
  EXPECT_TRUE(m.cfe_tuples.empty());
  const auto cols = fit_cfe(m, d40.x, d40.y, 40, 2);
  ASSERT_FALSE(cols.empty());
  EXPECT_FALSE(m.cfe_tuples.empty());
  EXPECT_EQ(m.cfe_tables.size(), m.cfe_tuples.size());
  EXPECT_EQ(m.cfe_n_out, 1u);
  ASSERT_EQ(m.cfe_prior.size(), 1u);
  for (const auto& c : cols) EXPECT_EQ(c.size(), 40u);
  // Off, no flagged feature, flags beyond the columns: no columns and the state of the
  // earlier fit is cleared.
  const auto cleared = [&](auto edit) {
    TarvoltModel again = m;
    edit(again);
    EXPECT_TRUE(fit_cfe(again, d40.x, d40.y, 40, 2).empty());
    EXPECT_TRUE(again.cfe_tuples.empty() && again.cfe_tables.empty() && again.cfe_prior.empty());
    EXPECT_EQ(again.cfe_n_out, 0u);
  };
  cleared([](TarvoltModel& t) { t.cat_fold_evidence = false; });
  cleared([](TarvoltModel& t) { t.cat_features = {false, false}; });
  cleared([](TarvoltModel& t) { t.cat_features = {false, false, true, true}; });
  // A constant column scores 0 and is never selected.
  std::vector<double> flat = d40.x;
  for (std::size_t r = 0; r < 40; ++r) flat[r * 2] = 3.0;
  TarvoltModel cm = cfe_model("regression", 2);
  fit_cfe(cm, flat, d40.y, 40, 2);
  ASSERT_FALSE(cm.cfe_tuples.empty());
  for (const auto& t : cm.cfe_tuples) EXPECT_EQ(std::find(t.begin(), t.end(), 0), t.end());
}

TEST(CfeFit, SelectionAndColumnLayout) {
  const CatFixture d(400, 4);
  TarvoltModel m = cfe_model("regression", 4);
  m.cfe_dual_prior = true;
  m.cfe_counter = true;
  const auto cols = fit_cfe(m, d.x, d.y, d.n, 4);
  std::size_t by_size[5] = {0, 0, 0, 0, 0};
  for (const auto& t : m.cfe_tuples) ++by_size[t.size()];
  ASSERT_EQ(by_size[1], 4u);
  // Tuples come in size order: singles, pairs, triples, quads.
  for (std::size_t i = 1; i < m.cfe_tuples.size(); ++i)
    EXPECT_LE(m.cfe_tuples[i - 1].size(), m.cfe_tuples[i].size());
  std::size_t classes = (by_size[1] > 0) + (by_size[2] > 0) + (by_size[3] + by_size[4] > 0);
  EXPECT_EQ(cols.size(), 3 * m.cfe_tuples.size() + 1 + 2 * classes);
  EXPECT_EQ(cfe_column_count(m), cols.size());
  EXPECT_LE(by_size[2], 6u);
  EXPECT_LE(by_size[3], 4u);
  EXPECT_LE(by_size[4], 1u);
  // No pairs when cfe_max_pairs is 0, whatever the singles.
  TarvoltModel np = cfe_model("regression", 4);
  np.cfe_max_pairs = 0;
  fit_cfe(np, d.x, d.y, d.n, 4);
  for (const auto& t : np.cfe_tuples) EXPECT_NE(t.size(), 2u);
}

TEST(CfeFit, KeepsTheHighestScoringTuples) {
  // Columns 0 and 1 inform y, 2 and 3 barely: the singles come best first, and the
  // few pairs and triples allowed are the best-scoring of their size.
  const CatFixture d(400, 4);
  TarvoltModel m = cfe_model("regression", 4);
  m.cfe_max_pairs = 2;
  m.cfe_max_triples = 1;
  m.cfe_max_quads = 0;
  fit_cfe(m, d.x, d.y, d.n, 4);
  double mean = 0.0;
  for (const double v : d.y) mean += v / static_cast<double>(d.n);
  const double prior[1] = {mean};
  const CfeTargets targets = raw_targets(d.y);
  const auto score = [&](const std::vector<std::uint64_t>& tuple) {
    return score_cfe_tuple(hash_cfe_tuple_keys(d.x, d.n, 4, tuple), targets, prior, m.cfe_smooth);
  };
  std::vector<std::vector<std::uint64_t>> kept[4];
  for (const auto& t : m.cfe_tuples) kept[t.size()].push_back(t);
  ASSERT_EQ(kept[1].size(), 4u);
  for (std::size_t i = 1; i < kept[1].size(); ++i)
    EXPECT_GE(score(kept[1][i - 1]), score(kept[1][i])) << i;
  // Every tuple of the size, in ascending column order (the score does not depend on it).
  std::vector<std::vector<std::uint64_t>> all[4];
  for (std::uint64_t a = 0; a < 4; ++a)
    for (std::uint64_t b = a + 1; b < 4; ++b) {
      all[2].push_back({a, b});
      for (std::uint64_t c = b + 1; c < 4; ++c) all[3].push_back({a, b, c});
    }
  for (const std::size_t size : {2, 3}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(kept[size].size(), size == 2 ? 2u : 1u);
    for (std::size_t i = 1; i < kept[size].size(); ++i)
      EXPECT_GE(score(kept[size][i - 1]), score(kept[size][i]));
    std::vector<double> scores;
    for (const auto& t : all[size]) scores.push_back(score(t));
    std::sort(scores.begin(), scores.end(), std::greater<>());
    for (std::size_t i = 0; i < kept[size].size(); ++i) {
      EXPECT_GT(score(kept[size][i]), 0.0);
      EXPECT_NEAR(score(kept[size][i]), scores[i], 1e-12 * scores[i]) << i;
    }
  }
}

TEST(CfeFit, LayoutOfThreeSinglesAndTwoPairs) {
  // K = 1, no dual prior, no counter, maxima on: 5 tuple columns, the total, the
  // singles' sum and maximum, the pairs' sum and maximum: 10 columns.
  std::vector<CfeTupleColumns> t(5);
  for (std::size_t i = 0; i < 5; ++i) {
    t[i].size = i < 3 ? 1 : 2;
    t[i].evidence = {double(i) - 1.5, NaN};
  }
  const double p[1] = {0.25};
  CfeLayout layout;
  layout.n_rows = 2;
  layout.prior = p;
  const auto cols = assemble_cfe_columns(t, layout);
  ASSERT_EQ(cols.size(), 10u);
  const double all = (-1.5 - 0.5 + 0.5 + 1.5 + 2.5) / std::pow(5.0, 0.723) + 0.25;
  EXPECT_DOUBLE_EQ(cols[5][0], all);
  EXPECT_DOUBLE_EQ(cols[6][0], (-1.5 - 0.5 + 0.5) / std::pow(3.0, 0.723) + 0.25);
  EXPECT_EQ(cols[7][0], 0.5);
  EXPECT_EQ(cols[9][0], 2.5);
  EXPECT_EQ(cols[7][1], 0.0);  // a maximum over NaN only is written as 0
}

TEST(CfeFit, LogitEvidenceStaysWithinTheClip) {
  const CatFixture d(200, 3, true);
  TarvoltModel m = cfe_model("binary", 3);
  const auto cols = fit_cfe(m, d.x, d.y, d.n, 3);
  for (std::size_t i = 0; i < m.cfe_tuples.size(); ++i) {
    const double clip = m.cfe_tuples[i].size() == 1 ? 3.605 : m.cfe_tuples[i].size() == 2 ? 2.699 : 2.02;
    for (double v : cols[i]) EXPECT_LE(std::fabs(v), clip);
  }
}

TEST(CfeTupleColumns, LogitEvidenceOfANearlyPureKeyIsClippedByItsTupleSize) {
  // Four copies (each coded differently) of a column that almost fixes a binary label:
  // every key of every tuple is nearly pure, its logit distance from the prior far
  // beyond any clip, so the evidence is exactly +-clip * n / (1.32 t + n), with the
  // clip of the tuple's size: 3.605 for singles, 2.699 for pairs, 2.02 for triples
  // and quads. Out of fold (n = the key's rows in the other folds) and on replay
  // (n = all its rows) alike.
  const std::size_t n = 400, n_cols = 4;
  std::vector<double> x(n * n_cols), y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t cat = r % 2;
    y[r] = double(cat);
    for (std::size_t c = 0; c < n_cols; ++c) x[r * n_cols + c] = double(cat * (c + 3) + c);
  }
  y[10] = 1.0;  // one row of each category against the rest
  y[11] = 0.0;
  std::size_t n_folds = 0;
  const std::vector<std::uint8_t> folds = cfe_fold_ids(n, 5, 3, n_folds);
  const double p[1] = {0.5};
  const double t = 1.0;
  struct Case {
    std::vector<std::uint64_t> tuple;
    double clip;
  };
  const std::vector<Case> cases = {{{0}, 3.605}, {{2}, 3.605}, {{0, 1}, 2.699}, {{1, 3}, 2.699},
                                   {{0, 1, 2}, 2.02}, {{0, 1, 2, 3}, 2.02}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tuple.size()) + " columns");
    const CfeTupleColumns fit =
        fit_cfe_tuple_columns(c.tuple, x, n, n_cols, raw_targets(y), p, t, folds, n_folds, CfeMode::logit);
    const CfeTupleColumns replay =
        encode_cfe_tuple_columns(c.tuple, fit.table, x, n, n_cols, 1, p, t, CfeMode::logit);
    for (std::size_t r = 0; r < n; ++r) {
      const double sign = r % 2 ? 1.0 : -1.0;
      double out_of_fold = 0.0, all = 0.0;
      for (std::size_t q = 0; q < n; ++q)
        if (q % 2 == r % 2) {
          all += 1.0;
          out_of_fold += folds[q] != folds[r];
        }
      EXPECT_DOUBLE_EQ(fit.evidence[r], sign * c.clip * out_of_fold / (1.32 * t + out_of_fold)) << "row " << r;
      EXPECT_DOUBLE_EQ(replay.evidence[r], sign * c.clip * all / (1.32 * t + all)) << "row " << r;
    }
  }
}

TEST(CfeFit, MulticlassTruncatesLabelsAndGivesClassAggregates) {
  CatFixture d(120, 2);
  for (std::size_t r = 0; r < d.n; ++r) d.y[r] = double(int(d.x[r * 2]) % 3) + (r % 4 == 0 ? 0.7 : 0.0);
  TarvoltModel m = cfe_model("multiclass", 2);
  const auto cols = fit_cfe(m, d.x, d.y, d.n, 2);
  // 2.7 is class 2 (the trainer's truncation), so three classes, not four.
  EXPECT_EQ(m.cfe_n_out, 3u);
  ASSERT_EQ(cols.size(), 6u);  // sum then maximum for classes 0, 1, 2
  double p_sum = 0;
  for (double p : m.cfe_prior) p_sum += p;
  EXPECT_DOUBLE_EQ(p_sum, 1.0);
  for (const auto& [key, e] : m.cfe_tables[0]) EXPECT_EQ(e.sums.size(), 3u);
  // Labels that all truncate to 0: one class, nothing fitted.
  std::vector<double> y0(d.n, 0.6);
  TarvoltModel none = cfe_model("multiclass", 2);
  EXPECT_TRUE(fit_cfe(none, d.x, y0, d.n, 2).empty());
  EXPECT_EQ(none.cfe_n_out, 0u);
  // Replay: the same count and order.
  EXPECT_EQ(apply_cfe(m, d.x, d.n, 2).size(), 6u);
  EXPECT_EQ(cfe_column_count(m), 6u);
}

TEST(CfeFit, MulticlassEvidenceIsOnTheLogitScale) {
  // One column of four categories, each mostly of one class. Replayed from the full
  // tables, class j's aggregate of a row is logit(prior_j) plus the clipped logit
  // distance of the category's smoothed class share from the prior, shrunk by
  // n / (1.32 t + n); a category never seen (or missing) gives logit(prior_j) alone.
  const std::size_t n = 240, k = 3;
  std::vector<double> x(n), y(n);
  std::vector<double> count(4, 0.0), sums(4 * k, 0.0), prior(k, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t c = r % 4;
    const std::size_t cls = r % 5 == 0 ? (c + 1) % k : c % k;
    x[r] = double(c);
    y[r] = double(cls);
    count[c] += 1.0;
    sums[c * k + cls] += 1.0;
    prior[cls] += 1.0 / double(n);
  }
  TarvoltModel m = cfe_model("multiclass", 1);
  ASSERT_EQ(fit_cfe(m, x, y, n, 1).size(), 2 * k);  // per class its sum, then its maximum
  ASSERT_EQ(m.cfe_tuples.size(), 1u);
  const double t = m.cfe_smooth;
  auto logit = [](double q) { return std::log(q / (1.0 - q)); };
  const std::vector<double> rows = {0, 1, 2, 3, 50, NaN};
  const auto cols = apply_cfe(m, rows, rows.size(), 1);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < k; ++j) {
      SCOPED_TRACE("row " + std::to_string(i) + " class " + std::to_string(j));
      double evidence = 0.0;
      if (i < 4) {
        const double share = (t * prior[j] + sums[i * k + j]) / (t + count[i]);
        const double d = std::clamp(logit(share) - logit(prior[j]), -3.605, 3.605);
        evidence = d * count[i] / (1.32 * t + count[i]);
      }
      EXPECT_NEAR(cols[2 * j][i], evidence + logit(prior[j]), 1e-12);
      EXPECT_NEAR(cols[2 * j + 1][i], evidence, 1e-12);
    }
}

TEST(CfeApply, FullTableValuesUnseenAndMissingKeys) {
  const CatFixture d(100, 2);
  TarvoltModel m = cfe_model("regression", 2);
  const auto train = fit_cfe(m, d.x, d.y, d.n, 2);
  ASSERT_FALSE(train.empty());
  const auto same = apply_cfe(m, d.x, d.n, 2);
  ASSERT_EQ(same.size(), train.size());
  EXPECT_NE(same[0], train[0]);  // full-table values differ from out-of-fold ones
  // 1.6 and 2.4 round to 2: one key. 50 is unseen; NaN is missing.
  const std::vector<double> rows = {1.6, 0, 2.4, 0, 50, 0, NaN, 0};
  const auto cols = apply_cfe(m, rows, 4, 2);
  const std::size_t n_tuples = m.cfe_tuples.size();
  for (std::size_t i = 0; i < n_tuples; ++i) {
    const auto& tuple = m.cfe_tuples[i];
    if (std::find(tuple.begin(), tuple.end(), 0) == tuple.end()) continue;
    EXPECT_EQ(cols[i][0], cols[i][1]);
    EXPECT_EQ(cols[i][2], 0.0);
    EXPECT_EQ(cols[i][3], 0.0);
  }
  // The row seen nowhere in any tuple has the prior as its total.
  const std::vector<double> nowhere = {50, 50};
  EXPECT_DOUBLE_EQ(apply_cfe(m, nowhere, 1, 2)[n_tuples][0], m.cfe_prior[0]);
  // By hand for a single: the full-table entry of key 2.
  for (std::size_t i = 0; i < n_tuples; ++i) {
    if (m.cfe_tuples[i] != std::vector<std::uint64_t>{0}) continue;
    const std::uint64_t f0[1] = {0};
    const CfeEntry& e = m.cfe_tables[i].at(hash_cfe_tuple_keys(rows, 1, 2, f0)[0]);
    const double t = 20.0, p = m.cfe_prior[0];
    EXPECT_DOUBLE_EQ(cols[i][0], ((t * p + e.sums[0]) / (e.count + t) - p) * e.count / (1.32 * t + e.count));
  }
  // No outputs or no tuples: no columns.
  TarvoltModel no_out = m;
  no_out.cfe_n_out = 0;
  EXPECT_TRUE(apply_cfe(no_out, rows, 4, 2).empty());
  EXPECT_EQ(cfe_column_count(no_out), 0u);
  EXPECT_TRUE(apply_cfe(make_default_model(), rows, 4, 2).empty());
}

TEST(CfeApply, InconsistentStoredStateIsAnInternalError) {
  const CatFixture d(100, 2);
  TarvoltModel m = cfe_model("regression", 2);
  fit_cfe(m, d.x, d.y, d.n, 2);
  const std::vector<double> rows = {1, 1};
  TarvoltModel short_prior = m;
  short_prior.cfe_prior.clear();
  EXPECT_THROW(apply_cfe(short_prior, rows, 1, 2), InternalError);
  // A tuple naming a column beyond the rows (a hand-edited file passes the load checks
  // with one) reads as a missing key, not as another row's values.
  TarvoltModel wide = m;
  TarvoltModel narrow = m;
  for (auto& tuple : wide.cfe_tuples) tuple = {5};
  for (auto& tuple : narrow.cfe_tuples) tuple = {0};
  const std::vector<double> missing_rows = {std::nan(""), std::nan("")};
  EXPECT_EQ(apply_cfe(wide, rows, 1, 2), apply_cfe(narrow, missing_rows, 1, 2));
  EXPECT_NE(apply_cfe(narrow, rows, 1, 2), apply_cfe(narrow, missing_rows, 1, 2));
  TarvoltModel empty_tuple = m;
  empty_tuple.cfe_tuples[0].clear();
  EXPECT_THROW(apply_cfe(empty_tuple, rows, 1, 2), InternalError);
}

}  // namespace
