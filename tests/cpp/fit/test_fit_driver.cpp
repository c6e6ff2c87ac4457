// The fit roads up to the trainer: checks and their messages, bin budget and binning,
// the evaluation set, base score and starting scores, the pre-binned fit's copies and
// reset, and the pool sizing inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fit/base_score.hpp"
#include "fit/fit_binned.hpp"
#include "fit/fit_checks.hpp"
#include "fit/fit_driver.hpp"
#include "fit_test_util.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "predict/predict.hpp"
#include "train/vertical_prior.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
// The value that counts and products stop at when they would overflow, instead of wrapping round.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Row-major n x d: distinct values per column (so every column has many bins), a NaN
// every 13 rows in column 1, and y informative on column 0.
FitInputs make_inputs(std::size_t n, std::size_t d, bool binary = false) {
  FitInputs in;
  in.n_rows = n;
  in.n_features = d;
  in.x.resize(n * d);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < d; ++c)
      in.x[r * d + c] = (c == 1 && r % 13 == 0) ? NaN : double((r * (2 * c + 1)) % n) + 0.5 * c;
    // Column 0 holds the row number itself, so the first half of the rows gets 0 and the second
    // half 1. The regression form scales this to 0 or 3 and adds up to 0.06: with n = 50, row 6
    // has label 0.06 and row 27 has 3.06.
    const double v = in.x[r * d] < n / 2.0 ? 0.0 : 1.0;
    in.y.push_back(binary ? v : 3.0 * v + 0.01 * double(r % 7));
  }
  in.n_rounds = 10;
  return in;
}

RawEvalRows make_eval(std::size_t n, std::size_t d) {
  // The labels are always the regression form, so they run up to 3.06 even where the training
  // labels are binary. Tests that check labels have to floor or replace them first.
  const FitInputs src = make_inputs(n, d);
  return RawEvalRows{src.x, n, d, src.y};
}

// Task "multiclass" on the fixture's labels cut to whole classes (they carry small
// fractions, which a multiclass fit refuses).
void set_multiclass(TarvoltModel& m, std::vector<double>& y) {
  m.task = "multiclass";
  // Only 0 and 3 remain after the cut. The class count is the largest label plus one, so K is 4
  // although classes 1 and 2 have no rows; the expected messages and lengths below rely on that 4.
  for (double& v : y) v = std::floor(v);
}
// Takes whatever input struct has a vector member y. A plain vector still goes to the overload
// above, because a non-template function wins over an equally good template.
template <class In>
void set_multiclass(TarvoltModel& m, In& in) {
  set_multiclass(m, in.y);
}

using fit_test::value_error_of;

TEST(FitDriver, BinBudget) {
  // eff is the number of bins the model may end up with, pool the number built first when
  // supervised binning is on. The table fixes both ends of the pool: four times eff where there is
  // room (64 gives 256, 3 gives 12), less when eff is large or rows are few (256 gives 512, and 32
  // gives 50 at 100 rows), but not below eff (1024 stays 1024, and one row still gives 32).
  struct Case { std::uint64_t num_bins, rows, eff, pool; };
  const std::vector<Case> cases = {
      {256, 100, 32, 50}, {256, 10000, 256, 512}, {64, 10000, 64, 256}, {16, 1000, 16, 64},
      {1024, 100000, 1024, 1024}, {3, 100, 3, 12}, {256, 1, 32, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num_bins) + "/" + std::to_string(c.rows));
    const BinBudget plain = fit_bin_budget(c.num_bins, c.rows, false);
    EXPECT_EQ(plain.effective, c.eff);
    // Without supervision nothing is merged later, so the bins must be built at their final number
    // straight away.
    EXPECT_EQ(plain.build, c.eff);
    const BinBudget sup = fit_bin_budget(c.num_bins, c.rows, true);
    EXPECT_EQ(sup.effective, c.eff);
    EXPECT_EQ(sup.build, c.pool);
  }
}

TEST(FitDriver, SupervisedTargets) {
  struct Case { std::vector<double> y; std::size_t k; };
  // K is at least 2 here, even for one class or no labels at all. In the last case 2.7 is cut to
  // class 2, which gives K = 3; NaN and -4 do not raise it.
  const std::vector<Case> cases = {{{0, 1, 1, 0}, 2}, {{0, 1, 2, 3}, 4}, {{0, 0, 0}, 2},
                                   {{}, 2}, {{2.7, 0, NaN, -4}, 3}};
  for (const Case& c : cases) {
    const SupervisedTargets t = supervised_bin_targets(TaskKind::multiclass, c.y, c.y.size());
    EXPECT_EQ(t.k, c.k);
    ASSERT_EQ(t.y.size(), c.y.size() * c.k);
    // One-hot minus class frequencies: each row sums to 1 - 1 = 0.
    for (std::size_t r = 0; r < c.y.size(); ++r) {
      double s = 0.0;
      for (std::size_t k = 0; k < t.k; ++k) s += t.y[r * t.k + k];
      EXPECT_NEAR(s, 0.0, 1e-12);
    }
  }
  // Class 0 has frequency 1/4 and class 1 has 3/4. Row 0 is class 0, so its pair is 1 - 0.25 =
  // 0.75 and 0 - 0.75 = -0.75; the other rows are class 1 and give 0 - 0.25 = -0.25 and 1 - 0.75 =
  // 0.25. Values are stored row by row, K per row.
  const SupervisedTargets one =
      supervised_bin_targets(TaskKind::multiclass, std::vector<double>{0, 1, 1, 1}, 4);
  EXPECT_EQ(one.y, (std::vector<double>{0.75, -0.75, -0.25, 0.25, -0.25, 0.25, -0.25, 0.25}));
  // Regression needs a single target per row, the label minus the mean: the mean of 1, 2 and 6 is
  // 3.
  const SupervisedTargets reg = supervised_bin_targets(TaskKind::regression, std::vector<double>{1, 2, 6}, 3);
  EXPECT_EQ(reg.k, 1u);
  EXPECT_EQ(reg.y, (std::vector<double>{-2, -1, 3}));
}

