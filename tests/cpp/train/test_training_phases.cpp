// The phases of the single-output loop one at a time: set-up, schedules and gradient
// shaping (the poisson clip among them), GOSS and the row splits, grower choice, the
// step check and monotone clamp of a finished tree, DART drop and tail, fold-ordered
// margins, validation with early stopping, the out-of-bag check, truncation and the
// pooled leave-one-out margin update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "leaf/expert_admission.hpp"
#include "leaf/leaf_step_rule.hpp"
#include "model/model.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "train/training_dispatch.hpp"
#include "train/training_gradients.hpp"
#include "train/training_margins.hpp"
#include "train/training_sampling.hpp"
#include "train/training_setup.hpp"
#include "train/training_state.hpp"
#include "train/training_validation.hpp"
#include "train/training_wrapup.hpp"
#include "training_test_util.hpp"
#include "tree/cat_lookup.hpp"
#include "tree/margins.hpp"
#include "tree/monotone_bounds.hpp"
#include "tree/predict_binned.hpp"
#include "tree/tree_constants.hpp"

namespace {

using namespace tarvolt;
using namespace training_test;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Bins of n rows x d uniform features.
BinnedData uniform_bins(std::size_t n, std::size_t d, std::uint64_t seed = 1) {
  Lcg g{seed};
  std::vector<double> x(n * d);
  for (double& v : x) v = g.next();
  return BinnedData::build(x, n, d, 32, {}, 0);
}

// A loop state over the given model and bins with targets y, set up as the loop does.
struct StateFixture {
  TarvoltModel model;
  BinnedData bins;
  std::vector<double> y;
  std::vector<double> weights;
  std::optional<EvalSet> eval;
  std::unique_ptr<LoopState> s;

  StateFixture(TarvoltModel m, BinnedData b, std::uint64_t n_rounds = 10)
      : model(std::move(m)), bins(std::move(b)) {
    y.assign(bins.n_rows, 0.0);
    for (std::size_t r = 0; r < y.size(); ++r) y[r] = double(r % 7) * 0.5;
    build(n_rounds);
  }
  void build(std::uint64_t n_rounds) {
    TrainingInputs in;
    in.y = y;
    in.n_rows = bins.n_rows;
    in.n_rounds = n_rounds;
    in.eval = eval ? &*eval : nullptr;
    if (!weights.empty()) in.sample_weight = std::span<const double>(weights);
    s = std::make_unique<LoopState>(model, bins, in);
    s->n_features = bins.n_features;
    set_up_training_loop(*s);
  }
};

// A stump on feature 0 at `bin`, leaves valued left / right.
DecisionTree stump(std::uint16_t bin, double left, double right) {
  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  b.apply_split(0, 0, bin, true, false, 0.0, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, false, {});
  b.values[1] = left;
  b.values[2] = right;
  return DecisionTree::from_builder(std::move(b));
}

TEST(TrainingSetup, FoldOrderedMarginsSwitchOnByRowCount) {
  struct Case { std::uint64_t folds, rows; bool on; std::uint64_t n_folds; };
  const std::vector<Case> cases = {{5, 19, false, 0}, {5, 20, true, 5}, {8, 10, false, 0},
                                   {2, 8, true, 2},   {0, 100, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.folds) + " folds, " + std::to_string(c.rows) + " rows");
    TarvoltModel m = make_default_model();
    m.fold_ordered = c.folds;
    StateFixture f(m, uniform_bins(c.rows, 2));
    EXPECT_EQ(f.s->folds.on, c.on);
    if (!c.on) continue;
    EXPECT_EQ(f.s->folds.n_folds, c.n_folds);
    ASSERT_EQ(f.s->folds.row_fold.size(), c.rows);
    std::vector<std::size_t> per_fold(c.n_folds, 0);
    for (std::uint8_t k : f.s->folds.row_fold) per_fold.at(k) += 1;
    // Rows are dealt to folds in turn, so fold sizes differ by at most one.
    const auto [lo, hi] = std::minmax_element(per_fold.begin(), per_fold.end());
    EXPECT_LE(*hi - *lo, 1u);
    EXPECT_EQ(f.s->folds.fold_margins.size(), c.rows * c.n_folds);
  }
  // The fold shuffle has its own generator: the same seed deals the same folds.
  EXPECT_EQ(deal_rows_to_folds(3, 50, 4), deal_rows_to_folds(3, 50, 4));
  EXPECT_NE(deal_rows_to_folds(3, 50, 4), deal_rows_to_folds(4, 50, 4));
}

