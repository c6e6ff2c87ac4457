// Oblivious grower: level sums, per-feature scoring of a shared rule over all
// leaves, the permutation gate and the per-level partition.
#include "grow/grow_oblivious.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "search/histogram.hpp"
#include "search/histogram_kernels.hpp"
#include "search/split_categorical.hpp"
#include "search/split_gain.hpp"
#include "search/split_params.hpp"

namespace tarvolt {

namespace {

using split_math::NEG_INF;
using split_math::positive_finite;
using split_math::soft_threshold;
constexpr std::size_t PARALLEL_MIN_FEATURES = 4;
constexpr std::uint64_t PARALLEL_MIN_WORK = 100000;  // rows x candidates
constexpr std::uint64_t GATE_MIN_ROWS = 16;
// Below this many rows in a level, its leaves' sums and exchanges stay on one thread.
constexpr std::size_t PARALLEL_MIN_LEVEL_ROWS = std::size_t{1} << 15;
// A categorical feature keeps its leaves' histograms between its two passes up to
// this size.
constexpr std::size_t KEPT_HISTOGRAM_BYTES = std::size_t{1} << 20;

GradMoments minus(const GradMoments& a, const GradMoments& b) {
  return {a.grad - b.grad, a.hess - b.hess, a.grad_sq - b.grad_sq, a.count - b.count};
}

void add_to(GradMoments& a, const GradMoments& b) {
  a.grad += b.grad;
  a.hess += b.hess;
  a.grad_sq += b.grad_sq;
  a.count += b.count;
}

// One leaf's per-bin moments of one feature and its missing moments, with the
// per-candidate totals of the level. Reused by every scoring on the same thread: a
// level is scored one leaf at a time, so the memory is one leaf's bins, whatever the
// number of leaves.
struct ScoringScratch {
  std::vector<GradMoments> bins;
  GradMoments missing;
  std::vector<double> totals;  // per candidate and missing side, summed in leaf order
  std::vector<GradMoments> bin_sums;  // categorical: per bin over all leaves
  std::vector<GradMoments> kept;  // categorical: per leaf its bins, then its missing moments
};

ScoringScratch& thread_scratch() { return par::thread_scratch<ScoringScratch>(); }

// What a thread's last oblivious tree leaves for its next: the row copy, the level's
// ordered moments (and the gate's shuffled gradients) and the decisions hold an entry
// per row, and growing them again for every tree would fault in their pages again.
struct ObliviousBuffers {
  std::vector<std::uint32_t> rows;
  std::vector<double> ordered_grad, ordered_hess, permuted, ordered_permuted;
  std::vector<std::uint64_t> left_bits;
};

ObliviousBuffers& oblivious_reserve() { return par::thread_scratch<ObliviousBuffers>(); }

// Gain of one leaf for one candidate split with left moments `left`; K is the
// number of candidate cuts of the feature.
double leaf_gain(const LevelContext& ctx, std::size_t leaf, const GradMoments& left,
                 std::uint64_t f, bool categorical, std::uint64_t k) {
  const GradMoments& node = ctx.leaf_sums[leaf];
  if (node.count < 2.0) return 0.0;
  const GradMoments right = minus(node, left);
  const double mcw = ctx.min_child_weight, lambda = ctx.lambda_reg, l1 = ctx.l1_reg;
  if (left.hess < mcw || right.hess < mcw) return 0.0;
  const BinnedData& b = *ctx.binned;
  const double tl = soft_threshold(left.grad, l1), tr = soft_threshold(right.grad, l1),
               tp = soft_threshold(node.grad, l1);
  double g = 0.5 * (tl * tl / (left.hess + lambda) + tr * tr / (right.hess + lambda) -
                    tp * tp / (node.hess + lambda)) -
             ctx.gamma;
  if (ctx.gain_penalty > 0.0)
    g -= 0.5 * ctx.gain_penalty *
         (1.0 / (left.hess + lambda) + 1.0 / (right.hess + lambda) - 1.0 / (node.hess + lambda));
  const double h = std::max(0.0, std::min(left.hess, right.hess));
  const double il = 1.0 / std::max(left.hess + lambda, 1e-12);
  const double ir = 1.0 / std::max(right.hess + lambda, 1e-12);
  const double ip = 1.0 / std::max(node.hess + lambda, 1e-12);
  const double var = std::max(0.0, 0.5 * (il + ir - ip));
  const double nf = static_cast<double>(std::max<std::uint64_t>(b.n_features, 1));
  const double kd = static_cast<double>(k);
  const double p = b.split_pessimism, a = b.cat_audit_strength, c = b.split_contrast_penalty;
  if (p > 0.0 && positive_finite(g)) {
    const double w = p * std::log(std::max(2.0, nf * kd));
    g = g * h / std::max(h + w, 1e-12) - w * var;
  }
  if (categorical && a > 0.0 && positive_finite(g)) {
    const double w2 = a * std::log(std::max(2.0, kd));
    g = g * h / std::max(h + w2, 1e-12) - w2 * var;
  }
  if (c > 0.0 && positive_finite(g)) {
    const double vl = -tl / (left.hess + lambda), vr = -tr / (right.hess + lambda);
    const double d = vl - vr;
    if (!std::isfinite(d) || std::fabs(d) <= 1e-15) return 0.0;
    const double t = std::max(0.0, d * d / std::max(il + ir, 1e-12));
    const double thr = c * std::max(1.0, std::log(std::max(2.0, nf * kd)));
    if (t <= thr) return 0.0;
    g *= std::min(1.0, std::max(0.0, 1.0 - thr / t));
    const std::uint64_t n_raw = b.n_raw_features;
    if (g > 0.0 && n_raw >= 1 && n_raw < b.n_features && f >= n_raw) {
      const double bw = std::max(p, 0.1 * c);
      if (bw > 0.0) {
        const std::uint64_t r = std::max<std::uint64_t>(n_raw, 2);
        const std::uint64_t pairs = saturating_mul(r, r - 1);
        const double lg = std::max(1.0, std::log(std::max(2.0, static_cast<double>(pairs / 2))));
        g = g * h / std::max(lg * bw + h, 1e-12);
      }
    }
  }
  if (ctx.leaf_var_shrink > 0.0 && g > 0.0) {
    const auto frac = attenuated_gain_fraction(node, left, right, lambda, l1, mcw,
                                               ctx.leaf_var_shrink);
    if (frac) g *= *frac;
  }
  return g;
}

// The missing-value charge of one leaf for a rule on a feature: the leaf's split sends its
// missing rows to a side chosen for them, one bit in the gains' units, as every search
// charges (0 when the leaf holds no missing row or only missing rows).
double leaf_missing_charge(const LevelContext& ctx, std::size_t leaf, const GradMoments& missing) {
  return split_math::missing_penalty(missing.hess, ctx.leaf_sums[leaf].hess - missing.hess,
                                     ctx.dispersion);
}

// Fills the histogram of one leaf's rows over `slots` bins, rows in range order. The
// gradients and hessians come in the level's row order, so only the codes are
// gathered row by row. The squared gradients and counts of the bins are read only by
// the leaf-variance shrink; without it they stay 0.
template <bool kMoments>
void fill_leaf_histogram_as(const LevelContext& ctx, std::span<const std::uint16_t> codes,
                            NodeRowRange range, std::size_t slots, ScoringScratch& h) {
  h.bins.assign(slots, GradMoments{});
  h.missing = GradMoments{};
  const double* const grad = ctx.ordered_grad.data();
  const double* const hess = ctx.ordered_hess.data();
  // Deep in the tree a leaf's rows lie far apart in the column and each code is a
  // miss: the codes of later rows are requested ahead, as the ordered column walks do.
  constexpr std::uint64_t ahead = hist_kernels::ORDERED_CODE_PREFETCH_ROWS;
  const std::uint64_t ahead_end = range.end > ahead ? range.end - ahead : 0;
  for (std::uint64_t j = range.start; j < range.end; ++j) {
    if (j < ahead_end) __builtin_prefetch(codes.data() + ctx.rows[j + ahead]);
    const std::uint16_t code = codes[ctx.rows[j]];
    GradMoments* cell;
    if (code == MISSING_BIN) {
      cell = &h.missing;
    } else if (code < slots) {
      cell = &h.bins[code];
    } else {
      continue;
    }
    const double g = grad[j];
    cell->grad += g;
    cell->hess += hess[j];
    if constexpr (kMoments) {
      cell->grad_sq += g * g;
      cell->count += 1.0;
    }
  }
}

void fill_leaf_histogram(const LevelContext& ctx, std::span<const std::uint16_t> codes,
                         NodeRowRange range, std::size_t slots, ScoringScratch& h) {
  if (ctx.leaf_var_shrink > 0.0) fill_leaf_histogram_as<true>(ctx, codes, range, slots, h);
  else fill_leaf_histogram_as<false>(ctx, codes, range, slots, h);
}

// A leaf with fewer than 2 rows adds nothing to any candidate's gain, so its
// histogram is never built for the gains.
bool leaf_can_split(const LevelContext& ctx, std::size_t leaf) {
  return !(ctx.leaf_sums[leaf].count < 2.0);
}

// The position of the one row of a one-row leaf, when its code has a bin.
std::optional<std::uint64_t> single_binned_row(const LevelContext& ctx,
                                               std::span<const std::uint16_t> codes,
                                               NodeRowRange range, std::size_t slots) {
  if (range.size() != 1) return std::nullopt;
  const std::uint16_t code = codes[ctx.rows[range.start]];
  if (code == MISSING_BIN || code >= slots) return std::nullopt;
  return range.start;
}

LevelSplit score_numeric(const LevelContext& ctx, std::uint64_t f, std::size_t slots,
                         ScoringScratch& sc) {
  const std::size_t n_leaves = ctx.leaf_ranges.size();
  const std::span<const std::uint16_t> codes = ctx.binned->feature_codes(static_cast<std::size_t>(f));
  const std::uint64_t k = slots - 1;
  std::uint64_t first = 0, last = slots - 1;  // cuts [first, last)
  if (ctx.extra_trees) {
    const std::uint64_t u =
        ((ctx.depth + f + ctx.seed * 0x517CC1B727220A95ull) * 0x9E3779B97F4A7C15ull) >> 33;
    first = u < k ? u : u % k;
    last = first + 1;
  }
  sc.totals.assign(static_cast<std::size_t>(2 * (last - first)), 0.0);
  // Extra trees: the hessian of every leaf's binned rows, leaf by leaf; a leaf
  // without rows adds 0.
  double binned_hess = 0.0;
  for (std::size_t i = 0; i < n_leaves; ++i) {
    const NodeRowRange range = ctx.leaf_ranges[i];
    if (!leaf_can_split(ctx, i)) {
      if (const auto j = single_binned_row(ctx, codes, range, slots))
        binned_hess += ctx.ordered_hess[*j];
      continue;
    }
    fill_leaf_histogram(ctx, codes, range, slots, sc);
    for (std::size_t s = 1; s < slots; ++s) add_to(sc.bins[s], sc.bins[s - 1]);
    binned_hess += sc.bins[slots - 1].hess;
    const double charge = leaf_missing_charge(ctx, i, sc.missing);
    for (std::uint64_t cut = first; cut < last; ++cut) {
      double* totals = sc.totals.data() + 2 * (cut - first);
      GradMoments left = sc.bins[cut];
      totals[1] += leaf_gain(ctx, i, left, f, false, k);
      add_to(left, sc.missing);
      totals[0] += leaf_gain(ctx, i, left, f, false, k);
      if (charge > 0.0) {
        totals[0] -= charge;
        totals[1] -= charge;
      }
    }
  }
  LevelSplit best;
  best.feature = f;
  if (ctx.extra_trees && (n_leaves == 0 || !(binned_hess > 0.0))) return best;
  for (std::uint64_t cut = first; cut < last; ++cut) {
    for (const bool mgl : {true, false}) {
      const double total = sc.totals[2 * (cut - first) + (mgl ? 0 : 1)];
      if (total > best.gain) {
        best.gain = total;
        best.split_bin = static_cast<std::uint16_t>(cut);
        best.missing_goes_left = mgl;
      }
    }
  }
  return best;
}

LevelSplit score_categorical(const LevelContext& ctx, std::uint64_t f, std::size_t slots,
                             ScoringScratch& sc) {
  const std::size_t n_leaves = ctx.leaf_ranges.size();
  const std::span<const std::uint16_t> codes = ctx.binned->feature_codes(static_cast<std::size_t>(f));
  // Per-bin sums over all leaves, leaf by leaf: the orders see every row of the level.
  sc.bin_sums.assign(slots, GradMoments{});
  // The gains read each leaf's histogram again: kept from this pass when they are few
  // enough, else built once more.
  const bool keep = n_leaves * (slots + 1) * sizeof(GradMoments) <= KEPT_HISTOGRAM_BYTES;
  if (keep) sc.kept.resize(n_leaves * (slots + 1));
  for (std::size_t i = 0; i < n_leaves; ++i) {
    const NodeRowRange range = ctx.leaf_ranges[i];
    if (!leaf_can_split(ctx, i)) {
      if (const auto j = single_binned_row(ctx, codes, range, slots)) {
        GradMoments& sum = sc.bin_sums[codes[ctx.rows[*j]]];
        sum.grad += ctx.ordered_grad[*j];
        sum.hess += ctx.ordered_hess[*j];
      }
      continue;
    }
    fill_leaf_histogram(ctx, codes, range, slots, sc);
    for (std::size_t bin = 0; bin < slots; ++bin) {
      sc.bin_sums[bin].grad += sc.bins[bin].grad;
      sc.bin_sums[bin].hess += sc.bins[bin].hess;
    }
    if (keep) {
      GradMoments* kept = sc.kept.data() + i * (slots + 1);
      std::copy(sc.bins.begin(), sc.bins.begin() + static_cast<std::ptrdiff_t>(slots), kept);
      kept[slots] = sc.missing;
    }
  }
  std::vector<CatItem> items;
  for (std::size_t bin = 0; bin < slots; ++bin) {
    const GradMoments& sum = sc.bin_sums[bin];
    if (sum.hess > 0.0) items.push_back({bin, sum.grad, sum.hess});
  }
  LevelSplit best;
  best.feature = f;
  if (items.size() < 2) return best;
  double sg = 0.0, sh = 0.0;
  for (const CatItem& it : items) {
    sg += it.grad;
    sh += it.hess;
  }
  const double prior = sh > PRIOR_MIN_HESSIAN * ctx.weight_unit ? sg / sh : 0.0;
  const BinnedData& b = *ctx.binned;
  double level_hess = 0.0, level_rows = 0.0;
  for (const GradMoments& leaf : ctx.leaf_sums) {
    level_hess += leaf.hess;
    level_rows += leaf.count;
  }
  const auto orders =
      order_categories(items, b.cat_prototype_bins, prior, ctx.lambda_reg,
                       {row_hessian_unit(level_hess, static_cast<std::size_t>(level_rows)),
                        ctx.dispersion});
  // Per order: its admissible positions, their count K and where its totals start.
  std::vector<std::vector<std::uint8_t>> admissible(orders.size());
  std::vector<std::uint64_t> order_k(orders.size(), 0);
  std::vector<std::size_t> offset(orders.size() + 1, 0);
  for (std::size_t o = 0; o < orders.size(); ++o) {
    admissible[o] = select_cut_candidates(orders[o], b.cat_prototype_bins, ctx.weight_unit);
    for (const std::uint8_t a : admissible[o]) order_k[o] += a != 0;
    offset[o + 1] = offset[o] + 2 * (orders[o].empty() ? 0 : orders[o].size() - 1);
  }
  sc.totals.assign(offset.back(), 0.0);
  for (std::size_t i = 0; i < n_leaves; ++i) {
    if (!leaf_can_split(ctx, i)) continue;
    const GradMoments* bins = sc.bins.data();
    const GradMoments* missing = &sc.missing;
    if (keep) {
      bins = sc.kept.data() + i * (slots + 1);
      missing = bins + slots;
    } else {
      fill_leaf_histogram(ctx, codes, ctx.leaf_ranges[i], slots, sc);
    }
    const double charge = leaf_missing_charge(ctx, i, *missing);
    for (std::size_t o = 0; o < orders.size(); ++o) {
      const std::vector<CatItem>& order = orders[o];
      GradMoments running;
      for (std::size_t pos = 0; pos + 1 < order.size(); ++pos) {
        add_to(running, bins[static_cast<std::size_t>(order[pos].bin)]);
        if (pos >= admissible[o].size() || admissible[o][pos] == 0) continue;
        double* totals = sc.totals.data() + offset[o] + 2 * pos;
        totals[1] += leaf_gain(ctx, i, running, f, true, order_k[o]);
        GradMoments left = running;
        add_to(left, *missing);
        totals[0] += leaf_gain(ctx, i, left, f, true, order_k[o]);
        if (charge > 0.0) {
          totals[0] -= charge;
          totals[1] -= charge;
        }
      }
    }
  }
  std::size_t best_order = 0, best_pos = 0;
  bool found = false;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    for (std::size_t pos = 0; pos + 1 < orders[o].size(); ++pos) {
      if (pos >= admissible[o].size() || admissible[o][pos] == 0) continue;
      for (const bool mgl : {true, false}) {
        const double total = sc.totals[offset[o] + 2 * pos + (mgl ? 0 : 1)];
        if (total > best.gain) {
          best.gain = total;
          best.missing_goes_left = mgl;
          best_order = o;
          best_pos = pos;
          found = true;
        }
      }
    }
  }
  if (!found) return best;
  const std::vector<CatItem>& order = orders[best_order];
  best.is_cat_split = true;
  best.split_bin = 0;
  best.cat_left_mask = bins_to_mask(std::span<const CatItem>(order.data(), best_pos + 1));
  return best;
}

// A leaf's share of a level split: where its range divides and the children's sums.
struct LeafSplit {
  std::uint64_t mid = 0;
  GradHessSum left;
  GradHessSum right;
};

// body(i) for every leaf i of a level. Each leaf sums and reorders only its own rows,
// in their order, so running leaves in parallel changes no result.
template <class F>
void for_each_leaf(std::size_t n_leaves, std::size_t level_rows, F&& body) {
  if (n_leaves < 2 || level_rows < PARALLEL_MIN_LEVEL_ROWS) {
    for (std::size_t i = 0; i < n_leaves; ++i) body(i);
    return;
  }
  par::parallel_for(n_leaves, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) body(i);
  });
}

