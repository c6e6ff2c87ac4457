// Multi-output categorical-pair search: rank the node's categorical features by
// their best ordered-slot split, try every division of the raw category
// combinations of small top pairs, then scan the bucketed cells of every top pair.
#include "multi_output_search/split_multi_output_pair.hpp"

#include <optional>

#include "search/cat_pair_common.hpp"
#include "multi_output_search/multi_output_gain.hpp"

namespace tarvolt {

namespace {

using namespace split_math;
using namespace cat_pair;

constexpr std::size_t EXHAUSTIVE_MAX_CELLS = 12;

// K-vector sums of a table of entries (slots of one feature, or cells of a pair),
// entry e, output k at e * K + k, plus the sums of the rows no entry takes. The
// probability sums (K and K x K per entry) are kept in coupled tables only.
struct EntrySums {
  std::size_t k = 0;
  bool coupled = false;
  std::vector<double> g, h, p, s;
  std::vector<double> gm, hm, pm, sm;

  void reset(std::size_t entries, std::size_t outputs, bool with_probs) {
    k = outputs;
    coupled = with_probs;
    g.assign(entries * k, 0.0);
    h.assign(entries * k, 0.0);
    gm.assign(k, 0.0);
    hm.assign(k, 0.0);
    if (!coupled) return;
    p.assign(entries * k, 0.0);
    s.assign(entries * k * k, 0.0);
    pm.assign(k, 0.0);
    sm.assign(k * k, 0.0);
  }
  double hess_total(std::size_t e) const {
    double t = 0.0;
    for (std::size_t j = 0; j < k; ++j) t += h[e * k + j];
    return t;
  }
};

// The charge every split of this table pays for the side its missing rows (a cell of
// either column missing) are sent to, as a single column's split pays it: one bit in the
// gains' unit times their share of the node's hessian, summed over the outputs.
double table_missing_charge(const MultiOutputNode& node, const EntrySums& t) {
  double h_total = 0.0, h_missing = 0.0;
  for (std::size_t j = 0; j < t.k; ++j) {
    h_total += node.in.node_hess[j];
    h_missing += t.hm[j];
  }
  return split_math::missing_penalty(h_missing, h_total - h_missing, node.settings.dispersion);
}

constexpr std::size_t NO_ENTRY = ~std::size_t{0};

// Adds every node row to entry_of(row) (NO_ENTRY: the missing sums), reading the
// node's gathered K-vectors; coupled tables add the row's probabilities too.
template <class EntryOf>
void accumulate(const MultiOutputNode& node, EntrySums& t, EntryOf&& entry_of) {
  const std::size_t k = t.k;
  const std::span<const std::uint32_t> rows = node.in.rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t e = entry_of(rows[i]);
    const double* gi = node.row_grad.get() + i * k;
    const double* hi = node.row_hess.get() + i * k;
    double* dg = e == NO_ENTRY ? t.gm.data() : t.g.data() + e * k;
    double* dh = e == NO_ENTRY ? t.hm.data() : t.h.data() + e * k;
    for (std::size_t j = 0; j < k; ++j) {
      dg[j] += gi[j];
      dh[j] += hi[j];
    }
    if (!t.coupled) continue;
    const double* pr = node.in.probs.data() + std::size_t{rows[i]} * k;
    double* dp = e == NO_ENTRY ? t.pm.data() : t.p.data() + e * k;
    double* ds = e == NO_ENTRY ? t.sm.data() : t.s.data() + e * k * k;
    for (std::size_t a = 0; a < k; ++a) {
      dp[a] += pr[a];
      for (std::size_t b = 0; b < k; ++b) ds[a * k + b] += pr[a] * pr[b];
    }
  }
}

// The entries with positive total hessian, in index order, sorted stably by the
// smoothed projected ratio (m s + u . G_e) / (sum_k H_e + s).
std::vector<std::uint32_t> ordered_entries(const MultiOutputNode& node, const EntrySums& t,
                                           std::size_t entries) {
  const std::size_t k = t.k;
  const std::vector<double>& u = node.direction;
  auto u_at = [&](std::size_t j) { return j < u.size() ? u[j] : 0.0; };
  std::vector<std::uint32_t> order;
  for (std::uint32_t e = 0; e < entries; ++e)
    if (t.hess_total(e) > 0.0) order.push_back(e);
  double num = 0.0, den = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    num += (node.in.node_grad[j] - t.gm[j]) * u_at(j);
    den += node.in.node_hess[j] - t.hm[j];
  }
  const double m = den > 1e-10 * node.settings.weight_unit ? num / den : 0.0;
  const double sm = node.settings.cat_smooth;
  auto key = [&](std::uint32_t e) {
    double proj = 0.0;
    for (std::size_t j = 0; j < k; ++j) proj += u_at(j) * t.g[e * k + j];
    return (m * sm + proj) / (t.hess_total(e) + sm);
  };
  stable_sort_small(order, [&](std::uint32_t a, std::uint32_t b) { return key_less(key(a), key(b)); });
  return order;
}

