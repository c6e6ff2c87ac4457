// The fit's virtual-feature phase: settings from the environment, the holdout rule,
// registration in the bins, and one value per row whatever reads it (training codes,
// evaluation codes, raw-row walks), with NaN and infinities in the inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "derived/virtual_phase.hpp"
#include "derived_test_util.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "tree/predict_raw.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace derived_test;
using VF = VirtualFeatureDef;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Bins of a raw row-major matrix with default settings.
BinnedData bins_of(const std::vector<double>& x, std::uint64_t n, std::uint64_t w,
                   std::vector<bool> cats = {}) {
  return BinnedData::build(x, n, w, 32, cats, 0);
}

TEST(VirtualPhase, SettingsFromTheEnvironment) {
  struct Case { const char* value; std::uint64_t numeric; };
  for (const Case& c : std::vector<Case>{{nullptr, 3}, {"+5", 5}, {"0", 0}, {"5x", 3}, {"-5", 3},
                                         {"", 3}, {"18446744073709551616", 3}}) {
    ScopedEnv e("TARVOLT_LTSO_NUMERIC_MAX_ACCEPT", c.value);
    EXPECT_EQ(fit_ltso_settings(false).max_accept, c.numeric) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(fit_ltso_settings(true).max_accept, 1u);
  }
  ScopedEnv mixed("TARVOLT_LTSO_MIXED_MAX_ACCEPT", "7");
  EXPECT_EQ(fit_ltso_settings(true).max_accept, 7u);
  const LtsoSettings s = fit_ltso_settings(false);
  EXPECT_EQ(s.max_base_features, 16u);
  EXPECT_EQ(s.null_alpha, 0.05);
  EXPECT_EQ(s.ratio_eps_factor, 0.001);
  EXPECT_EQ(s.cat_smooth_strength, 10.0);
  EXPECT_EQ(s.eval_train_corr_ratio, 0.15);
  EXPECT_EQ(s.min_eval_gain, 0.001);
  EXPECT_TRUE(s.enabled);
}

TEST(VirtualPhase, HoldoutRule) {
  std::vector<std::uint64_t> seed0, seed3;
  std::size_t count = 0;
  for (std::uint64_t i = 0; i < 20; ++i) {
    if (ltso_holdout_row(0, i)) seed0.push_back(i);
    if (ltso_holdout_row(std::uint64_t{3} << 32, i)) seed3.push_back(i);
  }
  for (std::uint64_t i = 0; i < 1000; ++i) count += ltso_holdout_row(0, i);
  EXPECT_EQ(seed0, (std::vector<std::uint64_t>{0, 5, 12}));
  EXPECT_EQ(seed3, (std::vector<std::uint64_t>{4, 6, 14, 16}));
  EXPECT_EQ(count, 200u);
}

TEST(VirtualPhase, SplitColumns) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(*split_columns(x, 3, 2), (std::vector<std::vector<double>>{{1, 3, 5}, {2, 4, 6}}));
  const std::vector<std::uint32_t> rows = {2, 0};
  EXPECT_EQ(*split_columns(x, 3, 2, rows), (std::vector<std::vector<double>>{{5, 1}, {6, 2}}));
  EXPECT_FALSE(split_columns(x, 4, 2).has_value());
  EXPECT_FALSE(split_columns(x, 2, 2).has_value());
}