std::span<std::uint32_t> range_rows(std::vector<std::uint32_t>& rows, NodeRowRange r) {
  return {rows.data() + r.start, static_cast<std::size_t>(r.size())};
}

// A leaf's moments from the level's ordered gradients and hessians, in row order.
GradMoments leaf_moments(std::span<const double> grad, std::span<const double> hess,
                         NodeRowRange range) {
  double g = 0.0, h = 0.0, g2 = 0.0, c = 0.0;
  for (std::uint64_t j = range.start; j < range.end; ++j) {
    g += grad[j];
    h += hess[j];
    g2 += grad[j] * grad[j];
    c += 1.0;
  }
  return {g, h, g2, c};
}

// Storage for the ordered moments of a context that comes without them.
struct OrderedMoments {
  std::vector<double> grad, hess;
};

// ctx as the scoring reads it: its ordered moments of `grad`, built into `store` when
// ctx does not hold them.
LevelContext with_ordered_moments(const LevelContext& ctx, std::span<const double> grad,
                                  OrderedMoments& store) {
  LevelContext out = ctx;
  if (out.ordered_hess.size() != ctx.rows.size()) {
    gather_in_list_order(ctx.hess, ctx.rows, store.hess);
    out.ordered_hess = store.hess;
  }
  if (out.ordered_grad.size() != ctx.rows.size()) {
    gather_in_list_order(grad, ctx.rows, store.grad);
    out.ordered_grad = store.grad;
  }
  return out;
}