// Weights of the pessimism and audit shrinks for `comparisons` candidate left sets.
struct Shrinks {
  double w = 0.0, w2 = 0.0;
};
Shrinks shrinks_for(const BinnedData& b, std::uint64_t comparisons) {
  return {pessimism_weight(b.split_pessimism, b.n_features, comparisons),
          b.cat_audit_strength * std::log(std::max(2.0, static_cast<double>(comparisons)))};
}

// The table as the shared gain pieces read it.
mo_gain::FeatureSums view_of(const EntrySums& t) {
  mo_gain::FeatureSums v;
  v.bin_grad = t.g;
  v.bin_hess = t.h;
  v.missing_grad = t.gm;
  v.missing_hess = t.hm;
  v.coupled = t.coupled;
  v.bin_prob = t.p;
  v.bin_outer = t.s;
  v.missing_prob = t.pm;
  v.missing_outer = t.sm;
  return v;
}

// Scores left sets of a table: the caller builds the running left sums in `work`.
struct PairScorer {
  const MultiOutputNode& node;
  mo_gain::Work work;

  explicit PairScorer(const MultiOutputNode& n) : node(n) { work.size_for(n.in.n_outputs, true); }

  // Gain of the running left set with the missing rows on one side, less the table's
  // missing charge; NaN when the placement does not count (a child below the minimum
  // weight, a non-finite gain).
  double gain(const mo_gain::FeatureSums& t, bool missing_left, double parent, const Shrinks& sh,
              double missing_charge) {
    const MultiOutputSettings& st = node.settings;
    const auto [hl, hr] = work.fill_children(t, node, missing_left);
    if (hl < st.min_child_weight || hr < st.min_child_weight) return NaN;
    const double lambda = st.lambda_reg;
    double gain = 0.5 * (work.children_score(t.coupled, lambda) - parent) - st.gamma;
    if (st.gain_penalty > 0.0) gain -= 0.5 * st.gain_penalty * work.variance_term(node.in.node_hess, lambda);
    const BinnedData& b = *node.in.binned;
    if (b.split_pessimism > 0.0 && positive_finite(gain)) gain = mo_gain::shrink(gain, sh.w, hl, hr, lambda);
    if (b.cat_audit_strength > 0.0 && positive_finite(gain)) gain = mo_gain::shrink(gain, sh.w2, hl, hr, lambda);
    gain -= missing_charge;
    return std::isfinite(gain) ? gain : NaN;
  }
};

// The best of one table's candidates: a prefix length of an order, or a subset
// mask of the present entries.
struct TableBest {
  double gain = NEG_INF;
  std::uint64_t left = 0;  // prefix length or subset mask
  bool missing_left = true;
  void offer(double g, std::uint64_t left_set, bool ml) {
    if (g > gain) *this = {g, left_set, ml};  // NaN never wins
  }
};

// Prefix splits of an order, missing left before missing right at each length.
TableBest scan_prefixes(PairScorer& sc, const EntrySums& t, std::span<const std::uint32_t> order,
                        double parent) {
  const Shrinks sh = shrinks_for(*sc.node.in.binned, order.size() - 1);
  const mo_gain::FeatureSums v = view_of(t);
  const double charge = table_missing_charge(sc.node, t);
  TableBest best;
  sc.work.clear_running();
  for (std::size_t l = 0; l + 1 < order.size(); ++l) {
    sc.work.add_bin(v, order[l], t.k);
    for (const bool ml : {true, false}) best.offer(sc.gain(v, ml, parent, sh, charge), l + 1, ml);
  }
  return best;
}

// Every division of the present entries into two non-empty sides, each once: the
// last present entry always stays right.
TableBest scan_subsets(PairScorer& sc, const EntrySums& t, std::span<const std::uint32_t> present,
                       double parent) {
  const std::uint64_t last = (std::uint64_t{1} << (present.size() - 1)) - 1;
  const Shrinks sh = shrinks_for(*sc.node.in.binned, last);
  const mo_gain::FeatureSums view = view_of(t);
  const double charge = table_missing_charge(sc.node, t);
  TableBest best;
  for (std::uint64_t v = 1; v <= last; ++v) {
    sc.work.clear_running();
    for (std::size_t i = 0; i < present.size(); ++i)
      if ((v >> i) & 1u) sc.work.add_bin(view, present[i], t.k);
    for (const bool ml : {true, false}) best.offer(sc.gain(view, ml, parent, sh, charge), v, ml);
  }
  return best;
}

std::optional<RankedFeature> rank_feature(const MultiOutputNode& node, PairScorer& sc,
                                          EntrySums& t, std::uint64_t f) {
  const BinnedData& b = *node.in.binned;
  const std::size_t slots = slot_count(b, f);
  if (slots < 2) return std::nullopt;
  t.reset(slots, node.in.n_outputs, false);
  const std::uint16_t* codes = codes_of(b, f);
  accumulate(node, t, [&](std::uint32_t r) -> std::size_t {
    const std::uint16_t c = codes[r];
    if (c == MISSING_BIN) return NO_ENTRY;
    TV_CHECK(c < slots, "categorical code beyond its slots");
    return c;
  });
  std::vector<std::uint32_t> order = ordered_entries(node, t, slots);
  if (order.size() < 2) return std::nullopt;
  const TableBest best = scan_prefixes(sc, t, order, node.diagonal_parent);
  if (best.gain == NEG_INF) return std::nullopt;
  return RankedFeature{f, best.gain, std::move(order)};
}

