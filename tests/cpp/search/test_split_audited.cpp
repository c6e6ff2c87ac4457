// Audited split search: the re-score on audit rows, the combination of the two
// gains, and the order-preserving reduction over features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram.hpp"
#include "search/split_audited.hpp"
#include "search/split_numeric.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

TEST(AuditedSplit, CombinationTable) {
  struct Case {
    std::uint8_t mode;
    double q, r, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {1, 4.0, 9.0, 6.0},  {2, 4.0, 9.0, 4.0},   {3, 4.0, 9.0, 6.5},  {0, 4.0, 9.0, 4.0},
      {7, 4.0, -1.0, 4.0}, {1, 4.0, -1.0, 0.0},  {2, 4.0, -inf, 0.0}, {3, 4.0, -inf, 2.0},
      {3, 4.0, NaN, 2.0},  {1, 4.0, inf, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(combine_audited_gain(c.mode, c.q, c.r), c.want) << int(c.mode) << " " << c.r;
}

// Re-score settings: lambda 1, no L1, and the given gamma, min_child_weight and gain
// penalty.
SplitParams rescore_params(const BinnedData& b, const Grads& g, double gamma, double mcw,
                           double gain_penalty) {
  SplitParams p{.dispersion = 1.0};
  p.lambda_reg = 1.0;
  p.gamma = gamma;
  p.min_child_weight = mcw;
  p.gain_penalty = gain_penalty;
  return on_data(p, b, g);
}

// A threshold split of feature f at `bin`, or a category-set split with `mask`.
SplitCandidate split_of(std::uint64_t f, std::uint16_t bin, bool missing_left, bool cat = false,
                        std::vector<std::uint64_t> mask = {}) {
  SplitCandidate c = SplitCandidate::empty(f);
  c.split_bin = bin;
  c.missing_goes_left = missing_left;
  c.is_cat_split = cat;
  c.cat_left_mask = std::move(mask);
  return c;
}

TEST(AuditedSplit, ReScoreRoutesByTheSplitsOwnRule) {
  // Codes of one feature for six audit rows; row 5 missing.
  const BinnedData b = matrix_from_codes({{0, 1, 2, 3, 70, MISS}}, {80});
  const Grads g{{-2, -1, 1, 2, 3, -4}, {1, 1, 1, 1, 1, 2}};
  const std::vector<std::uint32_t> rows = all_rows(6);
  const double ga = -1.0, ha = 7.0;
  auto gain_of = [&](double gl, double hl) {
    const double gr = ga - gl, hr = ha - hl;
    return 0.5 * (gl * gl / (hl + 1) + gr * gr / (hr + 1) - ga * ga / (ha + 1)) - std::log(2.0) * (2.0 / 7.0);
  };
  struct Case {
    const char* name = "";
    SplitCandidate split;
    double gl = 0.0, hl = 0.0;  // the left side by hand
  };
  const std::vector<Case> cases = {
      {.name = "threshold, missing left", .split = split_of(0, 1, true), .gl = -7, .hl = 4},
      {.name = "threshold, missing right", .split = split_of(0, 1, false), .gl = -3, .hl = 2},
      // bins 0, 2, 70 + missing
      {.name = "set, missing left",
       .split = split_of(0, 0, true, true, {0b0101, 1ull << 6}),
       .gl = -2,
       .hl = 5},
      // 70 beyond the mask
      {.name = "set, missing right",
       .split = split_of(0, 0, false, true, {0b0101}),
       .gl = -1,
       .hl = 2},
  };
  const SplitParams prm = rescore_params(b, g, 0.0, 1.0, 0.0);
  for (const Case& c : cases) {
    const double got = rescore_split_on_rows(prm, {rows, ga, ha}, c.split);
    EXPECT_DOUBLE_EQ(got, gain_of(c.gl, c.hl)) << c.name;
  }
  // Invalid: fewer than two rows, a light side, or too little audit hessian.
  const std::vector<std::uint32_t> one = {0};
  EXPECT_EQ(rescore_split_on_rows(rescore_params(b, g, 0, 0, 0), {one, -2, 1}, split_of(0, 1, true)),
            NEG_INF);
  EXPECT_EQ(rescore_split_on_rows(rescore_params(b, g, 0, 3, 0), {rows, ga, ha}, split_of(0, 0, false)),
            NEG_INF);
  EXPECT_EQ(rescore_split_on_rows(rescore_params(b, g, 0, 8, 0), {rows, ga, ha}, split_of(0, 1, true)),
            NEG_INF);
}

TEST(AuditedSplit, ReScorePenaltiesUseTheBinCountAndOnlyAuditMissingRows) {
  BinnedData b = matrix_from_codes({{0, 1, 2, 3, MISS, 2}}, {10});
  const Grads g{{-2, -1, 1, 2, 5, 3}, {1, 1, 1, 1, 1, 1}};
  b.split_pessimism = 0.5;
  const std::vector<std::uint32_t> no_missing = {0, 1, 2, 3};
  const double got = rescore_split_on_rows(rescore_params(b, g, 0.1, 1.0, 0.2),
                                           {no_missing, 0.0, 4.0}, split_of(0, 1, true));
  double want = 0.5 * (9.0 / 3.0 + 9.0 / 3.0 - 0.0) - 0.1;
  want -= 0.5 * 0.2 * (1.0 / 3 + 1.0 / 3 - 1.0 / 5);
  const double w = 0.5 * std::log(9.0);  // K = 10 slots - 1
  want = want * 2.0 / (2.0 + w) - w * 0.5 * (1.0 / 3 + 1.0 / 3 - 1.0 / 5);
  EXPECT_DOUBLE_EQ(got, want);  // no missing audit row: no missing penalty

  // A feature without slots (every row missing) still has K = 1. With a negative
  // gamma the gain before the shrink is 1; the empty left side gives h = 0, so
  // only the variance charge W * 0.5 / lambda remains.
  BinnedData empty_feature = matrix_from_codes({{MISS, MISS, MISS, MISS}}, {0});
  empty_feature.split_pessimism = 0.5;
  const std::vector<std::uint32_t> four = all_rows(4);
  const double charged = rescore_split_on_rows(rescore_params(empty_feature, g, -1.0, 0.0, 0.0),
                                               {four, 0.0, 4.0}, split_of(0, 0, false));
  EXPECT_DOUBLE_EQ(charged, -0.5 * std::log(2.0) * 0.5);
}

struct AuditFixture {
  BinnedData b;
  Grads g;
  std::vector<std::uint32_t> train, audit;
  NodeHistogram hist;
  std::vector<std::uint32_t> feature_row;
  SplitParams params{.dispersion = 1.0};
  AuditedNode node;
};

// Features 0-3 over 4,000 rows; feature 3 repeats feature 1 (the informative
// one); feature 2 has no histogram row. Even rows train, odd rows audit.
// `audit_shift` moves the audit rows of feature 0's low bins further: its signal then
// shows on the audit rows far more than on the training rows.
std::unique_ptr<AuditFixture> audit_fixture(std::uint8_t mode, double audit_shift = 0.0) {
  auto fx = std::make_unique<AuditFixture>();
  const std::size_t n = 4000;
  fx->b = random_matrix(n, {16, 32, 8, 32}, {0.1, 0.0, 0.0, 0.0}, 3);
  std::vector<std::uint16_t>& codes = fx->b.bin_indices.mut();
  std::copy(codes.begin() + n, codes.begin() + 2 * n, codes.begin() + 3 * n);
  fx->g = random_grads(n, 7);
  for (std::size_t r = 0; r < n; ++r) {
    if (fx->b.bin_indices[n + r] < 12) fx->g.grad[r] -= 0.6;
    if (fx->b.bin_indices[r] < 5) fx->g.grad[r] -= 0.2 + (r % 2 == 1 ? audit_shift : 0.0);
  }
  fx->train = strided_rows(n, 2, 0);
  fx->audit = strided_rows(n, 2, 1);
  HistogramPool pool;
  pool.n_features = 3;
  pool.stride = 32;
  fx->hist = pool.take();
  const std::vector<std::uint64_t> build = {0, 1, 3};
  build_node_histograms(fx->b, fx->g.grad, fx->g.hess, fx->train, build, fx->hist);
  fx->feature_row = {0, 1, NO_FEATURE, 2};
  SplitParams& p = fx->params;
  p.lambda_reg = 1.0;
  p.min_child_weight = 1.0;
  p.l1_reg = 5.0;            // ignored: the audited search runs without L1
  p.interval_splits = true;  // and without bands
  p = on_data(p, fx->b, fx->g);
  AuditedNode& c = fx->node;
  c.hist = &fx->hist;
  c.feature_row = fx->feature_row;
  c.node = {{}, sum_of(fx->g.grad, fx->train), sum_of(fx->g.hess, fx->train)};
  c.audit = {fx->audit, sum_of(fx->g.grad, fx->audit), sum_of(fx->g.hess, fx->audit)};
  c.debias_mode = mode;
  return fx;
}

TEST(AuditedSplit, FeatureStepCombinesInSampleAndAuditGains) {
  for (const std::uint8_t mode : {1, 2, 3, 0}) {
    auto fx = audit_fixture(mode);
    const AuditedNode& c = fx->node;
    SplitParams plain = fx->params;
    plain.l1_reg = 0.0;
    plain.interval_splits = false;
    settle_scan_switches(plain);
    for (const std::uint64_t f : {0, 1, 3}) {
      const SplitCandidate in_sample =
          find_feature_split_cached(f, plain, fx->hist.feature_row(fx->feature_row[f]), c.node);
      ASSERT_GT(in_sample.gain, 0.0);
      const double r = rescore_split_on_rows(rescore_params(fx->b, fx->g, 0.0, 1.0, 0.0), c.audit,
                                             split_of(f, in_sample.split_bin,
                                                      in_sample.missing_goes_left));
      const SplitCandidate got = find_feature_split_audited(fx->params, c, f);
      EXPECT_DOUBLE_EQ(got.gain, combine_audited_gain(mode, in_sample.gain, r)) << int(mode) << " f" << f;
      EXPECT_EQ(got.split_bin, in_sample.split_bin);
      EXPECT_EQ(got.missing_goes_left, in_sample.missing_goes_left);
    }
    // No histogram row, or a feature beyond the map: the empty candidate.
    EXPECT_EQ(find_feature_split_audited(fx->params, c, 2).gain, NEG_INF);
    EXPECT_EQ(find_feature_split_audited(fx->params, c, 9).gain, NEG_INF);
  }
}

TEST(AuditedSplit, InvalidAuditScoresCountAsZero) {
  for (const std::uint8_t mode : {1, 2, 3}) {
    auto fx = audit_fixture(mode);
    const std::vector<std::uint32_t> one = {1};
    fx->node.audit.rows = one;  // fewer than two audit rows
    const SplitCandidate c = find_feature_split_audited(fx->params, fx->node, 1);
    fx->node.debias_mode = 0;
    const double q = find_feature_split_audited(fx->params, fx->node, 1).gain;
    EXPECT_DOUBLE_EQ(c.gain, mode == 3 ? q / 2 : 0.0);
  }
}

// The fixture's node with its audit rows' gradients gathered into grad and hess and,
// when `codes` is given, each histogram row's feature's codes of them into it.
AuditedNode with_gathered_audit(const AuditFixture& fx, std::vector<double>& grad,
                                std::vector<double>& hess,
                                std::vector<std::uint16_t>* codes = nullptr) {
  const std::size_t m = fx.audit.size();
  for (const std::uint32_t r : fx.audit) {
    grad.push_back(fx.g.grad[r]);
    hess.push_back(fx.g.hess[r]);
  }
  AuditedNode node = fx.node;
  node.audit_grad = grad;
  node.audit_hess = hess;
  if (codes != nullptr) {
    codes->assign(3 * m, 0);
    for (std::size_t f = 0; f < fx.feature_row.size(); ++f) {
      if (fx.feature_row[f] == NO_FEATURE) continue;
      for (std::size_t k = 0; k < m; ++k)
        (*codes)[fx.feature_row[f] * m + k] = fx.b.bin_indices[f * fx.b.n_rows + fx.audit[k]];
    }
    node.audit_codes = codes->data();
    node.audit_codes_stride = m;
  }
  return node;
}

AuditedNode with_mode(AuditedNode node, std::uint8_t mode) {
  node.debias_mode = mode;
  return node;
}

TEST(AuditedSplit, BestOfTheListIsTheFoldInListOrder) {
  // The list's best is the largest combined gain, the earlier position on ties (1 and
  // 3 tie): the same on or off the pool, on any thread count, and with the node's
  // audit gradients gathered. Under the minimum the search re-scores only candidates
  // whose in-sample gain can still win, which must not change the winner. With the
  // audit shift, feature 0 has the smaller in-sample gain but wins on the combined
  // gain under the geometric mean and the mean: no in-sample gain bounds those.
  const std::vector<std::vector<std::uint64_t>> lists = {
      {3, 0, 2, 1}, {1, 2, 0, 3, 9}, {0, 1, 3}, {0, 3}, {2, 9}, {}};
  for (const auto& [mode, audit_shift] : std::vector<std::pair<std::uint8_t, double>>{
           {1, 0.0}, {2, 0.0}, {3, 0.0}, {1, 3.0}, {2, 3.0}, {3, 3.0}}) {
    auto fx = audit_fixture(mode, audit_shift);
    std::vector<double> gg, gh, cg, ch;
    std::vector<std::uint16_t> codes;
    const AuditedNode gathered = with_gathered_audit(*fx, gg, gh);
    const AuditedNode with_codes = with_gathered_audit(*fx, cg, ch, &codes);
    for (const auto& list : lists) {
      SplitCandidate want = SplitCandidate::empty(0);
      for (const std::uint64_t f : list) {
        SplitCandidate c = find_feature_split_audited(fx->params, fx->node, f);
        if (c.gain > want.gain) want = c;
      }
      if (mode == 3 && list.size() >= 4 && audit_shift == 0.0) {
        EXPECT_EQ(want.feature, list[0]);  // 1 and 3 tie
      }
      if (mode != 2 && audit_shift > 0.0 && list.size() >= 3) {
        ASSERT_EQ(want.feature, 0u);
        EXPECT_LT(find_feature_split_audited(fx->params, with_mode(fx->node, 0), 0).gain,
                  find_feature_split_audited(fx->params, with_mode(fx->node, 0), 1).gain);
      }
      for (const std::size_t threads : {1, 4}) {
        par::Pool pool(threads);
        for (const bool on_pool : {false, true}) {
          for (const AuditedNode* node : {&std::as_const(fx->node), &gathered, &with_codes}) {
            const SplitCandidate got = pool.install(
                [&] { return best_split_audited_cached(fx->params, *node, list, on_pool); });
            EXPECT_TRUE(same_candidate(got, want))
                << int(mode) << " " << list.size() << " " << threads << on_pool;
          }
        }
        const SplitCandidate par = pool.install(
            [&] { return par_best_split_audited_cached(fx->params, fx->node, list); });
        EXPECT_TRUE(same_candidate(par, want));
      }
    }
  }
}

TEST(AuditedSplit, GatheredAuditGradientsGiveTheSameReScore) {
  // A node's gathered gradients and codes stand in for reading them through its rows;
  // gathered ones that do not match the rows are a broken invariant.
  auto fx = audit_fixture(2);
  std::vector<double> gg, gh, cg, ch;
  std::vector<std::uint16_t> codes;
  AuditedNode gathered = with_gathered_audit(*fx, gg, gh);
  const AuditedNode with_codes = with_gathered_audit(*fx, cg, ch, &codes);
  for (const std::uint64_t f : {0, 1, 3}) {
    const SplitCandidate want = find_feature_split_audited(fx->params, fx->node, f);
    EXPECT_TRUE(same_candidate(find_feature_split_audited(fx->params, gathered, f), want));
    EXPECT_TRUE(same_candidate(find_feature_split_audited(fx->params, with_codes, f), want));
  }
  // The gathered codes are what is read: other codes give another gain.
  std::vector<std::uint16_t> shifted = codes;
  std::rotate(shifted.begin() + fx->audit.size(), shifted.begin() + fx->audit.size() + 1,
              shifted.begin() + 2 * fx->audit.size());
  AuditedNode wrong = with_codes;
  wrong.audit_codes = shifted.data();
  EXPECT_NE(find_feature_split_audited(fx->params, wrong, 1).gain,
            find_feature_split_audited(fx->params, fx->node, 1).gain);
  gathered.audit_hess = std::span<const double>(gh).first(gh.size() - 1);
  EXPECT_THROW(find_feature_split_audited(fx->params, gathered, 1), InternalError);
}

}  // namespace