LevelSplit score_feature(const LevelContext& ctx, std::uint64_t f) {
  const BinnedData& b = *ctx.binned;
  const std::size_t slots = b.slot_count(static_cast<std::size_t>(f));
  if (slots < 2) {
    LevelSplit none;
    none.gain = NEG_INF;
    none.feature = f;
    return none;
  }
  ScoringScratch& sc = thread_scratch();
  const bool categorical = f < b.is_categorical.size() && b.is_categorical[f];
  return categorical ? score_categorical(ctx, f, slots, sc) : score_numeric(ctx, f, slots, sc);
}

}  // namespace

LevelSplit score_oblivious_feature(const LevelContext& ctx, std::uint64_t f,
                                   std::span<const double> grad) {
  OrderedMoments store;
  return score_feature(with_ordered_moments(ctx, grad, store), f);
}

LevelSplit par_best_oblivious_feature(const LevelContext& ctx,
                                      std::span<const std::uint64_t> features,
                                      std::span<const double> grad) {
  OrderedMoments store;
  const LevelContext level = with_ordered_moments(ctx, grad, store);
  return par::parallel_best_of(
      features.size(), 1, LevelSplit{},
      [&](LevelSplit acc, std::size_t i) {
        LevelSplit s = score_feature(level, features[i]);
        return s.gain > acc.gain ? s : acc;
      },
      [](const LevelSplit& later, const LevelSplit& earlier) { return later.gain > earlier.gain; });
}

