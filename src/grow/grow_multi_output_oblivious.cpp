// Multi-output oblivious grower and its level search: per-leaf K-vector histograms of
// one feature at a time (in groups of leaves under a memory budget), numeric cuts and
// categorical orders scored as sums of per-leaf Newton gains.
#include "grow/grow_multi_output_oblivious.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "grow/grow_params.hpp"
#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "multi_output_search/multi_output_newton.hpp"
#include "search/partition.hpp"
#include "search/split_gain.hpp"
#include "multi_output_search/split_multi_output_feature.hpp"
#include "multi_output_search/split_multi_output_pair.hpp"

namespace tarvolt {
namespace {

// The cut constants feed the extra-trees draw in best_of_feature together with the seed, level and
// feature. Changing either one changes which cut a given seed tries, and so the trees it grows.
constexpr std::uint64_t CUT_SEED_MIX = 0x517cc1b727220a95ull;
constexpr std::uint64_t CUT_MIX = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t GATE_LEVEL_MIX = 0x9e3779b97f4a7c15ull;
// Separates the gate's shuffle stream from other uses of the same seed; the level is mixed in as
// well, so each level shuffles differently while a rerun repeats exactly.
constexpr std::uint64_t GATE_SALT = 0x0b11710b5eed2026ull;
// Compared with the row count of the whole tree, not of a leaf, so one tree either applies the
// gate at all its levels or at none.
constexpr std::uint64_t GATE_MIN_ROWS = 16;
// The bin order of a categorical feature is scored up to this many present categories.
constexpr std::size_t BIN_ORDER_MAX_CATEGORIES = 32;

// Sums of one side (or a whole leaf): K gradients and hessians, and in coupled mode
// K probability sums and the K x K outer products.
struct Sums {
  // In uncoupled mode p and pp are empty, so code that touches them must test the coupled flag
  // first.
  std::vector<double> g, h, p, pp;
  void reset(std::size_t k, bool coupled) {
    g.assign(k, 0.0);
    h.assign(k, 0.0);
    p.assign(coupled ? k : 0, 0.0);
    pp.assign(coupled ? k * k : 0, 0.0);
  }
};

// One level's read-only view.
struct Level {
  // The spans refer to buffers owned by the grower, while the sums and parent scores are owned
  // here. The grower refreshes the per-level fields before each search, and the search tasks only
  // read them.
  const BinnedData* b = nullptr;
  std::size_t k = 0;
  bool coupled = false;
  std::span<const NodeRowRange> ranges;
  std::span<const std::uint32_t> rows;
  std::span<const double> hess;
  // Gradient and hessian totals of the level over all its leaves, missing rows included, and the
  // Newton direction derived from them. Only the ordering of categories uses them; the gains come
  // from the per-leaf sums.
  std::vector<double> gt, ht, d;
  double lambda = 0.0, mcw = 0.0, gamma = 0.0, gain_penalty = 0.0;
  double dispersion = 1.0;  // the tree's gains' unit: the unit of the missing-value charge
  double weight_unit = 1.0;  // the fit's mean row weight: the unit of the hessian floors
  std::size_t budget = 1;
  std::vector<Sums> leaf;       // per leaf
  std::vector<double> parent;   // per leaf score before the split
  bool extra_trees = false;
  std::uint64_t seed = 0, level = 0;
  std::span<const std::uint64_t> features;
};

// Work buffers for newton_score, sized K x K and K by the caller. Tasks that run at once each need
// their own, since the contents are overwritten by each coupled score.
struct Scratch {
  std::vector<double> m, v;
};

// Scores one set of sums: the coupled form goes through newton_score, the other adds g^2 / (h +
// lambda) over the outputs. Parents and sides must both be scored here, otherwise leaf_gain would
// subtract unlike quantities.
double side_score(const Level& lv, const std::vector<double>& g, const std::vector<double>& h,
                  const std::vector<double>& p, const std::vector<double>& pp, Scratch& s) {
  if (lv.coupled) return newton_score(g, p, pp, lv.lambda, s.m, s.v);
  double out = 0.0;
  for (std::size_t j = 0; j < lv.k; ++j) out += g[j] * g[j] / (h[j] + lv.lambda);
  return out;
}

// Multiple-comparison deflation of a positive gain with W = strength x ln(max(2, count)).
double deflate(double g, double w, double hl, double hr, double lambda) {
  // The smaller child hessian sets how strongly the gain shrinks, so lopsided splits lose most.
  // With g = 10, w = 2, hl = hr = 8 and lambda = 0, the gain shrinks to 10 * 8 / 10 = 8, the term
  // is 0.5 * (1/8 + 1/8 - 1/16) = 0.09375, and the result is 8 - 0.1875 = 7.8125.
  double h = std::isnan(hl) ? hr : (std::isnan(hr) ? hl : std::min(hl, hr));
  h = std::max(0.0, h);
  const double term = 0.5 * (1.0 / std::max(hl + lambda, 1e-12) + 1.0 / std::max(hr + lambda, 1e-12) -
                             1.0 / std::max(hl + hr + lambda, 1e-12));
  return g * h / std::max(h + w, 1e-12) - w * std::max(0.0, term);
}

// Gain of one leaf for the split with left sums `l` (right = leaf - l). count_a is the
// pessimism count; n_categories > 0 marks a categorical candidate.
double leaf_gain(const Level& lv, std::size_t leaf, const Sums& l, Sums& r, double count_a,
                 std::size_t n_categories, Scratch& s, bool deflated = true) {
  // The right side is the leaf minus the left, so rows the caller left out of `l`, such as missing
  // rows or categories without hessian, count as going right. `r` is written element by element
  // and must already have its full size.
  const Sums& t = lv.leaf[leaf];
  double hlt = 0.0, hrt = 0.0;
  for (std::size_t j = 0; j < lv.k; ++j) {
    r.g[j] = t.g[j] - l.g[j];
    r.h[j] = t.h[j] - l.h[j];
    hlt += l.h[j];
    hrt += r.h[j];
  }
  // A leaf whose side is too light contributes nothing instead of vetoing the split, because the
  // rule is shared by the level and other leaves may still gain from it.
  if (hlt < lv.mcw || hrt < lv.mcw) return 0.0;
  if (lv.coupled) {
    for (std::size_t j = 0; j < lv.k; ++j) r.p[j] = t.p[j] - l.p[j];
    for (std::size_t j = 0; j < lv.k * lv.k; ++j) r.pp[j] = t.pp[j] - l.pp[j];
  }
  // With one uncoupled output, lambda = 1, left sums (g -4, h 3) and right sums (g 2, h 1), the
  // sides score 16/4 = 4 and 4/2 = 2 and the parent 4/5 = 0.8. The gain is 0.5 * 5.2 = 2.6 before
  // gamma, which is charged once per leaf.
  double g = 0.5 * (side_score(lv, l.g, l.h, l.p, l.pp, s) + side_score(lv, r.g, r.h, r.p, r.pp, s) -
                    lv.parent[leaf]) -
             lv.gamma;
  // Charges the growth in the summed inverse denominators caused by splitting, output by output;
  // small child hessians make it large.
  if (lv.gain_penalty > 0.0) {
    double pen = 0.0;
    for (std::size_t j = 0; j < lv.k; ++j)
      pen += 1.0 / (l.h[j] + lv.lambda) + 1.0 / (r.h[j] + lv.lambda) - 1.0 / (t.h[j] + lv.lambda);
    g -= 0.5 * lv.gain_penalty * pen;
  }
  // Deflation touches positive gains only. A negative gain passes through unchanged and lowers the
  // level's total, so a leaf harmed by the shared rule still counts against it.
  if (!deflated) return g;
  const double pess = lv.b->split_pessimism;
  if (pess > 0.0 && std::isfinite(g) && g > 0.0)
    g = deflate(g, pess * std::log(std::max(2.0, count_a)), hlt, hrt, lv.lambda);
  const double audit = lv.b->cat_audit_strength;
  if (n_categories > 0 && audit > 0.0 && std::isfinite(g) && g > 0.0)
    g = deflate(g, audit * std::log(std::max(2.0, static_cast<double>(n_categories) - 1.0)), hlt, hrt,
                lv.lambda);
  return g;
}

// The missing-value charge of one leaf for a rule whose missing rows in the leaf weigh
// `h_missing` (summed over the outputs): the leaf's split sends them to a side chosen
// for them, one bit in the gains' units, as every search charges (0 when the leaf holds
// no missing row or only missing rows).
double leaf_missing_charge(const Level& lv, std::size_t leaf, double h_missing) {
  double h_all = 0.0;
  for (std::size_t j = 0; j < lv.k; ++j) h_all += lv.leaf[leaf].h[j];
  return split_math::missing_penalty(h_missing, h_all - h_missing, lv.dispersion);
}

// Histograms of one feature for a group of leaves [first, first + count).
struct GroupHist {
  // `bins` must be set before build, which sizes the arrays from it. Cells are laid out by leaf,
  // then bin, then output: with 4 bins and K = 3, leaf 1 and bin 2 give cell 6, whose gradients
  // start at 18 and whose outer products start at 54.
  std::size_t bins = 0, k = 0;
  bool coupled = false;
  std::vector<double> g, h, p, pp;      // per (leaf, bin): K (and K x K) values
  std::vector<double> mg, mh, mp, mpp;  // per leaf missing sums

