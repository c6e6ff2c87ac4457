// Candidate definitions of the virtual-feature search, in their fixed generation
// order, and the switch rules the search reads.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "derived/ltso_scoring.hpp"
#include "derived/ltso_search.hpp"
#include "platform/cancel.hpp"
#include "platform/env.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

using VF = VirtualFeatureDef;

constexpr std::uint64_t DEFAULT_PAIR_BEAM = 32;
constexpr std::uint64_t DEFAULT_TRIPLE_BEAM = 16;
constexpr double DEFAULT_NULL_MULTIPLIER = 2.5;
constexpr double RATIO_EPS_MIN = 1e-6;
constexpr double CAT_SD_FLOOR = 1e-6;
// Most distinct levels a categorical feature may have to be encoded.
constexpr std::size_t MAX_CAT_LEVELS = 128;
// Fewest rows where both the category and the numeric value are known.
constexpr std::size_t MIN_CAT_PAIRS = 4;

// Population mean and variance of the finite values; nothing below 2 of them.
std::optional<std::pair<double, double>> finite_moments(const std::vector<double>& x) {
  const FiniteMean m = finite_mean(x);
  if (m.count < 2) return std::nullopt;
  double ss = 0.0;
  for (double v : x)
    if (std::isfinite(v)) ss += (v - m.mean) * (v - m.mean);
  return std::make_pair(m.mean, ss / static_cast<double>(m.count));
}

// Sign columns of the Walsh stage, one byte a row: -1, +1, or 0 where the feature is
// not finite (a NaN sign).
struct CompactSigns {
  std::uint64_t feature = 0;
  double threshold = 0.0;
  std::vector<std::int8_t> s;
};

// Correlates the row-wise product of the sign columns with the residual. A 0 sign makes the
// product 0 and drops the row; for the rest, signs -1, +1, -1 give +1. Rows past the shortest
// input are ignored.
double sign_product_correlation(std::span<const CompactSigns* const> parts,
                                std::span<const double> residual) {
  std::size_t n = residual.size();
  for (const CompactSigns* p : parts) n = std::min(n, p->s.size());
  CorrelationSums sums;
  for (std::size_t r = 0; r < n; ++r) {
    int prod = 1;
    for (const CompactSigns* p : parts) prod *= p->s[r];
    if (prod != 0 && std::isfinite(residual[r])) sums.add(static_cast<double>(prod), residual[r]);
  }
  return sums.value();
}