LevelSplit evaluate_oblivious_level(const LevelContext& ctx, bool parallel,
                                    std::span<const std::uint64_t> features,
                                    std::span<const double> grad) {
  if (parallel) return par_best_oblivious_feature(ctx, features, grad);
  OrderedMoments store;
  const LevelContext level = with_ordered_moments(ctx, grad, store);
  LevelSplit best;
  for (const std::uint64_t f : features) {
    LevelSplit s = score_feature(level, f);
    if (s.gain > best.gain) best = std::move(s);
  }
  return best;
}

DecisionTree grow_tree_oblivious(const TreeGrowParams& p) {
  TV_CHECK(p.binned != nullptr, "grower called without a bin matrix");
  check_grow_inputs(p.binned, p.grad, p.hess, p.rows, p.feature_mask);
  const BinnedData& b = *p.binned;
  const std::uint64_t wanted = p.max_depth >= 63 ? std::numeric_limits<std::uint64_t>::max()
                                                 : std::uint64_t{2} << p.max_depth;
  TreeBuilder tree = TreeBuilder::with_capacity(static_cast<std::size_t>(
      row_bounded_capacity(std::min(wanted, MAX_RESERVED_NODES), p.rows.size())));
  ObliviousBuffers buffers = std::move(oblivious_reserve());
  std::vector<std::uint32_t>& rows = buffers.rows;
  par::assign_copy(rows, p.rows);
  tree.push_leaf();
  // The leaves that hold rows. A leaf without rows is never split: it keeps value 0
  // and zero statistics, which is what its descendants would hold, so no row's
  // prediction depends on it; and growth stays bounded by the rows, not 2^depth.
  std::vector<std::uint32_t> leaves{0}, next_leaves;
  std::vector<NodeRowRange> ranges{{0, rows.size()}}, next_ranges;
  const double mcw = floored_min_child_weight(p.min_child_weight, p.weight_unit);
  const std::vector<std::uint64_t> candidates = base_feature_list(b, p.feature_mask);
  std::vector<GradMoments> sums;
  std::vector<double> gathered;
  std::vector<double>& permuted = buffers.permuted;
  std::vector<double>& ordered_grad = buffers.ordered_grad;
  std::vector<double>& ordered_hess = buffers.ordered_hess;
  std::vector<double>& ordered_permuted = buffers.ordered_permuted;
  std::vector<std::uint64_t>& left_bits = buffers.left_bits;
  std::vector<LeafSplit> splits;
  const double dispersion = gradient_dispersion(b, p.grad, p.hess, rows, 1, 0, p.sampling_factor);

  for (std::uint64_t depth = 0; depth < p.max_depth; ++depth) {
    gather_in_list_order(p.grad, rows, ordered_grad);
    gather_in_list_order(p.hess, rows, ordered_hess);
    sums.assign(leaves.size(), GradMoments{});
    std::uint64_t total_rows = 0;
    for_each_leaf(leaves.size(), rows.size(), [&](std::size_t i) {
      sums[i] = leaf_moments(ordered_grad, ordered_hess, ranges[i]);
    });
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const GradMoments& s = sums[i];
      const std::uint64_t n = ranges[i].size();
      total_rows += n;
      tree.node_h_sum[leaves[i]] = s.hess;
      tree.node_count[leaves[i]] = node_count_u32(n);
      tree.split_features[leaves[i]] = NO_FEATURE;
      tree.values[leaves[i]] = node_value(s.grad, s.hess, n, p.lambda_reg, p.l1_reg, p.weight_unit);
    }
    LevelContext ctx;
    ctx.binned = &b;
    ctx.leaf_ranges = ranges;
    ctx.rows = rows;
    ctx.hess = p.hess;
    ctx.lambda_reg = p.lambda_reg;
    ctx.leaf_sums = sums;
    ctx.min_child_weight = mcw;
    ctx.l1_reg = p.l1_reg;
    ctx.gamma = p.gamma;
    ctx.gain_penalty = p.gain_penalty;
    ctx.leaf_var_shrink = p.leaf_var_shrink;
    ctx.extra_trees = p.extra_trees;
    ctx.seed = p.seed;
    ctx.depth = depth;
    ctx.dispersion = dispersion;
    ctx.weight_unit = p.weight_unit;
    ctx.ordered_hess = ordered_hess;
    ctx.ordered_grad = ordered_grad;
    const bool parallel = candidates.size() >= PARALLEL_MIN_FEATURES &&
                          saturating_mul(total_rows, candidates.size()) >= PARALLEL_MIN_WORK;
    LevelSplit best = evaluate_oblivious_level(ctx, parallel, candidates, p.grad);
    if (!(best.gain > 0.0)) break;
    // Node ids stay 32-bit: a level that would pass the limit is not grown.
    if (saturating_add(tree.n_nodes(), saturating_mul(2, leaves.size())) > MAX_TREE_NODES) break;

    if (b.signal_gate > 0.0 && total_rows >= GATE_MIN_ROWS) {
      permuted.assign(p.grad.begin(), p.grad.end());
      ChaCha12Rng rng((depth * 0x9E3779B97F4A7C15ull) ^ p.seed ^ 0xF1EA5EED0BADC0DEull);
      for (const NodeRowRange& range : ranges) {
        if (range.size() < 2) continue;
        gathered.clear();
        for (std::uint64_t j = range.start; j < range.end; ++j) gathered.push_back(p.grad[rows[j]]);
        rng.shuffle(std::span<double>(gathered));
        for (std::uint64_t j = range.start; j < range.end; ++j)
          permuted[rows[j]] = gathered[j - range.start];
      }
      gather_in_list_order(permuted, rows, ordered_permuted);
      LevelContext null_ctx = ctx;
      null_ctx.ordered_grad = ordered_permuted;
      const LevelSplit null = evaluate_oblivious_level(null_ctx, parallel, candidates, permuted);
      if (best.gain < b.signal_gate * std::max(null.gain, 0.0)) break;
    }

    next_leaves.clear();
    next_ranges.clear();
    ColumnRule rule;
    rule.codes = b.feature_codes(static_cast<std::size_t>(best.feature));
    rule.code_past_end_readable = code_after_column(b, rule.codes);
    rule.split_bin = best.split_bin;
    rule.missing_goes_left = best.missing_goes_left;
    rule.is_bitset = best.is_cat_split;
    if (best.is_cat_split) rule.left_mask = best.cat_left_mask;
    // The decisions of all leaves in one pass; each leaf's exchange and child sums then
    // touch only its own range.
    left_bits.resize(decision_words(rows.size()));
    column_left_bits(rule, rows, left_bits);
    // The children's sums stay only on the last level: a further level starts by
    // setting every leaf's statistics from its rows again.
    const bool last_level = depth + 1 == p.max_depth;
    splits.assign(leaves.size(), LeafSplit{});
    for_each_leaf(leaves.size(), rows.size(), [&](std::size_t i) {
      const NodeRowRange range = ranges[i];
      LeafSplit& out = splits[i];
      out.mid = range.start;
      if (range.size() == 0) return;
      out.mid += exchange_by_bits(range_rows(rows, range), left_bits, range.start);
      if (!last_level) return;
      out.left = sum_grad_hess(p.grad, p.hess, range_rows(rows, {range.start, out.mid}));
      out.right = sum_grad_hess(p.grad, p.hess, range_rows(rows, {out.mid, range.end}));
    });
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const NodeRowRange range = ranges[i];
      if (range.size() == 0) continue;
      const std::uint64_t mid = splits[i].mid;
      const double value =
          node_value(sums[i].grad, sums[i].hess, range.size(), p.lambda_reg, p.l1_reg, p.weight_unit);
      std::vector<std::uint64_t> mask = best.cat_left_mask;
      const auto [l, r] = tree.apply_split(
          leaves[i], static_cast<std::uint32_t>(best.feature), best.split_bin,
          best.missing_goes_left, false, value, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f},
          best.is_cat_split, std::move(mask));
      // A child without rows keeps the new leaf's value 0 and zero statistics.
      const NodeRowRange lr{range.start, mid}, rr{mid, range.end};
      const GradHessSum ls = splits[i].left, rs = splits[i].right;
      if (lr.size() > 0) {
        tree.node_count[l] = node_count_u32(lr.size());
        if (last_level) {
          tree.node_h_sum[l] = ls.hess;
          tree.values[l] = node_value(ls.grad, ls.hess, lr.size(), p.lambda_reg, p.l1_reg, p.weight_unit);
        }
        next_leaves.push_back(l);
        next_ranges.push_back(lr);
      }
      if (rr.size() > 0) {
        tree.node_count[r] = node_count_u32(rr.size());
        if (last_level) {
          tree.node_h_sum[r] = rs.hess;
          tree.values[r] = node_value(rs.grad, rs.hess, rr.size(), p.lambda_reg, p.l1_reg, p.weight_unit);
        }
        next_leaves.push_back(r);
        next_ranges.push_back(rr);
      }
    }
    leaves.swap(next_leaves);
    ranges.swap(next_ranges);
  }
  oblivious_reserve() = std::move(buffers);
  return DecisionTree::from_builder(std::move(tree));
}

void release_oblivious_buffers() {
  if (ObliviousBuffers* r = par::existing_thread_scratch<ObliviousBuffers>()) *r = ObliviousBuffers{};
}

}  // namespace tarvolt