TEST(TrainingSetup, LoopStateFromSettings) {
  TarvoltModel m = make_default_model();
  m.max_depth = 6;
  m.monotone_constraints = {1, -1};
  m.base_score = 0.25;
  m.cyclic_features = true;
  m.adaptive_cyclic_order = true;
  m.cyclic_feature_reuse = true;
  m.cyclic_revisit_trees = 40;
  StateFixture f(m, uniform_bins(40, 10));
  const LoopState& s = *f.s;
  EXPECT_EQ(s.leaf_budget, 64u);
  EXPECT_EQ(s.monotone_signs, (std::vector<std::int8_t>{1, -1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.members_per_round, 26u);
  EXPECT_EQ(std::vector<double>(s.margins.begin(), s.margins.end()), std::vector<double>(40, 0.25));
  EXPECT_EQ(s.score_bins, 32u);
  EXPECT_EQ(s.count_shrink_strength, 0.0);
  EXPECT_FALSE(s.self_score_active);
  EXPECT_TRUE(s.binned.has_row_major_cache());

  TarvoltModel b = make_default_model();
  b.task = "binary";
  b.ordered_boost = true;
  b.subsample_rate = 0.5;
  StateFixture fb(b, uniform_bins(120, 3));
  EXPECT_EQ(fb.s->count_shrink_strength, 3.0);
  EXPECT_TRUE(fb.s->oob.active);
  EXPECT_TRUE(fb.s->oob.enough_rows);
}

TEST(TrainingSetup, SelfScoreColumn) {
  TarvoltModel m = make_default_model();
  m.self_score_splits = true;
  StateFixture f(m, uniform_bins(200, 3));
  EXPECT_TRUE(f.s->self_score_active);
  EXPECT_EQ(f.s->score_column, 3u);
  EXPECT_EQ(f.s->n_features, 4u);
  EXPECT_EQ(f.bins.n_features, 4u);
  for (const char* blocker : {"poisson", "leafwise", "dart"}) {
    SCOPED_TRACE(blocker);
    TarvoltModel b = m;
    if (std::string(blocker) == "poisson") b.task = "poisson";
    if (std::string(blocker) == "leafwise") b.grow_policy = "leafwise";
    if (std::string(blocker) == "dart") b.dart_rate = 0.1;
    StateFixture g(b, uniform_bins(200, 3));
    EXPECT_FALSE(g.s->self_score_active);
    EXPECT_EQ(g.s->n_features, 3u);
  }
}

TEST(TrainingSetup, EvaluationStartScores) {
  TarvoltModel m = make_default_model();
  m.base_score = 1.5;
  EvalSet e;
  e.n_rows = 3;
  e.x_raw = {0.1, 5.0, NaN};
  const std::vector<double> start = {1.0, 2.0, 3.0};
  const std::vector<double> short_start = {1.0, 2.0};
  EXPECT_EQ(initial_eval_margins(m, e, std::span<const double>(start), 1), start);
  EXPECT_EQ(initial_eval_margins(m, e, std::span<const double>(short_start), 1),
            std::vector<double>(3, 1.5));
  EXPECT_EQ(initial_eval_margins(m, e, std::nullopt, 1), std::vector<double>(3, 1.5));
  m.vertical_prior.mean = 0.5;
  m.vertical_prior.edges = {{1.0}};
  m.vertical_prior.effects = {{-1.0, 1.0, 7.0}};
  // Buckets: 0.1 -> 0, 5.0 -> 1, NaN -> 2 (past the edges plus one).
  EXPECT_EQ(initial_eval_margins(m, e, std::nullopt, 1), (std::vector<double>{-0.5, 1.5, 7.5}));
  // Raw values of the wrong count: base_score for every row.
  EXPECT_EQ(initial_eval_margins(m, e, std::nullopt, 2), std::vector<double>(3, 1.5));
}

TEST(TrainingGradients, Schedules) {
  TarvoltModel m = make_default_model();
  m.lambda_reg = 2.0;
  m.lambda_schedule = 1.0;
  std::vector<double> lambdas;
  for (std::uint64_t r = 0; r < 5; ++r) lambdas.push_back(scheduled_round_lambda(m, r, 5));
  EXPECT_EQ(lambdas, (std::vector<double>{2.0, 2.5, 3.0, 3.5, 4.0}));
  EXPECT_EQ(scheduled_round_lambda(m, 0, 1), 2.0);

  m.max_depth = 6;
  m.phase_schedule = "0.5:3,1.0:full";
  m.task = "binary";
  m.rank_mix_alpha = 0.7;
  m.rank_mix_start_frac = 0.3;
  m.binary_focus_gamma = 2.0;
  m.binary_focus_end_frac = 0.5;
  StateFixture f(m, uniform_bins(20, 2), 10);
  for (std::uint64_t r = 0; r < 10; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(scheduled_round_depth(*f.s, r), r < 5 ? 3u : 6u);
    apply_round_schedules(*f.s, r);
    EXPECT_EQ(f.s->model.rank_mix_alpha, r < 3 ? 0.0 : 0.7);
    EXPECT_EQ(f.s->model.binary_focus_gamma, r < 5 ? 2.0 : 0.0);
  }
  // The wrap-up puts the bases back.
  wrap_up_training(*f.s);
  EXPECT_EQ(f.model.rank_mix_alpha, 0.7);
  EXPECT_EQ(f.model.binary_focus_gamma, 2.0);
}

TEST(TrainingGradients, SampleWeightsMomentumAndClipping) {
  std::vector<double> g = {1.0, 1.0, 1.0, 1.0, 1.0}, h = g;
  const std::vector<double> w = {2.0, -1.0, NaN, INF, 0.5};
  apply_sample_weights(g, h, std::span<const double>(w));
  EXPECT_EQ(g, (std::vector<double>{2.0, 0.0, 0.0, 0.0, 0.5}));
  EXPECT_EQ(h, g);

  TarvoltModel m = make_default_model();  // squared error: grad = margin - y
  m.grad_momentum = 0.5;
  m.grad_clip = 0.75;
  StateFixture f(m, uniform_bins(7, 1));
  LoopState& s = *f.s;
  compute_round_gradients(s, 0);
  // Round 0: raw gradients, clipped to [-0.75, 0.75].
  for (std::size_t r = 0; r < 7; ++r) EXPECT_EQ(s.buffers.grad[r], std::min(0.75, std::max(-0.75, -f.y[r])));
  s.margins.start(7, 1.0);
  compute_round_gradients(s, 1);
  // Round 1: the average of the raw gradients of both rounds, then clipped.
  for (std::size_t r = 0; r < 7; ++r) {
    const double mixed = 0.5 * (1.0 - f.y[r]) + 0.5 * -f.y[r];
    EXPECT_DOUBLE_EQ(s.buffers.grad[r], std::min(0.75, std::max(-0.75, mixed)));
  }
}

TEST(TrainingGradients, PoissonClipShrinksAnUnderPredictedRowsHessianWithItsGradient) {
  // Margins 0, so mu = 1 on every row. Row 0 (y = 6) has the pair g = -5, h = 6; the
  // rows of count 0 have g = 1, h = e^0.7. A clip of c takes row 0 to g = -c and its
  // hessian to 6 c / 5, but never below its curvature mu = 1; the over-predicted rows
  // keep their hessian.
  struct Case {
    double clip, g0, h0, g_zero;
  };
  const double damped = std::exp(0.7);
  for (const Case& c : {Case{1.0, -1.0, 1.2, 1.0}, Case{0.1, -0.1, 1.0, 0.1}, Case{10.0, -5.0, 6.0, 1.0}}) {
    SCOPED_TRACE(c.clip);
    TarvoltModel m = make_default_model();
    m.task = "poisson";
    m.base_score = 0.0;
    m.grad_clip = c.clip;
    StateFixture f(m, uniform_bins(6, 1));
    f.y = {6.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    f.build(10);
    LoopState& s = *f.s;
    compute_round_gradients(s, 0);
    EXPECT_NEAR(s.buffers.grad[0], c.g0, 1e-12);
    EXPECT_NEAR(s.buffers.hess[0], c.h0, 1e-12);
    for (std::size_t r = 1; r < 6; ++r) {
      EXPECT_NEAR(s.buffers.grad[r], c.g_zero, 1e-12) << r;
      EXPECT_NEAR(s.buffers.hess[r], damped, 1e-12) << r;
    }
  }
}

TEST(TrainingGradients, OrthogonalisationGroupsRowsAsScoreSplitTreesDid) {
  // A stump on the self-score column is stored with its split pinned to a raw margin
  // threshold. The next round removes from each row's gradient the mean gradient of
  // the rows that shared its leaf when the stump was added, although the stump's
  // outputs have since reordered the margins.
  TarvoltModel m = make_default_model();  // squared error: grad = margin - y
  m.self_score_splits = true;
  m.ortho_alpha = 0.8;
  StateFixture f(m, uniform_bins(40, 2));
  LoopState& s = *f.s;
  ASSERT_TRUE(s.self_score_active);
  const std::size_t col = static_cast<std::size_t>(s.score_column);
  std::vector<double> start(40);
  for (std::size_t r = 0; r < 40; ++r) start[r] = double(r % 8);
  s.margins.start(start);
  s.binned.rebin_column(s.score_column, s.margins, s.score_bins, true);
  compute_round_gradients(s, 0);
  const std::span<const std::uint16_t> codes = s.binned.feature_codes(col);
  const std::uint16_t cut = codes[3];  // margins 0 to 3 go left
  std::vector<int> left(40);
  for (std::size_t r = 0; r < 40; ++r) left[r] = codes[r] <= cut;
  ASSERT_EQ(std::count(left.begin(), left.end(), 1), 20);

  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  b.apply_split(0, static_cast<std::uint32_t>(col), cut, true, false, 0.0, 0.0f, {NO_FEATURE, NO_FEATURE},
                {0.0f, 0.0f}, false, {});
  b.values[1] = 100.0;  // the low margins end up above the high ones
  b.values[2] = -100.0;
  FinishedTree done;
  done.tree = DecisionTree::from_builder(std::move(b));
  done.lambda = 1.0;
  RoundState r;
  r.lambda = 1.0;
  record_finished_tree(s, r, std::move(done));
  ASSERT_EQ(s.model.trees.back().split_features[0], SCORE_FEATURE);

  // What the loop does between rounds: the round's trees become the previous round's
  // and the score column follows the new margins.
  s.prev_round_begin = 0;
  s.prev_round_end = 1;
  s.prev_round_score_leaves = std::move(s.round_score_leaves);
  s.binned.rebin_column(s.score_column, s.margins, s.score_bins, true);
  compute_round_gradients(s, 1);
  double sum[2] = {0.0, 0.0};
  for (std::size_t row = 0; row < 40; ++row) sum[left[row]] += s.margins[row] - f.y[row];
  for (std::size_t row = 0; row < 40; ++row) {
    const double raw = s.margins[row] - f.y[row];
    EXPECT_DOUBLE_EQ(s.buffers.grad[row], raw - 0.8 * (sum[left[row]] / 20.0)) << row;
  }
}

TEST(TrainingGradients, SplitCriterionOnlyForDepthwise) {
  TarvoltModel m = make_default_model();
  m.task = "binary";
  m.split_criterion = "sign";
  for (const char* policy : {"depthwise", "leafwise"}) {
    SCOPED_TRACE(policy);
    m.grow_policy = policy;
    StateFixture f(m, uniform_bins(30, 2));
    RoundState r;
    compute_round_gradients(*f.s, 0);
    set_round_split_gradients(*f.s, r);
    const std::span<const double> sg = split_grad(*f.s, r);
    if (std::string(policy) == "depthwise") {
      EXPECT_TRUE(r.separate_split);
      for (std::size_t i = 0; i < sg.size(); ++i)
        EXPECT_EQ(sg[i], f.s->buffers.grad[i] > 1e-12 ? 1.0 : (f.s->buffers.grad[i] < -1e-12 ? -1.0 : 0.0));
    } else {
      EXPECT_FALSE(r.separate_split);
      EXPECT_EQ(sg.data(), f.s->buffers.grad.data());
    }
  }
}

TEST(TrainingSampling, GossCountsWeightsAndOrder) {
  TarvoltModel m = make_default_model();
  m.goss_top_rate = 0.2;
  m.goss_other_rate = 0.1;
  m.goss_mode = "classic";
  std::vector<double> g(1000), h(1000, 1.0);
  for (std::size_t r = 0; r < g.size(); ++r) g[r] = (r % 10 == 3) ? 5.0 : 1.0;  // ties everywhere
  ChaCha12Rng rng(1);
  const RowSample s = goss_sample(m, rng, g, h, 0, 1);
  ASSERT_EQ(s.size(), 300u);
  // Top rows: the 100 rows of score 5 in id order, then score-1 rows by id.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(s[i], 10 * i + 3);
  std::vector<std::uint32_t> next;
  for (std::uint32_t r = 0; next.size() < 100; ++r)
    if (r % 10 != 3) next.push_back(r);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), s.begin() + 100));
  std::set<std::uint32_t> sampled(s.begin() + 200, s.end());
  EXPECT_EQ(sampled.size(), 100u);
  for (std::uint32_t r = 0; r < 1000; ++r) {
    const double base = (r % 10 == 3) ? 5.0 : 1.0;
    EXPECT_EQ(g[r], sampled.count(r) ? 8.0 * base : base) << r;
  }

  // One top row at the smallest rate; NaN scores go last.
  m.goss_top_rate = 0.0001;
  m.goss_mode = "newton";
  std::vector<double> g2 = {NaN, 1.0, 3.0, 3.0}, h2 = {1, 1, 1, 1};
  ChaCha12Rng rng2(1);
  const RowSample s2 = goss_sample(m, rng2, g2, h2, 0, 1);
  ASSERT_GE(s2.size(), 1u);
  EXPECT_EQ(s2[0], 2u);

  // Anneal: a = 0.5 in round 0 and 0.2 in round 10 of 11.
  m.goss_top_rate = 0.2;
  m.goss_other_rate = 0.0;
  m.goss_anneal = 0.3;
  std::vector<double> g3(1000, 1.0), h3(1000, 1.0);
  ChaCha12Rng rng3(1);
  EXPECT_EQ(goss_sample(m, rng3, g3, h3, 0, 11).size(), 500u);
  EXPECT_EQ(goss_sample(m, rng3, g3, h3, 10, 11).size(), 200u);
}