TEST(VirtualPhase, RegistrationEdgesAndBookkeeping) {
  // 40 rows: a column with 40 distinct finite values, then one with a single finite
  // value among NaN.
  std::vector<double> x(40 * 2);
  for (int r = 0; r < 40; ++r) x[r * 2] = r, x[r * 2 + 1] = 100 - r;
  BinnedData b = bins_of(x, 40, 2);
  const std::uint64_t raw = b.n_features;
  std::vector<double> col(40);
  for (int r = 0; r < 40; ++r) col[r] = 3.0 * r;
  col[7] = INF;  // non-finite: missing, and not among the edges' values
  append_virtual_feature(b, col, VF{VF::Identity{0}});
  EXPECT_EQ(b.virtual_first_id, raw);
  EXPECT_EQ(b.n_features, raw + 1);
  EXPECT_EQ(b.n_raw_features, raw);
  std::vector<double> finite;
  for (double v : col)
    if (std::isfinite(v)) finite.push_back(v);
  std::vector<double> want;
  for (int k = 1; k <= 31; ++k) {
    const double v = finite[static_cast<std::size_t>(std::floor(k * 0.03125 * 38.0))];
    if (want.empty() || want.back() != v) want.push_back(v);
  }
  EXPECT_EQ(b.bin_edges.back(), want);
  const std::span<const std::uint16_t> codes = b.feature_codes(raw);
  EXPECT_EQ(codes[7], MISSING_BIN);
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(codes[39], want.size() - 1);  // above every edge: the last bin
  EXPECT_TRUE(b.feature_has_missing.back());
  EXPECT_EQ(b.feature_non_missing_count.back(), 39u);
  EXPECT_FALSE(b.is_categorical.back());
  EXPECT_EQ(b.cll_n_bins.back(), want.size());
  EXPECT_EQ(b.cll_hash_columns.size(), b.n_features);
  EXPECT_EQ(b.lookup_bucket(b.n_features - 1, 7), 0u);
  // The incremental index equals a rebuilt one.
  BinnedData rebuilt = b;
  rebuilt.rebuild_non_missing_index();
  EXPECT_EQ(rebuilt.non_missing_offsets, b.non_missing_offsets);
  EXPECT_EQ(rebuilt.non_missing_row_indices, b.non_missing_row_indices);
  EXPECT_EQ(rebuilt.non_missing_bin_values, b.non_missing_bin_values);

  // A second feature keeps the first id; a single finite value gives edges [0.0] and
  // code 0 on every row.
  std::vector<double> lone(40, NaN);
  lone[3] = 9.0;
  append_virtual_feature(b, lone, VF{VF::Identity{1}});
  EXPECT_EQ(b.virtual_first_id, raw);
  EXPECT_EQ(b.virtual_defs.size(), 2u);
  EXPECT_EQ(b.bin_edges.back(), std::vector<double>{0.0});
  for (std::uint16_t c : b.feature_codes(raw + 1)) EXPECT_EQ(c, 0u);
  EXPECT_THROW(append_virtual_feature(b, std::vector<double>(39, 1.0), VF{VF::Identity{0}}),
               InternalError);
}

// Every kind of definition on rows holding NaN and infinities: the training codes, the
// codes of the evaluation rows and the raw-row walk of prediction give one value, and
// so one branch, per row.
TEST(VirtualPhase, TrainingEvaluationAndPredictionAgree) {
  const std::vector<std::vector<double>> rows = {
      {1.0, 2.0, 3.0, 1.0},     {INF, 2.0, -1.0, 2.0},   {1.5, INF, 0.5, 1.0},
      {-INF, -INF, 2.0, 2.0},   {NaN, 1.0, 1.0, 5.0},    {2.0, NaN, -INF, 1.0},
      {0.0, 0.0, 0.0, 0.0},     {-2.0, 4.0, INF, 2.0},   {3.0, -1.0, 2.5, INF},
      {0.5, 0.25, -0.5, 1.0},   {4.0, 3.0, 1.0, 2.0},    {-1.0, -3.0, 7.0, 5.0},
      {2.5, 1.5, -2.0, 1.0},    {1e300, 1e-300, 1.0, 2.0}, {-0.0, 0.5, 0.0, 5.0},
      {6.0, 2.0, 3.0, 7.0}};
  const std::uint64_t n = rows.size(), w = 4;
  std::vector<double> x;
  for (const auto& r : rows) x.insert(x.end(), r.begin(), r.end());
  const std::vector<VF> defs = {
      VF{VF::Identity{2}},
      VF{VF::Ratio{0, 1, 0.5}},
      VF{VF::Diff{0, 1}},
      VF{VF::Product{0, 2}},
      VF{VF::HingePos{0, 1.0}},
      VF{VF::HingeNeg{2, 0.5}},
      VF{VF::GatedAbove{1, 2, 1.0}},
      VF{VF::GatedBelow{1, 0, 1.0}},
      VF{VF::CatMeanBy{0, 3, {1.0, 2.0, 5.0}, {10, 20, 50}, 7.0}},
      VF{VF::CatDevBy{2, 3, {1.0, 2.0}, {0.5, -0.5}, 0.25}},
      VF{VF::CatStdBy{0, 3, {1.0, 5.0}, {3.0}, 9.0}},
      VF{VF::Log1p{0, 0.0}},
      VF{VF::SqrtAbs{1}},
      VF{VF::Square{2}},
      VF{VF::Walsh2{0, 1.0, 1, 1.5}},
      VF{VF::Walsh3{0, 1.0, 1, 1.5, 2, 0.0}}};
  BinnedData b = bins_of(x, n, w);
  for (const VF& d : defs) append_virtual_feature(b, virtual_feature_row_values(d, x, n, w), d);
  ASSERT_EQ(b.n_features, w + defs.size());

  // Evaluation rows: the same rows coded from their raw values.
  std::vector<std::uint16_t> eval_codes, eval_second = {7};
  bin_virtual_features(b, eval_codes, &eval_second, x, n, w);
  ASSERT_EQ(eval_codes.size(), defs.size() * n);
  EXPECT_EQ(eval_second.size(), 1 + defs.size() * n);
  for (std::size_t k = 0; k < defs.size(); ++k) {
    SCOPED_TRACE(std::string(virtual_feature_op_name(defs[k].tag())));
    const std::uint64_t f = w + k;
    const std::span<const std::uint16_t> train = b.feature_codes(f);
    for (std::uint64_t r = 0; r < n; ++r) {
      SCOPED_TRACE(r);
      const std::span<const double> row(x.data() + r * w, w);
      EXPECT_EQ(eval_codes[k * n + r], train[r]);
      // The value a raw-row walk reads: missing exactly where training coded missing.
      const double v = raw_feature_value(b, row, f);
      EXPECT_EQ(std::isnan(v), train[r] == MISSING_BIN);
      // Each threshold of the feature sends the row where its training code went.
      const std::size_t n_bins = b.bin_edges[f].size();
      for (std::uint16_t s = 0; s + 1 < n_bins || s == 0; ++s) {
        for (bool missing_left : {true, false}) {
          const DecisionTree t = tree_test::stump(tree_test::numeric_split(
              static_cast<std::uint32_t>(f), s, missing_left));
          const bool left = train[r] == MISSING_BIN ? missing_left : train[r] <= s;
          EXPECT_EQ(predict_raw_mixing(t, 0, b, row), left ? 1.0 : 2.0);
        }
        if (n_bins <= 1) break;
      }
    }
  }
  // Registered from the row values: a ratio over an infinite denominator is 0, a bin,
  // where the search's column evaluator would have left NaN.
  const std::size_t ratio_row = 2;
  EXPECT_NE(b.feature_codes(w + 1)[ratio_row], MISSING_BIN);
  const std::vector<std::vector<double>> cols = *split_columns(x, n, w);
  EXPECT_TRUE(std::isnan(eval_virtual_feature_column(defs[1], cols)[ratio_row]));
}

