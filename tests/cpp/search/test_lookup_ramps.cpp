// Ramp stages of the leaf-model search.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "lookup_test_util.hpp"
#include "search/lookup_search.hpp"

namespace {

using namespace tarvolt;
using lookup_test::lookup_matrix;
using lookup_test::MISS;

// Output of a ramp answer at a training row (value plus slope x code per term).
double ramp_output(const LeafModelChoice& c, const BinnedData& b, std::uint32_t r) {
  auto code = [&](std::uint32_t f) {
    const std::uint16_t v = b.bin_indices[f * b.n_rows + r];
    return v == MISS ? 0.0 : static_cast<double>(v);
  };
  if (const auto* m = std::get_if<RampLeafModel>(&c)) {
    double out = m->value;
    for (std::size_t j = 0; j < m->count; ++j) out += m->slopes[j] * code(m->features[j]);
    return out;
  }
  const auto& p = std::get<RampPairLeafModel>(c);
  return p.value + p.slopes[0] * code(p.features[0]) + p.slopes[1] * code(p.features[1]) +
         p.pair_slope * code(p.features[0]) * code(p.features[1]);
}

LeafModelChoice search(const BinnedData& b, const std::vector<double>& g,
                       const std::vector<double>& h, std::size_t n, double a = 0.0,
                       double min_child_weight = 1.0, double strength = 0.0, double lambda = 0.0,
                       double weight_unit = 1.0) {
  const std::vector<std::uint32_t> rows = split_test::all_rows(n);
  const LeafModelSearchParams p{.binned = &b,
                                .grad = g,
                                .hess = h,
                                .lambda = lambda,
                                .min_child_weight = min_child_weight,
                                .strength = strength,
                                .weight_unit = weight_unit};
  return cat_lookup_search(p, {rows, split_test::sum_of(g, rows), split_test::sum_of(h, rows)}, a,
                           nullptr, nullptr);
}

TEST(RampStages, WorkedOneFeatureRamp) {
  // Codes 0..7 of an 8-edge feature (x = code / 8), a step in the gradient.
  const BinnedData b = lookup_matrix({{0, 1, 2, 3, 4, 5, 6, 7}}, {8}, {false});
  const std::vector<double> g{1, 1, 1, 1, -1, -1, -1, -1}, h(8, 1.0);
  const LeafModelChoice c = search(b, g, h, 8, 0.5);
  const auto* r = std::get_if<RampLeafModel>(&c);
  ASSERT_NE(r, nullptr);
  // m = 0.4375, Sxx = 0.65625, beta = -2, w = 2 / (0.65625 + 1e-12): the denominator
  // is above the Newton floor, which leaves it alone.
  const double sxx = 0.65625 + 1e-12;
  EXPECT_EQ(r->count, 1u);
  EXPECT_EQ(r->features[0], 0u);
  EXPECT_EQ(r->features[1], NO_FEATURE);
  EXPECT_NEAR(r->gain, 0.5 * 4.0 / sxx * 8.0 / 16.0, 1e-12);
  EXPECT_NEAR(r->slopes[0], 2.0 / sxx / 8.0, 1e-12);
  EXPECT_EQ(r->slopes[1], 0.0);
  EXPECT_NEAR(r->value, 0.5 - 0.4375 * 2.0 / sxx, 1e-12);
}

// The floor is on the denominator Sxx + lambda, not on lambda: a small lambda with a
// large Sxx is used as it is; a denominator below 0.1 (flat hessians) divides by 0.1.
TEST(RampStages, NewtonFloorBindsOnTheDenominatorOnly) {
  const BinnedData b = lookup_matrix({{0, 1, 2, 3, 4, 5, 6, 7}}, {8}, {false});
  const std::vector<double> g{1, 1, 1, 1, -1, -1, -1, -1}, h(8, 1.0);
  struct Case {
    double lambda, hess_scale, denominator;
  };
  // Sxx scales with the hessians: 0.65625 at unit rows, 0.0065625 at 0.01.
  for (const Case k : {Case{0.05, 1.0, 0.65625 + 0.05}, Case{0.01, 1.0, 0.65625 + 0.01},
                       Case{0.0, 0.01, 0.1}, Case{0.05, 0.01, 0.1}, Case{0.2, 0.01, 0.0065625 + 0.2}}) {
    std::vector<double> hs(h), gs(g);
    for (double& v : hs) v *= k.hess_scale;
    for (double& v : gs) v *= k.hess_scale;
    const LeafModelChoice c = search(b, gs, hs, 8, 0.5, 0.0, 0.0, k.lambda);
    const auto* r = std::get_if<RampLeafModel>(&c);
    ASSERT_NE(r, nullptr) << k.lambda << " " << k.hess_scale;
    const double beta = -2.0 * k.hess_scale;
    EXPECT_NEAR(r->slopes[0], -beta / k.denominator / 8.0, 1e-12) << k.lambda << " " << k.hess_scale;
    EXPECT_NEAR(r->gain, 0.5 * beta * beta / k.denominator * 8.0 / 16.0, 1e-12)
        << k.lambda << " " << k.hess_scale;
  }
}

// The floor counts in the fit's mean row weight: rows of weight c with that unit take the
// slopes rows of weight 1 take, the floor binding alike (flat hessians) or not at all.
TEST(RampStages, NewtonFloorCountsInTheWeightUnit) {
  const BinnedData b = lookup_matrix({{0, 1, 2, 3, 4, 5, 6, 7}}, {8}, {false});
  for (const double flat : {1.0, 0.01}) {
    std::vector<double> g{1, 1, 1, 1, -1, -1, -1, -1}, h(8, flat);
    for (double& v : g) v *= flat;
    const LeafModelChoice one = search(b, g, h, 8, 0.5, 0.0);
    const auto* base = std::get_if<RampLeafModel>(&one);
    ASSERT_NE(base, nullptr);
    for (const double c : {0x1p-10, 0x1p40, 0x1p133}) {
      std::vector<double> gc(g), hc(h);
      for (double& v : gc) v *= c;
      for (double& v : hc) v *= c;
      const LeafModelChoice scaled = search(b, gc, hc, 8, 0.5, 0.0, 0.0, 0.0, c);
      const auto* r = std::get_if<RampLeafModel>(&scaled);
      ASSERT_NE(r, nullptr) << flat << " " << c;
      // The 1e-12 floor on lambda stays of fixed size: equal up to it.
      EXPECT_NEAR(r->slopes[0], base->slopes[0], 1e-8 * std::fabs(base->slopes[0])) << flat << " " << c;
      EXPECT_NEAR(r->value, base->value, 1e-8 * std::fabs(base->value)) << flat << " " << c;
    }
  }
}

TEST(RampStages, RowCountAndHessianGates) {
  const std::vector<std::uint16_t> codes{0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<double> g{1, 1, 1, 1, -1, -1, -1, -1}, h(8, 1.0);
  const BinnedData b = lookup_matrix({codes}, {8}, {false});
  EXPECT_TRUE(std::holds_alternative<RampLeafModel>(search(b, g, h, 8)));
  // Seven rows: no ramp.
  const BinnedData b7 = lookup_matrix({{0, 1, 2, 3, 4, 5, 6}}, {8}, {false});
  EXPECT_TRUE(std::holds_alternative<NoLeafModel>(search(b7, {1, 1, 1, 1, -1, -1, -1}, {1, 1, 1, 1, 1, 1, 1}, 7)));
  // Hessian sum not above the floored min_child_weight: no ramp.
  EXPECT_TRUE(std::holds_alternative<NoLeafModel>(search(b, g, h, 8, 0.0, 8.0)));
  // Rows with a missing code still count in G and H, at position 0; one bin code among
  // the present rows, or fewer than six present rows, scores nothing.
  const BinnedData one_code = lookup_matrix({{3, 3, 3, 3, 3, 3, MISS, MISS}}, {8}, {false});
  EXPECT_TRUE(std::holds_alternative<NoLeafModel>(search(one_code, g, h, 8)));
  const BinnedData five = lookup_matrix({{0, 1, 2, MISS, MISS, 5, 6, MISS}}, {8}, {false});
  EXPECT_TRUE(std::holds_alternative<NoLeafModel>(search(five, g, h, 8)));
}

// Two numeric features of 8 edges; the gradient is minus a centred function of
// the positions, so the best model reproduces -g / h exactly when it spans it. The
// hessians are 1e9 per row, so the floored ridge of 0.1 is negligible next to them.
struct TwoFeatures {
  BinnedData binned;
  std::vector<double> grad, hess;
};

TwoFeatures two_features(std::size_t n, bool product, std::size_t extra_numeric = 0) {
  TwoFeatures t;
  std::vector<std::vector<std::uint16_t>> codes(2 + extra_numeric);
  std::vector<double> target;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint16_t a = static_cast<std::uint16_t>((r * 3) % 8);
    const std::uint16_t b = static_cast<std::uint16_t>((r * 5 + r / 8) % 8);
    codes[0].push_back(a);
    codes[1].push_back(b);
    for (std::size_t j = 0; j < extra_numeric; ++j) codes[2 + j].push_back(0);
    target.push_back(product ? (a / 8.0 - 0.5) * (b / 8.0 - 0.5) : 0.3 * a / 8.0 - 0.7 * b / 8.0);
  }
  double mean = 0.0;
  for (const double v : target) mean += v / static_cast<double>(n);
  for (const double v : target) t.grad.push_back(-(v - mean) * 1e9);
  t.hess.assign(n, 1e9);
  std::vector<std::size_t> bins(codes.size(), 8);
  t.binned = lookup_matrix(codes, bins, std::vector<bool>(codes.size(), false));
  return t;
}

TEST(RampStages, TwoFeatureRampReproducesALinearTarget) {
  const TwoFeatures t = two_features(40, false);
  const LeafModelChoice c = search(t.binned, t.grad, t.hess, 40);
  ASSERT_TRUE(std::holds_alternative<RampLeafModel>(c));
  EXPECT_EQ(std::get<RampLeafModel>(c).count, 2u);
  for (std::uint32_t r = 0; r < 40; ++r) EXPECT_NEAR(ramp_output(c, t.binned, r), -t.grad[r] / t.hess[r], 1e-9);
}

TEST(RampStages, ProductRampNeedsTwelveRowsAndAtMostTenNumericFeatures) {
  const TwoFeatures t = two_features(40, true);
  const LeafModelChoice c = search(t.binned, t.grad, t.hess, 40);
  ASSERT_TRUE(std::holds_alternative<RampPairLeafModel>(c));
  for (std::uint32_t r = 0; r < 40; ++r) EXPECT_NEAR(ramp_output(c, t.binned, r), -t.grad[r] / t.hess[r], 1e-9);
  // Eleven rows: only the first ramp stage can answer.
  const TwoFeatures small = two_features(11, true);
  EXPECT_FALSE(std::holds_alternative<RampPairLeafModel>(search(small.binned, small.grad, small.hess, 11)));
  // Eleven numeric features (nine constant): the product stage does not run.
  const TwoFeatures wide = two_features(40, true, 9);
  EXPECT_FALSE(std::holds_alternative<RampPairLeafModel>(search(wide.binned, wide.grad, wide.hess, 40)));
  const TwoFeatures ten = two_features(40, true, 8);
  EXPECT_TRUE(std::holds_alternative<RampPairLeafModel>(search(ten.binned, ten.grad, ten.hess, 40)));
}

// Ramps on hessians so flat that every diagonal sum falls below the floor: the floored
// diagonals keep each row's step near |G| / 0.1 instead of fitting -g / h (about 0.3
// here, against 1.2e-7 for the floor).
TEST(RampStages, FlatHessiansKeepRampStepsBounded) {
  TwoFeatures t = two_features(40, false);
  for (double& v : t.hess) v = 1e-9;
  for (double& v : t.grad) v *= 1e-18;
  const LeafModelChoice c = search(t.binned, t.grad, t.hess, 40, 0.0, 0.0);
  ASSERT_FALSE(std::holds_alternative<NoLeafModel>(c));
  double g_abs = 0.0;
  for (const double v : t.grad) g_abs += std::fabs(v);
  for (std::uint32_t r = 0; r < 40; ++r) EXPECT_LE(std::fabs(ramp_output(c, t.binned, r)), 4.0 * g_abs / 0.1);
}

// Two features that differ on two rows only, and gradients along that difference: the
// ramp systems are nearly singular. Their smallest eigenvalue is raised to the floor,
// so every slope vector is at most |beta| / 0.1 long (in positions), where without the
// floor the slopes grow with the inverse of the gap.
TEST(RampStages, NearlyCollinearRampsKeepTheirSlopesWithinTheFloor) {
  const std::size_t n = 40;
  std::vector<std::uint16_t> a(n), b(n);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = static_cast<std::uint16_t>(r % 8);
    b[r] = a[r];
  }
  b[3] = 4;
  b[12] = 3;
  for (std::size_t r = 0; r < n; ++r) g[r] = -(static_cast<double>(a[r]) - b[r]) + 0.01 * double(r % 3);
  const BinnedData binned = lookup_matrix({a, b}, {8, 8}, {false, false});
  const LeafModelChoice c = search(binned, g, h, n, 0.0, 0.0);
  ASSERT_FALSE(std::holds_alternative<NoLeafModel>(c));
  // beta of the two positions and their product, centred on the hessian-weighted means.
  double G = 0.0, H = 0.0;
  double sg[3] = {0, 0, 0}, sh[3] = {0, 0, 0};
  for (std::size_t r = 0; r < n; ++r) {
    const double x[3] = {a[r] / 8.0, b[r] / 8.0, a[r] / 8.0 * (b[r] / 8.0)};
    G += g[r];
    H += h[r];
    for (int u = 0; u < 3; ++u) {
      sg[u] += g[r] * x[u];
      sh[u] += h[r] * x[u];
    }
  }
  double beta2 = 0.0;
  for (int u = 0; u < 3; ++u) beta2 += std::pow(sg[u] - sh[u] / H * G, 2);
  double w2 = 0.0;
  if (const auto* m = std::get_if<RampLeafModel>(&c)) {
    for (std::size_t j = 0; j < m->count; ++j) w2 += std::pow(m->slopes[j] * 8.0, 2);
  } else {
    const auto& p = std::get<RampPairLeafModel>(c);
    w2 = std::pow(p.slopes[0] * 8.0, 2) + std::pow(p.slopes[1] * 8.0, 2) + std::pow(p.pair_slope * 64.0, 2);
  }
  EXPECT_LE(std::sqrt(w2), std::sqrt(beta2) / 0.1 * (1.0 + 1e-9));
}

TEST(RampStages, RampsRunWhatAnyStrengthAndCategoricalFeaturesNeverRamp) {
  const TwoFeatures t = two_features(40, false);
  for (const double s : {-1.0, 0.0, 2.0})
    EXPECT_FALSE(std::holds_alternative<NoLeafModel>(search(t.binned, t.grad, t.hess, 40, 0.0, 1.0, s)));
  BinnedData cat = t.binned;
  cat.is_categorical = {true, true};
  EXPECT_TRUE(std::holds_alternative<NoLeafModel>(search(cat, t.grad, t.hess, 40)));
}

}  // namespace