TEST(TrainingSampling, GossWeightsTheHessianOfSampledRowsAsTheirGradient) {
  // The sampled small-gradient rows stand for (1 - a) / b times their number: both
  // halves of the Newton step must carry that weight, or every leaf they reach moves
  // by the weight itself. Top rows and unsampled rows keep both untouched.
  struct Case {
    const char* mode;
    double top, other, weight;
  };
  const std::vector<Case> cases = {
      {"classic", 0.2, 0.1, 8.0}, {"newton", 0.3, 0.2, 3.5}, {"newton", 0.1, 0.45, 2.0}, {"classic", 0.5, 0.5, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.top) + " " + std::to_string(c.other));
    TarvoltModel m = make_default_model();
    m.goss_top_rate = c.top;
    m.goss_other_rate = c.other;
    m.goss_mode = c.mode;
    const std::size_t n = 400;
    std::vector<double> g0(n), h0(n);
    for (std::size_t r = 0; r < n; ++r) {  // distinct gradients and hessians, no two alike
      g0[r] = (r % 2 ? -1.0 : 1.0) * (0.25 + 0.01 * static_cast<double>((r * 37) % n));
      h0[r] = 0.5 + 0.003 * static_cast<double>((r * 11) % n);
    }
    std::vector<double> g = g0, h = h0;
    ChaCha12Rng rng(7);
    const RowSample s = goss_sample(m, rng, g, h, 0, 1);
    const std::size_t n_top = static_cast<std::size_t>(std::floor(n * c.top));
    ASSERT_EQ(s.size(), n_top + static_cast<std::size_t>(std::floor(n * c.other)));
    const std::set<std::uint32_t> top(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n_top));
    const std::set<std::uint32_t> sampled(s.begin() + static_cast<std::ptrdiff_t>(n_top), s.end());
    for (std::uint32_t r = 0; r < n; ++r) {
      const double w = sampled.count(r) && !top.count(r) ? c.weight : 1.0;
      EXPECT_DOUBLE_EQ(g[r], g0[r] * w) << "gradient of row " << r;
      EXPECT_DOUBLE_EQ(h[r], h0[r] * w) << "hessian of row " << r;
    }
  }
}