TEST(FitDriver, BinningFollowsTheBudget) {
  const FitInputs in = make_inputs(100, 3);
  // The largest edge count over the columns, since the budget has to hold for each column and not
  // just on average.
  auto max_edges = [](const BinnedData& b) {
    std::size_t m = 0;
    for (const auto& e : b.bin_edges) m = std::max(m, e.size());
    return m;
  };
  TarvoltModel m = make_default_model();
  const BinnedData plain =
      bin_training_matrix(m, in.x, in.n_rows, in.n_features, in.y, fit_bin_budget(256, 100, false));
  EXPECT_LE(max_edges(plain), 32u);

  m.supervised_bins = true;
  // The flag given to the budget goes with the model's supervised_bins setting. For 256 bins and
  // 100 rows it asks for a pool of 50 bins and a final 32, as in the BinBudget table.
  const BinBudget sup = fit_bin_budget(256, 100, true);
  // The pool built by hand from the same rows, as the reference that the merged result is compared
  // with. Codes are column-major, so offset 100 + r in the loop below is column 1, the one that
  // make_inputs gives NaNs.
  const BinnedData pool = BinnedData::build(in.x, 100, 3, sup.build, m.cat_features, 0);
  EXPECT_GT(max_edges(pool), 32u);  // the pool is finer than the budget ...
  const BinnedData merged = bin_training_matrix(m, in.x, in.n_rows, in.n_features, in.y, sup);
  EXPECT_LE(max_edges(merged), 32u);  // ... and is merged back
  // Missing codes stay missing; bookkeeping unchanged.
  for (std::size_t r = 0; r < 100; ++r)
    EXPECT_EQ(merged.bin_indices[100 + r] == MISSING_BIN, pool.bin_indices[100 + r] == MISSING_BIN);
  EXPECT_EQ(merged.feature_has_missing, pool.feature_has_missing);
  EXPECT_EQ(merged.feature_non_missing_count, pool.feature_non_missing_count);

  // num_bins below 4: no regrouping, whatever the pool.
  m.num_bins = 3;
  // Here the effective number is 3 and the pool 12. With no regrouping the pool's edges come
  // through as they are, so the edge count may exceed the 3 bins asked for.
  const BinBudget tiny = fit_bin_budget(3, 100, true);
  const BinnedData kept = bin_training_matrix(m, in.x, in.n_rows, in.n_features, in.y, tiny);
  const BinnedData tiny_pool = BinnedData::build(in.x, 100, 3, tiny.build, m.cat_features, 0);
  EXPECT_EQ(kept.bin_edges, tiny_pool.bin_edges);
  EXPECT_GT(max_edges(kept), 3u);
}

TEST(FitDriver, ValidationMessagesAndOrder) {
  using Mutate = std::function<void(TarvoltModel&, FitInputs&)>;
  // Each case starts from a fresh default model and a valid 50 x 3 input, breaks something, and
  // expects the full text of the first check that fails. Where a case breaks two things, the
  // message also fixes the order of the checks.
  struct Case {
    const char* name;
    Mutate mutate;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"y length", [](TarvoltModel&, FitInputs& in) { in.y.pop_back(); },
       "y length (49) must equal X rows (50)"},
      {"no rows",
       [](TarvoltModel&, FitInputs& in) {
         // Rows, matrix and labels are emptied together, so the length check passes with 0 = 0 and
         // the row check is the one that answers.
         in.n_rows = 0;
         in.x.clear();
         in.y.clear();
       },
       "X must have at least one row"},
      {"num_bins", [](TarvoltModel& m, FitInputs&) { m.num_bins = 1; },
       "num_bins must be at least 2 (got 1)"},
      {"negative label", [](TarvoltModel& m, FitInputs& in) { set_multiclass(m, in); in.y[3] = -1; },
       "multiclass labels must be finite, non-negative and below 65536 (found -1)"},
      {"NaN label", [](TarvoltModel& m, FitInputs& in) { set_multiclass(m, in); in.y[3] = NaN; },
       "multiclass labels must be finite, non-negative and below 65536 (found nan)"},
      {"infinite label", [](TarvoltModel& m, FitInputs& in) { set_multiclass(m, in); in.y[3] = INF; },
       "multiclass labels must be finite, non-negative and below 65536 (found inf)"},
      {"too many classes", [](TarvoltModel& m, FitInputs& in) { set_multiclass(m, in); in.y[3] = 65536; },
       "multiclass labels must be finite, non-negative and below 65536 (found 65536)"},
      {"init_score length", [](TarvoltModel&, FitInputs& in) { in.init_score = std::vector<double>(7); },
       "init_score length (7) must equal expected length (50)"},
      {"sample_weight length",
       [](TarvoltModel&, FitInputs& in) { in.sample_weight = std::vector<double>(51, 1.0); },
       "sample_weight length (51) must equal n_rows (50)"},
      {"init_score before sample_weight",
       [](TarvoltModel&, FitInputs& in) {
         // Both lengths are wrong; the init_score message must come first.
         in.init_score = std::vector<double>(7);
         in.sample_weight = std::vector<double>(51, 1.0);
       },
       "init_score length (7) must equal expected length (50)"},
      {"eval_x width", [](TarvoltModel&, FitInputs& in) { in.eval = make_eval(10, 2); },
       "eval_x width (2) must equal X width (3)"},
      {"eval_y length",
       [](TarvoltModel&, FitInputs& in) {
         in.eval = make_eval(10, 3);
         in.eval->y.pop_back();
       },
       "eval_y length (9) must equal eval_x rows (10)"},
      {"eval_init_score without eval",
       [](TarvoltModel&, FitInputs& in) { in.eval_init_score = std::vector<double>(10); },
       "eval_init_score requires eval_x/eval_y"},
      {"eval_init_score length",
       [](TarvoltModel&, FitInputs& in) {
         in.eval = make_eval(10, 3);
         in.eval_init_score = std::vector<double>(11);
       },
       "eval_init_score length (11) must equal expected length (10)"},
      {"non-finite label", [](TarvoltModel&, FitInputs& in) { in.y[4] = NaN; },
       "y must be finite (row 4 is nan)"},
      {"label checks after the length checks",
       [](TarvoltModel&, FitInputs& in) {
         // The NaN label alone would be reported as row 4. With a wrong length beside it, the
         // length is reported, so labels are judged only after the sizes are known to fit.
         in.y[4] = NaN;
         in.init_score = std::vector<double>(7);
       },
       "init_score length (7) must equal expected length (50)"},
      {"rank label above 1",
       [](TarvoltModel& m, FitInputs& in) {
         m.task = "rank";
         // 0.5 is a valid rank label, so only rows 6 and 9 are out of range, one above and one
         // below. The message names the first of them.
         in.y.assign(50, 0.5);
         in.y[6] = 1.5;
         in.y[9] = -1.0;
       },
       "y must lie in [0, 1] for task \"rank\" (row 6 is 1.5)"},
      {"regression label beyond 1e100", [](TarvoltModel&, FitInputs& in) { in.y[4] = -1.5e100; },
       "y must lie in [-1e100, 1e100] for task \"regression\" (row 4 is -1.5e+100)"},
      {"regression eval label beyond 1e100",
       [](TarvoltModel&, FitInputs& in) {
         in.eval = make_eval(10, 3);
         in.eval->y[3] = 1e155;
       },
       "eval_y must lie in [-1e100, 1e100] for task \"regression\" (row 3 is 1e+155)"},
      {"negative count", [](TarvoltModel& m, FitInputs& in) { m.task = "poisson"; in.y[2] = -1.0; },
       "y must be non-negative for task \"poisson\" (row 2 is -1)"},
      {"non-finite eval label",
       [](TarvoltModel&, FitInputs& in) {
         in.eval = make_eval(10, 3);
         in.eval->y[1] = INF;
       },
       "eval_y must be finite (row 1 is inf)"},
      {"negative weight",
       [](TarvoltModel&, FitInputs& in) {
         in.sample_weight = std::vector<double>(50, 1.0);
         (*in.sample_weight)[7] = -0.5;
       },
       "sample_weight must be finite and non-negative (row 7 is -0.5)"},
      // Training labels reach 3.06 (K = 4): each evaluation label must pick one of 4 margins.
      {"multiclass eval label at K",
       [](TarvoltModel& m, FitInputs& in) {
         set_multiclass(m, in);
         // Only the training labels were floored, so evaluation row 1 is still 0.01. The message
         // nevertheless speaks of the 4 in row 4: the range check runs over all rows before any
         // label is asked to be a whole number.
         in.eval = make_eval(10, 3);
         in.eval->y[4] = 4.0;
       },
       "multiclass eval_y labels must be finite, non-negative and below the class count 4 of y (found 4)"},
      {"multiclass negative eval label",
       [](TarvoltModel& m, FitInputs& in) {
         set_multiclass(m, in);
         in.eval = make_eval(10, 3);
         // -0.5 breaks both rules, negative and not whole, and the range rule answers.
         in.eval->y[0] = -0.5;
       },
       "multiclass eval_y labels must be finite, non-negative and below the class count 4 of y (found -0.5)"},
      {"multiclass NaN eval label",
       [](TarvoltModel& m, FitInputs& in) {
         set_multiclass(m, in);
         in.eval = make_eval(10, 3);
         // The NaN is in the last row, behind several fractional labels, and the range message
         // still wins.
         in.eval->y[9] = NaN;
       },
       "multiclass eval_y labels must be finite, non-negative and below the class count 4 of y (found nan)"},
      {"multiclass uniform weights",
       [](TarvoltModel& m, FitInputs& in) {
         set_multiclass(m, in);
         // The weights are all 1 and of the right length: their mere presence is refused, not
         // their values.
         in.sample_weight = std::vector<double>(in.n_rows, 1.0);
       },
       "sample_weight must be None for task \"multiclass\" (multiclass takes no sample weights; "
       "class_weights weights the classes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    FitInputs in = make_inputs(50, 3);
    c.mutate(m, in);
    // The comparison is with the whole message, so a change of wording in the checks has to be
    // made here too.
    EXPECT_EQ(value_error_of([&] { validate_fit_inputs(m, in); }), c.message);
  }
  // The counterpart to the cases above: all the optional inputs are present at once with fitting
  // lengths, 50 for the training rows and 10 for the evaluation rows, and nothing may throw.
  TarvoltModel ok = make_default_model();
  FitInputs in = make_inputs(50, 3);
  in.eval = make_eval(10, 3);
  in.init_score = std::vector<double>(50);
  in.sample_weight = std::vector<double>(50, 1.0);
  in.eval_init_score = std::vector<double>(10);
  EXPECT_NO_THROW(validate_fit_inputs(ok, in));
  // Multiclass (K = 4): scores of rows x 4, and an evaluation label of 3 is the last class.
  set_multiclass(ok, in);
  in.sample_weight.reset();  // multiclass takes none
  // make_eval leaves fractions such as 0.01 in the labels, which a multiclass fit would refuse.
  for (double& v : in.eval->y) v = std::floor(v);
  // One score per row and class: 50 x 4 = 200 for training and 10 x 4 = 40 for evaluation. The
  // class count for both comes from the training labels.
  in.init_score = std::vector<double>(200);
  in.eval_init_score = std::vector<double>(40);
  in.eval->y[0] = 3.0;
  EXPECT_NO_THROW(validate_fit_inputs(ok, in));
  // ... but not 3.99: a label that is not a whole number names no class.
  in.eval->y[0] = 3.99;
  // 3.99 is below K = 4 and so passes the range check; only the whole-number check stops it from
  // being cut to class 3.
  EXPECT_EQ(value_error_of([&] { validate_fit_inputs(ok, in); }),
            "multiclass eval_y labels must be whole numbers 0, 1, ..., K - 1 (row 0 is 3.99)");
}