// A fitted model for the phase: regression on a ratio, with NaN and infinities in the
// inputs; the evaluation set given when `with_eval`.
struct PhaseFit {
  TarvoltModel m = make_default_model();
  std::vector<double> x, y;
  std::uint64_t n = 0, w = 4;
  std::optional<EvalSet> eval;
  BinnedData bins;
};

PhaseFit run_phase(std::uint64_t n, bool with_eval, const std::string& task = "regression",
                   std::vector<bool> cats = {}, double lookup_smooth = 0.0) {
  PhaseFit p;
  p.n = n;
  p.m.jit_ltso_enabled = true;
  p.m.task = task;
  p.m.cat_features = cats;
  Draws d(17);
  const auto fill = [&](std::vector<double>& x, std::vector<double>& y, std::uint64_t rows) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      double v[4];
      for (double& e : v) e = d.uniform(0.5, 3.0);
      v[3] = std::floor(v[3]);
      if (r % 17 == 3) v[1] = NaN;
      if (r % 23 == 5) v[0] = INF;
      if (r % 29 == 7) v[1] = -INF;
      x.insert(x.end(), v, v + 4);
      const double t = std::isfinite(v[0]) && std::isfinite(v[1]) ? std::tanh(v[0] / v[1] - 1.0) : 0.0;
      y.push_back(task == "binary" ? (t + 0.2 * d.normal() > 0 ? 1.0 : 0.0) : t + 0.05 * d.normal());
    }
  };
  fill(p.x, p.y, n);
  p.bins = bins_of(p.x, n, p.w, cats);
  if (with_eval) {
    std::vector<double> ex, ey;
    fill(ex, ey, n / 2);
    EvalSet e;
    e.codes = bin_rows_column_major(ex, n / 2, p.w, p.bins.bin_edges, p.bins.is_categorical,
                                    p.bins.other_category_rows);
    if (lookup_smooth > 0)
      e.cat_codes.assign(e.codes.size(), 1);
    e.x_raw = ex;
    e.y = ey;
    e.n_rows = n / 2;
    p.eval = std::move(e);
  }
  add_virtual_features(p.m, p.bins, p.eval ? &*p.eval : nullptr, p.x, n, p.w, p.y);
  return p;
}

