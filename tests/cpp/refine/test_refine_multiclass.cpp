// Multiclass refinement passes: margins as prediction builds them, the softmax loss of
// the judged rows never rising (class-weighted when the fit was), refine_alpha, lookup
// leaves, linear leaf terms, and independence from the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "model/model.hpp"
#include "objective/softmax.hpp"
#include "platform/parallel.hpp"
#include "predict/predict_variants.hpp"
#include "refine/refine_multiclass.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

FitInputs three_classes(std::size_t n, std::uint64_t seed) {
  FitInputs in = make_fit(n, 4, false, seed, 0.6);
  for (double& y : in.y) y = y < 0.0 ? 0.0 : (y < 0.8 ? 1.0 : 2.0);
  in.n_rounds = 8;
  return in;
}

TarvoltModel trained(const std::function<void(TarvoltModel&)>& set, const FitInputs& in) {
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.learning_rate = 0.5;
  m.max_depth = 3;
  m.seed = 5;
  set(m);
  return fit(m, in);
}

MulticlassRows rows_of(const TarvoltModel& m, const FitInputs& in) {
  return MulticlassRows{&*m.binned, in.y, m.binned->n_rows, static_cast<std::size_t>(m.n_classes),
                        std::nullopt};
}

double training_loss(const TarvoltModel& m, const FitInputs& in) {
  const std::vector<double> s = multiclass_ensemble_margins(m, rows_of(m, in));
  return multiclass_log_loss(s, in.y, in.n_rows, static_cast<std::size_t>(m.n_classes));
}

// Per-row starting scores that carry most of the signal: 2 on a row's own class.
std::vector<double> class_offsets(const FitInputs& in) {
  std::vector<double> start(in.n_rows * 3, 0.0);
  for (std::size_t r = 0; r < in.n_rows; ++r) start[r * 3 + static_cast<std::size_t>(in.y[r])] = 2.0;
  return start;
}

TEST(RefineMulticlass, MarginsAreThePredictionMargins) {
  FitInputs in = three_classes(500, 1);
  for (const bool with_start : {false, true}) {
    SCOPED_TRACE(with_start);
    if (with_start) in.init_score = class_offsets(in);
    const TarvoltModel m = trained([](TarvoltModel& s) { s.n_trees_per_round = 2; }, in);
    MulticlassRows rows = rows_of(m, in);
    std::optional<std::span<const double>> start;
    if (with_start) start = std::span<const double>(*in.init_score);
    rows.start_scores = start;
    const std::vector<double> margins = multiclass_ensemble_margins(m, rows);
    const std::vector<double> raw =
        predict_truncated(m, in.x, in.n_rows, in.n_features, m.trees.size(), start);
    ASSERT_EQ(raw.size(), margins.size());
    for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(raw[i], margins[i], 1e-12);
  }
}