TEST(FitDriver, ScoreLengthsAndClassCounts) {
  const std::vector<double> three = {0, 1, 2, 0};
  EXPECT_EQ(expected_score_length(TaskKind::regression, 100, three), 100u);
  // The largest label is 2, so K is 3 and 100 rows need 300 scores. Regression ignores the labels
  // and needs one score per row.
  EXPECT_EQ(expected_score_length(TaskKind::multiclass, 100, three), 300u);
  // NaN does not count towards K: the largest label left is 1, which gives K = 2.
  EXPECT_EQ(expected_score_length(TaskKind::multiclass, 100, std::vector<double>{0, 1, NaN}), 200u);
  // Without labels K falls back to 1, so the length is just the row count.
  EXPECT_EQ(expected_score_length(TaskKind::multiclass, 7, std::vector<double>{}), 7u);
  // The class of 1e300 stops at the largest 64-bit value, and so does the product with 3 rows. A
  // wrapped product could look like a small, acceptable length.
  EXPECT_EQ(expected_score_length(TaskKind::multiclass, 3, std::vector<double>{1e300}), U64_MAX);
  // The floor here is 1 class, not the 2 that supervised_bin_targets uses.
  EXPECT_EQ(multiclass_class_count(std::vector<double>{-5, NaN}), 1u);
  EXPECT_EQ(multiclass_class_count(std::vector<double>{3.9}), 4u);
  // Infinity counts here as the largest possible class, whereas max_class_label in the next lines
  // skips it and returns the largest finite label, cut to a whole class, or nothing if there is
  // none.
  EXPECT_EQ(multiclass_class_count(std::vector<double>{INF}), U64_MAX);
  EXPECT_EQ(max_class_label(std::vector<double>{0, 4.5, INF, NaN}), std::optional<std::uint64_t>(4));
  EXPECT_EQ(max_class_label(std::vector<double>{NaN, INF}), std::nullopt);
  EXPECT_EQ(max_class_label(std::vector<double>{}), std::nullopt);
  // Negative labels land in class 0 and huge ones at the largest 64-bit value, so the conversion
  // gives a defined result for values that a plain cast could not represent.
  EXPECT_EQ(label_to_class(-0.5), 0u);
  EXPECT_EQ(label_to_class(1e30), U64_MAX);
  // Labels up to 65535 pass the multiclass sanity check; other tasks check nothing.
  EXPECT_NO_THROW(check_multiclass_labels(TaskKind::multiclass, std::vector<double>{0, 65535, 2}));
  // 2.5 is finite, non-negative and small enough, so it gets past the range rule and fails the
  // whole-number rule.
  EXPECT_EQ(value_error_of([] { check_multiclass_labels(TaskKind::multiclass, std::vector<double>{0, 2.5}); }),
            "multiclass y labels must be whole numbers 0, 1, ..., K - 1 (row 1 is 2.5)");
  EXPECT_NO_THROW(check_multiclass_labels(TaskKind::regression, std::vector<double>{-1, NaN, 1e30}));
}