TEST(TrainingSampling, HonestAuditAndCalibrationSplits) {
  BinnedData b = uniform_bins(400, 3);
  ChaCha12Rng rng(5);
  auto split = [&](const TarvoltModel& m, std::size_t sample_size, GrowPolicy policy = GrowPolicy::depthwise,
                   bool extra = false, bool allow_expert = false) {
    MemberRows rows;
    rows.sample.resize(sample_size);
    std::iota(rows.sample.begin(), rows.sample.end(), 0u);
    split_member_rows(m, b, rng, policy, extra, 400, 0, 0, allow_expert, false, rows);
    return rows;
  };
  TarvoltModel honest = make_default_model();
  honest.honest = true;
  honest.honest_fraction = 0.5;
  MemberRows r = split(honest, 101);
  EXPECT_EQ(r.holdout_rows.size(), 51u);
  EXPECT_EQ(r.structure().size(), 50u);
  honest.honest_fraction = 0.0;
  r = split(honest, 100);  // subsample 1: the split form with the fraction clamped to 0.1
  EXPECT_EQ(r.holdout_rows.size(), 10u);
  honest.subsample_rate = 0.8;
  r = split(honest, 320);
  EXPECT_EQ(r.structure().size(), 320u);
  ASSERT_EQ(r.holdout_rows.size(), 80u);
  for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(r.holdout_rows[i], 320 + i);

  TarvoltModel audit = make_default_model();
  audit.split_audit_fraction = 0.3;
  audit.complement_debias_mode = 2;
  r = split(audit, 40);
  EXPECT_TRUE(r.use_audited_grower);
  EXPECT_EQ(r.holdout_rows.size(), 12u);
  EXPECT_EQ(r.structure().size(), 28u);
  r = split(audit, 40, GrowPolicy::depthwise, /*extra=*/true);
  EXPECT_FALSE(r.use_audited_grower);
  EXPECT_EQ(r.structure().size(), 40u);
  // Nothing held out: the structure rows are the sample itself, not a copy of it.
  EXPECT_TRUE(r.structure_is_sample);
  EXPECT_TRUE(r.structure_rows.empty());
  EXPECT_EQ(r.structure().data(), r.sample.data());
  r = split(audit, 40, GrowPolicy::adaptive);
  EXPECT_FALSE(r.use_audited_grower);

  // An eligible fit withholds a quarter of the rows, by their hash, as calibration rows
  // for admission, and binary margins take the plain update.
  TarvoltModel expert = make_default_model();
  expert.expert_leaf_admission = true;
  expert.expert_min_leaf = 10;
  expert.expert_min_cal = 10;
  ASSERT_TRUE(is_expert_admission_eligible(expert, b.is_categorical));
  EXPECT_TRUE(expert_calibration_applies(expert, b, false));
  r = split(expert, 400, GrowPolicy::depthwise, false, /*allow_expert=*/true);
  EXPECT_EQ(r.structure().size() + r.calibration_rows.size(), 400u);
  EXPECT_GT(r.calibration_rows.size(), 50u);
  expert.task = "binary";
  std::vector<std::uint32_t> fit, cal;
  const std::vector<std::uint32_t> all(r.sample.begin(), r.sample.end());
  split_expert_calibration(expert.seed, 0, 0, all, fit, cal);
  EXPECT_EQ(cal, r.calibration_rows);
  for (std::uint32_t row : cal) EXPECT_EQ(splitmix64_finalize(expert.seed + row) % 4, 0u);
}

