// Single-output categorical-pair split search: rank the node's categorical features
// by their best ordered-slot split, bucket the top ones, scan every pair's cells in
// smoothed-ratio order, and keep a pair only when its honest re-score confirms it.
#include "search/split_cat_pair.hpp"

#include <array>
#include <optional>

#include "search/cat_pair_common.hpp"
#include "search/split_categorical.hpp"
#include "search/split_drivers.hpp"

namespace tarvolt {

namespace {

using namespace split_math;
using namespace cat_pair;

// Shares of the blended gain: honest half scores, then the scan score.
constexpr double HONEST_SHARE = 0.55;
constexpr double SCAN_SHARE = 0.45;

struct NodeInputs {
  const SplitParams& params;
  const BinnedData& binned;
  const SplitNode& node;
  std::size_t row_limit;  // rows must lie below it: n_rows and both slices
};

inline std::uint32_t checked_row(const NodeInputs& in, std::uint32_t r) {
  TV_CHECK(r < in.row_limit, "node row beyond the gradient slices or the bin matrix");
  return r;
}

// Best prefix cut of `order` (a list of slots or cells with sums g, h) scored against
// the node totals; with `place_missing` both sides of the missing sums are tried
// (missing left first), otherwise the missing rows stay out of both children.
struct CutScan {
  double score = NEG_INF;
  std::size_t count = 0;  // entries of the order on the left
  bool missing_left = true;
};

template <class Sums>
CutScan scan_cuts(const NodeInputs& in, std::span<const std::uint32_t> order, const Sums& sums,
                  double gm, double hm, bool place_missing) {
  const double lambda = in.params.lambda_reg, mcw = in.params.min_child_weight;
  const double p = in.binned.split_pessimism;
  const GainRule rule{lambda, in.params.l1_reg, in.params.gamma, 0.0, p,
                      pessimism_weight(p, in.binned.n_features, order.size() - 1)};
  const double g_nm = in.node.grad - gm, h_nm = in.node.hess - hm;
  CutScan best;
  double cg = 0.0, ch = 0.0;
  auto consider = [&](double gl, double hl, double gr, double hr, std::size_t count, bool ml) {
    if (!(hl >= mcw && hr >= mcw)) return;
    const double s = penalised_gain(rule, gl, hl, gr, hr, in.node.grad, in.node.hess);
    if (std::isfinite(s) && s > best.score) best = {s, count, ml};
  };
  for (std::size_t l = 1; l < order.size(); ++l) {
    cg += sums.grad(order[l - 1]);
    ch += sums.hess(order[l - 1]);
    if (!place_missing) {
      consider(cg, ch, g_nm - cg, h_nm - ch, l, true);
      continue;
    }
    consider(gm + cg, hm + ch, g_nm - cg, h_nm - ch, l, true);
    consider(cg, ch, (g_nm - cg) + gm, (h_nm - ch) + hm, l, false);
  }
  return best;
}

// Entries with positive hessian, in index order, sorted stably by the smoothed ratio
// (G + a m) / (H + a) with m the mean gradient of the non-missing rows.
template <class Sums>
std::vector<std::uint32_t> ranked_entries(const NodeInputs& in, std::size_t n, const Sums& sums,
                                          double gm, double hm) {
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < n; ++i)
    if (sums.hess(i) > 0.0) order.push_back(i);
  const double g_nm = in.node.grad - gm, h_nm = in.node.hess - hm;
  const double m = h_nm > PRIOR_MIN_HESSIAN * in.params.weight_unit ? g_nm / h_nm : 0.0;
  const double a = in.params.cat_smooth;
  auto key = [&](std::uint32_t i) { return (sums.grad(i) + a * m) / (sums.hess(i) + a); };
  stable_sort_small(order, [&](std::uint32_t x, std::uint32_t y) { return key_less(key(x), key(y)); });
  return order;
}

struct SlotSums {
  std::vector<double> g, h;
  double grad(std::uint32_t i) const { return g[i]; }
  double hess(std::uint32_t i) const { return h[i]; }
};

// The feature's best single split over its ordered present slots, with the missing
// rows on neither side; nothing when it has no finite score.
std::optional<RankedFeature> rank_feature(const NodeInputs& in, std::uint64_t f, SlotSums& s) {
  const std::size_t slots = slot_count(in.binned, f);
  if (slots < 2) return std::nullopt;
  s.g.assign(slots, 0.0);
  s.h.assign(slots, 0.0);
  double gm = 0.0, hm = 0.0;
  const std::uint16_t* codes = codes_of(in.binned, f);
  const std::span<const double> grad = in.params.grad, hess = in.params.hess;
  for (const std::uint32_t r0 : in.node.rows) {
    const std::uint32_t r = checked_row(in, r0);
    const std::uint16_t c = codes[r];
    if (c == MISSING_BIN) {
      gm += grad[r];
      hm += hess[r];
      continue;
    }
    TV_CHECK(c < slots, "categorical code beyond its slots");
    s.g[c] += grad[r];
    s.h[c] += hess[r];
  }
  std::vector<std::uint32_t> order = ranked_entries(in, slots, s, gm, hm);
  if (order.size() < 2) return std::nullopt;
  const CutScan best = scan_cuts(in, order, s, gm, hm, false);
  if (best.score == NEG_INF) return std::nullopt;
  return RankedFeature{f, best.score, std::move(order)};
}

struct CellSums {
  std::array<double, MAX_CELLS> g{}, h{};
  double grad(std::uint32_t i) const { return g[i]; }
  double hess(std::uint32_t i) const { return h[i]; }
};

}  // namespace