  // Takes gradients and probabilities as arguments but hessians from the level, which lets the
  // signal gate search shuffled gradients against the same level data.
  void build(const Level& lv, std::uint64_t f, std::size_t first, std::size_t count,
             std::span<const double> grad, std::span<const double> probs) {
    k = lv.k;
    coupled = lv.coupled;
    const std::size_t n_rows = static_cast<std::size_t>(lv.b->n_rows);
    g.assign(count * bins * k, 0.0);
    h.assign(g.size(), 0.0);
    p.assign(coupled ? g.size() : 0, 0.0);
    pp.assign(coupled ? g.size() * k : 0, 0.0);
    mg.assign(count * k, 0.0);
    mh.assign(mg.size(), 0.0);
    mp.assign(coupled ? mg.size() : 0, 0.0);
    mpp.assign(coupled ? mg.size() * k : 0, 0.0);
    const std::span<const std::uint16_t> codes = lv.b->feature_codes(static_cast<std::size_t>(f));
    for (std::size_t i = 0; i < count; ++i) {
      const NodeRowRange range = lv.ranges[first + i];
      for (std::uint64_t at = range.start; at < range.end; ++at) {
        const std::uint32_t r = lv.rows[at];
        const std::uint16_t code = codes[r];
        double *dg, *dh, *dp = nullptr, *dpp = nullptr;
        // The missing code has to be caught before the range check, as it is not a bin. Its rows
        // go into separate sums so that a scan can place them on either side without a second
        // pass.
        if (code == MISSING_BIN) {
          dg = &mg[i * k];
          dh = &mh[i * k];
          if (coupled) {
            dp = &mp[i * k];
            dpp = &mpp[i * k * k];
          }
        } else {
          TV_CHECK(code < bins, "bin code beyond the feature's bins");
          const std::size_t cell = i * bins + code;
          dg = &g[cell * k];
          dh = &h[cell * k];
          if (coupled) {
            dp = &p[cell * k];
            dpp = &pp[cell * k * k];
          }
        }
        for (std::size_t j = 0; j < k; ++j) {
          dg[j] += grad[j * n_rows + r];
          dh[j] += lv.hess[j * n_rows + r];
        }
        if (coupled) {
          const double* pr = probs.data() + static_cast<std::size_t>(r) * k;
          for (std::size_t a = 0; a < k; ++a) {
            dp[a] += pr[a];
            for (std::size_t c = 0; c < k; ++c) dpp[a * k + c] += pr[a] * pr[c];
          }
        }
      }
    }
  }

