// The virtual-feature search: gate, base list, candidate generation and its switches,
// the permutation null, greedy acceptance, debug lines and thread independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "derived/ltso_scoring.hpp"
#include "derived/ltso_search.hpp"
#include "derived_test_util.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace tarvolt;
using namespace derived_test;
using VF = VirtualFeatureDef;

const double NaN = std::numeric_limits<double>::quiet_NaN();

SearchData ratio_data(std::uint64_t seed, std::size_t n = 2000, std::size_t width = 4) {
  return make_search_data(seed, n, width, 0.1,
                          [](const std::vector<double>& x) { return std::tanh(x[0] / x[1] - 1.0); });
}

SearchData noise_data(std::uint64_t seed, std::size_t n = 1200, std::size_t width = 4) {
  return make_search_data(seed, n, width, 1.0, [](const std::vector<double>&) { return 0.0; });
}

std::size_t count_tag(const std::vector<VF>& defs, std::size_t tag) {
  return static_cast<std::size_t>(
      std::count_if(defs.begin(), defs.end(), [&](const VF& d) { return d.tag() == tag; }));
}

TEST(LtsoSearch, GateAndHonestMode) {
  const SearchData d = ratio_data(1);
  LtsoSettings off;
  off.enabled = false;
  ScopedEnv allow("TARVOLT_LTSO_ALLOW_NO_EVAL", "1");
  EXPECT_TRUE(ltso_search(d.inputs(), off).empty());
  // Without evaluation data the search runs only under the exact text "1".
  EXPECT_FALSE(ltso_search(d.inputs(false), LtsoSettings{}).empty());
  for (const char* v : {"true", "", "01", "yes"}) {
    ScopedEnv e("TARVOLT_LTSO_ALLOW_NO_EVAL", v);
    EXPECT_TRUE(ltso_search(d.inputs(false), LtsoSettings{}).empty()) << v;
  }
  ScopedEnv unset("TARVOLT_LTSO_ALLOW_NO_EVAL", nullptr);
  EXPECT_TRUE(ltso_search(d.inputs(false), LtsoSettings{}).empty());
  // An acceptance limit of 0 accepts nothing.
  LtsoSettings none;
  none.max_accept = 0;
  EXPECT_TRUE(ltso_search(d.inputs(), none).empty());
}

TEST(LtsoSearch, RatioTargetAcceptsTheRatioFirst) {
  for (bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "honest" : "training null");
    ScopedEnv allow("TARVOLT_LTSO_ALLOW_NO_EVAL", "1");
    const SearchData d = ratio_data(7);
    const std::vector<AcceptedVirtualFeature> got = ltso_search(d.inputs(honest), LtsoSettings{});
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), 3u);
    // The stump of the honest score sees the ratio best; a plain correlation with the
    // residual also likes the difference of the same two features.
    const auto* r = std::get_if<VF::Ratio>(&got[0].def.kind);
    const auto* diff = std::get_if<VF::Diff>(&got[0].def.kind);
    if (honest || diff == nullptr) {
      ASSERT_NE(r, nullptr) << virtual_feature_op_name(got[0].def.tag());
      EXPECT_EQ(r->i, 0u);
      EXPECT_EQ(r->j, 1u);
      EXPECT_GT(r->eps_floor, 0.0);
    } else {
      EXPECT_EQ(diff->i, 0u);
      EXPECT_EQ(diff->j, 1u);
    }
    // The returned column is the one that was scored: the winsorised ratio.
    std::vector<double> scratch;
    EXPECT_EQ(got[0].train_column, ltso_candidate_column(got[0].def, d.train, scratch));
    EXPECT_GT(got[0].score, 0.1);
    for (std::size_t k = 1; k < got.size(); ++k) EXPECT_LE(got[k].score, got[k - 1].score * 1.5);
  }
}

