// Gradients and hessians of every single-output task, the block kernels and their
// independence of the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "objective/gradient_kernels.hpp"
#include "objective/objectives.hpp"
#include "objective/rank_mixing.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

double sig(double z) { return 1.0 / (1.0 + std::exp(-z)); }

void expect_same(double want, double got, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " got " << got;
  } else {
    EXPECT_NEAR(want, got, 1e-12 * std::max(1.0, std::fabs(want))) << what;
  }
}

struct GradCase {
  std::string name;
  std::function<void(TarvoltModel&)> setup;
  std::vector<double> y, m, g, h;
};

GradientBuffers run(const TarvoltModel& model, const std::vector<double>& y,
                    const std::vector<double>& m) {
  GradientBuffers b{std::vector<double>(m.size(), -7.0), std::vector<double>(m.size(), -7.0)};
  compute_gradients(model, y, m, b.grad, b.hess);
  return b;
}

TEST(ObjectiveGradients, PerTaskTable) {
  const double d_auto = 1.345 * 1.4826;  // MAD 1 around the median
  const double p25 = -std::log(3.0);      // sigma(p25) = 0.25
  auto task = [](const char* t) { return [t](TarvoltModel& m) { m.task = t; }; };
  const std::vector<GradCase> cases = {
      {"squared error", task("regression"), {1, 0, -2}, {1.5, -2, 3}, {0.5, -2, 5}, {1, 1, 1}},
      {"huber fixed delta 1",
       [](TarvoltModel& m) { m.huber_delta = 1.0; },
       {0, 3, 0, 0},
       {0.5, 0, 1, NaN},
       {0.5, -1, 1, NaN},
       {1, 1.0 / 3.0, 1, NaN}},
      {"huber automatic delta, odd sample (residuals 0 1 2 3 10)",
       [](TarvoltModel& m) { m.huber_delta = -1.0; },
       {0, 0, 0, 0, 0},
       {0, 1, 2, 3, 10},
       {0, 1, d_auto, d_auto, d_auto},
       {1, 1, d_auto / 2, d_auto / 3, d_auto / 10}},
      {"huber automatic delta ignores non-finite residuals",
       [](TarvoltModel& m) { m.huber_delta = -1.0; },
       {0, 0, 0, 0, 0, 0},
       {0, 1, INF, 2, 3, 10},
       {0, 1, d_auto, d_auto, d_auto, d_auto},
       {1, 1, 0, d_auto / 2, d_auto / 3, d_auto / 10}},
      {"huber automatic delta with 3 finite residuals: squared error",
       [](TarvoltModel& m) { m.huber_delta = -1.0; },
       {0, 0, 0, 0},
       {0, 5, NaN, 50},
       {0, 5, NaN, 50},
       {1, 1, 1, 1}},
      {"huber automatic delta with MAD 0: squared error",
       [](TarvoltModel& m) { m.huber_delta = -1.0; },
       {0, 0, 0, 0, 0},
       {2, 2, 2, 2, 9},
       {2, 2, 2, 2, 9},
       {1, 1, 1, 1, 1}},
      {"huber delta NaN: squared error",
       [](TarvoltModel& m) { m.huber_delta = NaN; },
       {0},
       {40},
       {40},
       {1}},
      // The hessian is max(e^0.7 mu, y): a row of mu ~ 0 and y 3 curves by 3, not by the
      // floor; a row of mu 1 and y 1 by e^0.7. mu is capped at 1e101 only (a margin of
      // 40 keeps its e^40, which a cap at 1e15 once turned into a pull upward).
      {"poisson caps, hessian max(e^0.7 mu, y)",
       task("poisson"),
       {2, 3, 1, 0, 5},
       {240, -800, 0, -800, 40},
       {1e101 - 2, -3, 0, 0, std::exp(40.0) - 5},
       {POISSON_HESSIAN_DAMPING * 1e101, 3, POISSON_HESSIAN_DAMPING, 1e-16,
        POISSON_HESSIAN_DAMPING * std::exp(40.0)}},
      {"binary plain",
       task("binary"),
       {1, 0, 1},
       {0, 0, INF},
       {-0.5, 0.5, 0},
       {0.25, 0.25, 1e-16}},
      {"binary class weights [0, 2]: w_neg 1, w_pos 2",
       [](TarvoltModel& m) {
         m.task = "binary";
         m.class_weights = {0.0, 2.0};
       },
       {1, 0},
       {0, 0},
       {-1, 0.5},
       {0.5, 0.25}},
      {"binary one class weight: both 1",
       [](TarvoltModel& m) {
         m.task = "binary";
         m.class_weights = {5.0};
       },
       {1, 0},
       {0, 0},
       {-0.5, 0.5},
       {0.25, 0.25}},
      {"binary focal gamma 2: p 0.25 positive factor 2.25, p 0.5 factor 1, p 0 factor 4",
       [](TarvoltModel& m) {
         m.task = "binary";
         m.binary_focus_gamma = 2.0;
       },
       {1, 1, 1, 0},
       {p25, 0, -INF, p25},
       {-0.75 * 2.25, -0.5, -4, 0.25 * 0.25},
       {0.1875 * 2.25, 0.25, 4e-16, 0.1875 * 0.25}},
      {"binary rank mix with one class only: plain weighted logistic",
       [](TarvoltModel& m) {
         m.task = "binary";
         m.rank_mix_alpha = 0.5;
         m.class_weights = {1.0, 3.0};
       },
       {1, 1},
       {0, p25},
       {-1.5, -0.75 * 3},
       {0.75, 0.1875 * 3}},
      {"rank with all labels 0: plain logistic",
       task("rank"),
       {0, 0},
       {0, p25},
       {0.5, 0.25},
       {0.25, 0.1875}},
      {"unknown task differing in case: squared error",
       task("Regression"),
       {1},
       {4},
       {3},
       {1}},
      {"multiclass: squared error", task("multiclass"), {1}, {-1}, {-2}, {1}},
      {"empty task: squared error", task(""), {0.5}, {0}, {-0.5}, {1}},
  };
  for (const GradCase& c : cases) {
    TarvoltModel model;
    c.setup(model);
    const GradientBuffers b = run(model, c.y, c.m);
    for (std::size_t i = 0; i < c.y.size(); ++i) {
      expect_same(c.g[i], b.grad[i], c.name + " grad " + std::to_string(i));
      expect_same(c.h[i], b.hess[i], c.name + " hess " + std::to_string(i));
    }
  }
}

