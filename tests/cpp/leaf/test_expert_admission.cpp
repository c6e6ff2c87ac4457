// Leaf expert admission: the step and trimmed-total helpers and the admission test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "leaf/expert_admission.hpp"
#include "lookup_test_util.hpp"
#include "model/model.hpp"

namespace {

using namespace tarvolt;
using lookup_test::lookup_matrix;

const double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> one_to(std::size_t n) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 1.0);
  return v;
}

TEST(ExpertHelpers, TrimmedTotal) {
  EXPECT_EQ(compute_trimmed_total({}), 0.0);
  EXPECT_EQ(compute_trimmed_total(one_to(19)), 190.0);  // plain sum below 20 values
  EXPECT_EQ(compute_trimmed_total(one_to(20)), 210.0);  // 20 x mean of 3..18
  // 30 values drop three at each end: 30 x mean of 4..27 = 30 x 15.5.
  EXPECT_EQ(compute_trimmed_total(one_to(30)), 465.0);
  std::vector<double> outliers = one_to(20);
  outliers[0] = -1e9;
  outliers[19] = 1e9;  // both dropped
  EXPECT_EQ(compute_trimmed_total(outliers), 210.0);
}

TEST(ExpertHelpers, ClampedNewtonStep) {
  const std::vector<double> g{-1, -1}, h{1, 1};
  EXPECT_EQ(compute_expert_step(g, h, {}, 1.0), 0.0);
  // -sum g x / (sum h x^2 + 1e-6) = 2 / (2 + 1e-6), below the bound.
  EXPECT_DOUBLE_EQ(compute_expert_step(g, h, std::vector<double>{1, 1}, 5.0), 2.0 / (2.0 + 1e-6));
  EXPECT_EQ(compute_expert_step(g, h, std::vector<double>{0.1, 0.1}, 1.0), 1.0);
  EXPECT_EQ(compute_expert_step(g, h, std::vector<double>{-1, -1}, 1.0), 0.0);
  EXPECT_EQ(compute_expert_step(g, h, std::vector<double>{1, 1}, 0.0), 0.0);
  EXPECT_EQ(compute_expert_step(g, h, std::vector<double>{1, 1}, -2.0), 0.0);
  EXPECT_EQ(compute_expert_step(g, h, std::vector<double>{1, 1}, NaN), 0.0);
  EXPECT_TRUE(std::isnan(compute_expert_step(std::vector<double>{NaN, 0.0}, h, std::vector<double>{1, 1}, 1.0)));
}

// A stump on feature 0 (codes 0 left, the rest right); feature 1 numeric with 256
// codes drives the labels in both leaves; feature 2 is categorical.
struct AdmissionFixture {
  TarvoltModel model;
  BinnedData binned;
  std::vector<double> grad, hess, margins, labels;
  std::vector<std::uint32_t> fit, cal;
  DecisionTree tree = lookup_test::stump(0, 0.0, 0.0);
};

AdmissionFixture admission(std::size_t n, double signal, bool binary = false) {
  AdmissionFixture a;
  a.model.expert_leaf_admission = true;
  a.model.task = binary ? "binary" : "regression";
  a.model.learning_rate = 0.3;
  split_test::Lcg rng(11);
  std::vector<std::uint16_t> f0, f1, f2;
  for (std::size_t r = 0; r < n; ++r) {
    f0.push_back(r % 5 == 0 ? 0 : 1);
    f1.push_back(static_cast<std::uint16_t>(rng.below(256)));
    f2.push_back(static_cast<std::uint16_t>(r % 3));
    const double x = f1.back() / 255.0 - 0.5;
    const double noise = rng.uniform() - 0.5;
    if (binary) {
      const double p = 1.0 / (1.0 + std::exp(-4.0 * signal * x));
      a.labels.push_back(rng.uniform() < p ? 1.0 : 0.0);
      a.grad.push_back(0.5 - a.labels.back());
      a.hess.push_back(0.25);
    } else {
      a.labels.push_back(signal * x + 0.2 * noise);
      a.grad.push_back(-a.labels.back());
      a.hess.push_back(1.0);
    }
    a.margins.push_back(0.0);
    (r % 4 == 0 ? a.cal : a.fit).push_back(static_cast<std::uint32_t>(r));
  }
  a.binned = lookup_matrix({f0, f1, f2}, {2, 256, 4}, {false, false, true});
  return a;
}

void admit(AdmissionFixture& a) {
  admit_leaf_experts(a.model, a.tree, a.binned, a.grad, a.hess, a.margins, a.labels, a.fit, a.cal,
                     NO_FEATURE);
}