// Pure noise must not pass the permutation null beyond its level: with one shuffle of
// the evaluation residual, the best of the real candidates beats the null about half
// of the time.
TEST(LtsoSearch, NoiseRarelyPassesTheNull) {
  int registered = 0;
  const int sets = 40;
  for (int s = 0; s < sets; ++s)
    if (!ltso_search(noise_data(100 + s).inputs(), LtsoSettings{}).empty()) ++registered;
  EXPECT_LE(registered, 5) << "of " << sets;
  EXPECT_EQ(ltso_null_permutations(0.05), 19u);
  EXPECT_EQ(ltso_null_permutations(0.5), 1u);
  EXPECT_EQ(ltso_null_permutations(1.0), 1u);
  EXPECT_EQ(ltso_null_permutations(0.0), 99u);
  EXPECT_EQ(ltso_null_permutations(NaN), 99u);
}

TEST(LtsoSearch, BaseListByVariance) {
  Draws dr(3);
  std::vector<std::vector<double>> cols(20, std::vector<double>(50));
  for (std::size_t f = 0; f < 20; ++f)
    for (std::size_t r = 0; r < 50; ++r) cols[f][r] = (f == 5 ? 0.0 : double(f % 10 + 1)) * dr.uniform();
  cols[5][0] = NaN;
  cols[7] = cols[17];  // equal variance: list order decides
  std::vector<std::uint64_t> numeric(20);
  for (std::uint64_t f = 0; f < 20; ++f) numeric[f] = f;
  const std::vector<std::uint64_t> base = ltso_base_list(cols, numeric, 16);
  ASSERT_EQ(base.size(), 16u);
  EXPECT_EQ(std::count(base.begin(), base.end(), 5u), 0);  // constant: variance 0
  const auto at = [&](std::uint64_t f) { return std::find(base.begin(), base.end(), f) - base.begin(); };
  EXPECT_LT(at(7), at(17));
  EXPECT_TRUE(ltso_base_list(cols, numeric, 0).empty());
}

TEST(LtsoSearch, CandidateKindsAndSwitches) {
  const SearchData d = ratio_data(2, 400, 3);
  const auto plan = [&](bool walsh_only = false) {
    return generate_ltso_candidates(d.inputs(), LtsoSettings{}, walsh_only).defs;
  };
  // Three base features: 3 ratios, 3 differences, 3 sign columns -> 3 pairs, 1 triple.
  const std::vector<VF> all = plan();
  EXPECT_EQ(count_tag(all, 1), 3u);
  EXPECT_EQ(count_tag(all, 2), 3u);
  EXPECT_EQ(count_tag(all, 14), 3u);
  EXPECT_EQ(count_tag(all, 15), 1u);  // the three top pairs reach one triple
  EXPECT_EQ(count_tag(all, 4), count_tag(all, 5));
  EXPECT_EQ(count_tag(all, 6), 2 * count_tag(all, 4));
  {
    ScopedEnv beam("TARVOLT_LTSO_WALSH_PAIR_BEAM", "0");
    EXPECT_EQ(count_tag(plan(), 14), 1u);
  }
  for (const char* v : {"-3", "8 ", "", "+"}) {
    ScopedEnv beam("TARVOLT_LTSO_WALSH_PAIR_BEAM", v);
    EXPECT_EQ(count_tag(plan(), 14), 3u) << v;
  }
  {
    ScopedEnv beam("TARVOLT_LTSO_WALSH_PAIR_BEAM", "+2");
    EXPECT_EQ(count_tag(plan(), 14), 2u);
  }
  {
    ScopedEnv triples("TARVOLT_LTSO_WALSH_TRIPLE_BEAM", "0");
    EXPECT_EQ(count_tag(plan(), 15), 0u);
  }
  for (const char* v : {"off", "OFF", "False", "0"}) {
    ScopedEnv walsh("TARVOLT_LTSO_WALSH", v);
    EXPECT_EQ(count_tag(plan(), 14), 0u) << v;
    EXPECT_TRUE(plan(true).empty()) << v;
  }
  {
    ScopedEnv walsh("TARVOLT_LTSO_WALSH", "");
    EXPECT_EQ(count_tag(plan(), 14), 3u);
  }
  // Walsh-only mode: nothing but Walsh products.
  const std::vector<VF> only = plan(true);
  EXPECT_EQ(only.size(), count_tag(only, 14) + count_tag(only, 15));
  EXPECT_FALSE(only.empty());
  // A single numeric feature: no ratio, difference or Walsh candidate.
  SearchData single = d;
  single.numeric = {0};
  const std::vector<VF> one = generate_ltso_candidates(single.inputs(), LtsoSettings{}, false).defs;
  EXPECT_EQ(one.size(), count_tag(one, 4) + count_tag(one, 5));
}