TEST(FitDriver, PoolSizing) {
  const std::vector<double> y5 = {0, 1, 2, 3, 4};
  // The units are the product of the four numbers, 10 * 1000 * 100 * 1 = 1000000. Outside
  // multiclass the labels play no part.
  EXPECT_EQ(fit_work_units(TaskKind::regression, 10, 1000, 100, 1, y5), 1000000u);
  // A second thread is used from 800000 units on, as the pair 799999 and 800000 below shows; the
  // second argument caps the result.
  EXPECT_EQ(fit_thread_count(1000000, 8), 2u);
  EXPECT_EQ(fit_thread_count(1000000, 1), 1u);
  EXPECT_EQ(fit_work_units(TaskKind::regression, 10, 1000, 10, 1, y5), 100000u);
  EXPECT_EQ(fit_thread_count(100000, 8), 1u);
  EXPECT_EQ(fit_thread_count(799999, 8), 1u);
  EXPECT_EQ(fit_thread_count(800000, 8), 2u);
  EXPECT_EQ(fit_thread_count(U64_MAX, 12), 12u);
  // Even with a cap of 0 there is one thread to do the work.
  EXPECT_EQ(fit_thread_count(U64_MAX, 0), 1u);
  // Multiclass multiplies by the class count: the largest label is 4, so 5 * 1000000.
  EXPECT_EQ(fit_work_units(TaskKind::multiclass, 10, 1000, 100, 1, y5), 5000000u);
  // Non-finite labels do not count towards the class count of the pool rule.
  EXPECT_EQ(fit_work_units(TaskKind::multiclass, 10, 1000, 100, 1, std::vector<double>{0, 1, INF}), 2000000u);
  EXPECT_EQ(fit_work_units(TaskKind::regression, 10, 1000, 0, 2, y5), 20000u);  // 0 rounds count as 1
  // Wrapping would give U64_MAX - 2 here; the product has to stop at the top, so that more work
  // can never look like less.
  EXPECT_EQ(fit_work_units(TaskKind::regression, U64_MAX, 3, 1, 1, y5), U64_MAX);
}

TEST(FitDriver, PrepareFitPhases) {
  TarvoltModel m = make_default_model();
  // These two are settings and must reach the bins. The pairs, usage values, trees, losses and
  // prior effects set next stand for what an earlier fit left in the model, and must be gone after
  // prepare_fit.
  m.split_pessimism = 0.5;
  m.signal_gate = 0.25;
  m.numeric_interaction_pairs = {{0, 1}};
  m.sumdiff_pairs = {{0, 2}};
  m.feature_usage_ema = {1.0};
  m.trees.resize(3);
  m.tree_in_sample.resize(3);
  m.val_losses = {0.5, 0.4};
  m.vertical_prior.effects = {{1.0}};
  FitInputs in = make_inputs(120, 3);
  in.eval = make_eval(20, 3);
  // Taken before the call, so the expectations below do not depend on what prepare_fit leaves in
  // its input.
  const FitInputs copy = in;
  const PreparedFit p = prepare_fit(m, in);

  // 120 rows are few enough to cut the default bin number down to 32.
  EXPECT_EQ(p.budget.effective, 32u);
  EXPECT_EQ(p.bins.n_features, 3u);
  EXPECT_EQ(p.bins.split_pessimism, 0.5);
  EXPECT_EQ(p.bins.signal_gate, 0.25);
  EXPECT_TRUE(m.numeric_interaction_pairs.empty());
  EXPECT_TRUE(m.sumdiff_pairs.empty());
  EXPECT_TRUE(m.feature_usage_ema.empty());
  EXPECT_EQ(m.n_features, 3u);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_TRUE(m.tree_in_sample.empty());
  EXPECT_TRUE(m.vertical_prior.effects.empty());
  EXPECT_TRUE(m.val_losses.empty());  // a new fit starts a new history
  // For regression the base score is the plain mean of the labels, here without weights.
  EXPECT_DOUBLE_EQ(m.base_score, fit_target_mean(copy.y, 120, std::nullopt));
  // Neither init_score nor vertical_init is set, so training starts from the base score alone.
  EXPECT_FALSE(p.start_scores.has_value());
  EXPECT_FALSE(m.binned.has_value());  // stored only after the trainer

  ASSERT_TRUE(p.eval.has_value());
  EXPECT_EQ(p.eval->n_rows, 20u);
  EXPECT_EQ(p.eval->y, copy.eval->y);
  // Evaluation rows are coded with the edges and category tables of the training bins, never with
  // edges of their own; otherwise the same code would mean different values in the two sets.
  EXPECT_EQ(p.eval->codes, bin_rows_column_major(copy.eval->x, 20, 3, p.bins.bin_edges,
                                                  p.bins.is_categorical, p.bins.other_category_rows));
  EXPECT_TRUE(p.eval->cat_codes.empty());
  // The raw rows stay with the set: the post-training trials judge on them.
  EXPECT_TRUE(fit_test::same_bits(p.eval->x_raw, copy.eval->x));
}

TEST(FitDriver, InitScoreWinsOverThePrior) {
  TarvoltModel m = make_default_model();
  m.task = "binary";
  // With this setting and no init_score a binary fit would start from the prior's scores, as the
  // "binary prior" case of the next test shows. Given scores replace them, and the prior is then
  // not fitted at all.
  m.vertical_init = true;
  FitInputs in = make_inputs(120, 3, true);
  in.init_score = std::vector<double>(120, 0.3);
  in.eval = make_eval(20, 3);
  const PreparedFit p = prepare_fit(m, in);
  ASSERT_TRUE(p.start_scores.has_value());
  // The scores come through exactly as given; neither base score nor prior is added to them here.
  EXPECT_EQ(*p.start_scores, std::vector<double>(120, 0.3));
  EXPECT_TRUE(m.vertical_prior.effects.empty());
}