  // Adds to `cum` without clearing it; the caller resets it at the start of each order and then
  // extends the prefix bin by bin.
  void add_bin(std::size_t i, std::size_t bin, Sums& cum) const {
    const std::size_t cell = i * bins + bin;
    for (std::size_t j = 0; j < k; ++j) {
      cum.g[j] += g[cell * k + j];
      cum.h[j] += h[cell * k + j];
    }
    if (coupled) {
      for (std::size_t j = 0; j < k; ++j) cum.p[j] += p[cell * k + j];
      for (std::size_t j = 0; j < k * k; ++j) cum.pp[j] += pp[cell * k * k + j];
    }
  }

  double missing_hess(std::size_t i) const {
    double out = 0.0;
    for (std::size_t j = 0; j < k; ++j) out += mh[i * k + j];
    return out;
  }

  // Writes a separate result and leaves `cum` untouched, because the prefix is still needed for
  // the missing-right score and for the next step.
  void with_missing(std::size_t i, const Sums& cum, Sums& out) const {
    for (std::size_t j = 0; j < k; ++j) {
      out.g[j] = cum.g[j] + mg[i * k + j];
      out.h[j] = cum.h[j] + mh[i * k + j];
    }
    if (coupled) {
      for (std::size_t j = 0; j < k; ++j) out.p[j] = cum.p[j] + mp[i * k + j];
      for (std::size_t j = 0; j < k * k; ++j) out.pp[j] = cum.pp[j] + mpp[i * k * k + j];
    }
  }
};

std::size_t bin_count(const BinnedData& b, std::uint64_t f) {
  // The categorical flags may cover fewer features than exist, and a feature beyond their end
  // counts as numeric.
  const bool cat = f < b.is_categorical.size() && b.is_categorical[f];
  return b.bin_edges[f].size() + (cat ? 1 : 0);
}

// Leaves per histogram group so that one group's histograms stay within the budget.
std::size_t group_size(const Level& lv, std::size_t bins) {
  // The extra bin stands for the missing sums. Uncoupled, with 255 bins and K = 4, a leaf takes
  // 256 * 4 * 2 = 2048 values, so a budget of 4194304 allows 2048 leaves per group. At least one
  // leaf is always taken, even above the budget, or the loop over groups would not advance.
  const std::size_t per_leaf = (bins + 1) * lv.k * (lv.coupled ? lv.k + 2 : 2);
  return std::max<std::size_t>(1, lv.budget / std::max<std::size_t>(per_leaf, 1));
}

// For every leaf group, every leaf in order: walks each order's prefixes and adds the
// leaf's gain at prefix i, missing left then right, to totals[base + 2 i + side]. The
// totals thus sum the leaves in leaf order whatever the grouping.
void accumulate_orders(const Level& lv, std::uint64_t f, std::size_t bins,
                       const std::vector<std::vector<std::size_t>>& orders,
                       const std::vector<std::size_t>& base, double count_a_numeric,
                       bool categorical, std::span<const double> grad, std::span<const double> probs,
                       std::vector<double>& totals, Scratch& s) {
  const std::size_t n_leaves = lv.ranges.size();
  const std::size_t group = group_size(lv, bins);
  GroupHist hist;
  hist.bins = bins;
  Sums cum, left, right;
  for (std::size_t first = 0; first < n_leaves; first += group) {
    const std::size_t count = std::min(group, n_leaves - first);
    hist.build(lv, f, first, count, grad, probs);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t leaf = first + i;
      const double charge = leaf_missing_charge(lv, leaf, hist.missing_hess(i));
      for (std::size_t o = 0; o < orders.size(); ++o) {
        const std::vector<std::size_t>& order = orders[o];
        // An order with fewer than two bins has no inner cut and owns no slots in `totals`.
        if (order.size() < 2) continue;
        // The number of alternatives that the deflation assumes: features times possible cuts.
        // With 10 features and an order of 5 categories it is 10 * 4 = 40.
        const double count_a = categorical
                                   ? std::max(1.0, static_cast<double>(lv.b->n_features)) *
                                         std::max(1.0, static_cast<double>(order.size() - 1))
                                   : count_a_numeric;
        const std::size_t n_cat = categorical ? order.size() : 0;
        cum.reset(lv.k, lv.coupled);
        left.reset(lv.k, lv.coupled);
        right.reset(lv.k, lv.coupled);
        // The last prefix is left out because it would hold all the order's bins and leave no bin
        // for the right side.
        for (std::size_t step = 0; step + 1 < order.size(); ++step) {
          hist.add_bin(i, order[step], cum);
          // The skip comes after add_bin so that the prefix holds all the bins up to the drawn
          // cut. For a numeric feature `base` carries that cut and not a slot offset.
          if (!categorical && lv.extra_trees && step != base[o]) continue;
          // For categories, base 6 and step 2 give slot 10 for missing left and slot 11 for
          // missing right. Numeric features have one order, so their slots start at 0.
          const std::size_t slot = categorical ? base[o] + 2 * step : 2 * step;
          hist.with_missing(i, cum, left);
          totals[slot] += leaf_gain(lv, leaf, left, right, count_a, n_cat, s);
          // Passing the bare prefix as the left side sends the missing rows right, since leaf_gain
          // derives the right side by subtraction.
          totals[slot + 1] += leaf_gain(lv, leaf, cum, right, count_a, n_cat, s);
          if (charge > 0.0) {
            totals[slot] -= charge;
            totals[slot + 1] -= charge;
          }
        }
      }
    }
  }
}

// Treats NaN values as equal to each other and greater than all numbers. A plain comparison would
// break the strict weak ordering that std::stable_sort requires.
bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

MultiOutputLevelSplit best_of_feature(const Level& lv, std::uint64_t f, std::span<const double> grad,
                                      std::span<const double> probs, Scratch& s) {
  MultiOutputLevelSplit best;
  best.feature = f;
  const BinnedData& b = *lv.b;
  const std::size_t bins = bin_count(b, f);
  if (bins < 2) return best;
  const bool categorical = f < b.is_categorical.size() && b.is_categorical[f];
  const std::size_t k = lv.k;
  if (!categorical) {
    std::vector<std::size_t> order(bins);
    for (std::size_t i = 0; i < bins; ++i) order[i] = i;
    std::size_t cut = 0;
    // The draw depends on feature, level and seed but not on the leaf, so all leaves test the same
    // cut, and the gate's second search tests it again. The remainder keeps it among the inner
    // cuts: 5 bins give a cut from 0 to 3. Unsigned wrap-around in the products is well defined.
    if (lv.extra_trees)
      cut = static_cast<std::size_t>((((f + lv.level + lv.seed * CUT_SEED_MIX) * CUT_MIX) >> 33) %
                                     (bins - 1));
    std::vector<double> totals(2 * (bins - 1), 0.0);
    const double count_a = std::max(1.0, static_cast<double>(bins - 1)) *
                           std::max(1.0, static_cast<double>(b.n_features));
    accumulate_orders(lv, f, bins, {order}, {cut}, count_a, false, grad, probs, totals, s);
    for (std::size_t c = 0; c + 1 < bins; ++c) {
      if (lv.extra_trees && c != cut) continue;
      for (int side = 0; side < 2; ++side)
        if (totals[2 * c + side] > best.gain) {
          best.gain = totals[2 * c + side];
          best.split_bin = c;
          best.missing_goes_left = side == 0;
        }
    }
    return best;
  }
  // Categories: totals over all leaves per bin, then the orders to scan.
  const std::size_t n_rows = static_cast<std::size_t>(b.n_rows);
  std::vector<double> bg(bins * k, 0.0), bh(bins * k, 0.0), mg(k, 0.0), mh(k, 0.0);
  const std::span<const std::uint16_t> codes = b.feature_codes(static_cast<std::size_t>(f));
  for (const NodeRowRange& range : lv.ranges)
    for (std::uint64_t at = range.start; at < range.end; ++at) {
      const std::uint32_t r = lv.rows[at];
      const std::uint16_t code = codes[r];
      for (std::size_t j = 0; j < k; ++j) {
        if (code == MISSING_BIN) {
          mg[j] += grad[j * n_rows + r];
          mh[j] += lv.hess[j * n_rows + r];
        } else {
          TV_CHECK(code < bins, "bin code beyond the feature's bins");
          bg[code * k + j] += grad[j * n_rows + r];
          bh[code * k + j] += lv.hess[j * n_rows + r];
        }
      }
    }
  // Categories without positive hessian on this level stay out of the orders. They are never put
  // in the left mask, and the scoring counts whatever sums they have on the right.
  std::vector<std::size_t> present;
  for (std::size_t c = 0; c < bins; ++c) {
    double h = 0.0;
    for (std::size_t j = 0; j < k; ++j) h += bh[c * k + j];
    if (h > 0.0) present.push_back(c);
  }
  if (present.size() < 2) return best;
  std::vector<double> gn(k), hn(k), prior(k);
  double num = 0.0, den = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    // Taking out the missing rows leaves the totals of the known categories, from which the prior
    // and the mean are formed.
    gn[j] = lv.gt[j] - mg[j];
    hn[j] = lv.ht[j] - mh[j];
    num += lv.d[j] * gn[j];
    den += hn[j];
    prior[j] = newton_leaf_value(gn[j], hn[j] + lv.lambda, lv.weight_unit);
  }
  // Falls back to a mean of 0 when the hessian is negligible in the fit's weight unit, which
  // avoids dividing by almost nothing.
  const double m0 = den > 1e-10 * lv.weight_unit ? num / den : 0.0;
  std::vector<double> values(bins * k, 0.0), keys(bins, 0.0);
  for (const std::size_t c : present) {
    double kn = 0.0, kd = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      values[c * k + j] =
          newton_leaf_value(bg[c * k + j] + lv.lambda * prior[j],
                            bh[c * k + j] + lv.lambda + 1e-12 * lv.weight_unit, lv.weight_unit);
      kn += lv.d[j] * bg[c * k + j];
      kd += bh[c * k + j];
    }
    // The category's gradient projected on the level's direction, per unit of hessian, shrunk
    // towards the level mean by lambda. With kn = 3, kd = 4, lambda = 1 and m0 = 0.5 the key is
    // 3.5 / 5 = 0.7. The denominator is positive for lambda >= 0, as present categories have
    // positive hessian.
    keys[c] = (kn + lv.lambda * m0) / (kd + lv.lambda);
  }
  std::vector<std::vector<std::size_t>> orders;
  // Bin order is pushed first, so on equal totals it wins over the sorted orders. The key order is
  // added whatever the number of categories.
  if (present.size() <= BIN_ORDER_MAX_CATEGORIES) orders.push_back(present);
  std::vector<std::size_t> by_key = present;
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&](std::size_t a, std::size_t c) { return nan_last_less(keys[a], keys[c]); });
  orders.push_back(by_key);
  if (k >= 3)
    for (const std::vector<double>& w : projection_directions(lv.d, lv.gt)) {
      std::vector<double> proj(bins, 0.0);
      for (const std::size_t c : present)
        for (std::size_t j = 0; j < std::min(w.size(), k); ++j) proj[c] += w[j] * values[c * k + j];
      std::vector<std::size_t> o = by_key;  // ties keep the key order
      std::stable_sort(o.begin(), o.end(),
                       [&](std::size_t a, std::size_t c) { return nan_last_less(proj[a], proj[c]); });
      orders.push_back(std::move(o));
    }
  // Each order gets two slots per inner cut. Two orders of 4 categories start at 0 and 6 and need
  // 12 slots in all.
  std::vector<std::size_t> base(orders.size());
  std::size_t slots = 0;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    base[o] = slots;
    slots += 2 * (orders[o].size() - 1);
  }
  std::vector<double> totals(slots, 0.0);
  accumulate_orders(lv, f, bins, orders, base, 0.0, true, grad, probs, totals, s);
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (std::size_t i = 0; i + 1 < orders[o].size(); ++i)
      for (int side = 0; side < 2; ++side) {
        const double t = totals[base[o] + 2 * i + side];
        if (!(t > best.gain)) continue;
        best.gain = t;
        // A categorical rule is carried by its mask, so the bin is fixed at 0.
        best.split_bin = 0;
        best.missing_goes_left = side == 0;
        best.is_cat_split = true;
        std::size_t top = 0;
        for (std::size_t q = 0; q <= i; ++q) top = std::max(top, orders[o][q]);
        // The mask reaches only to the word of the highest left category. Left categories 3 and 70
        // need 70 / 64 + 1 = 2 words, with bit 3 set in the first and bit 6 in the second.
        best.cat_left_mask.assign(top / 64 + 1, 0);
        for (std::size_t q = 0; q <= i; ++q)
          best.cat_left_mask[orders[o][q] / 64] |= std::uint64_t{1} << (orders[o][q] % 64);
      }
  return best;
}