TEST(LtsoSearch, CategoricalCandidates) {
  SearchData d = ratio_data(4, 600, 2);
  std::vector<double> cat(600);
  for (std::size_t r = 0; r < 600; ++r) cat[r] = double(r % 128);
  d.train.push_back(cat);
  d.eval.push_back(std::vector<double>(300, 1.0));
  d.categorical = {2};
  const auto cats = [&]() {
    const std::vector<VF> defs = generate_ltso_candidates(d.inputs(), LtsoSettings{}, false).defs;
    return count_tag(defs, 8) + count_tag(defs, 9) + count_tag(defs, 10);
  };
  EXPECT_EQ(cats(), 6u);  // mean, deviation and spread by each of the two base features
  d.train[2][599] = 500.0;  // a 129th level
  EXPECT_EQ(cats(), 0u);
  // Three rows with both values known, or a single level: nothing.
  std::vector<double> few(600, NaN);
  few[0] = 1, few[1] = 2, few[2] = 1;
  d.train[2] = few;
  EXPECT_EQ(cats(), 0u);
  d.train[2].assign(600, 4.0);
  EXPECT_EQ(cats(), 0u);
  // Levels and smoothed statistics of a small case.
  d.train[2].assign(600, NaN);
  d.train[0].assign(600, NaN);
  const double nums[] = {1, 3, 10, 20, 30, 2};
  const double levels[] = {2, 2, 7, 7, 7, -0.0};
  for (int r = 0; r < 6; ++r) d.train[0][r] = nums[r], d.train[2][r] = levels[r];
  std::vector<VF> defs = generate_ltso_candidates(d.inputs(), LtsoSettings{}, false).defs;
  const auto mean_it = std::find_if(defs.begin(), defs.end(), [](const VF& v) {
    return v.tag() == 8 && std::get<VF::CatMeanBy>(v.kind).num_i == 0;
  });
  ASSERT_NE(mean_it, defs.end());
  const auto& cm = std::get<VF::CatMeanBy>(mean_it->kind);
  EXPECT_EQ(cm.levels, (std::vector<double>{-0.0, 2.0, 7.0}));
  const double gm = 66.0 / 6.0;
  EXPECT_DOUBLE_EQ(cm.default_value, gm);
  EXPECT_DOUBLE_EQ(cm.values[1], (2.0 * 2.0 + 10.0 * gm) / 12.0);
  const auto& cs = std::get<VF::CatStdBy>((mean_it + 2)->kind);
  EXPECT_DOUBLE_EQ(cs.values[1], (1.0 * 2.0 + 10.0 * cs.default_value) / 12.0);
}

