// The encoding phases of a fit: columns appended to the bins, evaluation rows coded as
// prediction codes them, the fitted width, and held-out gains of the encodings.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "encode/cfe.hpp"
#include "encode/cfe_residuals.hpp"
#include "encode/ordered_ctr.hpp"
#include "fit/derived_columns.hpp"
#include "fit/fit_driver.hpp"
#include "fit/trainer_dispatch.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "predict/predict.hpp"

namespace {

using namespace tarvolt;

// Column 0: one of `n_cat` categories, each with its own mean target; column 1 numeric
// noise; column 2: 6 categories with a small effect.
struct CategoryData {
  std::vector<double> x, y;
  std::size_t n;
  CategoryData(std::size_t rows, std::size_t n_cat, std::uint64_t seed, bool binary = false)
      : n(rows) {
    std::mt19937_64 gen(42);  // category effects: one draw, shared by every split
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> effect(n_cat);
    for (double& e : effect) e = normal(gen);
    std::mt19937_64 rows_gen(seed);
    std::uniform_int_distribution<std::size_t> pick(0, n_cat - 1);
    std::uniform_int_distribution<int> six(0, 5);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t c = pick(rows_gen);
      const int s = six(rows_gen);
      const double noise = normal(rows_gen);
      x.insert(x.end(), {double(c), noise, double(s)});
      const double v = 1.5 * effect[c] + 0.3 * s + 0.5 * normal(rows_gen);
      y.push_back(binary ? (v > 0.8 ? 1.0 : 0.0) : v);
    }
  }
};

TarvoltModel encoded_model(bool ctr, bool cfe) {
  TarvoltModel m = make_default_model();
  m.cat_features = {true, false, true};
  m.ordered_ctr = ctr;
  m.cat_fold_evidence = cfe;
  m.learning_rate = 0.2;
  m.seed = 3;
  return m;
}

FitInputs inputs_of(const CategoryData& d, std::uint64_t rounds) {
  FitInputs in;
  in.x = d.x;
  in.y = d.y;
  in.n_rows = d.n;
  in.n_features = 3;
  in.n_rounds = rounds;
  return in;
}

double held_out_log_loss(const TarvoltModel& m, const CategoryData& test) {
  const std::vector<double> margin = predict_core(m, test.x, test.n, 3, std::nullopt);
  double s = 0;
  for (std::size_t r = 0; r < test.n; ++r) {
    const double p = 1.0 / (1.0 + std::exp(-margin[r]));
    s -= test.y[r] > 0.5 ? std::log(p) : std::log(1.0 - p);
  }
  return s / double(test.n);
}

TEST(FitEncodings, ColumnsAppendedAndEvaluationRowsCodedAsPrediction) {
  const CategoryData train(600, 40, 1), eval(150, 40, 2);
  TarvoltModel m = encoded_model(true, true);
  m.cfe_residual_rounds = 2;
  FitInputs in = inputs_of(train, 5);
  in.eval = RawEvalRows{eval.x, eval.n, 3, eval.y};
  const PreparedFit p = prepare_fit(m, in);
  const std::size_t ctr = ordered_ctr_column_count(m, 3), cfe = cfe_column_count(m),
                    resid = cfe_residual_column_count(m);
  ASSERT_GT(ctr, 0u);
  ASSERT_GT(cfe, 0u);
  ASSERT_EQ(resid, m.cfe_tuples.size() + 1);
  EXPECT_EQ(p.bins.n_features, 3 + ctr + cfe + resid);
  EXPECT_EQ(m.n_features, p.bins.n_features);
  EXPECT_EQ(derived_column_count(m, 3), ctr + cfe + resid);
  // Column 0 has 40 categories: below the default demotion bound of 64, kept.
  EXPECT_TRUE(p.bins.is_categorical[0]);
  // The evaluation codes are what prediction makes of the same rows.
  const DerivedRows wide = materialize_derived_features(m, eval.x, eval.n, 3);
  ASSERT_EQ(wide.width, p.bins.n_features);
  ASSERT_TRUE(p.eval.has_value());
  EXPECT_EQ(p.eval->codes, bin_rows_column_major(wide.values, eval.n, wide.width, p.bins.bin_edges,
                                                  p.bins.is_categorical, p.bins.other_category_rows));
}

TEST(FitEncodings, DemotionFollowsTheSettingAndPredictionAgrees) {
  const CategoryData train(600, 120, 1), eval(100, 120, 2);
  TarvoltModel m = encoded_model(false, true);
  m.cfe_demote_min_card = 64;
  FitInputs in = inputs_of(train, 5);
  in.eval = RawEvalRows{eval.x, eval.n, 3, eval.y};
  const PreparedFit p = prepare_fit(m, in);
  EXPECT_EQ(p.bins.bin_edges[0], (std::vector<double>{0.0}));  // 120 categories: demoted
  EXPECT_NE(p.bins.bin_edges[2].size(), 1u);                   // 6 categories: kept
  const DerivedRows wide = materialize_derived_features(m, eval.x, eval.n, 3);
  EXPECT_EQ(p.eval->codes, bin_rows_column_major(wide.values, eval.n, wide.width, p.bins.bin_edges,
                                                  p.bins.is_categorical, p.bins.other_category_rows));
  for (std::size_t r = 0; r < eval.n; ++r) EXPECT_EQ(p.eval->codes[r], 0u);
}

TEST(FitEncodings, PredictionRefusesAnotherWidthBeforeAnyReplay) {
  const CategoryData train(300, 30, 1);
  TarvoltModel m = encoded_model(true, true);
  fit_core(m, inputs_of(train, 5));
  ASSERT_TRUE(fitted_input_width(m).has_value());
  EXPECT_EQ(*fitted_input_width(m), 3u);
  // The fold-evidence tuples name raw column 2: a narrower matrix must be refused, not
  // read past its rows.
  EXPECT_THROW(check_predict_call(m, 10, 2, std::nullopt), ValueError);
  EXPECT_THROW(check_predict_call(m, 5, 4, std::nullopt), ValueError);
  EXPECT_NO_THROW(check_predict_call(m, 10, 3, std::nullopt));
  const std::vector<double> pred = predict_core(m, train.x, 10, 3, std::nullopt);
  EXPECT_EQ(pred.size(), 10u);
}

TEST(FitEncodings, EncodingsBeatTheRawColumnOnHeldOutRows) {
  // 1,000 categories over 20,000 rows, about 20 rows each: the raw categorical column
  // splits on noisy per-category means, the encodings smooth them toward the prior.
  const CategoryData train(20000, 1000, 1, true), test(5000, 1000, 2, true);
  TarvoltModel raw = encoded_model(false, false);
  raw.task = "binary";
  fit_core(raw, inputs_of(train, 60));
  const double raw_loss = held_out_log_loss(raw, test);
  for (const auto& [ctr, cfe] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(ctr ? "ordered statistics" : "fold evidence");
    TarvoltModel enc = encoded_model(ctr, cfe);
    enc.task = "binary";
    fit_core(enc, inputs_of(train, 60));
    EXPECT_LT(held_out_log_loss(enc, test), 0.9 * raw_loss) << "raw " << raw_loss;
  }
}

}  // namespace