TEST(ObjectiveGradients, EmptyInputWritesNothingForEveryTask) {
  for (const char* t : {"regression", "binary", "poisson", "rank", "other"}) {
    TarvoltModel model;
    model.task = t;
    model.huber_delta = -1.0;
    model.rank_mix_alpha = 0.5;
    std::vector<double> none;
    EXPECT_NO_THROW(compute_gradients(model, none, none, none, none)) << t;
  }
}

TEST(ObjectiveGradients, BinaryClassWeightsTable) {
  struct Case {
    std::vector<double> weights;
    double neg, pos;
  };
  const double sub = 5e-324;
  const std::vector<Case> cases = {
      {{}, 1, 1},          {{4.0}, 1, 1},        {{0.0, 2.0}, 1, 2},
      {{NaN, INF}, 1, 1},  {{-1.0, sub}, 1, sub}, {{2.0, 3.0, 7.0}, 2, 3},
  };
  for (const Case& c : cases) {
    TarvoltModel model;
    model.class_weights = c.weights;
    const LogisticWeights w = binary_class_weights(model);
    EXPECT_EQ(w.neg_weight, c.neg);
    EXPECT_EQ(w.pos_weight, c.pos);
  }
}

TEST(ObjectiveGradients, AutomaticHuberSamplesEveryThirdRowAt40000Rows) {
  // Rows 0, 3, 6, ... carry residuals (k mod 5); every other row a residual of 1000
  // that would dominate the median if it were sampled.
  const std::size_t n = 40000;
  std::vector<double> y(n, 0.0), m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = i % 3 == 0 ? double((i / 3) % 5) : 1000.0;
  const auto d = automatic_huber_threshold(y, m);
  ASSERT_TRUE(d.has_value());
  // Sample values 0..4 -> median 2, deviations' median 1.
  EXPECT_DOUBLE_EQ(*d, 1.345 * 1.4826);

  // Even count: residuals 0 1 2 3 -> median 1.5, deviations .5 .5 1.5 1.5 -> MAD 1.
  const auto even = automatic_huber_threshold(std::vector<double>{0, 0, 0, 0},
                                              std::vector<double>{3, 0, 2, 1});
  ASSERT_TRUE(even.has_value());
  EXPECT_DOUBLE_EQ(*even, 1.345 * 1.4826);
  EXPECT_FALSE(automatic_huber_threshold({}, {}).has_value());
}