TEST(VirtualPhase, FitPhaseRegistersAsPredictionReads) {
  for (bool with_eval : {true, false}) {
    SCOPED_TRACE(with_eval ? "evaluation rows" : "holdout");
    const PhaseFit p = run_phase(1200, with_eval);
    const std::size_t k = p.bins.virtual_defs.size();
    ASSERT_GE(k, 1u);
    EXPECT_TRUE(std::any_of(p.bins.virtual_defs.begin(), p.bins.virtual_defs.end(), [](const VF& d) {
      const auto* r = std::get_if<VF::Ratio>(&d.kind);
      return r != nullptr && r->i == 0 && r->j == 1;
    }));
    EXPECT_EQ(p.bins.virtual_first_id, p.w);
    EXPECT_EQ(p.m.cat_features, std::vector<bool>(p.w + k, false));
    // Training codes are those of the raw rows, never of the winsorised search column
    // (which turns NaN into 0.0, a bin).
    std::vector<std::uint16_t> again;
    bin_virtual_features(p.bins, again, nullptr, p.x, p.n, p.w);
    for (std::size_t j = 0; j < k; ++j) {
      const auto train = p.bins.feature_codes(p.w + j);
      EXPECT_TRUE(std::equal(train.begin(), train.end(), again.begin() + j * p.n));
    }
    EXPECT_EQ(p.bins.feature_codes(p.w)[3], MISSING_BIN);  // x1 NaN in row 3
    if (with_eval) {
      const EvalSet& e = *p.eval;
      ASSERT_EQ(e.codes.size(), (p.w + k) * e.n_rows);
      std::vector<std::uint16_t> eval_again;
      bin_virtual_features(p.bins, eval_again, nullptr, e.x_raw, e.n_rows, p.w);
      EXPECT_TRUE(std::equal(eval_again.begin(), eval_again.end(), e.codes.begin() + p.w * e.n_rows));
      EXPECT_TRUE(e.cat_codes.empty());
    }
  }
}

TEST(VirtualPhase, GatesAndSideEffects) {
  // Tasks the search does not serve, and no numeric feature: nothing happens.
  for (const char* task : {"poisson", "rank", "multiclass"}) {
    const PhaseFit p = run_phase(400, true, task);
    EXPECT_TRUE(p.bins.virtual_defs.empty()) << task;
    EXPECT_EQ(p.bins.n_features, 4u);
  }
  const PhaseFit cats_only = run_phase(400, true, "regression", {true, true, true, true});
  EXPECT_TRUE(cats_only.bins.virtual_defs.empty());
  // Binary works; a flagged categorical feature keeps its flag and the new ones are
  // false; a non-empty lookup-code list gets a zero column per feature.
  const PhaseFit bin = run_phase(1200, true, "binary", {false, false, false, true}, 0.5);
  const std::size_t k = bin.bins.virtual_defs.size();
  ASSERT_GE(k, 1u);
  EXPECT_LE(k, 1u);  // with a categorical feature at most one by default
  EXPECT_EQ(bin.m.cat_features, (std::vector<bool>{false, false, false, true, false}));
  const EvalSet& e = *bin.eval;
  EXPECT_EQ(e.cat_codes.size(), (4 + k) * e.n_rows);
  for (std::size_t i = 4 * e.n_rows; i < e.cat_codes.size(); ++i) EXPECT_EQ(e.cat_codes[i], 0u);
  // 159 rows without evaluation rows: no holdout, so the search runs only when
  // allowed to go without evaluation data.
  EXPECT_TRUE(run_phase(159, false).bins.virtual_defs.empty());
  ScopedEnv allow("TARVOLT_LTSO_ALLOW_NO_EVAL", "1");
  EXPECT_FALSE(run_phase(159, false).bins.virtual_defs.empty());
}

TEST(VirtualPhase, RegistrationLine) {
  ScopedEnv debug("TARVOLT_LTSO_DEBUG", "1");
  ScopedEnv one("TARVOLT_LTSO_NUMERIC_MAX_ACCEPT", "1");
  testing::internal::CaptureStderr();
  const PhaseFit p = run_phase(800, true);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(p.bins.virtual_defs.size(), 1u);
  EXPECT_NE(err.find("[LTSO] registered 1 virtual features (raw 4 -> n_features 5)\n"),
            std::string::npos)
      << err;
  ScopedEnv none("TARVOLT_LTSO_NUMERIC_MAX_ACCEPT", "0");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_phase(800, true).bins.virtual_defs.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[LTSO] registered"), std::string::npos);
}

}  // namespace