SplitCandidate cat_pair_split_search(const SplitParams& params, const SplitNode& node,
                                     double best_gain, std::span<const std::uint64_t> features,
                                     std::uint64_t depth, const JitCatPairSettings& settings) {
  const std::span<const std::uint32_t> rows = node.rows;
  if (!gate_open(settings, depth, rows.size())) return SplitCandidate::empty(0);
  TV_CHECK(params.binned != nullptr, "pair search without a bin matrix");
  const BinnedData& binned = *params.binned;
  const std::vector<std::uint64_t> cats = categorical_features(binned, features);
  if (cats.size() < 2) return SplitCandidate::empty(0);
  const std::span<const double> grad = params.grad, hess = params.hess;
  const std::size_t limit =
      std::min({grad.size(), hess.size(), static_cast<std::size_t>(binned.n_rows)});
  const NodeInputs in{params, binned, node, limit};

  std::vector<RankedFeature> ranked;
  SlotSums slot_sums;
  for (const std::uint64_t f : cats)
    if (auto r = rank_feature(in, f, slot_sums)) ranked.push_back(std::move(*r));
  if (ranked.size() < 2) return SplitCandidate::empty(0);
  sort_by_score(ranked);

  const std::size_t t = static_cast<std::size_t>(std::min<std::uint64_t>(settings.top_k, ranked.size()));
  const std::uint64_t k = settings.k_buckets;
  if (k == 0 || k * k > MAX_CELLS || t < 2) return SplitCandidate::empty(0);
  std::vector<std::vector<std::uint8_t>> maps(t);
  for (std::size_t i = 0; i < t; ++i)
    maps[i] = bucket_map(slot_count(binned, ranked[i].feature), ranked[i].slots, k);

  const double bar = acceptance_bar(settings.gain_margin, best_gain);
  const std::uint64_t seed_base = depth * SPLITMIX_MUL2;
  SplitCandidate best = SplitCandidate::empty(0);
  CellSums cells;
  for (std::size_t i = 0; i + 1 < t; ++i) {
    for (std::size_t j = i + 1; j < t; ++j) {
      const std::uint64_t a = ranked[i].feature, b = ranked[j].feature;
      const std::vector<std::uint8_t>&map_a = maps[i], &map_b = maps[j];
      const std::uint16_t* codes_a = codes_of(binned, a);
      const std::uint16_t* codes_b = codes_of(binned, b);
      cells.g.fill(0.0);
      cells.h.fill(0.0);
      double gm = 0.0, hm = 0.0;
      for (const std::uint32_t r0 : rows) {
        const std::uint32_t r = checked_row(in, r0);
        const std::uint16_t ca = codes_a[r], cb = codes_b[r];
        if (ca == MISSING_BIN || cb == MISSING_BIN) {
          gm += grad[r];
          hm += hess[r];
          continue;
        }
        TV_CHECK(ca < map_a.size() && cb < map_b.size(), "categorical code beyond its bucket map");
        const std::size_t c = k * map_a[ca] + map_b[cb];
        cells.g[c] += grad[r];
        cells.h[c] += hess[r];
      }
      const std::vector<std::uint32_t> order = ranked_entries(in, k * k, cells, gm, hm);
      if (order.size() < 2) continue;
      const CutScan scan = scan_cuts(in, order, cells, gm, hm, true);
      if (scan.score == NEG_INF) continue;
      SplitCandidate cand =
          pair_candidate(a, b, map_a, map_b, static_cast<std::uint8_t>(k),
                         cells_mask(order, scan.count), scan.missing_left, scan.score);
      const std::uint64_t hseed = (a * GOLDEN) ^ seed_base ^ (b * JITTER_MIX);
      const auto halves = score_split_honest(params, node, cand, hseed);
      if (!halves) continue;
      const double honest = halves->first + halves->second;
      if (!positive_finite(honest)) continue;
      // The rows missing either column go to a side chosen for them: the pair pays the
      // charge a split of one column with missing cells pays.
      const double charge = missing_penalty(hm, node.hess - hm, params.dispersion);
      const double blended = HONEST_SHARE * honest + SCAN_SHARE * scan.score - charge;
      if (blended > bar && blended > best.gain) {
        cand.gain = blended;
        best = std::move(cand);
      }
    }
  }
  return best;
}

}  // namespace tarvolt