// The level's best split over its features, the first of equal gains in list order.
// The features are scored apart, so they share the pool, each task with an equal
// share of the histogram budget (the tasks running at once hold what one feature did
// alone; grouping never changes a leaf's sums), and are folded in list order as one
// loop would.
MultiOutputLevelSplit evaluate_level(const Level& lv, std::span<const double> grad,
                                     std::span<const double> probs) {
  const std::size_t n = lv.features.size();
  // On one thread, or when already inside a parallel region, the budget is not divided. Otherwise
  // 20 features on 8 threads leave each task an eighth: 4194304 becomes 524288.
  const bool alone = par::current_num_threads() <= 1 || par::in_parallel_region();
  Level shared = lv;
  shared.budget = std::max<std::size_t>(
      1, lv.budget / (alone ? 1 : std::clamp<std::size_t>(n, 1, par::current_num_threads())));
  // Each task writes only its own slot, so no lock is needed and the later fold does not depend on
  // which task finishes first.
  std::vector<MultiOutputLevelSplit> found(n);
  par::run_chunks(n, [&](std::size_t i) {
    Scratch s;
    s.m.resize(lv.k * lv.k);
    s.v.resize(lv.k);
    found[i] = best_of_feature(shared, lv.features[i], grad, probs, s);
  });
  MultiOutputLevelSplit best;
  for (MultiOutputLevelSplit& c : found)
    if (c.gain > best.gain) best = std::move(c);
  return best;
}