TEST(ObjectiveGradients, RankPairsReachBothRows) {
  TarvoltModel model;
  model.task = "rank";
  model.class_weights = {9.0, 9.0};  // ignored by "rank"
  model.binary_focus_gamma = 3.0;    // ignored by "rank"
  const std::vector<double> y = {1, 0, 1, 0, 0};
  const std::vector<double> m = {0.3, -0.2, 1.1, 0.7, -1.5};
  // Positives [0, 2], negatives [1, 3, 4]; partner = other[(i * 0x9E3779B1) mod size].
  const std::vector<std::size_t> partner = {1, 2, 4, 2, 0};
  EXPECT_EQ(*rank_partners(y, y.size()), partner);
  // Pair (i, partner of i) adds its gradient to row i, the opposite to the partner and
  // its curvature to both, pairs taken in row order.
  std::vector<double> g(5, 0.0), h(5, 0.0);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double s = sig(m[i] - m[partner[i]]);
    const double gi = y[i] > 0.5 ? s - 1.0 : s;
    g[i] += gi;
    g[partner[i]] -= gi;
    h[i] += s * (1.0 - s);
    h[partner[i]] += s * (1.0 - s);
  }
  const GradientBuffers b = run(model, y, m);
  EXPECT_EQ(b.grad, g);
  EXPECT_EQ(b.hess, h);
  // Row 2 is the partner of rows 1 and 3 besides its own pair with row 4.
  const double s24 = sig(1.1 - (-1.5)), s12 = sig(-0.2 - 1.1), s32 = sig(0.7 - 1.1);
  EXPECT_NEAR(b.grad[2], (s24 - 1.0) - s12 - s32, 1e-15);
  EXPECT_NEAR(std::accumulate(b.grad.begin(), b.grad.end(), 0.0), 0.0, 1e-15);
}

TEST(ObjectiveGradients, RankMixingExactPairsWorkedExample) {
  // One positive (margin 1) against negatives at 0 and 2, t = 1, alpha = 0.5. Every
  // pair term is divided by half the row count, 1.5, on both of its rows.
  TarvoltModel model;
  model.task = "binary";
  model.rank_mix_alpha = 0.5;
  model.rank_pair_temperature = 1.0;
  const std::vector<double> y = {0, 1, 0};
  const std::vector<double> m = {0, 1, 2};
  const double s_lo = sig(1.0), s_hi = sig(-1.0);  // pair scores of (pos, neg at 0 / 2)
  const double c = s_lo * (1 - s_lo);              // equal for both pairs
  const double pair_g[3] = {(1 - s_lo) / 1.5, ((s_lo - 1) + (s_hi - 1)) / 1.5, (1 - s_hi) / 1.5};
  const double pair_h[3] = {c / 1.5, 2 * c / 1.5, c / 1.5};
  const GradientBuffers b = run(model, y, m);
  for (std::size_t i = 0; i < 3; ++i) {
    const double p = sig(m[i]);
    EXPECT_NEAR(b.grad[i], 0.5 * pair_g[i] + 0.5 * (p - y[i]), 1e-15) << i;
    EXPECT_NEAR(b.hess[i], 0.5 * pair_h[i] + 0.5 * p * (1 - p), 1e-15) << i;
  }
  // A temperature below 0.05 counts as 0.05: t = 20.
  model.rank_pair_temperature = 0.01;
  const GradientBuffers hot = run(model, y, m);
  const double t = 20.0;
  const double pos_pair = t * ((sig(t) - 1) + (sig(-t) - 1)) / 1.5;
  EXPECT_NEAR(hot.grad[1], 0.5 * pos_pair + 0.5 * (sig(1.0) - 1), 1e-12);
}