void add_walsh_candidates(const LtsoInputs& in, std::span<const std::uint64_t> base,
                          std::vector<VF>& out) {
  const bool walsh = ltso_env_flag(std::getenv("TARVOLT_LTSO_WALSH"), true);
  if (!walsh || base.size() < 2) return;
  std::uint64_t pair_beam = ltso_env_count(std::getenv("TARVOLT_LTSO_WALSH_PAIR_BEAM")).value_or(DEFAULT_PAIR_BEAM);
  // A pair beam of 0 is raised to 1, whereas a triple beam of 0 is kept and switches the triples
  // off below.
  pair_beam = std::max<std::uint64_t>(pair_beam, 1);
  const std::uint64_t triple_beam =
      ltso_env_count(std::getenv("TARVOLT_LTSO_WALSH_TRIPLE_BEAM")).value_or(DEFAULT_TRIPLE_BEAM);

  std::vector<CompactSigns> signs;
  SignCandidateIterator it{std::vector<std::uint64_t>(base.begin(), base.end()), in.columns,
                           in.residual, 0};
  // The whole list is built before scoring starts, because the scoring takes pointers into signs
  // and a growing vector would move its elements.
  while (std::optional<SignCandidate> c = next_sign_candidate(it)) {
    CompactSigns& cs = signs.emplace_back();
    cs.feature = c->feature;
    cs.threshold = c->threshold;
    cs.s.resize(c->signs.size());
    for (std::size_t r = 0; r < c->signs.size(); ++r)
      cs.s[r] = std::isnan(c->signs[r]) ? 0 : (c->signs[r] > 0.0 ? 1 : -1);
  }
  const std::size_t m = signs.size();

  struct Pair {
    std::size_t a, b;
    double score;
  };
  std::vector<Pair> all_pairs;
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) all_pairs.push_back({a, b, 0.0});
  par::parallel_for(all_pairs.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const CompactSigns* parts[2] = {&signs[all_pairs[i].a], &signs[all_pairs[i].b]};
      all_pairs[i].score = std::fabs(sign_product_correlation(parts, in.residual));
    }
  });
  // Filtering comes before sorting because a NaN score would break the ordering the comparator
  // needs.
  std::vector<Pair> pairs;
  for (const Pair& p : all_pairs)
    if (std::isfinite(p.score) && p.score > 0.0) pairs.push_back(p);
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    if (x.score != y.score) return x.score > y.score;
    return std::tie(x.a, x.b) < std::tie(y.a, y.b);
  });
  pairs.resize(std::min<std::size_t>(pairs.size(), pair_beam));
  for (const Pair& p : pairs) {
    const CompactSigns &a = signs[p.a], &b = signs[p.b];
    out.push_back(VF{VF::Walsh2{static_cast<std::uint32_t>(a.feature), a.threshold,
                                static_cast<std::uint32_t>(b.feature), b.threshold}});
  }
  if (triple_beam == 0 || m <= 2 || pairs.empty()) return;

  struct Triple {
    std::size_t i, j, k;
    double score;
  };
  // Triples grow from the kept pairs instead of from all combinations: with 32 pairs and 100 sign
  // columns that is 32 * 98 = 3136 scorings, not 161700.
  std::vector<Triple> all_triples;
  for (const Pair& p : pairs)
    for (std::size_t c = 0; c < m; ++c) {
      if (c == p.a || c == p.b) continue;
      std::size_t ids[3] = {p.a, p.b, c};
      // Sorted ids give one triple the same form whichever pair it came from: pair (0, 2) with 1
      // and pair (0, 1) with 2 both become (0, 1, 2).
      std::sort(ids, ids + 3);
      all_triples.push_back({ids[0], ids[1], ids[2], 0.0});
    }
  par::parallel_for(all_triples.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      const Triple& x = all_triples[t];
      const CompactSigns* parts[3] = {&signs[x.i], &signs[x.j], &signs[x.k]};
      all_triples[t].score = std::fabs(sign_product_correlation(parts, in.residual));
    }
  });
  std::vector<Triple> triples;
  for (const Triple& t : all_triples)
    if (std::isfinite(t.score) && t.score > 0.0) triples.push_back(t);
  std::stable_sort(triples.begin(), triples.end(), [](const Triple& x, const Triple& y) {
    if (x.score != y.score) return x.score > y.score;
    return std::tie(x.i, x.j, x.k) < std::tie(y.i, y.j, y.k);
  });
  // The same three sign columns reached from two top pairs score alike and sit side
  // by side: keep one.
  triples.erase(std::unique(triples.begin(), triples.end(),
                            [](const Triple& x, const Triple& y) {
                              return x.i == y.i && x.j == y.j && x.k == y.k;
                            }),
                triples.end());
  // Cut after the duplicates are gone, so that repeats do not use up places in the beam.
  triples.resize(std::min<std::size_t>(triples.size(), triple_beam));
  for (const Triple& t : triples) {
    const CompactSigns &a = signs[t.i], &b = signs[t.j], &c = signs[t.k];
    out.push_back(VF{VF::Walsh3{static_cast<std::uint32_t>(a.feature), a.threshold,
                                static_cast<std::uint32_t>(b.feature), b.threshold,
                                static_cast<std::uint32_t>(c.feature), c.threshold}});
  }
}

// Whether column c has at most MAX_CAT_LEVELS distinct finite values.
bool few_levels(const std::vector<double>& c) {
  std::set<double> seen;  // -0.0 and 0.0 are one level, as == has them
  for (std::size_t r = 0; r < c.size(); ++r) {
    poll_cancel_at_row(r);
    const double v = c[r];
    if (!std::isfinite(v)) continue;
    if (seen.insert(v).second && seen.size() > MAX_CAT_LEVELS) return false;
  }
  return true;
}