// Converts the level result to the form that partition_rows and the tree builder take; the cut is
// narrowed to 16 bits, the width of the bin codes.
SplitCandidate to_candidate(const MultiOutputLevelSplit& s) {
  SplitCandidate c = SplitCandidate::empty(s.feature);
  c.gain = s.gain;
  c.split_bin = static_cast<std::uint16_t>(s.split_bin);
  c.missing_goes_left = s.missing_goes_left;
  c.is_cat_split = s.is_cat_split;
  c.cat_left_mask = s.cat_left_mask;
  return c;
}

// A candidate scored as a level split: every leaf's gain with its rows routed by the
// candidate, without the multiple-comparison terms.
double level_total(const Level& lv, const SplitCandidate& c, std::span<const double> grad,
                   std::span<const double> probs, Scratch& s) {
  const std::size_t k = lv.k, n_rows = static_cast<std::size_t>(lv.b->n_rows);
  // The pair's missing rows: a cell of either column missing.
  const std::uint16_t* codes_a = lv.b->feature_codes(static_cast<std::size_t>(c.feature)).data();
  const std::uint16_t* codes_b = lv.b->feature_codes(static_cast<std::size_t>(c.cat_pair_feat2)).data();
  double total = 0.0;
  Sums left, right;
  for (std::size_t i = 0; i < lv.ranges.size(); ++i) {
    const NodeRowRange range = lv.ranges[i];
    // An empty leaf has nothing to gain and would only add the constant gamma charge.
    if (range.size() == 0) continue;
    left.reset(k, lv.coupled);
    right.reset(k, lv.coupled);
    double h_missing = 0.0;
    for (std::uint64_t at = range.start; at < range.end; ++at) {
      const std::uint32_t r = lv.rows[at];
      if (codes_a[r] == MISSING_BIN || codes_b[r] == MISSING_BIN)
        for (std::size_t j = 0; j < k; ++j) h_missing += lv.hess[j * n_rows + r];
      // Must follow the missing-hessian sum above, because missing rows count towards the charge
      // whichever side they are routed to.
      if (!goes_left(c, *lv.b, r)) continue;
      for (std::size_t j = 0; j < k; ++j) {
        left.g[j] += grad[j * n_rows + r];
        left.h[j] += lv.hess[j * n_rows + r];
      }
      if (lv.coupled) {
        const double* pr = probs.data() + static_cast<std::size_t>(r) * k;
        for (std::size_t a = 0; a < k; ++a) {
          left.p[a] += pr[a];
          for (std::size_t b = 0; b < k; ++b) left.pp[a * k + b] += pr[a] * pr[b];
        }
      }
    }
    // The zero counts are placeholders: with deflation off, leaf_gain returns before reading them.
    total += leaf_gain(lv, i, left, right, 0.0, 0, s, /*deflated=*/false);
    const double charge = leaf_missing_charge(lv, i, h_missing);
    if (charge > 0.0) total -= charge;
  }
  return total;
}