// With no growth-sample bitsets every row is judged, so every tree visit may only
// lower the training loss; one pass after another the loss never rises.
TEST(RefineMulticlass, NeverRaisesTheJudgedLoss) {
  const FitInputs in = three_classes(600, 2);
  struct Case {
    const char* name;
    std::function<void(TarvoltModel&)> set;
    bool must_gain;
  };
  const std::vector<Case> cases = {
      {"full step", [](TarvoltModel& m) { m.refine_alpha = 1.0; }, true},
      {"half step", [](TarvoltModel& m) { m.refine_alpha = 0.5; }, true},
      {"overshooting step", [](TarvoltModel& m) { m.refine_alpha = 3.0; }, false},
      {"linear leaf terms", [](TarvoltModel& m) { m.leaf_linear = true; m.ramp_lambda = 0.1; }, true},
      {"members", [](TarvoltModel& m) { m.n_trees_per_round = 2; }, true},
      // The solved values are all 0: writing them would undo the ensemble.
      {"l1 beyond every gradient sum", [](TarvoltModel& m) { m.l1_reg = 1e9; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = trained([](TarvoltModel& s) { s.lambda_reg = 20.0; }, in);
    m.tree_in_sample.clear();
    c.set(m);
    double before = training_loss(m, in);
    const double start = before;
    for (int pass = 0; pass < 3; ++pass) {
      refine_trees_multiclass(m, rows_of(m, in), 1);
      const double after = training_loss(m, in);
      EXPECT_LE(after, before + 1e-12) << "pass " << pass;
      before = after;
    }
    if (c.must_gain) EXPECT_LT(before, start - 1e-6);
  }
}

// Softmax loss of the rows, each weighted by its class's weight.
double class_weighted_loss(const TarvoltModel& m, const FitInputs& in, const std::vector<double>& cw) {
  const std::vector<double> s = multiclass_ensemble_margins(m, rows_of(m, in));
  double total = 0.0, weight = 0.0;
  for (std::size_t r = 0; r < in.n_rows; ++r) {
    const double* row = &s[r * 3];
    const double top = std::max({row[0], row[1], row[2]});
    const double lse =
        top + std::log(std::exp(row[0] - top) + std::exp(row[1] - top) + std::exp(row[2] - top));
    const double w = cw[static_cast<std::size_t>(in.y[r])];
    total += w * (lse - row[static_cast<std::size_t>(in.y[r])]);
    weight += w;
  }
  return total / weight;
}

TEST(RefineMulticlass, TrialsAreJudgedByTheClassWeightedLoss) {
  // Trees fitted without class weights sit near the unweighted optimum; refined under
  // weights 1, 2, 4 every refit moves towards the weighted one, which raises the
  // unweighted loss. Judged by the weighted loss the refits are kept (and it falls, pass
  // after pass); judged without the weights they would all be turned down.
  const FitInputs in = three_classes(600, 7);
  TarvoltModel m = trained([](TarvoltModel& s) { s.lambda_reg = 5.0; }, in);
  m.tree_in_sample.clear();
  const std::vector<double> cw = {1.0, 2.0, 4.0};
  m.class_weights = cw;
  const double plain_start = training_loss(m, in);
  double before = class_weighted_loss(m, in, cw);
  const double start = before;
  for (int pass = 0; pass < 2; ++pass) {
    refine_trees_multiclass(m, rows_of(m, in), 1);
    const double after = class_weighted_loss(m, in, cw);
    EXPECT_LE(after, before + 1e-12) << "pass " << pass;
    before = after;
  }
  EXPECT_LT(before, start - 1e-3);
  EXPECT_GT(training_loss(m, in), plain_start) << "the weights must flip the decisions";
}

// Cases where every tree must come out exactly as it went in.
TEST(RefineMulticlass, TreesThatMustNotChange) {
  const FitInputs in = three_classes(400, 3);
  const std::size_t words = (in.n_rows + 63) / 64;
  const std::vector<std::pair<const char*, std::function<void(TarvoltModel&)>>> cases = {
      // The solved values are all 0: a worse tree than the one grown.
      {"l1 beyond every gradient sum", [](TarvoltModel& m) { m.l1_reg = 1e9; }},
      {"refine_alpha 0", [](TarvoltModel& m) { m.refine_alpha = 0.0; }},
      // Every row in every tree's growth sample: no row is held out to judge a refit.
      {"no held-out row", [&](TarvoltModel& m) {
         m.tree_in_sample.assign(m.trees.size(), std::vector<std::uint64_t>(words, ~0ull));
       }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    TarvoltModel m = trained([](TarvoltModel& s) { s.lambda_reg = 5.0; }, in);
    const TarvoltModel before = m;
    set(m);
    refine_trees_multiclass(m, rows_of(m, in), 2);
    for (std::size_t t = 0; t < m.trees.size(); ++t)
      EXPECT_TRUE(same_doubles(m.trees[t].values, before.trees[t].values)) << t;
  }
}

TEST(RefineMulticlass, SameTreesWithOneAndEightThreads) {
  const FitInputs in = three_classes(9000, 6);
  for (const bool linear : {false, true}) {
    SCOPED_TRACE(linear);
    // At rate 1 a refitted leaf is a full Newton step, so plain values gain too.
    const TarvoltModel base = trained([&](TarvoltModel& s) {
      s.lambda_reg = 10.0;
      s.learning_rate = 1.0;
    }, in);
    std::vector<TarvoltModel> out;
    for (const std::size_t threads : {1, 8}) {
      TarvoltModel m = base;
      m.leaf_linear = linear;
      par::Pool pool(threads);
      pool.install([&] { refine_trees_multiclass(m, rows_of(m, in), 2); });
      out.push_back(std::move(m));
    }
    std::string why;
    EXPECT_TRUE(same_model(out[0], out[1], &why)) << why;
    for (std::size_t t = 0; t < base.trees.size(); ++t)
      EXPECT_TRUE(same_doubles(out[0].trees[t].terms().ramp_slopes, out[1].trees[t].terms().ramp_slopes));
    bool changed = false;
    for (std::size_t t = 0; t < base.trees.size(); ++t)
      changed |= !same_doubles(out[0].trees[t].values, base.trees[t].values);
    EXPECT_TRUE(changed);
  }
}

}  // namespace