// Labels with the first n_pos rows positive, margins spread smoothly.
void rank_mix_rows(std::size_t n_pos, std::size_t n_neg, std::vector<double>& y,
                   std::vector<double>& m) {
  ChaCha12Rng rng(11);
  y.assign(n_pos + n_neg, 0.0);
  m.resize(n_pos + n_neg);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = i < n_pos ? 1.0 : 0.0;
    m[i] = 3.0 * rng.next_f64() - 1.5 + (i < n_pos ? 0.5 : 0.0);
  }
}

// A shift of every margin leaves a pairwise loss unchanged, so its gradients must sum
// to zero; otherwise every round finds a constant step and the level slides. Rare
// positives are where the one-sided forms failed most.
TEST(ObjectiveGradients, PairwiseGradientsSumToZero) {
  struct Case {
    const char* name;
    const char* task;
    double alpha;
    std::size_t n_pos, n_neg;
  };
  const Case cases[] = {
      {"rank, 1 in 100", "rank", 0.0, 30, 2970},
      {"rank, 1 in 4", "rank", 0.0, 250, 750},
      {"rank, 9 in 10", "rank", 0.0, 900, 100},
      {"binary pair terms only, exact", "binary", 1.0, 20, 1980},
      {"binary pair terms only, bucketed", "binary", 1.0, 700, 6300},
      {"binary pair terms only, positives the majority", "binary", 1.0, 900, 100},
  };
  for (const Case& c : cases) {
    TarvoltModel model;
    model.task = c.task;
    model.rank_mix_alpha = c.alpha;
    model.rank_pair_temperature = 0.5;
    std::vector<double> y, m;
    rank_mix_rows(c.n_pos, c.n_neg, y, m);
    const GradientBuffers b = run(model, y, m);
    double sum = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      sum += b.grad[i];
      scale += std::fabs(b.grad[i]);
      ASSERT_GT(b.hess[i], 0.0) << c.name << " row " << i;
    }
    EXPECT_GT(scale, 1.0) << c.name;
    EXPECT_NEAR(sum, 0.0, 1e-12 * scale) << c.name;
  }
}

TEST(ObjectiveGradients, RankMixingSwitchesToBucketsAboveTwoMillionPairs) {
  TarvoltModel model;
  model.task = "binary";
  model.rank_mix_alpha = 0.7;
  model.binary_focus_gamma = 1.5;
  model.class_weights = {1.0, 2.0};
  const double t = 1.0 / model.rank_pair_temperature;
  const LogisticWeights w{2.0, 1.0, 1.5};
  struct Case {
    std::size_t n_pos, n_neg;
    bool exact;
  };
  for (const Case c : {Case{1000, 2000, true}, Case{1001, 2000, false}}) {
    std::vector<double> y, m;
    rank_mix_rows(c.n_pos, c.n_neg, y, m);
    const PairTerms exact = exact_pair_terms(y, m, c.n_pos, c.n_neg, t);
    const PairTerms bucketed = bucketed_pair_terms(y, m, c.n_pos, c.n_neg, t);
    const PairTerms& used = c.exact ? exact : bucketed;
    const PairTerms& other = c.exact ? bucketed : exact;
    const GradientBuffers b = run(model, y, m);
    std::size_t differs_from_other = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double p = clamped_sigmoid(m[i]);
      const double wt = logistic_row_weight(p, y[i], w);
      // Class weights and the focal factor weigh the logistic part only.
      const double g = 0.7 * used.grad[i] + (1.0 - 0.7) * (wt * (p - y[i]));
      const double h =
          std::fmax(0.7 * used.hess[i] + (1.0 - 0.7) * (wt * logistic_curvature(p)), 1e-16);
      ASSERT_EQ(b.grad[i], g) << c.n_pos << " row " << i;
      ASSERT_EQ(b.hess[i], h) << c.n_pos << " row " << i;
      differs_from_other += used.grad[i] != other.grad[i];
      // The buckets approximate the exact terms closely on smooth margins.
      EXPECT_NEAR(bucketed.grad[i], exact.grad[i], 0.01);
      EXPECT_NEAR(bucketed.hess[i], exact.hess[i], 0.01);
    }
    EXPECT_GT(differs_from_other, y.size() / 2);
  }
}