// The categorical-pair search on the level's rows as one node; its candidate replaces
// `chosen` when, scored as a level split, it beats the margin times the level's gain.
// The entries' orders shrink towards the level's mean with the weight of one row of the
// fit's unit weight, so weights on another scale order them alike.
void offer_cat_pair(const Level& lv, const MultiOutputGrowParams& p, const Sums& total,
                    SplitCandidate& chosen, Scratch& s) {
  const MultiOutputInputs in{lv.b, p.grad, p.hess, p.probs, lv.k, static_cast<std::size_t>(lv.b->n_rows),
                             lv.rows, total.g, total.h};
  const MultiOutputSettings settings{p.lambda,        p.gamma,        lv.mcw,          0.0,
                                     p.weight_unit, p.gain_penalty, lv.dispersion, p.weight_unit};
  const MultiOutputNode node = prepare_multi_output_node(in, settings, p.seed, lv.coupled);
  SplitCandidate pair = multi_output_cat_pair_split_search(node, 0.0, lv.features, lv.level, p.cat_pairs);
  if (!std::isfinite(pair.gain)) return;
  const double t = level_total(lv, pair, p.grad, p.probs, s);
  // An unusable or negative gain counts as 0, so a pair then needs only a positive level total.
  // With a margin of 1.05 and a chosen gain of 10, the pair must exceed 10.5.
  const double base = std::isnan(chosen.gain) ? 0.0 : std::max(chosen.gain, 0.0);
  if (!(std::isfinite(t) && t > p.cat_pairs.gain_margin * base)) return;
  // The search scored the pair on the level as a single node. Its gain is replaced by the level
  // total, which is what the grower's later stopping tests compare.
  pair.gain = t;
  chosen = std::move(pair);
}

}  // namespace