// Every configuration keeps the evaluation rows' raw values, as a dataset does: with
// the prior fitted they start from it like the training rows, and the post-training
// trials (leaf terms, soft-leaf bandwidth) judge on them in any configuration.
TEST(FitDriver, EvalRowsKeepRawValues) {
  struct Case {
    const char* name;
    const char* task;
    bool vertical_init;
    bool auto_interactions;
  };
  const std::vector<Case> cases = {
      {"binary prior", "binary", true, false},
      {"binary no prior", "binary", false, false},
      {"regression prior", "regression", true, false},
      {"regression no prior", "regression", false, false},
      {"poisson prior setting", "poisson", true, false},
      {"auto interactions", "poisson", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.task = c.task;
    m.vertical_init = c.vertical_init;
    m.auto_interactions = c.auto_interactions;
    FitInputs in = make_inputs(200, 3, std::string(c.task) == "binary");
    in.eval = make_eval(25, 3);
    // Copied before the call, for the comparison at the end of the loop.
    const std::vector<double> eval_x = in.eval->x;
    const PreparedFit p = prepare_fit(m, in);
    // The prior is expected for binary and regression only. For poisson the setting is on as well,
    // but just the raw rows are checked.
    if (c.vertical_init && std::string(c.task) != "poisson") {
      ASSERT_TRUE(p.start_scores.has_value());
      ASSERT_TRUE(vertical_prior_has_effects(m.vertical_prior));
    }
    // Compared by bits, since rows 0 and 13 hold NaN in column 1 and a comparison with == would
    // fail on identical data.
    EXPECT_TRUE(fit_test::same_bits(p.eval->x_raw, eval_x));
  }
}

TEST(FitDriver, SampleWeightsReachBaseScoreAndPrior) {
  TarvoltModel m = make_default_model();
  FitInputs in = make_inputs(60, 2);
  // All the weight lies on row 0, so the weighted mean is that row's label, 0. The unweighted mean
  // would be about 1.5, so weights that got lost on the way would show.
  in.sample_weight = std::vector<double>(60, 0.0);
  in.sample_weight->at(0) = 1.0;
  prepare_fit(m, in);
  EXPECT_DOUBLE_EQ(m.base_score, in.y[0]);
}

TEST(FitDriver, EvalSetWithInteractionColumns) {
  TarvoltModel m = make_default_model();
  // Switches on the lookup buckets; PrepareFitPhases leaves this setting alone and gets empty
  // cat_codes.
  m.cat_lookup_smooth = 0.5;
  m.cat_features = {false, false, true};
  m.numeric_interaction_pairs = {{0, 1}};
  // The edges of the derived columns are written by hand and live in the model, while the bins
  // below cover only the 3 raw columns. build_eval_set has to combine the two sources.
  m.numeric_interaction_edges = {{-1.0, 0.0, 10.0, 100.0}};
  m.categorical_interaction_pairs = {{0, 2}};
  // The known pair codes in rising order; a code's position in this list is its category, so 34 is
  // category 0 and 201 is category 1.
  m.categorical_interaction_edges = {{34.0, 201.0}};
  const std::vector<double> x_train = {1, 2, 1, 2, 3, 0, 3, 4, 1, 5, 6, 2};
  const BinnedData bins = BinnedData::build(x_train, 4, 3, 32, m.cat_features, 0);
  // Rows (x0, x1, x2): products x0 * x1 are 2, 25, 0.5 and NaN.
  const std::vector<double> ex = {1, 2, 1, 5, 5, 2, 0.5, 1, 0, NaN, 3, 1};
  const EvalSet ev = build_eval_set(m, bins, ex, 4, 3, {0, 1, 0, 1});
  // The codes are column-major with 4 rows per column: 0 to 11 are the raw columns, 12 to 15 the
  // product and 16 to 19 the pair code. The size must hold before the slices below are taken. With
  // edges -1, 0, 10, 100 the product 2 goes to index 2, 25 to index 3 and 0.5 to index 2.
  ASSERT_EQ(ev.codes.size(), 4u * 5);
  EXPECT_EQ(std::vector<std::uint16_t>(ev.codes.begin(), ev.codes.begin() + 12),
            bin_rows_column_major(ex, 4, 3, bins.bin_edges, bins.is_categorical,
                                  bins.other_category_rows));
  // Product column against its edges: first edge >= value, clamped; NaN missing.
  EXPECT_EQ(std::vector<std::uint16_t>(ev.codes.begin() + 12, ev.codes.begin() + 16),
            (std::vector<std::uint16_t>{2, 3, 2, MISSING_BIN}));
  // Pair-code column: (1,1) -> 34 is category 0; (5,2) -> 141 and (0.5,0) -> (0,0) -> 0
  // are unseen and, as prediction codes them, missing (training put no rows into the
  // other-categories slot); NaN is missing.
  const std::vector<std::uint16_t> pair(ev.codes.begin() + 16, ev.codes.end());
  // For (5, 2) the code is (5 * 67) ^ (2 * 97) = 335 ^ 194 = 397, which is 141 mod 256 and not in
  // the list.
  EXPECT_EQ(pair, (std::vector<std::uint16_t>{0, MISSING_BIN, MISSING_BIN, MISSING_BIN}));
  // The lookup buckets hold every column at its feature id, as prediction codes the
  // widened rows: the raw columns, bucket 0 for the product, then the pair column.
  ASSERT_EQ(ev.cat_codes.size(), 4u * 5);
  EXPECT_EQ(std::vector<std::uint16_t>(ev.cat_codes.begin() + 12, ev.cat_codes.begin() + 16),
            (std::vector<std::uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint16_t>(ev.cat_codes.begin() + 16, ev.cat_codes.end()), pair);
  EXPECT_EQ(ev.n_rows, 4u);
  // Called directly, build_eval_set stores no raw rows; on the way through prepare_fit the set
  // does have them, as the tests above check.
  EXPECT_TRUE(ev.x_raw.empty());
}

TEST(FitBinned, SettingChecks) {
  const std::size_t n = 40;
  FitInputs src = make_inputs(n, 3);
  // The reference for the mismatches below: 256 bins, max_cat_bins 0, and column 2 categorical.
  const TarvoltDataset ds = bin_dataset(src.x, n, 3, src.y, {false, false, true}, 256, 0, 0.0);
  using Mutate = std::function<void(TarvoltModel&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    const char* message;
  };
  // Four settings share this one message, so it does not tell which of them was on.
  const char* derived =
      "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
      "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs";
  const std::vector<Case> cases = {
      {"auto_interactions", [](TarvoltModel& m) { m.auto_interactions = true; }, derived},
      {"auto_cat_interactions", [](TarvoltModel& m) { m.auto_cat_interactions = true; }, derived},
      {"ordered_ctr", [](TarvoltModel& m) { m.ordered_ctr = true; }, derived},
      {"jit_ltso_enabled", [](TarvoltModel& m) { m.jit_ltso_enabled = true; }, derived},
      {"num_bins", [](TarvoltModel& m) { m.num_bins = 128; },
       "model num_bins (128) must match TarvoltDataset num_bins (256)"},
      {"max_cat_bins", [](TarvoltModel& m) { m.max_cat_bins = 5; },
       "model max_cat_bins (5) must match TarvoltDataset max_cat_bins (0)"},
      {"cat_features", [](TarvoltModel& m) { m.cat_features = {false, true, false}; },
       "model cat_features must match TarvoltDataset cat_features"},
      {"cat_features length", [](TarvoltModel& m) { m.cat_features = {false, false}; },
       "model cat_features must match TarvoltDataset cat_features"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    c.mutate(m);
    EXPECT_EQ(value_error_of([&] { check_fit_binned_settings(m, ds); }), c.message);
  }
  // Flags that are given must match the dataset's in length and position, but no flags at all are
  // accepted: preparing the fit then takes over the dataset's, as CopiesAndResets checks.
  TarvoltModel empty_flags = make_default_model();
  EXPECT_NO_THROW(check_fit_binned_settings(empty_flags, ds));
  empty_flags.cat_features = {false, false, true};
  EXPECT_NO_THROW(check_fit_binned_settings(empty_flags, ds));
}

TEST(FitBinned, InputChecks) {
  const std::size_t n = 40;
  FitInputs src = make_inputs(n, 3);
  src.y[5] = 3.0;
  const TarvoltDataset ds = bin_dataset(src.x, n, 3, src.y, {false, false, true}, 256, 0, 0.0);
  // The inputs read the dataset's labels in place; a case that changes labels changes
  // `y`, a copy the inputs then read.
  using Mutate = std::function<void(TarvoltModel&, FitBinnedInputs&, std::vector<double>& y)>;
  struct Case {
    const char* name;
    Mutate mutate;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"init_score length", [](TarvoltModel&, FitBinnedInputs& in, std::vector<double>&) { in.init_score = std::vector<double>(3); },
       "init_score length (3) must equal expected length (40)"},
      {"multiclass init_score length",
       [](TarvoltModel& m, FitBinnedInputs& in, std::vector<double>& y) {
         // The floored copy gives K = 4, so 40 scores are too few where 40 * 4 = 160 are needed.
         // The count follows the labels that the inputs read, not those stored in the dataset.
         set_multiclass(m, y);
         in.init_score = std::vector<double>(40);
       },
       "init_score length (40) must equal expected length (160)"},
      {"sample_weight length",
       [](TarvoltModel&, FitBinnedInputs& in, std::vector<double>&) { in.sample_weight = std::vector<double>(39); },
       "sample_weight length (39) must equal n_rows (40)"},
      {"multiclass label",
       [](TarvoltModel& m, FitBinnedInputs& in, std::vector<double>& y) {
         set_multiclass(m, y);
         y[0] = -2.0;
       },
       "multiclass labels must be finite, non-negative and below 65536 (found -2)"},
      {"binary label above 1",
       [](TarvoltModel& m, FitBinnedInputs& in, std::vector<double>& y) {
         m.task = "binary";
         // All rows are set to a valid 1 first, so that row 5 is the only one to report.
         y.assign(40, 1.0);
         y[5] = 3.0;
       },
       "y must lie in [0, 1] for task \"binary\" (row 5 is 3)"},
      {"negative eval count",
       [](TarvoltModel& m, FitBinnedInputs& in, std::vector<double>& y) {
         m.task = "poisson";
         // Only the labels and the row count are filled in; the label check gives its message
         // without any codes in the set.
         in.eval = EvalSet{};
         in.eval->y = {2.0, -4.0};
         in.eval->n_rows = 2;
       },
       "eval_y must be non-negative for task \"poisson\" (row 1 is -4)"},
      {"non-finite weight",
       [](TarvoltModel&, FitBinnedInputs& in, std::vector<double>&) {
         in.sample_weight = std::vector<double>(40, 1.0);
         (*in.sample_weight)[39] = NaN;
       },
       "sample_weight must be finite and non-negative (row 39 is nan)"},
      {"multiclass dataset eval label",
       [](TarvoltModel& m, FitBinnedInputs& in, std::vector<double>& y) {
         set_multiclass(m, y);
         in.eval = EvalSet{};
         // 3 is the last valid class for K = 4, and 4 is the first one outside.
         in.eval->y = {3.0, 4.0};
         in.eval->n_rows = 2;
       },
       "multiclass eval_y labels must be finite, non-negative and below the class count 4 of y (found 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    FitBinnedInputs in = copy_dataset_for_fit(m, ds, 5);
    std::vector<double> y(in.y.begin(), in.y.end());
    c.mutate(m, in, y);
    // The inputs read y in place, so they are pointed at it after the mutation, when its contents
    // and buffer are final. y has to outlive the check.
    in.y = y;
    EXPECT_EQ(value_error_of([&] { validate_fit_binned_inputs(m, in); }), c.message);
  }
}

TEST(FitBinned, CopiesAndResets) {
  const std::size_t n = 80;
  FitInputs src = make_inputs(n, 3, true);
  TarvoltDataset ds = bin_dataset(src.x, n, 3, src.y, {false, false, true}, 256, 0, 0.75);
  // Gives the dataset an evaluation set of its own, so that the copy for the fit has one to bring
  // along.
  attach_dataset_eval(ds, make_eval(10, 3).x, 10, 3, std::vector<double>(10, 1.0));

  TarvoltModel m = make_default_model();
  m.task = "binary";
  // Differs from the 0.75 the dataset was binned with, so the checks below can tell whose value
  // the copied bins carry.
  m.split_pessimism = 0.0;
  m.cat_prototype_bins = 9;
  // From here on the model is filled with traces of an earlier fit, among them multiclass and
  // interaction state. Anything that survived would mix with the new binary fit.
  m.val_losses = {1.0};
  m.best_round = 4;
  m.n_classes = 3;
  m.multiclass_trees_per_class = 2;
  m.multiclass_tree_lr_scale = 0.5;
  m.trees.resize(2);
  m.dart_tree_weights = {1.0, 1.0};
  m.numeric_interaction_pairs = {{0, 1}};
  m.cat_offset_maps.resize(1);
  m.cfe_tuples = {{0, 1}};
  m.cfe_n_out = 2;
  m.cfe_resid_prior = 0.5;
  m.ordered_ctr_prior = 0.5;
  m.ordered_ctr_features = {1};

  // The copy takes the codes from the dataset but the training settings from the model, and leaves
  // the dataset itself as it was, so one dataset can serve models with different settings.
  FitBinnedInputs in = copy_dataset_for_fit(m, ds, 7);
  EXPECT_EQ(in.bins.split_pessimism, 0.0);  // the model's settings, not the dataset's
  EXPECT_EQ(in.bins.cat_prototype_bins, 9u);
  EXPECT_EQ(ds.binned.split_pessimism, 0.75);
  EXPECT_EQ(in.bins.bin_indices, ds.binned.bin_indices);
  // The raw rows are the dataset's own, not a copy.
  EXPECT_EQ(in.x_raw.data(), ds.x.own.data());
  // Same address and same length: the inputs refer to the dataset's rows, so the dataset has to
  // live as long as they are read.
  EXPECT_EQ(in.x_raw.size(), ds.x.own.size());
  EXPECT_EQ(in.n_rounds, 7u);
  ASSERT_TRUE(in.eval.has_value());
  EXPECT_EQ(in.eval->codes, ds.eval->codes);

  const auto start = prepare_fit_binned(m, in);
  EXPECT_FALSE(start.has_value());
  EXPECT_EQ(m.cat_features, ds.cat_features);
  EXPECT_EQ(m.n_features, 3u);
  EXPECT_TRUE(m.val_losses.empty());
  EXPECT_EQ(m.best_round, 0u);
  EXPECT_EQ(m.n_classes, 0u);
  // The two multiclass values go back to 1, not 0: one tree per class and an unchanged learning
  // rate.
  EXPECT_EQ(m.multiclass_trees_per_class, 1u);
  EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_TRUE(m.dart_tree_weights.empty());
  EXPECT_TRUE(m.numeric_interaction_pairs.empty());
  EXPECT_TRUE(m.cat_offset_maps.empty());
  EXPECT_TRUE(m.cfe_tuples.empty());
  EXPECT_EQ(m.cfe_n_out, 0u);
  EXPECT_EQ(m.cfe_resid_prior, 0.0);
  EXPECT_EQ(m.ordered_ctr_prior, 0.0);
  EXPECT_TRUE(m.ordered_ctr_features.empty());
  // 40 of the 80 labels are 1, so the log-odds are log(1) = 0.
  EXPECT_DOUBLE_EQ(m.base_score, std::log(0.5 / 0.5));  // half the labels are positive

  // With vertical_init the prior is fitted from the dataset's raw rows; init_score wins.
  m.vertical_init = true;
  FitBinnedInputs again = copy_dataset_for_fit(m, ds, 7);
  ASSERT_TRUE(prepare_fit_binned(m, again).has_value());
  EXPECT_TRUE(vertical_prior_has_effects(m.vertical_prior));
  // The same inputs and model are prepared a second time. The effects fitted just above must
  // disappear, or the given scores would be combined with a prior they do not include.
  again.init_score = std::vector<double>(n, 0.2);
  EXPECT_EQ(prepare_fit_binned(m, again), std::optional<std::vector<double>>(std::vector<double>(n, 0.2)));
  EXPECT_TRUE(m.vertical_prior.effects.empty());
}

// fit_binned reads rows it does not own only where fit_reads_raw_rows says so: other
// rows in their place change nothing elsewhere, and a changed matrix is refused there,
// the model as it was, and trained on elsewhere.
TEST(FitBinned, RowsInPlaceAreCheckedWhereTrainingReadsThem) {
  const std::size_t n = 200, d = 3;
  // Not const: the loop at the end changes a value in it. The dataset below reads this vector in
  // place, so it must stay alive and keep its buffer.
  std::vector<double> x = make_inputs(n, d, true).x;
  const std::vector<double> y = make_inputs(n, d, true).y;
  const TarvoltDataset ds =
      bin_dataset(DatasetRows::in_place(x), n, d, y, {false, false, true}, 256, 0, 0.0);
  // The same values, rows in reverse order.
  std::vector<double> reversed(x.size());
  // Row 0 goes to place 199 and so on. The labels and bins stay put, so training that reads the
  // raw rows sees values that no longer belong to its labels.
  for (std::size_t r = 0; r < n; ++r)
    std::copy_n(x.begin() + r * d, d, reversed.begin() + (n - 1 - r) * d);

  using Mutate = std::function<void(TarvoltModel&, FitBinnedInputs&)>;
  // Pairs a configuration with two expectations: whether fit_reads_raw_rows answers yes, and
  // whether foreign rows lead to other predictions. They agree in every case listed, which shows
  // that the answer is neither too strict nor too lax for these settings.
  struct Case {
    const char* name;
    Mutate mutate;
    bool reads;    // fit_reads_raw_rows
    bool changes;  // other rows give another model
  };
  const std::vector<Case> cases = {
      {"defaults", [](TarvoltModel&, FitBinnedInputs&) {}, false, false},
      {"vertical prior", [](TarvoltModel& m, FitBinnedInputs&) { m.vertical_init = true; }, true, true},
      {"vertical prior under init_score",
       [n](TarvoltModel& m, FitBinnedInputs& in) {
         m.vertical_init = true;
         // Given scores mean that the prior is not fitted, and with it goes the only reason to
         // read the rows here.
         in.init_score = std::vector<double>(n, 0.1);
       },
       false, false},
      {"soft leaves", [](TarvoltModel& m, FitBinnedInputs&) { m.soft_leaf_bandwidth = 0.5; }, true, true},
      {"category offsets",
       [](TarvoltModel& m, FitBinnedInputs&) {
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
       },
       true, true},
      {"category offsets without categorical features",
       [](TarvoltModel& m, FitBinnedInputs& in) {
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
         // The flags are cleared in the inputs, not in the model: the decision depends on both
         // arguments, and with no categorical column there is nothing to offset.
         in.cat_features.assign(3, false);
       },
       false, false},
      {"category offsets on regression",
       [](TarvoltModel& m, FitBinnedInputs&) {
         m.task = "regression";
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
       },
       false, false},
      {"corrective block refit",
       [](TarvoltModel& m, FitBinnedInputs&) {
         m.corrective_block_refit = true;
         m.corrective_min_trees = 2;
         m.corrective_blocks = 4;
         m.corrective_audit_fraction = 0.25;  // held-out folds judge the refit
       },
       true, true},
      {"multiclass",
       [](TarvoltModel& m, FitBinnedInputs&) {
         m.task = "multiclass";  // the dataset's labels are 0 and 1
         // Three settings that need the rows in a binary fit are on together, and under multiclass
         // none of them makes training read the rows.
         m.vertical_init = true;
         m.corrective_block_refit = true;
         m.soft_leaf_bandwidth = 0.5;
       },
       false, false},
  };
  const auto fit = [&](const Case& c, std::span<const double> rows, bool fingerprint) {
    TarvoltModel m = make_default_model();
    m.task = "binary";
    FitBinnedInputs in = copy_dataset_for_fit(m, ds, 20);
    c.mutate(m, in);
    EXPECT_EQ(in.x_fingerprint.has_value(), true);
    // Swaps the rows under the copied inputs. Reversed rows do not match the fingerprint taken
    // from the dataset's matrix, so it is dropped for them; otherwise a configuration that reads
    // the rows would be refused instead of trained.
    in.x_raw = rows;
    if (!fingerprint) in.x_fingerprint.reset();
    EXPECT_EQ(fit_reads_raw_rows(m, in), c.reads);
    fit_binned_core(m, std::move(in));
    return m;
  };
  const std::vector<double> x_kept = x;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TarvoltModel ref = fit(c, x, true);
    // All predictions in this loop are made on the unchanged copy of the matrix, so a difference
    // can only come from the model.
    const std::vector<double> want = predict_core(ref, x_kept, n, d, std::nullopt);
    const TarvoltModel other = fit(c, reversed, false);
    EXPECT_EQ(!fit_test::same_bits(predict_core(other, x_kept, n, d, std::nullopt), want), c.changes);

    // Row 7, column 1 holds 21 + 0.5 = 21.5. It must not be one of the NaN cells in that column
    // (rows 0, 13, 26, ...), because NaN + 1 is still NaN and the matrix would not really change.
    x[7 * d + 1] += 1.0;  // the caller writes into the matrix the dataset reads
    // Starts as the trained reference model, so that after a refusal the prediction below shows
    // whether its trees and scores were left untouched.
    TarvoltModel again = ref;
    FitBinnedInputs in = copy_dataset_for_fit(again, ds, 20);
    c.mutate(again, in);
    if (c.reads) {
      EXPECT_EQ(value_error_of([&] { fit_binned_core(again, std::move(in)); }),
                "x was changed after the TarvoltDataset was built; build the dataset again");
    } else {
      // Trained again from the bins alone: the same model.
      fit_binned_core(again, std::move(in));
    }
    // Holds for both branches: the refused model still is the reference, and the retrained one
    // came from the same bins.
    EXPECT_TRUE(fit_test::same_bits(predict_core(again, x_kept, n, d, std::nullopt), want));
    // Puts the old values back, so that the matrix matches the dataset's fingerprint again for the
    // next case.
    x = x_kept;
  }
}

// The model trained through fit_binned holds the dataset's large arrays, not copies;
// a writer on the model's bins gets its own values and leaves the dataset's as they were.
TEST(FitBinned, ModelSharesTheDatasetsArraysUntilItWrites) {
  const std::size_t n = 240;
  FitInputs src = make_inputs(n, 3, true);
  for (std::size_t r = 0; r < n; r += 2) src.x[r * 3 + 1] = NaN;  // indexed: half missing
  for (std::size_t r = 0; r < n; ++r) src.x[r * 3 + 2] = double(r % 6);
  const TarvoltDataset ds = bin_dataset(src.x, n, 3, src.y, {false, false, true}, 256, 0, 0.0);
  TarvoltModel m = make_default_model();
  m.task = "binary";
  fit_binned_core(m, copy_dataset_for_fit(m, ds, 5));
  ASSERT_TRUE(m.binned.has_value());
  BinnedData& b = *m.binned;
  const BinnedData& d = ds.binned;
  // The arrays must have content, or the sharing checks below would say nothing.
  ASSERT_FALSE(d.non_missing_row_indices.empty());
  ASSERT_FALSE(d.cll_hash_bins.empty());
  EXPECT_TRUE(b.bin_indices.shares_with(d.bin_indices));
  EXPECT_TRUE(b.non_missing_row_indices.shares_with(d.non_missing_row_indices));
  EXPECT_TRUE(b.non_missing_bin_values.shares_with(d.non_missing_bin_values));
  EXPECT_TRUE(b.cll_hash_bins.shares_with(d.cll_hash_bins));

  // Real copies of the values, taken before any write, against which the dataset is compared at
  // the end.
  const std::vector<std::uint16_t> codes = d.bin_indices, index_codes = d.non_missing_bin_values;
  const std::vector<std::uint32_t> index_rows = d.non_missing_row_indices;
  const std::vector<std::uint16_t> buckets = d.cll_hash_bins;
  // Maps every bin of column 1 to bin 0 with a single edge, 1e9. This rewrites codes in an array
  // the dataset still shares, so the model must get its own copy first.
  apply_bin_merge(b, 1, BinMerge{{1e9}, std::vector<std::uint16_t>(b.bin_edges[1].size(), 0)});
  std::vector<double> column(n);
  for (std::size_t r = 0; r < n; ++r) column[r] = r % 3 == 0 ? NaN : double(r);
  // Appends a column in which every third value is missing, then rebuilds the index so that it
  // covers the merged and the new column alike.
  b.append_quantile_columns({column}, 16);
  b.rebuild_non_missing_index();
  b.append_lookup_buckets(std::vector<std::uint16_t>(n, 1));
  EXPECT_FALSE(b.bin_indices.shares_with(d.bin_indices));
  EXPECT_FALSE(b.non_missing_bin_values.shares_with(d.non_missing_bin_values));
  EXPECT_FALSE(b.cll_hash_bins.shares_with(d.cll_hash_bins));
  // The model's values did change; without this, equal dataset values could just mean that nothing
  // was written.
  EXPECT_NE(b.non_missing_bin_values, index_codes);
  EXPECT_EQ(d.bin_indices, codes);
  EXPECT_EQ(d.non_missing_bin_values, index_codes);
  EXPECT_EQ(d.non_missing_row_indices, index_rows);
  EXPECT_EQ(d.cll_hash_bins, buckets);
}

// Both roads prepare the same starting point from the same data and settings.
TEST(FitBinned, SameStartAsFit) {
  const std::size_t n = 150;
  FitInputs in = make_inputs(n, 3, true);
  TarvoltModel a = make_default_model();
  a.task = "binary";
  a.vertical_init = true;
  // Copied before either model is prepared, so both begin with identical settings.
  TarvoltModel b = a;
  const TarvoltDataset ds = bin_dataset(in.x, n, 3, in.y, {}, 256, 0, 0.0);
  FitInputs fit_in = in;
  const PreparedFit p = prepare_fit(a, fit_in);
  FitBinnedInputs bin_in = copy_dataset_for_fit(b, ds, 10);
  const auto start_b = prepare_fit_binned(b, bin_in);
  EXPECT_EQ(p.bins.bin_indices, bin_in.bins.bin_indices);
  EXPECT_EQ(p.bins.bin_edges, bin_in.bins.bin_edges);
  // Exact equality, not closeness: both roads have to arrive at the same bits, or the same data
  // would train different models.
  EXPECT_EQ(a.base_score, b.base_score);
  EXPECT_EQ(p.start_scores, start_b);
  EXPECT_EQ(a.vertical_prior.effects, b.vertical_prior.effects);
  EXPECT_EQ(a.n_features, b.n_features);
}

// A matrix read in place trains the model a copy of it trains; either way the fitted
// model keeps no row-major codes, which only training reads.
TEST(FitDriver, MatrixInPlaceTrainsAsACopyAndNoRowMajorCodesAreKept) {
  const std::size_t n = 300;
  const FitInputs src = make_inputs(n, 3, true);
  TarvoltModel copied = make_default_model();
  copied.task = "binary";
  TarvoltModel in_place = copied;
  FitInputs a = src;
  fit_core(copied, std::move(a));
  FitInputs b = src;
  // The owned matrix is emptied and only the reference to src.x remains, so src must outlive the
  // fit and the result can only come from the rows in place.
  b.x.clear();
  b.x_in_place = src.x;
  fit_core(in_place, std::move(b));
  ASSERT_EQ(copied.trees.size(), in_place.trees.size());
  // Rules out an empty comparison: two models without trees would pass the loop below.
  ASSERT_GT(copied.trees.size(), 0u);
  for (std::size_t t = 0; t < copied.trees.size(); ++t)
    EXPECT_EQ(copied.trees[t].values, in_place.trees[t].values) << t;
  for (const TarvoltModel* m : {&copied, &in_place}) {
    ASSERT_TRUE(m->binned.has_value());
    EXPECT_TRUE(m->binned->row_major_cache.empty());
    EXPECT_TRUE(m->binned->row_major_cache_narrow.empty());
  }

  // The same check for the road through a dataset, which sets up its training bins by
  // copy_dataset_for_fit instead of binning the matrix itself.
  const TarvoltDataset ds = bin_dataset(src.x, n, 3, src.y, {}, 256, 0, 0.0);
  TarvoltModel binned = make_default_model();
  binned.task = "binary";
  fit_binned_core(binned, copy_dataset_for_fit(binned, ds, 10));
  ASSERT_TRUE(binned.binned.has_value());
  EXPECT_FALSE(binned.binned->has_row_major_cache());
  // The trained model holds the dataset's codes, not a copy of them.
  EXPECT_TRUE(binned.binned->bin_indices.shares_with(ds.binned.bin_indices));
}

}  // namespace