TEST(TrainingSampling, BaggingWeightsOneDrawPerListingAndMeanForRepeats) {
  const double temperature = 2.0;
  const std::vector<std::uint32_t> rows{3, 0, 3, 5, 3};
  std::vector<double> grad{1.0, 2.0, 3.0, -4.0, 5.0, 6.0}, hess{0.5, 0.5, 0.5, 0.25, 0.5, 0.125};
  ChaCha12Rng rng(7), twin(7);
  apply_bagging_weights(rng, temperature, rows, grad, hess);
  std::vector<double> draw(rows.size());
  for (double& d : draw) d = std::max(-std::log(std::max(twin.next_f64(), 1e-300)) * temperature, 0.001);
  // One draw per listing, in order: both generators stand at the same place.
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
  // A row listed once takes its own draw exactly.
  EXPECT_EQ(grad[0], 1.0 * draw[1]);
  EXPECT_EQ(hess[0], 0.5 * draw[1]);
  EXPECT_EQ(grad[5], 6.0 * draw[3]);
  EXPECT_EQ(hess[5], 0.125 * draw[3]);
  // Row 3 is listed three times: each copy carries the mean, so together they weigh
  // the sum of their draws (not three times their product).
  const double mean = (draw[0] + draw[2] + draw[4]) / 3.0;
  EXPECT_DOUBLE_EQ(grad[3], -4.0 * mean);
  EXPECT_DOUBLE_EQ(hess[3], 0.25 * mean);
  // Rows outside the list keep their values.
  EXPECT_EQ(grad[1], 2.0);
  EXPECT_EQ(grad[2], 3.0);
  EXPECT_EQ(grad[4], 5.0);
  EXPECT_EQ(hess[4], 0.5);
}

TEST(TrainingSampling, AutomaticAuditFraction) {
  BinnedData b;
  b.n_features = 10;
  b.is_categorical.assign(10, false);
  b.bin_edges.assign(10, std::vector<double>(5, 0.0));
  b.is_categorical[2] = b.is_categorical[7] = true;
  b.bin_edges[2].assign(255, 0.0);
  b.bin_edges[7].assign(40, 0.0);
  const AuditChoice c = choose_audit(make_default_model(), b, GrowPolicy::depthwise, false, 300);
  EXPECT_EQ(c.fraction, 0.3);
  EXPECT_EQ(c.debias_mode, 2);
  EXPECT_EQ(choose_audit(make_default_model(), b, GrowPolicy::depthwise, false, 255).fraction, 0.0);
  EXPECT_EQ(choose_audit(make_default_model(), b, GrowPolicy::leafwise, false, 300).fraction, 0.0);
}

