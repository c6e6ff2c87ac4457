// Categorical pair and tuple stages of the leaf-model search: the hashed 64-bucket
// pair over the six best single features (stage A) and the exact or hashed pairs
// and triples over the best features (stage B). Every table has at most 512 cells,
// so memory never follows the product of the category counts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "search/lookup_stages.hpp"

namespace tarvolt::lookup_stages {
namespace {

constexpr double MU_SINGLE = 1.0;
constexpr double MU_PAIR = 1.5;
constexpr double MU_TRIPLE = 2.0;
constexpr double SHRINK_CATEGORICAL = 4.0;
constexpr std::uint64_t STAGE_A_BUCKETS = 64;
constexpr std::size_t STAGE_A_FEATURES = 6;
constexpr std::size_t STAGE_A_MIN_ROWS = 24;
// Bounds the work of stage B: 12 features make at most 66 pairs and 220 triples, and each of them
// is a full pass over the node's rows.
constexpr std::size_t MAX_COMBINED = 12;
constexpr std::size_t TRIPLE_MIN_ROWS = 48;

// The gain is the raw bucket gain in stage A and the shrunk one in stage B.
struct Ranked {
  std::uint64_t feature;
  double gain;
};

// Stable descending order by gain (earlier features first among equals). A gain that
// is not a number sorts last, which keeps the order a strict weak one.
void sort_ranking(std::vector<Ranked>& ranking) {
  auto key = [](const Ranked& r) {
    return std::isnan(r.gain) ? -std::numeric_limits<double>::infinity() : r.gain;
  };
  std::stable_sort(ranking.begin(), ranking.end(),
                   [&](const Ranked& a, const Ranked& b) { return key(a) > key(b); });
}

// Sums of one feature's buckets 0 .. n_f - 1 (missing and out-of-range codes skipped).
void single_feature_sums(const NodeView& node, std::uint64_t f, std::uint64_t n_f,
                         std::vector<double>& gs, std::vector<double>& hs) {
  // Resets both length and contents, so callers can reuse one pair of buffers for features with
  // different bucket counts.
  gs.assign(n_f, 0.0);
  hs.assign(n_f, 0.0);
  const std::span<const std::uint16_t> codes = lookup_codes(node.binned, f);
  for (const std::uint32_t r : node.rows) {
    const std::uint16_t c = codes[r];
    // The range test also guards the writes below. A skipped row still counts in the node totals,
    // hence in the parent term of the gain.
    if (c == MISSING_BIN || c >= n_f) continue;
    gs[c] += node.grad[r];
    hs[c] += node.hess[r];
  }
}

// A candidate table over up to three features, summed by `key_of(row)` (nothing
// skips the row).
template <class KeyOf>
LookupCandidate sum_table(const NodeView& node, std::uint64_t n, KeyOf&& key_of) {
  // Only the sums and n_buckets are set here; the caller fills in features and strides, and
  // score_table the gain. Every key returned must be below n, since the sums are indexed without a
  // check.
  LookupCandidate c;
  c.grad_sums.assign(n, 0.0);
  c.hess_sums.assign(n, 0.0);
  c.n_buckets = n;
  for (const std::uint32_t r : node.rows) {
    const std::optional<std::uint64_t> key = key_of(r);
    if (!key) continue;
    c.grad_sums[*key] += node.grad[r];
    c.hess_sums[*key] += node.hess[r];
  }
  return c;
}

// Scores a summed candidate: bucket gain with mu, at least min_k counted buckets.
bool score_table(const NodeView& node, LookupCandidate& c, double mu, std::uint64_t min_k) {
  // On failure the candidate is left as it was, and its gain must not be read.
  const BucketGain bg = lookup_bucket_gain(c.grad_sums, c.hess_sums, node.node_grad,
                                           node.node_hess, node.gain_params(), mu);
  if (bg.k < min_k) return false;
  c.gain = bg.gain;
  c.buckets_used = bg.k;
  return true;
}

// "First above 0, then strictly greater".
bool takes_lead(const std::optional<LookupCandidate>& lead, double gain) {
  // A NaN gain fails both comparisons and can never lead. Equal gains keep the earlier table,
  // which comes from the higher-ranked features.
  return lead ? gain > lead->gain : gain > 0.0;
}

// Ranks single features by raw gain, tries each pair of the leaders as a hashed table, and shrinks
// only the winning pair before it meets the running best.
void run_stage_a(const NodeView& node, RunningBest& best) {
  if (node.rows.size() < STAGE_A_MIN_ROWS) return;
  const BinnedData& b = node.binned;
  std::vector<Ranked> ranking;
  std::vector<double> gs, hs;
  for (std::uint64_t f = 0; f < b.n_features; ++f) {
    if (!has_lookup_column(b, f)) continue;
    single_feature_sums(node, f, b.cll_n_bins[f], gs, hs);
    const BucketGain bg = lookup_bucket_gain(gs, hs, node.node_grad, node.node_hess,
                                             node.gain_params(), MU_SINGLE);
    // Only the bucket count is tested, so a feature with a zero or negative gain of its own can
    // still enter a pair.
    if (bg.k >= 2) ranking.push_back({f, bg.gain});
  }
  if (ranking.size() < 2) return;
  sort_ranking(ranking);
  ranking.resize(std::min(ranking.size(), STAGE_A_FEATURES));

  std::optional<LookupCandidate> lead;
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    for (std::size_t j = i + 1; j < ranking.size(); ++j) {
      const std::span<const std::uint16_t> ci = lookup_codes(b, ranking[i].feature);
      const std::span<const std::uint16_t> cj = lookup_codes(b, ranking[j].feature);
      LookupCandidate c = sum_table(node, STAGE_A_BUCKETS, [&](std::uint32_t r) {
        const std::uint16_t bi = ci[r], bj = cj[r];
        if (bi == MISSING_BIN || bj == MISSING_BIN) return std::optional<std::uint64_t>();
        // Codes 3 and 5 give 3 * 257 + 5 = 776, which is bucket 8. Different code pairs may share
        // a bucket, and the modulo keeps any code inside the table without a range test.
        return std::optional<std::uint64_t>((std::uint64_t{bi} * 257 + bj) % STAGE_A_BUCKETS);
      });
      // score_table must run first, because it writes the gain that takes_lead reads.
      if (!score_table(node, c, MU_PAIR, 2) || !takes_lead(lead, c.gain)) continue;
      c.feature = ranking[i].feature;
      c.feature2 = ranking[j].feature;
      lead = std::move(c);
    }
  }
  if (!lead) return;
  // The strength is derived from the winner's own sums and serves both the shrink and the cell
  // fit, so the two agree.
  const double s_eff = node.prior_strength(*lead);
  const double gain = node.shrink(lead->gain, lead->hess_sums, s_eff, SHRINK_CATEGORICAL);
  if (!best.beaten_by(gain)) return;
  const LeafModelSearchParams& p = node.params;
  best.take(LookupLeafModel{build_cat_lookup(*lead, node.value, s_eff, p.lambda,
                                             p.min_child_weight),
                            gain},
            gain);
}

// Product of bucket counts, or nothing when it overflows.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// An overflowed product counts as too large. With 64 bins, 8 x 8 categories fit exactly, while 8 x
// 9 = 72 must be hashed.
bool exact_fits(std::optional<std::uint64_t> cells, std::uint64_t hash_bins) {
  return cells && *cells <= hash_bins;
}

// Ranks single features by shrunk gain, then lets pairs and triples compete for one shared lead;
// only that lead is fitted and offered to the running best.
void run_stage_b(const NodeView& node, const CatTupleSettings& tuple, RunningBest& best) {
  const std::size_t n_rows = node.rows.size();
  if (!tuple.enabled || tuple.max_order < 2 ||
      n_rows < std::max<std::uint64_t>(tuple.min_leaf, 2))
    return;
  const BinnedData& b = node.binned;
  const double s = node.params.strength;
  // Clamped to 8 .. 512, so a setting of 0 becomes 8 and the modulo below never divides by zero.
  const std::uint64_t hb = std::min<std::uint64_t>(std::max<std::uint64_t>(tuple.hash_bins, 8), 512);
  // fmax drops a NaN operand, so a NaN margin becomes 0, as a negative one does.
  const double margin = std::fmax(tuple.gain_margin, 0.0);

  std::vector<Ranked> ranking;
  std::vector<double> gs, hs;
  std::size_t eligible = 0;
  for (std::uint64_t f = 0; f < b.n_features; ++f) {
    // The size test must precede the read of cll_n_bins[f].
    if (!lookup_flagged(b, f) || f >= b.cll_n_bins.size() || b.cll_n_bins[f] < 2) continue;
    ++eligible;
    single_feature_sums(node, f, b.cll_n_bins[f], gs, hs);
    const BucketGain bg = lookup_bucket_gain(gs, hs, node.node_grad, node.node_hess,
                                             node.gain_params(), MU_SINGLE);
    if (bg.k < 2) continue;
    const double shrunk = node.shrink(bg.gain, hs, s, SHRINK_CATEGORICAL);
    if (std::isfinite(shrunk) && shrunk > 0.0) ranking.push_back({f, shrunk});
  }
  if (eligible < 2 || ranking.size() < 2) return;
  sort_ranking(ranking);
  // At least two features always remain, since the ranking holds two or more here. A setting of 20
  // with 15 ranked features gives 15, which the next line cuts to 12.
  const std::size_t top = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(tuple.top_features, 2), ranking.size()));
  const std::size_t L = std::min(top, MAX_COMBINED);

  std::optional<LookupCandidate> lead;
  // Comparing shrunk gains lets tables of different sizes compete. The shrunk value replaces the
  // raw one in the candidate, so the lead's gain is always on the same scale as the challenger's.
  auto compete = [&](LookupCandidate&& c, double mu, std::uint64_t min_k) {
    if (!score_table(node, c, mu, min_k)) return;
    const double shrunk = node.shrink(c.gain, c.hess_sums, s, SHRINK_CATEGORICAL);
    if (!std::isfinite(shrunk) || !takes_lead(lead, shrunk)) return;
    c.gain = shrunk;
    lead = std::move(c);
  };
  auto n_of = [&](std::size_t i) {
    return std::max<std::uint64_t>(b.cll_n_bins[ranking[i].feature], 1);
  };

  for (std::size_t i = 0; i < L; ++i) {
    for (std::size_t j = i + 1; j < L; ++j) {
      const std::uint64_t ni = n_of(i), nj = n_of(j);
      const std::span<const std::uint16_t> ci = lookup_codes(b, ranking[i].feature);
      const std::span<const std::uint16_t> cj = lookup_codes(b, ranking[j].feature);
      const std::optional<std::uint64_t> cells = product(ni, nj);
      const bool exact = exact_fits(cells, hb);
      LookupCandidate c = sum_table(node, exact ? *cells : hb, [&](std::uint32_t r) {
        const std::uint16_t bi = ci[r], bj = cj[r];
        if (bi == MISSING_BIN || bj == MISSING_BIN) return std::optional<std::uint64_t>();
        if (!exact) return std::optional<std::uint64_t>((std::uint64_t{bi} * 257 + bj) % hb);
        // Without this test a stray code would land in another pair's cell: with nj = 5, codes (2,
        // 7) would give 17, the cell of (3, 2), and larger ones could pass the end of the table.
        if (bi >= ni || bj >= nj) return std::optional<std::uint64_t>();
        return std::optional<std::uint64_t>(std::uint64_t{bi} * nj + bj);
      });
      c.feature = ranking[i].feature;
      c.feature2 = ranking[j].feature;
      // A stride of 0 marks a hashed table; an exact one has a stride of at least 2 here.
      c.pair_stride = exact ? nj : 0;
      compete(std::move(c), MU_PAIR, 2);
    }
  }

  if (n_rows >= std::max<std::uint64_t>(tuple.min_leaf, TRIPLE_MIN_ROWS) && tuple.max_order >= 3 &&
      L >= 3) {
    for (std::size_t i = 0; i < L; ++i) {
      for (std::size_t j = i + 1; j < L; ++j) {
        for (std::size_t l = j + 1; l < L; ++l) {
          const std::uint64_t ni = n_of(i), nj = n_of(j), nl = n_of(l);
          const std::span<const std::uint16_t> ci = lookup_codes(b, ranking[i].feature);
          const std::span<const std::uint16_t> cj = lookup_codes(b, ranking[j].feature);
          const std::span<const std::uint16_t> cl = lookup_codes(b, ranking[l].feature);
          const std::optional<std::uint64_t> ij = product(ni, nj);
          // The third factor is applied only if the first product did not overflow.
          const std::optional<std::uint64_t> cells = ij ? product(*ij, nl) : std::nullopt;
          const bool exact = exact_fits(cells, hb);
          LookupCandidate c = sum_table(node, exact ? *cells : hb, [&](std::uint32_t r) {
            const std::uint16_t bi = ci[r], bj = cj[r], bl = cl[r];
            if (bi == MISSING_BIN || bj == MISSING_BIN || bl == MISSING_BIN)
              return std::optional<std::uint64_t>();
            // With 64 bins, codes 1, 2, 3 give 257 + 34 + 3 = 294, which is bucket 38.
            if (!exact)
              return std::optional<std::uint64_t>(
                  (std::uint64_t{bi} * 257 + std::uint64_t{bj} * 17 + bl) % hb);
            if (bi >= ni || bj >= nj || bl >= nl) return std::optional<std::uint64_t>();
            // For counts 2, 3, 4 the codes 1, 2, 3 give (1 * 3 + 2) * 4 + 3 = 23, the last of 24
            // cells.
            return std::optional<std::uint64_t>((std::uint64_t{bi} * nj + bj) * nl + bl);
          });
          c.feature = ranking[i].feature;
          c.feature2 = ranking[j].feature;
          c.feature3 = ranking[l].feature;
          c.pair_stride = exact ? nj : 0;
          c.triple_stride = exact ? nl : 0;
          // A triple replaces the best pair only with a strictly greater shrunk gain.
          compete(std::move(c), MU_TRIPLE, 3);
        }
      }
    }
  }

  if (!lead) return;
  // Copied before the lead is moved into the fit below; it is already shrunk.
  const double gain = lead->gain;
  // A tuple must beat the running best by the margin; tuples are fitted with the base
  // strength, never the adaptive one.
  if (!tuple_beats(gain, best.gain, margin)) return;
  const LeafModelSearchParams& p = node.params;
  auto [table, g] = build_cat_lookup_result({gain, std::move(*lead)}, node.value, s, p.lambda,
                                            p.min_child_weight);
  best.take(LookupLeafModel{std::move(table), g}, g);
}

}  // namespace

// Stage A runs first and whatever the tuple settings say, so the gain that stage B must beat by
// its margin already includes any pair taken there.
void run_tuple_stages(const NodeView& node, const CatTupleSettings& tuple, RunningBest& best) {
  run_stage_a(node, best);
  run_stage_b(node, tuple, best);
}

}  // namespace tarvolt::lookup_stages