TEST(LtsoSearch, EnvironmentRules) {
  struct FlagCase { const char* v; bool fallback, want; };
  for (const FlagCase& c : std::vector<FlagCase>{{nullptr, true, true}, {nullptr, false, false},
                                                 {"0", true, false}, {"false", true, false},
                                                 {"FaLsE", true, false}, {"Off", true, false},
                                                 {"", false, true}, {"no", false, true},
                                                 {"\xff", true, true}, {"\xff", false, false}})
    EXPECT_EQ(ltso_env_flag(c.v, c.fallback), c.want) << (c.v ? c.v : "<unset>");
  EXPECT_EQ(ltso_env_count("+8"), 8u);
  EXPECT_EQ(ltso_env_count("0"), 0u);
  for (const char* v : {"-3", "8 ", "", "+", "18446744073709551616", "\xff"})
    EXPECT_FALSE(ltso_env_count(v).has_value()) << v;
  struct MultCase { const char* v; double want; };
  for (const MultCase& c : std::vector<MultCase>{{nullptr, 2.5}, {"abc", 2.5}, {"0.5", 1.0},
                                                 {"3", 3.0}, {"+4.5", 4.5}, {"NaN", 1.0},
                                                 {"inf", HUGE_VAL}, {"1e400", HUGE_VAL},
                                                 {"-7", 1.0}, {" 3", 2.5}, {"3x", 2.5}})
    EXPECT_EQ(ltso_null_multiplier(c.v), c.want) << (c.v ? c.v : "<unset>");
}

TEST(LtsoSearch, ShuffleIsAFixedXorshift) {
  // Reference draws of the 64-bit xorshift (13, 7, 17) from the fixed start state.
  std::uint64_t x = LTSO_SHUFFLE_SEED;
  std::vector<double> v = {0, 1, 2, 3, 4, 5};
  std::vector<double> expected = v;
  std::uint64_t r = LTSO_SHUFFLE_SEED;
  for (std::size_t i = 5; i >= 1; --i) {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    std::swap(expected[i], expected[r % (i + 1)]);
  }
  ltso_shuffle(v, x);
  EXPECT_EQ(v, expected);
  EXPECT_EQ(x, r);
  EXPECT_NE(v, (std::vector<double>{0, 1, 2, 3, 4, 5}));
  std::vector<double> empty;
  ltso_shuffle(empty, x);
  EXPECT_EQ(x, r);  // nothing drawn
}