// Grows the tree level by level, applying one shared rule to all leaves of a level. Each round
// sums the leaves, searches for the best rule, runs the stopping tests, then partitions the rows
// and creates the children. A level that fails a test ends growth before any of its leaves is
// split, so the tree never holds a half-split level.
DecisionTree grow_multi_output_oblivious(const MultiOutputGrowParams& p) {
  check_multi_output_grow_inputs(p);
  const BinnedData& b = *p.binned;
  const std::size_t k = p.n_outputs;
  const std::size_t n_rows = static_cast<std::size_t>(b.n_rows);
  // A full tree of depth d has 2^(d+1) - 1 nodes, so depth 6 asks for 128. From depth 63 the shift
  // would lose its top bit and give 0, hence the saturated value.
  const std::uint64_t wanted = p.max_depth >= 63 ? std::numeric_limits<std::uint64_t>::max()
                                                 : std::uint64_t{2} << p.max_depth;
  TreeBuilder builder = TreeBuilder::with_capacity(static_cast<std::size_t>(
      row_bounded_capacity(std::min<std::uint64_t>(wanted, 65536), p.rows.size())));
  // A private copy, since partitioning reorders it in place. Each leaf owns one contiguous range
  // of it, and `ranges` runs parallel to `leaves`.
  std::vector<std::uint32_t> rows(p.rows.begin(), p.rows.end());
  builder.push_leaf();
  // The leaves that hold rows. A leaf without rows is never split: it keeps value 0
  // and zero statistics, and growth stays bounded by the rows, not 2^depth.
  std::vector<std::uint32_t> leaves{0}, next_leaves;
  std::vector<NodeRowRange> ranges{{0, rows.size()}}, next_ranges;
  std::vector<std::uint64_t> features;
  for (std::uint64_t f = 0; f < b.n_features; ++f)
    if (p.feature_mask[f] == 1) features.push_back(f);
  Level lv;
  lv.b = &b;
  lv.k = k;
  // Coupled scoring needs at least three outputs and a full row of probabilities for each training
  // row. Empty or short probabilities fall back to the uncoupled score.
  lv.coupled = p.coupled && k >= 3 && p.probs.size() / k >= n_rows;
  lv.hess = p.hess;
  lv.lambda = p.lambda;
  lv.mcw = floored_min_child_weight(p.min_child_weight, p.weight_unit);
  lv.weight_unit = p.weight_unit;
  lv.gamma = p.gamma;
  lv.gain_penalty = p.gain_penalty;
  // Computed once from all the tree's rows, so the missing-value charge has the same unit on every
  // level.
  lv.dispersion = gradient_dispersion(b, p.grad, p.hess, rows, k, n_rows);
  lv.extra_trees = p.extra_trees;
  lv.budget = p.level_histogram_budget;
  lv.seed = p.seed;
  lv.features = features;
  Scratch s;
  s.m.resize(k * k);
  s.v.resize(k);
  PartitionScratch part;

  for (std::uint64_t level = 0; level < p.max_depth && !leaves.empty(); ++level) {
    // Leaf sums, node statistics and scores before the split.
    const std::size_t n_leaves = leaves.size();
    lv.leaf.assign(n_leaves, Sums{});
    lv.parent.assign(n_leaves, 0.0);
    Sums total;
    total.reset(k, lv.coupled);
    for (std::size_t i = 0; i < n_leaves; ++i) {
      Sums& t = lv.leaf[i];
      t.reset(k, lv.coupled);
      for (std::uint64_t at = ranges[i].start; at < ranges[i].end; ++at) {
        const std::uint32_t r = rows[at];
        for (std::size_t j = 0; j < k; ++j) {
          t.g[j] += p.grad[j * n_rows + r];
          t.h[j] += p.hess[j * n_rows + r];
        }
        if (lv.coupled) {
          const double* pr = p.probs.data() + static_cast<std::size_t>(r) * k;
          for (std::size_t a = 0; a < k; ++a) {
            t.p[a] += pr[a];
            for (std::size_t c = 0; c < k; ++c) t.pp[a * k + c] += pr[a] * pr[c];
          }
        }
      }
      const std::uint32_t v = leaves[i];
      const std::uint64_t n = ranges[i].size();
      double h_all = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        h_all += t.h[j];
        total.g[j] += t.g[j];
        total.h[j] += t.h[j];
      }
      if (lv.coupled) {
        for (std::size_t j = 0; j < k; ++j) total.p[j] += t.p[j];
        for (std::size_t j = 0; j < k * k; ++j) total.pp[j] += t.pp[j];
      }
      // These statistics are summed directly from the rows and overwrite those that the previous
      // round stored for the same node when creating it.
      builder.node_h_sum[v] = h_all;
      builder.node_count[v] = static_cast<std::uint32_t>(n);
      builder.split_features[v] = NO_FEATURE;
      builder.values[v] = multi_output_node_value(t.g[0], t.h[0], p.lambda, n, p.weight_unit);
      lv.parent[i] = side_score(lv, t.g, t.h, t.p, t.pp, s);
    }
    lv.gt = total.g;
    lv.ht = total.h;
    lv.d = lv.coupled ? newton_direction_full(total.g, total.p, total.pp, p.lambda)
                      : newton_direction_diag(total.g, total.h, p.lambda, p.weight_unit);
    // Must be set anew on each level: the swap at the end of the round exchanges the buffers
    // behind `ranges`, and the old span would show the wrong leaves.
    lv.ranges = ranges;
    lv.rows = rows;
    lv.level = level;

    SplitCandidate best = to_candidate(evaluate_level(lv, p.grad, p.probs));
    if (p.cat_pairs.enabled) offer_cat_pair(lv, p, total, best, s);
    if (!(std::isfinite(best.gain) && best.gain > 0.0)) break;
    // Each leaf adds two nodes, and the whole level has to fit under the limit or none of it is
    // split.
    if (builder.n_nodes() + 2 * n_leaves > MAX_TREE_NODES) break;
    // Repeats the search on gradients shuffled inside each leaf to see what gain chance alone
    // yields. With a gate of 2 and a shuffled gain of 3, growth stops if the real gain is below 6.
    if (b.signal_gate > 0.0 && rows.size() >= GATE_MIN_ROWS) {
      ChaCha12Rng rng((level * GATE_LEVEL_MIX) ^ p.seed ^ GATE_SALT);
      std::vector<double> g2(p.grad.begin(), p.grad.end());
      std::vector<double> p2(p.probs.begin(), p.probs.end());
      // Shuffling within a leaf keeps that leaf's gradient and probability sums, up to rounding,
      // so the leaf sums and parent scores in `lv` still hold for the second search. Hessians stay
      // with their rows. A leaf of one row has nothing to exchange.
      for (const NodeRowRange& range : ranges) {
        if (range.size() < 2) continue;
        std::vector<std::uint32_t> shuffled(rows.begin() + static_cast<std::ptrdiff_t>(range.start),
                                            rows.begin() + static_cast<std::ptrdiff_t>(range.end));
        rng.shuffle(std::span<std::uint32_t>(shuffled));
        for (std::uint64_t at = range.start; at < range.end; ++at) {
          const std::size_t to = rows[at], from = shuffled[at - range.start];
          for (std::size_t j = 0; j < k; ++j) {
            // Reads from the original arrays and writes to the copies; shuffling within a single
            // array would overwrite values still to be read. Gradients and probabilities of a row
            // move together.
            g2[j * n_rows + to] = p.grad[j * n_rows + from];
            if (lv.coupled) p2[to * k + j] = p.probs[from * k + j];
          }
        }
      }
      const MultiOutputLevelSplit null = evaluate_level(lv, g2, p2);
      const double null_gain = std::isnan(null.gain) ? 0.0 : std::max(null.gain, 0.0);
      if (b.signal_gate * null_gain > best.gain) break;
    }

    next_leaves.clear();
    next_ranges.clear();
    for (std::size_t i = 0; i < n_leaves; ++i) {
      const NodeRowRange range = ranges[i];
      const std::uint32_t v = leaves[i];
      const std::span<std::uint32_t> span(rows.data() + range.start, static_cast<std::size_t>(range.size()));
      const std::uint64_t mid = range.start + partition_rows(best, b, span, part);
      // The same rule is applied to each leaf, so the builder gets a copy and `best` stays intact
      // for the next one.
      const auto [left, right] = builder.apply_split_candidate(v, SplitCandidate(best), builder.values[v]);
      const Sums& t = lv.leaf[i];
      std::vector<double> gl(k, 0.0), hl(k, 0.0);
      // Relies on partition_rows having moved the left rows to the front of the range, so [start,
      // mid) is the left child.
      for (std::uint64_t at = range.start; at < mid; ++at)
        for (std::size_t j = 0; j < k; ++j) {
          gl[j] += p.grad[j * n_rows + rows[at]];
          hl[j] += p.hess[j * n_rows + rows[at]];
        }
      double hl_all = 0.0, hr_all = 0.0;
      // The right child comes from the leaf's sums minus the left, which saves a pass over its
      // rows.
      for (std::size_t j = 0; j < k; ++j) {
        hl_all += hl[j];
        hr_all += t.h[j] - hl[j];
      }
      const std::uint64_t nl = mid - range.start, nr = range.end - mid;
      builder.node_h_sum[left] = hl_all;
      builder.node_count[left] = static_cast<std::uint32_t>(nl);
      // Child values are set here because the children of the last level get no further round to
      // compute them. An empty child stays at 0.
      builder.values[left] = nl == 0 ? 0.0 : multi_output_node_value(gl[0], hl[0], p.lambda, nl, p.weight_unit);
      builder.node_h_sum[right] = nr == 0 ? 0.0 : hr_all;
      builder.node_count[right] = static_cast<std::uint32_t>(nr);
      builder.values[right] =
          nr == 0 ? 0.0 : multi_output_node_value(t.g[0] - gl[0], t.h[0] - hl[0], p.lambda, nr, p.weight_unit);
      // Left goes before right, and empty children are dropped, so the ranges stay in ascending
      // row order and the next level sees only leaves with rows.
      if (nl > 0) {
        next_leaves.push_back(left);
        next_ranges.push_back({range.start, mid});
      }
      if (nr > 0) {
        next_leaves.push_back(right);
        next_ranges.push_back({mid, range.end});
      }
    }
    leaves.swap(next_leaves);
    ranges.swap(next_ranges);
  }
  return DecisionTree::from_builder(std::move(builder));
}

}  // namespace tarvolt