// For each categorical and base feature, groups the numeric values by level and smooths each
// level's mean and deviation towards the overall ones. Each combination that keeps at least two
// levels adds three definitions with equal level lists.
void add_categorical_candidates(const LtsoInputs& in, const LtsoSettings& s,
                                std::span<const std::uint64_t> base, std::vector<VF>& out) {
  for (std::uint64_t c : in.categorical) {
    TV_CHECK(c < in.columns.size(), "categorical feature outside the columns");
    const std::vector<double>& cat = in.columns[c];
    if (!few_levels(cat)) continue;
    for (std::uint64_t f : base) {
      poll_cancel();
      const std::vector<double>& num = in.columns[f];
      struct CatNum {
        double cat, num;
      };
      std::vector<CatNum> pairs;
      const std::size_t n = std::min(cat.size(), num.size());
      for (std::size_t r = 0; r < n; ++r)
        if (std::isfinite(cat[r]) && std::isfinite(num[r])) pairs.push_back({cat[r], num[r]});
      if (pairs.size() < MIN_CAT_PAIRS) continue;
      // Overall moments in row order, so the sums never depend on how levels are found.
      double sum = 0.0;
      for (const CatNum& p : pairs) sum += p.num;
      const double count = static_cast<double>(pairs.size());
      const double gm = sum / count;
      double ss = 0.0;
      for (const CatNum& p : pairs) ss += (p.num - gm) * (p.num - gm);
      // The floor keeps the overall deviation above zero for a constant numeric feature; the
      // result also serves as the default value of CatStdBy.
      const double gsd = std::fmax(std::sqrt(std::fmax(ss / count, 0.0)), CAT_SD_FLOOR);
      // Sorting turns each level into one contiguous run. Stability keeps row order inside a run,
      // so the rounding of the level sums is reproducible.
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const CatNum& a, const CatNum& b) { return a.cat < b.cat; });
      const double k = s.cat_smooth_strength;
      std::vector<double> levels, means, sds;
      for (std::size_t b = 0; b < pairs.size();) {
        std::size_t e = b + 1;
        while (e < pairs.size() && pairs[e].cat == pairs[b].cat) ++e;
        double ls = 0.0;
        for (std::size_t i = b; i < e; ++i) ls += pairs[i].num;
        const double nl = static_cast<double>(e - b);
        const double ml = ls / nl;
        double lss = 0.0;
        for (std::size_t i = b; i < e; ++i) lss += (pairs[i].num - ml) * (pairs[i].num - ml);
        const double vl = lss / nl;
        levels.push_back(pairs[b].cat);
        // The overall mean counts as k extra rows. A level with 2 rows and mean 10, an overall
        // mean of 4 and k = 2 give (20 + 8) / 4 = 7; with k = 0 the level's own mean stays.
        means.push_back((ml * nl + k * gm) / (k + nl));
        // The same weighting for the deviation: a single-row level has deviation 0, and with k = 2
        // and gsd = 3 it becomes (0 + 6) / 3 = 2.
        sds.push_back((std::sqrt(std::fmax(vl, 0.0)) * nl + k * gsd) / (k + nl));
        b = e;
      }
      if (levels.size() < 2) continue;
      const auto ni = static_cast<std::uint32_t>(f), cj = static_cast<std::uint32_t>(c);
      out.push_back(VF{VF::CatMeanBy{ni, cj, levels, means, gm}});
      out.push_back(VF{VF::CatDevBy{ni, cj, levels, means, gm}});
      // The moves belong in the last definition, since the two before it copy levels.
      out.push_back(VF{VF::CatStdBy{ni, cj, std::move(levels), std::move(sds), gsd}});
    }
  }
}

}  // namespace

// "0", "false" and "off" turn the switch off, the words in any letter case; other readable text
// turns it on. A missing value or invalid UTF-8 gives the fallback.
bool ltso_env_flag(const char* value, bool fallback) {
  if (value == nullptr || !is_valid_utf8(value)) return fallback;
  if (std::strcmp(value, "0") == 0) return false;
  std::string lower(value);
  // Only ASCII letters can fold to the letters of "false" or "off".
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower != "false" && lower != "off";
}

std::optional<std::uint64_t> ltso_env_count(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return parse_env_count(value);
}

// Text that does not read as a number gives the default 2.5, while a number below 1 is raised to
// 1: "0.5" and "-3" both give 1.
double ltso_null_multiplier(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return DEFAULT_NULL_MULTIPLIER;
  const char* p = value;
  const char* end = value + std::strlen(value);
  bool negative = false;
  // The sign is read by hand because from_chars does not accept a leading plus.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // A second sign, "nan(...)" payloads and hexadecimal forms are not numbers here.
  if (p == end || *p == '+' || *p == '-' || std::strchr(p, '(') != nullptr ||
      std::strchr(p, 'x') != nullptr || std::strchr(p, 'X') != nullptr)
    return DEFAULT_NULL_MULTIPLIER;
  double v = 0.0;
  const auto [last, ec] = std::from_chars(p, end, v, std::chars_format::general);
  // On a range error from_chars leaves v untouched, so that case is let through and settled by
  // strtod below; "1e400" becomes infinity.
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return DEFAULT_NULL_MULTIPLIER;
  if (last != end) return DEFAULT_NULL_MULTIPLIER;
  // Beyond the range: the infinity or the tiny value the text stands for.
  if (ec == std::errc::result_out_of_range) v = std::strtod(p, nullptr);
  if (negative) v = -v;
  // NaN is tested first because std::max(NaN, 1.0) would return NaN.
  return std::isnan(v) ? 1.0 : std::max(v, 1.0);
}