TEST(LtsoSearch, DebugLines) {
  ScopedEnv debug("TARVOLT_LTSO_DEBUG", "1");
  const SearchData d = ratio_data(7);
  testing::internal::CaptureStderr();
  const auto got = ltso_search(d.inputs(), LtsoSettings{});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GE(got.size(), 2u);
  std::vector<std::string> lines;
  std::size_t b = 0;
  for (std::size_t e; (e = err.find('\n', b)) != std::string::npos; b = e + 1)
    lines.push_back(err.substr(b, e - b));
  ASSERT_EQ(lines.size(), got.size() + 1);
  EXPECT_EQ(lines[0].rfind("[LTSO:accept] op=ratio score=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" train_gain="), std::string::npos);
  EXPECT_NE(lines[0].find(" eval_gain="), std::string::npos);
  EXPECT_EQ(lines.back().rfind("[LTSO:summary] candidates=", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" accepted=" + std::to_string(got.size()) + " honest_eval=true "),
            std::string::npos);
  // Six decimals.
  const std::size_t s = lines[0].find("score=") + 6;
  EXPECT_EQ(lines[0].find('.', s) + 7, lines[0].find(' ', s));
  // The summary's threshold is the null the scores were held to: the evaluation null
  // with honest scores, the training null (a positive correlation) without; every
  // accepted score clears it.
  ScopedEnv allow("TARVOLT_LTSO_ALLOW_NO_EVAL", "1");
  for (const bool honest : {true, false}) {
    testing::internal::CaptureStderr();
    const auto kept = ltso_search(d.inputs(honest), LtsoSettings{});
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(kept.empty()) << honest;
    const double threshold = std::stod(text.substr(text.find("threshold=") + 10));
    if (!honest) EXPECT_GT(threshold, 0.0);
    for (std::size_t at = text.find(" score="); at != std::string::npos; at = text.find(" score=", at + 1))
      EXPECT_GT(std::stod(text.substr(at + 7)), threshold) << honest;
  }
  // Without the switch nothing is written; "true" is not "1".
  ScopedEnv quiet("TARVOLT_LTSO_DEBUG", "true");
  testing::internal::CaptureStderr();
  ltso_search(d.inputs(), LtsoSettings{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Walsh-only mode with the Walsh stage off generates nothing: no summary either.
  ScopedEnv loud("TARVOLT_LTSO_DEBUG", "1");
  ScopedEnv only("TARVOLT_LTSO_WALSH_ONLY", "1");
  ScopedEnv off("TARVOLT_LTSO_WALSH", "off");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ltso_search(d.inputs(), LtsoSettings{}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LtsoSearch, WalshOnlyAcceptanceLimit) {
  // Signs of x0 around 1.7 and of x1 around 1.2, their product on top: the knots find
  // the thresholds and a Walsh pair explains the product.
  const SearchData d = make_search_data(9, 1500, 3, 0.05, [](const std::vector<double>& x) {
    const double a = x[0] > 1.7 ? 1.0 : -1.0, b = x[1] > 1.2 ? 1.0 : -1.0;
    return a * b + 0.5 * a + 0.5 * b;
  });
  ScopedEnv only("TARVOLT_LTSO_WALSH_ONLY", "1");
  const auto got = ltso_search(d.inputs(), LtsoSettings{});
  ASSERT_EQ(got.size(), 1u);  // limit min(max(3, 1), 1)
  const auto* w = std::get_if<VF::Walsh2>(&got[0].def.kind);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::min(w->i, w->j), 0u);
  EXPECT_EQ(std::max(w->i, w->j), 1u);
  ScopedEnv more("TARVOLT_LTSO_WALSH_MAX_ACCEPT", "5");
  EXPECT_LE(ltso_search(d.inputs(), LtsoSettings{}).size(), 3u);
}

TEST(LtsoSearch, CollinearCandidatesAreDropped) {
  // Two copies of the informative feature: the second copy's hinge duplicates the
  // first's and must not be accepted next to it.
  SearchData d = make_search_data(5, 1500, 3, 0.1, [](const std::vector<double>& x) {
    return std::max(x[0] - 1.5, 0.0) * 3.0;
  });
  d.train[2] = d.train[0];
  d.eval[2] = d.eval[0];
  LtsoSettings s;
  s.max_accept = 5;
  const auto got = ltso_search(d.inputs(), s);
  ASSERT_FALSE(got.empty());
  for (std::size_t a = 0; a < got.size(); ++a)
    for (std::size_t b = a + 1; b < got.size(); ++b)
      EXPECT_LE(std::fabs(ltso_correlation(got[a].train_column, got[b].train_column)), 0.985);
}

TEST(LtsoSearch, SameResultOnAnyThreadCount) {
  const SearchData d = ratio_data(11, 3000, 5);
  const auto run = [&](std::size_t threads) {
    par::Pool pool(threads);
    return pool.install([&] { return ltso_search(d.inputs(), LtsoSettings{}); });
  };
  const auto one = run(1), four = run(4);
  ASSERT_EQ(one.size(), four.size());
  for (std::size_t k = 0; k < one.size(); ++k) {
    EXPECT_EQ(one[k].def.tag(), four[k].def.tag());
    EXPECT_EQ(one[k].train_column, four[k].train_column);
    EXPECT_EQ(one[k].score, four[k].score);
  }
}

TEST(LtsoSearch, BadFeatureIdsAreInternalErrors) {
  SearchData d = ratio_data(1, 200, 2);
  d.numeric = {0, 5};
  EXPECT_THROW(ltso_search(d.inputs(), LtsoSettings{}), InternalError);
  d.numeric = {};
  EXPECT_THROW(ltso_search(d.inputs(), LtsoSettings{}), InternalError);
}

}  // namespace