TEST(ObjectiveGradients, PairTermsAreSumsDividedByHalfTheRowCount) {
  // Seven positives and three negatives: every row's sum over the other class is
  // divided by 5 (sums divided by 5 round differently from sums times 1/5, so the
  // comparison is bit for bit).
  std::vector<double> y, m;
  rank_mix_rows(7, 3, y, m);
  const double t = 1.0 / 0.7;
  const std::size_t n = y.size();
  std::vector<double> want_g(n, 0.0), want_h(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (y[i] <= 0.5) continue;
    double sg = 0.0, sh = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (y[j] > 0.5) continue;
      const double s = clamped_sigmoid((m[i] - m[j]) * t);
      const double h = std::fmax(s * (1.0 - s), 1e-16);
      sg += s - 1.0;
      sh += h;
      want_g[j] += 1.0 - s;
      want_h[j] += h;
    }
    want_g[i] = t * (sg / 5.0);
    want_h[i] = std::fmax(t * t * (sh / 5.0), 1e-16);
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (y[j] > 0.5) continue;
    want_g[j] = t * (want_g[j] / 5.0);
    want_h[j] = std::fmax(t * t * (want_h[j] / 5.0), 1e-16);
  }
  const PairTerms exact = exact_pair_terms(y, m, 7, 3, t);
  EXPECT_EQ(exact.grad, want_g);
  EXPECT_EQ(exact.hess, want_h);

  // Bucketed: these margins lie well inside mean +- 8 sd, so lo and hi are their
  // minimum and maximum.
  const double lo = *std::min_element(m.begin(), m.end());
  const double hi = *std::max_element(m.begin(), m.end());
  const double scale = 255.0 / (hi - lo);
  const PairTerms bucketed = bucketed_pair_terms(y, m, 7, 3, t);
  // Rows in ascending bucket order; with one row per bucket (checked) the per-bucket
  // counts are all 1 and the table sums are these per-row sums in that order.
  std::vector<double> bucket(n);
  for (std::size_t i = 0; i < n; ++i) bucket[i] = std::round((m[i] - lo) * scale);
  std::vector<std::size_t> by_bucket(n);
  std::iota(by_bucket.begin(), by_bucket.end(), std::size_t{0});
  std::sort(by_bucket.begin(), by_bucket.end(),
            [&](std::size_t a, std::size_t b) { return bucket[a] < bucket[b]; });
  for (std::size_t k = 1; k < n; ++k)
    ASSERT_NE(bucket[by_bucket[k]], bucket[by_bucket[k - 1]]);
  for (std::size_t i = 0; i < n; ++i) {
    const double cb = lo + bucket[i] / scale;
    const bool positive = y[i] > 0.5;
    double sum_s = 0.0, sum_h = 0.0;
    for (std::size_t j : by_bucket) {
      if ((y[j] > 0.5) == positive) continue;
      const double s = clamped_sigmoid((cb - (lo + bucket[j] / scale)) * t);
      sum_s += s;
      sum_h += std::fmax(s * (1.0 - s), 1e-16);
    }
    const double g = positive ? t * (sum_s / 5.0 - 3.0 / 5.0) : t * (sum_s / 5.0);
    EXPECT_EQ(bucketed.grad[i], g) << i;
    EXPECT_EQ(bucketed.hess[i], std::fmax(t * t * (sum_h / 5.0), 1e-16)) << i;
  }
}