TEST(TrainingDispatch, GrowerChoice) {
  struct Case { const char* policy; bool audited_rows; bool honest; bool extra; GrowerKind kind; };
  const std::vector<Case> cases = {
      {"leafwise", true, false, false, GrowerKind::best_first},
      {"trunk1_balanced", false, false, false, GrowerKind::trunk_balanced},
      {"oblivious", true, true, false, GrowerKind::oblivious},
      {"depthwise", true, false, false, GrowerKind::audited},
      {"depthwise", false, true, false, GrowerKind::audited},
      {"depthwise", true, false, true, GrowerKind::depthwise},
      {"depthwise", false, false, false, GrowerKind::depthwise},
      {"adaptive", true, false, false, GrowerKind::depthwise},
      {"Depthwise", true, false, false, GrowerKind::depthwise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    TarvoltModel m = make_default_model();
    m.honest = c.honest;
    TreeSettings t;
    t.policy = parse_grow_policy(c.policy);
    t.extra_trees = c.extra;
    MemberRows rows;
    rows.debias_mode = 1;
    rows.use_audited_grower = c.audited_rows;
    rows.holdout_rows = {1, 2, 3};
    EXPECT_EQ(choose_grower(m, t, rows), c.kind);
    rows.holdout_rows.clear();
    if (c.kind == GrowerKind::audited) {
      EXPECT_EQ(choose_grower(m, t, rows), GrowerKind::depthwise);
    }
  }
}

TEST(TrainingDispatch, HeteroMemberVariants) {
  TarvoltModel m = make_default_model();
  m.hetero_trees = true;
  StateFixture f(m, uniform_bins(20, 2));
  RoundState r;
  r.depth = 6;
  r.lambda = 2.0;
  r.members = 3;
  const TreeSettings a = member_job_settings(*f.s, r, 0), b = member_job_settings(*f.s, r, 1),
                     c = member_job_settings(*f.s, r, 2);
  EXPECT_EQ(a.policy, GrowPolicy::depthwise);
  EXPECT_EQ(b.policy, GrowPolicy::oblivious);
  EXPECT_EQ(c.policy, GrowPolicy::depthwise);
  EXPECT_EQ(a.depth, 6u);
  EXPECT_EQ(b.depth, 5u);
  EXPECT_EQ(c.depth, 7u);
  EXPECT_EQ(b.lambda, 4.0);
  EXPECT_EQ(c.lambda, 1.0);
  EXPECT_TRUE(c.extra_trees);
  r.depth = 0;
  EXPECT_EQ(member_job_settings(*f.s, r, 1).depth, 2u);
  r.members = 2;
  EXPECT_EQ(member_job_settings(*f.s, r, 1).policy, GrowPolicy::depthwise);
}

// The split bin of the stumps of the step-check cases.
constexpr std::uint16_t STUMP_BIN = 15;

// Relabels a "binary" state (margins 0) by feature 0's bins: rows at or below STUMP_BIN
// are positive when `left(r)`, the others when `right(r)`; then sets the loop up again.
template <class Left, class Right>
void relabel_by_stump(StateFixture& f, Left left, Right right) {
  const std::span<const std::uint16_t> codes = f.bins.feature_codes(0);
  for (std::size_t r = 0; r < f.y.size(); ++r)
    f.y[r] = (codes[r] <= STUMP_BIN ? left(r) : right(r)) ? 1.0 : 0.0;
  f.build(10);
}

TarvoltModel focal_model(double learning_rate) {
  TarvoltModel m = make_default_model();
  m.task = "binary";
  m.base_score = 0.0;
  m.binary_focus_gamma = 2.0;
  m.learning_rate = learning_rate;
  return m;
}

// Focal loss of the rows at or beyond STUMP_BIN (right leaf) when all sit at `margin`.
double right_leaf_focal_loss(const StateFixture& f, double margin) {
  const FocalRowLoss loss = *focal_row_loss(f.model, f.y);
  const std::span<const std::uint16_t> codes = f.bins.feature_codes(0);
  double total = 0.0;
  for (std::size_t r = 0; r < f.y.size(); ++r)
    if (codes[r] > STUMP_BIN) total += loss(margin, f.y[r]);
  return total;
}

TEST(TrainingMargins, FocalStepCheckJudgesTheRateScaledStep) {
  // Right leaf 90% positive: a step of `value` x 0.3 towards the positives lowers its
  // rows' focal loss, while the full `value` would overshoot. The loop moves the rows by
  // the rate-scaled step, so that leaf keeps its whole value; a value whose scaled step
  // overshoots too is cut. The left leaf (all negatives, stepping down) always passes.
  struct Case {
    double value;
    bool kept;
  };
  for (const Case c : {Case{3.0, true}, Case{4.0, true}, Case{10.0, false}}) {
    SCOPED_TRACE(c.value);
    StateFixture f(focal_model(0.3), uniform_bins(400, 2));
    relabel_by_stump(f, [](std::size_t) { return false; }, [](std::size_t r) { return r % 10 < 9; });
    LoopState& s = *f.s;
    const double at_zero = right_leaf_focal_loss(f, 0.0);
    ASSERT_GT(right_leaf_focal_loss(f, c.value), at_zero) << "the full value must overshoot";
    ASSERT_EQ(right_leaf_focal_loss(f, 0.3 * c.value) <= at_zero, c.kept);
    RoundState r;
    FinishedTree t;
    t.tree = stump(STUMP_BIN, -3.0, c.value);
    record_finished_tree(s, r, std::move(t));
    const DecisionTree& stored = f.model.trees.back();
    EXPECT_EQ(stored.values[1], -3.0);
    if (c.kept)
      EXPECT_EQ(stored.values[2], c.value);
    else
      EXPECT_LT(stored.values[2], c.value);
  }
}

TEST(TrainingMargins, StepCheckCutsGoBackIntoTheMonotoneRangesBeforeTheMarginsMove) {
  // Rising in feature 0: the grown stump (0.5, 3.0) is in order, but the right leaf's
  // rows are half positive, so every step up raises their loss and the check cuts it to
  // 0, below its left sibling. The stored tree must be back in order, and the margins
  // must hold exactly that tree: the wrap-up clamps the stored trees again, and margins
  // moved by the unclamped tree would drift from the model.
  TarvoltModel m = focal_model(1.0);
  m.monotone_constraints = {1, 0};
  StateFixture f(m, uniform_bins(400, 2));
  relabel_by_stump(f, [](std::size_t r) { return r % 10 < 8; }, [](std::size_t r) { return r % 2 == 0; });
  LoopState& s = *f.s;
  RoundState r;
  const std::vector<double> before(s.margins.begin(), s.margins.end());
  FinishedTree t;
  t.tree = stump(STUMP_BIN, 0.5, 3.0);
  record_finished_tree(s, r, std::move(t));
  const DecisionTree& stored = f.model.trees.back();
  EXPECT_LT(stored.values[2], 3.0) << "the check must cut the right leaf";
  EXPECT_LE(stored.values[1], stored.values[2]);
  DecisionTree wrapped = stored;
  EXPECT_FALSE(clamp_tree_to_monotone(wrapped, s.monotone_signs)) << "the wrap-up would move it";
  std::vector<double> want = before;
  add_tree_to_margin(stored, f.bins, want, tree_rate(s, r));
  EXPECT_TRUE(same_doubles(s.margins, want));
}

// A row sample is an uneven sample (its grown trees take the descent test on every
// output) when two rows of positive weight differ in weight; rows of weight 0 take no
// part in the fit and make no sample uneven. A GOSS sample is uneven whatever the
// weights (its small-gradient rows stand in for the rest), and a tree grown on every row
// is no sample at all. The fit's monotone signs reach the rule through the same query.
TEST(TrainingMargins, TheGateReadsGossAndRowSamplesOfUnevenWeightsAsUnevenSamples) {
  struct Case {
    const char* name;
    std::vector<double> weights;  // empty: none
    bool uneven;
  };
  const std::vector<Case> cases = {
      {"no weights", {}, false},
      {"ones, zeros aside", {0, 1, 1, 0, 1, 1}, false},
      {"twos, zeros aside", {2, 0, 2, 2, 0, 2}, false},
      {"one heavier row", {1, 1, 2, 1, 1, 1}, true},
      {"one heavier row, zeros aside", {0, 1, 3, 1, 0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoltModel m = make_default_model();
    m.task = "binary";
    m.monotone_constraints = {1, 0};
    StateFixture f(m, uniform_bins(6, 2));
    f.y = {0, 1, 0, 1, 1, 0};
    f.weights = c.weights;
    f.build(10);
    EXPECT_EQ(f.s->uneven_weights, c.uneven);
    struct Sample {
      const char* name;
      double subsample_rate;
      bool goss, sampled, uneven_sample;
    };
    for (const Sample& smp : {Sample{"every row", 1.0, false, false, false},
                              Sample{"row sample", 0.5, false, true, c.uneven},
                              Sample{"GOSS", 1.0, true, true, true}}) {
      SCOPED_TRACE(smp.name);
      f.model.subsample_rate = smp.subsample_rate;
      RoundState r;
      r.goss = smp.goss;
      const StepGateQuery q = loop_gate_query(*f.s, StepRoute::grown, &r);
      ASSERT_TRUE(q.loss.has_value());
      EXPECT_EQ(q.facts.sampled, smp.sampled);
      EXPECT_EQ(q.facts.uneven_sample, smp.uneven_sample);
      const std::optional<LeafStepRule> rule = route_step_rule(q.loss, q.route, q.facts, q.lambda);
      ASSERT_TRUE(rule.has_value());
      EXPECT_EQ(rule->cut, smp.uneven_sample ? StepScope::every_output
                           : smp.sampled     ? StepScope::past_gate
                                             : StepScope::none);
      EXPECT_EQ(std::vector<std::int8_t>(rule->monotone.begin(), rule->monotone.end()), m.monotone_constraints);
    }
  }
}

TEST(TrainingMargins, DartDropAndTail) {
  TarvoltModel m = make_default_model();
  m.dart_rate = 1.0;  // every tree is dropped
  m.learning_rate = 0.5;
  StateFixture f(m, uniform_bins(50, 2));
  LoopState& s = *f.s;
  const std::vector<double> start(s.margins.begin(), s.margins.end());
  const std::vector<double> weights = {1.0, 0.5, 1.0};
  for (std::size_t t = 0; t < 3; ++t) {
    f.model.trees.push_back(stump(static_cast<std::uint16_t>(8 * t + 5), 1.0 + t, -2.0 * t));
    f.model.dart_tree_weights.push_back(weights[t]);
    s.dart.outputs.push_back(tree_outputs_binned(f.model.trees[t], f.bins, 50));
    s.margins.add_outputs(
        pass_unruled(UnruledRoute::put_back, f.model.trees, t, 0.5 * weights[t], s.dart.outputs[t]));
  }
  const std::vector<double> full(s.margins.begin(), s.margins.end());
  RoundState round;
  compute_round_gradients(s, 1);
  drop_dart_trees(s, round);
  EXPECT_EQ(s.dart.dropped, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_DOUBLE_EQ(round.tree_weight, 2.5 / 4.0);
  for (std::size_t r = 0; r < 50; ++r) EXPECT_NEAR(s.margins[r], start[r], 1e-12);
  // Gradients were recomputed at the reduced margins.
  for (std::size_t r = 0; r < 50; ++r) EXPECT_NEAR(s.buffers.grad[r], s.margins[r] - f.y[r], 1e-12);
  restore_dart_trees(s);
  EXPECT_EQ(f.model.dart_tree_weights, (std::vector<double>{0.75, 0.375, 0.75}));
  for (std::size_t r = 0; r < 50; ++r) {
    double expected = start[r];
    for (std::size_t t = 0; t < 3; ++t) expected += 0.5 * 0.75 * weights[t] * s.dart.outputs[t][r];
    EXPECT_NEAR(s.margins[r], expected, 1e-12);
  }

  // Without DART nothing is drawn and the weight is 1.
  TarvoltModel plain = make_default_model();
  StateFixture g(plain, uniform_bins(50, 2));
  ChaCha12Rng before = g.s->rng;
  RoundState r2;
  drop_dart_trees(*g.s, r2);
  EXPECT_EQ(r2.tree_weight, 1.0);
  EXPECT_EQ(before.next_u64(), g.s->rng.next_u64());
}

TEST(TrainingMargins, FoldOrderedCopiesMoveByTheOtherFoldsUnderTheirOwnGradients) {
  // One leaf (a single-node tree) over 6 rows: folds 0, 0, 1, 1, 2, 2. Each copy has
  // gradients of its own (fold-major).
  TreeBuilder tb = TreeBuilder::with_capacity(1);
  tb.push_leaf();
  const DecisionTree leaf = DecisionTree::from_builder(std::move(tb));
  BinnedData b = uniform_bins(6, 1);
  const std::vector<double> g = {1, 2, 3, 4, 5, 6,  10, 20, 30, 40, 50, 60,  -1, -1, -1, -1, 7, 7};
  const std::vector<double> h(18, 1.0);
  const std::vector<std::uint8_t> fold = {0, 0, 1, 1, 2, 2};
  std::vector<double> fm(18, 1.0);
  update_fold_ordered_margins(leaf, b, g, h, 1.0, 0.5, 0.0, 0.0, fold, 3, {}, fm);
  // Copy f moves at every row, by its own gradients over the rows outside fold f:
  // copy 0 over rows 2-5, copy 1 over rows 0, 1, 4, 5, copy 2 over rows 0-3.
  const double want[3] = {1.0 - 18.0 / 5.0 * 0.5, 1.0 - 140.0 / 5.0 * 0.5, 1.0 + 4.0 / 5.0 * 0.5};
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(fm[f * 6 + i], want[f]) << f << " " << i;

  // A leaf whose rows all lie in one fold leaves that fold's copy alone; the other
  // copy learns from its rows. Fold 0 holds the stump's left rows, fold 1 its right.
  const DecisionTree two = stump(b.feature_codes(0)[0], 0.0, 0.0);
  std::vector<std::uint8_t> fold2(6);
  double sum[2][2] = {{0.0, 0.0}, {0.0, 0.0}};  // [copy][fold]
  double rows_in[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < 6; ++i) {
    fold2[i] = b.feature_codes(0)[i] <= b.feature_codes(0)[0] ? 0 : 1;
    for (std::size_t f = 0; f < 2; ++f) sum[f][fold2[i]] += g[f * 6 + i];
    rows_in[fold2[i]] += 1.0;
  }
  ASSERT_GT(rows_in[0], 0.0);
  ASSERT_GT(rows_in[1], 0.0);
  std::vector<double> fm2(12, 0.0);
  update_fold_ordered_margins(two, b, std::span<const double>(g).first(12),
                              std::span<const double>(h).first(12), 0.0, 1.0, 0.0, 0.0, fold2, 2, {}, fm2);
  for (std::size_t i = 0; i < 6; ++i) {
    const bool left = fold2[i] == 0;
    EXPECT_EQ(fm2[i], left ? 0.0 : -sum[0][1] / rows_in[1]) << i;
    EXPECT_EQ(fm2[6 + i], left ? -sum[1][0] / rows_in[0] : 0.0) << i;
  }
}

TEST(TrainingMargins, FoldOrderedCopiesStepByTheFlooredNewtonValue) {
  // Without L2, a copy whose other-fold rows are all predicted with confidence has a
  // hessian sum of 1e-6: it steps by -G / 0.1 as the model's own leaf does, not by
  // -G / 1e-6. One leaf over 4 rows in folds 0, 0, 1, 1.
  TreeBuilder tb = TreeBuilder::with_capacity(1);
  tb.push_leaf();
  const DecisionTree leaf = DecisionTree::from_builder(std::move(tb));
  BinnedData b = uniform_bins(4, 1);
  const std::vector<double> g = {0.5, 0.5, 0.5, 0.5,  -0.25, -0.25, -0.25, -0.25};
  const std::vector<double> h(8, 2.5e-7);
  const std::vector<std::uint8_t> fold = {0, 0, 1, 1};
  std::vector<double> fm(8, 0.0);
  update_fold_ordered_margins(leaf, b, g, h, 0.0, 0.3, 0.0, 0.0, fold, 2, {}, fm);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(fm[i], -1.0 / 0.1 * 0.3) << i;
    EXPECT_DOUBLE_EQ(fm[4 + i], 0.5 / 0.1 * 0.3) << i;
  }
  // A hessian sum with lambda above the floor divides as it is.
  std::fill(fm.begin(), fm.end(), 0.0);
  update_fold_ordered_margins(leaf, b, g, h, 0.2, 0.3, 0.0, 0.0, fold, 2, {}, fm);
  EXPECT_DOUBLE_EQ(fm[0], -1.0 / (5e-7 + 0.2) * 0.3);
}

TEST(TrainingMargins, FoldOrderedCopiesFitTablesOfTheirOwn) {
  // A single leaf holding a table over feature 0 (coarse cells of four bin codes each).
  // Each copy moves a row by its cell's value over the other folds' rows
  // of the cell, shrunk toward the copy's leaf value; without such tables the copies
  // never absorb what the model's cells fit.
  const std::size_t n = 12;
  BinnedData b = uniform_bins(n, 1);
  TreeBuilder tb = TreeBuilder::with_capacity(1);
  tb.push_leaf();
  DecisionTree tree = DecisionTree::from_builder(std::move(tb));
  CatLookup table;
  table.is_numeric = true;
  table.n_coarse_bins = 64;
  table.bin_values.assign(64, 0.0);
  tree.cat_lookups.assign(1, table);
  std::vector<std::size_t> cell(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::uint64_t> c = lookup_cell_binned(*tree.cat_lookups[0], b, i);
    ASSERT_TRUE(c.has_value());
    cell[i] = static_cast<std::size_t>(*c);
  }
  ASSERT_GE(std::set<std::size_t>(cell.begin(), cell.end()).size(), 2u);
  std::vector<std::uint8_t> fold(n);
  std::vector<double> g(2 * n), h(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    fold[i] = static_cast<std::uint8_t>(i % 2);
    for (std::size_t f = 0; f < 2; ++f) {
      g[f * n + i] = (cell[i] % 2 == 0 ? -1.0 : 2.0) * double(f + 1) + 0.1 * double(i);
      h[f * n + i] = 0.5 + 0.05 * double(i);
    }
  }
  const double lambda = 1.0, step = 0.3, strength = 2.0;
  std::vector<double> fm(2 * n, 0.0);
  update_fold_ordered_margins(tree, b, g, h, lambda, step, strength, 0.0, fold, 2, {}, fm);
  for (std::size_t f = 0; f < 2; ++f) {
    double G = 0.0, H = 0.0;
    std::vector<double> Gc(64, 0.0), Hc(64, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (fold[i] == f) continue;
      G += g[f * n + i];
      H += h[f * n + i];
      Gc[cell[i]] += g[f * n + i];
      Hc[cell[i]] += h[f * n + i];
    }
    const double a = -G / (H + lambda);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = cell[i];
      const double want = (a * strength - Hc[c] * Gc[c] / (lambda + Hc[c])) / (strength + Hc[c]) * step;
      EXPECT_NEAR(fm[f * n + i], want, 1e-12) << f << " " << i;
    }
  }
}

TEST(TrainingValidation, EarlyStoppingSequence) {
  TarvoltModel m = make_default_model();
  m.early_stopping_rounds = 3;
  StateFixture f(m, uniform_bins(10, 1));
  f.eval = EvalSet{};
  f.eval->n_rows = 1;
  f.eval->y = {0.0};
  f.eval->codes = {0};
  f.build(10);
  LoopState& s = *f.s;
  // One evaluation row with target 0: the loss is the margin squared.
  const std::vector<double> losses = {1.0, 0.9, 0.9, 0.95, 0.91};
  const std::vector<bool> stops = {false, false, false, false, true};
  for (std::size_t i = 0; i < losses.size(); ++i) {
    f.model.trees.push_back(stump(3, 0.0, 0.0));
    s.eval_margins[0] = std::sqrt(losses[i]);
    EXPECT_EQ(validate_round(s, i), stops[i]) << i;
  }
  EXPECT_EQ(s.stop.best_trees, 2u);
  EXPECT_EQ(f.model.val_losses.size(), 5u);

  // An infinite first loss is no improvement.
  StateFixture g(m, uniform_bins(10, 1));
  g.eval = f.eval;
  g.build(10);
  g.model.trees.push_back(stump(3, 0.0, 0.0));
  g.s->eval_margins[0] = INF;
  EXPECT_FALSE(validate_round(*g.s, 0));
  EXPECT_EQ(g.s->stop.best_trees, 0u);
  EXPECT_FALSE(g.s->stop.finite_best);
}

TEST(TrainingValidation, TruncationCutsTreesWeightsAndSampleSets) {
  TarvoltModel m = make_default_model();
  m.early_stopping_rounds = 2;
  StateFixture f(m, uniform_bins(10, 1));
  f.eval = EvalSet{};
  f.eval->n_rows = 1;
  f.build(10);
  for (int t = 0; t < 5; ++t) {
    f.model.trees.push_back(stump(3, t, t));
    f.model.dart_tree_weights.push_back(0.5);
    f.model.tree_in_sample.push_back({std::uint64_t(t)});
  }
  f.s->stop.best_trees = 3;
  f.s->stop.finite_best = true;
  f.s->stop.best_tree_weights = {1.0, 0.75, 0.5};
  truncate_to_best_round(*f.s);
  EXPECT_EQ(f.model.trees.size(), 3u);
  EXPECT_EQ(f.model.dart_tree_weights, (std::vector<double>{1.0, 0.75, 0.5}));
  EXPECT_EQ(f.model.tree_in_sample.size(), 3u);
}

TEST(TrainingValidation, OutOfBagPlateauLowersTheTreeScale) {
  TarvoltModel m = make_default_model();
  m.ordered_boost = true;
  m.subsample_rate = 0.5;
  StateFixture f(m, uniform_bins(100, 1));
  LoopState& s = *f.s;
  for (int t = 0; t < 5; ++t) f.model.trees.push_back(stump(3, 0.0, 0.0));
  std::fill(s.oob.count.begin(), s.oob.count.end(), 2);
  check_out_of_bag_plateau(s);  // first check: the loss improves on +inf
  EXPECT_EQ(s.oob.patience, 0u);
  std::vector<double> scales;
  for (int i = 0; i < 12; ++i) {
    check_out_of_bag_plateau(s);
    scales.push_back(s.oob.tree_scale);
  }
  // Three checks without improvement lower the scale by 0.7, never below 0.25.
  EXPECT_EQ(scales[1], 1.0);
  EXPECT_DOUBLE_EQ(scales[2], 0.7);
  EXPECT_DOUBLE_EQ(scales[5], 0.49);
  EXPECT_DOUBLE_EQ(scales[8], 0.343);
  EXPECT_DOUBLE_EQ(scales[11], 0.25);
}

}  // namespace