void expect_unchanged(const AdmissionFixture& a) {
  const DecisionTree fresh = lookup_test::stump(0, 0.0, 0.0);
  EXPECT_EQ(a.tree.values, fresh.values);
  EXPECT_EQ(a.tree.terms().ramp_k, fresh.terms().ramp_k);
  EXPECT_EQ(a.tree.terms().ramp_features, fresh.terms().ramp_features);
  EXPECT_EQ(a.tree.terms().ramp_slopes, fresh.terms().ramp_slopes);
}

TEST(ExpertAdmission, AdmitsAnExpertThatPredictsHeldOutRows) {
  AdmissionFixture a = admission(2000, 2.0);
  admit(a);
  ASSERT_EQ(a.tree.terms().ramp_k, 2u);
  ASSERT_EQ(a.tree.terms().ramp_features.size(), 6u);
  ASSERT_EQ(a.tree.terms().ramp_slopes.size(), 6u);
  // The right leaf (1600 rows) takes feature 1 first; the split node has no expert.
  EXPECT_EQ(a.tree.terms().ramp_features[0], NO_FEATURE);
  EXPECT_EQ(a.tree.terms().ramp_features[1], NO_FEATURE);
  EXPECT_EQ(a.tree.terms().ramp_features[4], 1u);
  EXPECT_GT(a.tree.terms().ramp_slopes[4], 0.0);
  // Its output rises with feature 1 as the labels do.
  const double low = a.tree.values[2] + a.tree.terms().ramp_slopes[4] * 10.0;
  const double high = a.tree.values[2] + a.tree.terms().ramp_slopes[4] * 240.0;
  EXPECT_LT(low, 0.0);
  EXPECT_GT(high, 0.0);
}

TEST(ExpertAdmission, BinaryLabelsUseTheLogisticLoss) {
  AdmissionFixture a = admission(4000, 3.0, true);
  admit(a);
  ASSERT_EQ(a.tree.terms().ramp_features.size(), 6u);
  EXPECT_EQ(a.tree.terms().ramp_features[4], 1u);
  EXPECT_GT(a.tree.terms().ramp_slopes[4], 0.0);
}

TEST(ExpertAdmission, TermCountFollowsExpertMaxTerms) {
  for (const auto& [setting, k] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 1}, {1, 1}, {3, 3}, {7, 4}}) {
    AdmissionFixture a = admission(2000, 2.0);
    a.model.expert_max_terms = setting;
    admit(a);
    EXPECT_EQ(a.tree.terms().ramp_k, k) << setting;
    EXPECT_EQ(a.tree.terms().ramp_features.size(), 3 * k) << setting;
  }
}

TEST(ExpertAdmission, RejectedOrSkippedLeavesLeaveTheTreeExactlyAsItWas) {
  // No signal: nothing passes the calibration test.
  AdmissionFixture noise = admission(2000, 0.0);
  admit(noise);
  expect_unchanged(noise);
  // A step bound of 0 admits nothing.
  AdmissionFixture bound = admission(2000, 2.0);
  bound.model.expert_alpha_max = 0.0;
  admit(bound);
  expect_unchanged(bound);
  // Lookup leaves on: not eligible.
  AdmissionFixture lookups = admission(2000, 2.0);
  lookups.model.cat_lookup_smooth = 1.0;
  admit(lookups);
  expect_unchanged(lookups);
  // Too few calibration rows per leaf.
  AdmissionFixture few = admission(2000, 2.0);
  few.model.expert_min_cal = 1000;
  admit(few);
  expect_unchanged(few);
  // Shadow fits only raise the bar; with a real signal the expert still passes.
  AdmissionFixture shadow = admission(2000, 2.0);
  shadow.model.expert_shadow_trials = 8;
  admit(shadow);
  EXPECT_EQ(shadow.tree.terms().ramp_features.size(), 6u);
}

TEST(ExpertAdmission, EligibilityTable) {
  TarvoltModel m;
  m.expert_leaf_admission = true;
  m.task = "regression";
  EXPECT_TRUE(is_expert_admission_eligible(m, {true, false}));
  EXPECT_FALSE(is_expert_admission_eligible(m, {true, true}));
  EXPECT_FALSE(is_expert_admission_eligible(m, {}));
  TarvoltModel poisson = m;
  poisson.task = "poisson";
  EXPECT_FALSE(is_expert_admission_eligible(poisson, {false}));
  TarvoltModel two = m;
  two.n_trees_per_round = 2;
  EXPECT_FALSE(is_expert_admission_eligible(two, {false}));
}

}  // namespace