TEST(ObjectiveGradients, BucketedPairTermsOnDegenerateMargins) {
  // All margins equal: the range widens to mean +- 1 and every row shares one bucket,
  // where the pair score is 1/2 as in the exact form.
  const std::vector<double> y = {1, 0, 0, 1};
  const std::vector<double> m = {0.4, 0.4, 0.4, 0.4};
  const PairTerms b = bucketed_pair_terms(y, m, 2, 2, 2.0);
  const PairTerms e = exact_pair_terms(y, m, 2, 2, 2.0);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(b.grad[i], e.grad[i]);
    EXPECT_DOUBLE_EQ(b.hess[i], e.hess[i]);
  }
  EXPECT_DOUBLE_EQ(b.grad[0], 2.0 * (0.5 - 1.0));
  EXPECT_DOUBLE_EQ(b.grad[1], 2.0 * 0.5);
  EXPECT_DOUBLE_EQ(b.hess[0], 4.0 * 0.25);
  // Non-finite margins go to the middle bucket and give finite terms.
  const std::vector<double> odd = {NaN, -INF, 1.0, INF};
  const PairTerms nf = bucketed_pair_terms(y, odd, 2, 2, 1.0);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::isfinite(nf.grad[i])) << i;
    EXPECT_GE(nf.hess[i], 1e-16) << i;
  }
}

TEST(GradientKernels, BlocksOf1024FromBlockNumber) {
  std::vector<double> grad(5000), hess(5000);
  std::vector<std::pair<std::size_t, std::size_t>> seen;  // (block, length)
  par::Pool pool(1);
  pool.install([&] {
    run_gradient_blocks(grad, hess, [&](std::size_t b, std::span<double> g, std::span<double> h) {
      EXPECT_EQ(g.size(), h.size());
      EXPECT_EQ(g.data(), grad.data() + b * GRADIENT_BLOCK_ROWS);
      seen.emplace_back(b, g.size());
    });
  });
  const std::vector<std::pair<std::size_t, std::size_t>> want = {
      {0, 1024}, {1, 1024}, {2, 1024}, {3, 1024}, {4, 904}};
  EXPECT_EQ(seen, want);
  seen.clear();
  run_gradient_blocks(std::span<double>(grad).first(4095), std::span<double>(hess).first(4095),
                      [&](std::size_t b, std::span<double> g, std::span<double>) {
                        seen.emplace_back(b, g.size());
                      });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4095}}));
}

TEST(GradientKernels, HuberAndLogisticRows) {
  const std::vector<double> m = {0.5, -3, 1, NaN};
  const std::vector<double> y = {0, 0, 0, 0};
  std::vector<double> g(4), h(4);
  huber_gradient_job(0, g, h, GradientInputs{m, y}, 1.0);
  EXPECT_EQ(g[0], 0.5);
  EXPECT_EQ(h[0], 1.0);
  EXPECT_EQ(g[1], -1.0);
  EXPECT_DOUBLE_EQ(h[1], 1.0 / 3.0);
  EXPECT_EQ(g[2], 1.0);
  EXPECT_EQ(h[2], 1.0);
  EXPECT_TRUE(std::isnan(g[3]) && std::isnan(h[3]));

  // Labels other than 0 and 1 scale the logistic gradient; NaN margins floor the hessian.
  const std::vector<double> lm = {0, NaN};
  const std::vector<double> ly = {2, 0};
  std::vector<double> lg(2), lh(2);
  logistic_gradient_job(0, lg, lh, GradientInputs{lm, ly}, LogisticWeights{3.0, 5.0, 0.0});
  EXPECT_EQ(lg[0], (0.5 - 2.0) * 3.0);
  EXPECT_EQ(lh[1], 1e-16 * 5.0);
}

// Task settings whose gradients must not depend on the pool size.
std::vector<std::function<void(TarvoltModel&)>> determinism_settings() {
  return {
      [](TarvoltModel& m) { m.task = "regression"; },
      [](TarvoltModel& m) { m.huber_delta = 0.3; },
      [](TarvoltModel& m) { m.huber_delta = -1.0; },
      [](TarvoltModel& m) {
        m.task = "binary";
        m.class_weights = {0.7, 1.9};
        m.binary_focus_gamma = 1.5;
      },
      [](TarvoltModel& m) {
        m.task = "binary";
        m.rank_mix_alpha = 0.4;
      },
      [](TarvoltModel& m) { m.task = "poisson"; },
      [](TarvoltModel& m) { m.task = "rank"; },
      [](TarvoltModel& m) { m.task = "something else"; },
  };
}