std::vector<std::uint8_t> identity_map(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

}  // namespace

SplitCandidate multi_output_cat_pair_split_search(const MultiOutputNode& node, double best_gain,
                                                  std::span<const std::uint64_t> features,
                                                  std::uint64_t depth,
                                                  const JitCatPairSettings& settings) {
  const std::size_t k = node.in.n_outputs;
  if (k < 2 || !gate_open(settings, depth, node.in.rows.size())) return SplitCandidate::empty(0);
  const BinnedData& b = *node.in.binned;
  const std::vector<std::uint64_t> cats = categorical_features(b, features);
  if (cats.size() < 2) return SplitCandidate::empty(0);

  PairScorer scorer(node);
  EntrySums table;
  std::vector<RankedFeature> ranked;
  for (const std::uint64_t f : cats)
    if (auto r = rank_feature(node, scorer, table, f)) ranked.push_back(std::move(*r));
  if (ranked.size() < 2) return SplitCandidate::empty(0);
  sort_by_score(ranked);

  const std::size_t t = static_cast<std::size_t>(std::min<std::uint64_t>(settings.top_k, ranked.size()));
  const std::uint64_t kb = settings.k_buckets;
  if (kb == 0 || kb * kb > MAX_CELLS) return SplitCandidate::empty(0);
  std::vector<std::vector<std::uint8_t>> maps(t);
  for (std::size_t i = 0; i < t; ++i)
    maps[i] = bucket_map(slot_count(b, ranked[i].feature), ranked[i].slots, kb);

  const double bar = acceptance_bar(settings.gain_margin, best_gain);
  const double parent = node.coupled ? node.parent_score : node.diagonal_parent;
  SplitCandidate best = SplitCandidate::empty(0);
  auto offer = [&](const TableBest& found, auto&& make) {
    if (found.gain > bar && found.gain > best.gain) best = make();
  };

  // Raw category combinations of small pairs: every division, on identity maps.
  for (std::size_t i = 0; i + 1 < t; ++i)
    for (std::size_t j = i + 1; j < t; ++j) {
      const std::uint64_t fa = ranked[i].feature, fb = ranked[j].feature;
      const std::size_t sa = slot_count(b, fa), sb = slot_count(b, fb);
      if (sa * sb > EXHAUSTIVE_MAX_CELLS) continue;
      const std::uint16_t *ca = codes_of(b, fa), *cb = codes_of(b, fb);
      table.reset(sa * sb, k, node.coupled);
      accumulate(node, table, [&](std::uint32_t r) -> std::size_t {
        if (ca[r] == MISSING_BIN || cb[r] == MISSING_BIN) return NO_ENTRY;
        TV_CHECK(ca[r] < sa && cb[r] < sb, "categorical code beyond its slots");
        return std::size_t{ca[r]} * sb + cb[r];
      });
      std::vector<std::uint32_t> present;
      for (std::uint32_t c = 0; c < sa * sb; ++c)
        if (table.hess_total(c) > 0.0) present.push_back(c);
      if (present.size() < 2) continue;
      const TableBest found = scan_subsets(scorer, table, present, parent);
      offer(found, [&] {
        std::uint64_t mask = 0;
        for (std::size_t p = 0; p < present.size(); ++p)
          if ((found.left >> p) & 1u) mask |= std::uint64_t{1} << present[p];
        return pair_candidate(fa, fb, identity_map(sa), identity_map(sb),
                              static_cast<std::uint8_t>(sb), mask, found.missing_left, found.gain);
      });
    }

  // Bucketed cells of every top pair.
  for (std::size_t i = 0; i + 1 < t; ++i)
    for (std::size_t j = i + 1; j < t; ++j) {
      const std::uint64_t fa = ranked[i].feature, fb = ranked[j].feature;
      const std::vector<std::uint8_t>&ma = maps[i], &mb = maps[j];
      const std::uint16_t *ca = codes_of(b, fa), *cb = codes_of(b, fb);
      table.reset(kb * kb, k, node.coupled);
      accumulate(node, table, [&](std::uint32_t r) -> std::size_t {
        if (ca[r] == MISSING_BIN || cb[r] == MISSING_BIN) return NO_ENTRY;
        TV_CHECK(ca[r] < ma.size() && cb[r] < mb.size(), "categorical code beyond its bucket map");
        return kb * ma[ca[r]] + mb[cb[r]];
      });
      const std::vector<std::uint32_t> order = ordered_entries(node, table, kb * kb);
      if (order.size() < 2) continue;
      const TableBest found = scan_prefixes(scorer, table, order, parent);
      offer(found, [&] {
        return pair_candidate(fa, fb, ma, mb, static_cast<std::uint8_t>(kb),
                              cells_mask(order, found.left), found.missing_left, found.gain);
      });
    }
  return best;
}

}  // namespace tarvolt