// Ranks the numeric features by population variance, largest first, and returns the first `keep`.
// A column with fewer than two finite values ranks with variance 0; equal variances keep the order
// of `numeric`.
std::vector<std::uint64_t> ltso_base_list(std::span<const std::vector<double>> columns,
                                          std::span<const std::uint64_t> numeric,
                                          std::uint64_t keep) {
  struct Ranked {
    std::uint64_t f;
    double var;
  };
  std::vector<Ranked> ranked;
  for (std::uint64_t f : numeric) {
    // Later stages index the columns with the returned ids and do not repeat this check.
    TV_CHECK(f < columns.size(), "numeric feature outside the columns");
    const auto mv = finite_moments(columns[f]);
    ranked.push_back({f, mv ? mv->second : 0.0});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    // Puts NaN variances at the end. Comparing them directly would break the strict ordering that
    // sorting requires.
    if (std::isnan(a.var)) return false;
    if (std::isnan(b.var)) return true;
    return a.var > b.var;
  });
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < ranked.size() && i < keep; ++i) out.push_back(ranked[i].f);
  return out;
}

// Appends in a fixed sequence: for each base feature its two hinges, then Ratio and Diff with each
// later base feature; then gates, Walsh products and categorical encodings. With walsh_only the
// Walsh stage alone runs.
LtsoCandidatePlan generate_ltso_candidates(const LtsoInputs& in, const LtsoSettings& s,
                                           bool walsh_only) {
  LtsoCandidatePlan plan;
  std::vector<VF>& out = plan.defs;
  const std::vector<std::uint64_t> base = ltso_base_list(in.columns, in.numeric, s.max_base_features);

  std::vector<std::pair<std::uint64_t, double>> knots;
  if (!walsh_only) {
    for (std::size_t p = 0; p < base.size(); ++p) {
      poll_cancel();
      const std::uint64_t f = base[p];
      if (const std::optional<double> t = find_feature_knot(in.columns[f], in.residual)) {
        knots.emplace_back(f, *t);
        out.push_back(VF{VF::HingePos{static_cast<std::uint32_t>(f), *t}});
        out.push_back(VF{VF::HingeNeg{static_cast<std::uint32_t>(f), *t}});
      }
      // Each pair is formed once, with the feature ranked higher by variance in the i slot: base
      // features 7, 2, 5 give (7, 2), (7, 5) and (2, 5).
      for (std::size_t q = p + 1; q < base.size(); ++q) {
        const std::uint64_t g = base[q];
        // eps scales with the spread of g: a factor of 0.01 and a deviation of 2 give 0.02, while
        // a constant g falls to the floor of 1e-6. Without moments the factor itself is used, as
        // if the deviation were 1.
        const auto mv = finite_moments(in.columns[g]);
        // fmax: a variance lost to overflow still leaves the floor.
        const double eps = mv ? std::fmax(s.ratio_eps_factor * std::sqrt(mv->second), RATIO_EPS_MIN)
                              : std::fmax(s.ratio_eps_factor, RATIO_EPS_MIN);
        const auto fi = static_cast<std::uint32_t>(f), gi = static_cast<std::uint32_t>(g);
        out.push_back(VF{VF::Ratio{fi, gi, eps}});
        out.push_back(VF{VF::Diff{fi, gi}});
      }
    }
    // Each knot gates every other base feature, earlier ones included, so 2 knots among 3 base
    // features give 2 * 2 * 2 = 8 definitions.
    for (const auto& [f, t] : knots)
      for (std::uint64_t g : base) {
        if (g == f) continue;
        const auto fi = static_cast<std::uint32_t>(f), gi = static_cast<std::uint32_t>(g);
        out.push_back(VF{VF::GatedAbove{fi, gi, t}});
        out.push_back(VF{VF::GatedBelow{fi, gi, t}});
      }
  }
  add_walsh_candidates(in, base, out);
  if (!walsh_only && !in.categorical.empty() && !base.empty())
    add_categorical_candidates(in, s, base, out);
  return plan;
}

}  // namespace tarvolt