TEST(ObjectiveGradients, BitIdenticalForOneAndEightThreads) {
  par::Pool one(1), eight(8);
  for (std::size_t n : {std::size_t{4095}, std::size_t{4096}}) {
    ChaCha12Rng rng(n);
    std::vector<double> y(n), m(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = rng.next_f64() < 0.4 ? 1.0 : 0.0;
      m[i] = 6.0 * rng.next_f64() - 3.0;
    }
    int setting = 0;
    for (const auto& setup : determinism_settings()) {
      TarvoltModel model;
      setup(model);
      GradientBuffers a{std::vector<double>(n), std::vector<double>(n)};
      GradientBuffers b = a;
      one.install([&] { compute_gradients(model, y, m, a.grad, a.hess); });
      eight.install([&] { compute_gradients(model, y, m, b.grad, b.hess); });
      EXPECT_EQ(0, std::memcmp(a.grad.data(), b.grad.data(), n * sizeof(double)))
          << "setting " << setting << " n " << n;
      EXPECT_EQ(0, std::memcmp(a.hess.data(), b.hess.data(), n * sizeof(double)))
          << "setting " << setting << " n " << n;
      ++setting;
    }
  }
}

TEST(ObjectiveGradients, ParallelAndSequentialFormsAgree) {
  // 4096 rows run as blocks on the pool, their first 4095 as one sequential pass.
  const std::size_t n = 4096;
  ChaCha12Rng rng(3);
  std::vector<double> y(n), m(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = rng.next_f64() < 0.5 ? 1.0 : 0.0;
    m[i] = 4.0 * rng.next_f64() - 2.0;
  }
  par::Pool eight(8);
  for (const char* task : {"regression", "binary"}) {
    TarvoltModel model;
    model.task = task;
    model.huber_delta = 0.5;
    model.class_weights = {1.0, 2.5};
    std::vector<double> g(n), h(n), gs(n - 1), hs(n - 1);
    eight.install([&] { compute_gradients(model, y, m, g, h); });
    compute_gradients(model, y, m, gs, hs);
    EXPECT_EQ(0, std::memcmp(g.data(), gs.data(), (n - 1) * sizeof(double))) << task;
    EXPECT_EQ(0, std::memcmp(h.data(), hs.data(), (n - 1) * sizeof(double))) << task;
  }
}

// The unit of a multiclass fit's floors: its smallest usable class weight, scaling with
// the class weights exactly; 1 where no K usable weights are given.
TEST(ClassWeightUnit, SmallestUsableWeightOfExactlyK) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const struct {
    std::vector<double> weights;
    std::size_t k;
    double unit;
  } cases[] = {
      {{}, 3, 1.0},                       // no class weights
      {{1.25, 0.75, 1.0}, 3, 0.75},       // the smallest, not the mean
      {{1.0, 1e4, 1.0}, 3, 1.0},          // a heavy class does not raise it
      {{0.0, 2.0, 3.0}, 3, 2.0},          // a class weighted 0 is skipped
      {{nan, inf, 5.0}, 3, 5.0},          // so are weights that are not finite
      {{0.0, 0.0, 0.0}, 3, 1.0},          // nothing usable
      {{0.5, 2.0}, 3, 1.0},               // not one weight per class
      {{0.5, 2.0, 3.0, 4.0}, 3, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(class_weight_unit(c.weights, c.k), c.unit) << c.weights.size() << " " << c.unit;
    if (c.unit == 1.0 || c.weights.empty()) continue;
    std::vector<double> scaled = c.weights;
    for (double& w : scaled) w = std::ldexp(w, -133);
    EXPECT_EQ(class_weight_unit(scaled, c.k), std::ldexp(c.unit, -133)) << c.unit;
  }
}

}  // namespace
