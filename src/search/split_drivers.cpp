// Best-split drivers over a feature list and the honest half-sample re-score.
#include "search/split_drivers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/newton_step.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"
#include "search/split_reduce.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Applies to temper_with_honest only; score_split_honest has lower floors of its own (64 rows, 24
// per half), which direct callers meet instead.
constexpr std::size_t HONEST_MIN_NODE_ROWS = 96;
constexpr std::size_t PARALLEL_MIN_FEATURES = 4;
// With four features, for example, find_best_split goes parallel from 25000 rows on. The cached
// search tests the feature count alone, since its step reads histograms and not rows.
constexpr std::uint64_t PARALLEL_MIN_WORK = 100000;  // features x rows
// Marks a feature without a histogram row, so it must stay distinct from every position a build
// list can hold.
constexpr std::uint32_t ABSENT_ROW = 0xFFFFFFFFu;

// Re-scores a positive finite gain on hashed halves of the node rows; the result
// can only be lower.
void temper_with_honest(SplitCandidate& c, const SplitParams& prm, const SplitNode& node) {
  const double p = prm.binned->split_pessimism;
  if (node.rows.size() < HONEST_MIN_NODE_ROWS || !(p > 0.0) ||
      !(std::isfinite(c.gain) && c.gain > 0.0))
    return;
  // Mixing the feature into the seed gives each feature its own division into halves, and the same
  // seed and feature give the same halves whichever thread runs the step.
  const std::uint64_t hseed = prm.seed ^ (c.feature * GOLDEN);
  const auto halves = score_split_honest(prm, node, c, hseed);
  if (!halves) return;
  const double sum = halves->first + halves->second;
  // Both scores are finite here, but their sum can still overflow; the gain then stays as the scan
  // found it.
  if (!std::isfinite(sum)) return;
  c.gain = blend_honest_gain(c.gain, sum, p);
}

// Feature -> histogram row table of the calling thread, all entries ABSENT_ROW
// between calls; a call marks its build list and clears exactly those entries.
struct FeatureRowMap {
  // Bound to the table of the thread that constructs the map. Workers reading through this
  // reference see that thread's marks, not their own tables. Keep one map alive per thread at a
  // time, because its destructor erases shared entries.
  std::vector<std::uint32_t>& table;
  // A view, not a copy: the build list must outlive the map and stay unchanged, or the destructor
  // would clear the wrong entries.
  std::span<const std::uint64_t> marked;
  FeatureRowMap(std::uint64_t n_features, std::span<const std::uint64_t> build_list)
      : table(storage()), marked(build_list) {
    // The table only grows, and new entries start as ABSENT_ROW; entries from earlier calls were
    // already reset by their destructor.
    if (table.size() < n_features) table.resize(static_cast<std::size_t>(n_features), ABSENT_ROW);
    // Ids at or beyond n_features are skipped, and an id listed twice ends up with its last
    // position.
    for (std::size_t i = 0; i < build_list.size(); ++i)
      if (build_list[i] < n_features) table[build_list[i]] = static_cast<std::uint32_t>(i);
  }
  // Resetting only the marked entries keeps the cost proportional to the build list rather than to
  // the matrix's feature count.
  ~FeatureRowMap() {
    for (const std::uint64_t f : marked)
      if (f < table.size()) table[f] = ABSENT_ROW;
  }
  // A copy's destructor would wipe the marks while the first map was still being read.
  FeatureRowMap(const FeatureRowMap&) = delete;
  FeatureRowMap& operator=(const FeatureRowMap&) = delete;
  struct Table {
    std::vector<std::uint32_t> rows;
  };
  static std::vector<std::uint32_t>& storage() { return par::thread_scratch<Table>().rows; }
};

// Parallel body of find_best_split: every worker block gets its own zero-filled
// scratch pair, as long as the caller's, and folds its run of the list in order.
template <class Step>
SplitCandidate par_best_split(std::size_t n_features, std::size_t grad_len, std::size_t hess_len,
                              Step&& step) {
  struct Scratch {
    std::vector<double> grad, hess;
  };
  return split_reduce::best_over_blocks(
      n_features,
      [&] { return Scratch{std::vector<double>(grad_len, 0.0), std::vector<double>(hess_len, 0.0)}; },
      [&](Scratch& s, std::size_t i) {
        return step(std::span<double>(s.grad), std::span<double>(s.hess), i);
      },
      split_reduce::larger_gain);
}

// Parallel body of find_best_splits_cached: runs of each node's list folded with the
// weighted comparison, joined in list order by the same rule.
template <class Step, class Better>
std::vector<SplitCandidate> par_best_splits_cached(std::size_t n_nodes, std::size_t n_features,
                                                   Step&& step, Better&& better) {
  struct NoState {};
  return split_reduce::best_over_blocks_each(
      n_nodes, n_features, [] { return NoState{}; },
      [&](NoState&, std::size_t j, std::size_t i) { return step(j, i); }, better);
}

}  // namespace

// The weight of the half scores grows with pessimism and reaches its cap of 0.32 at 0.125. With
// pessimism 0.05 the weight is 0.2, so gain 10 and half scores 5 give 0.2 * 5 + 0.8 * 10 = 9. Half
// scores of 15 would give 11, and the minimum keeps 10.
double blend_honest_gain(double gain, double half_scores, double split_pessimism) {
  const double w = std::min(0.32, 1.6 * split_pessimism + 0.12);
  const double blended = w * half_scores + (1.0 - w) * gain;
  const double lower = std::min(gain, blended);
  // A NaN blend falls back to the unblended gain.
  return std::isnan(lower) ? gain : lower;
}

SplitCandidate find_best_split(const SplitParams& params, const SplitNode& node,
                               std::span<const std::uint64_t> features,
                               std::span<double> scratch_grad, std::span<double> scratch_hess) {
  // The node's gradients and hessians in list order, gathered once for every feature's
  // pass.
  std::vector<double> grad, hess;
  // From here on, entry i of grad and hess belongs to node.rows[i], so these vectors are indexed
  // by list position and not by row id.
  gather_in_list_order(params.grad, node.rows, grad);
  gather_in_list_order(params.hess, node.rows, hess);
  auto step = [&](std::span<double> sg, std::span<double> sh, std::size_t i) {
    SplitCandidate c = find_feature_split(features[i], params, node, grad, hess, sg, sh);
    // Tempering comes before any comparison, so features compete on their blended gains. Doing it
    // only for the winner could pick a feature whose gain collapses on the halves.
    temper_with_honest(c, params, node);
    return c;
  };
  // The saturating product keeps a huge feature and row count from wrapping round to a small
  // number and choosing the serial path.
  const bool parallel = features.size() >= PARALLEL_MIN_FEATURES &&
                        saturating_mul(features.size(), node.rows.size()) >= PARALLEL_MIN_WORK;
  if (!parallel) {
    SplitCandidate best = SplitCandidate::empty(0);
    for (std::size_t i = 0; i < features.size(); ++i) {
      SplitCandidate c = step(scratch_grad, scratch_hess, i);
      // The strict comparison keeps the earlier feature on equal gains and lets a NaN gain lose.
      if (c.gain > best.gain) best = std::move(c);
    }
    return best;
  }
  // Only the lengths of the caller's scratch spans are used here; each block writes to its own
  // buffers.
  return par_best_split(features.size(), scratch_grad.size(), scratch_hess.size(), step);
}

std::vector<SplitCandidate> find_best_splits_cached(const SplitParams& params,
                                                    std::span<const SplitNode> nodes,
                                                    std::span<const NodeHistogram* const> hists,
                                                    std::span<const std::uint64_t> build_list,
                                                    std::span<const std::uint64_t> features) {
  TV_CHECK(nodes.size() == hists.size(), "one histogram per searched node");
  const std::uint64_t nf = params.binned->n_features;
  // Must be built before any worker starts and live until the search returns, since step reads its
  // table from several threads.
  const FeatureRowMap map(nf, build_list);
  auto step = [&](std::size_t j, std::size_t i) {
    const std::uint64_t f = features[i];
    if (f >= nf || map.table[f] == ABSENT_ROW) return SplitCandidate::empty(f);
    // Histogram rows follow build list positions, not feature ids: with build list {3, 7, 9},
    // feature 7 reads row 1.
    SplitCandidate c =
        find_feature_split_cached(f, params, hists[j]->feature_row(map.table[f]), nodes[j]);
    temper_with_honest(c, params, nodes[j]);
    return c;
  };
  const std::span<const double> prior = params.feature_gain_prior;
  // The prior affects the comparison only; the returned gain stays unweighted. A gain of 10 with
  // prior 0.5 counts as 5 and loses to a gain of 6 with prior 1. Features past the end of the
  // prior weigh 1. The test for minus infinity comes first because a zero weight would turn it
  // into NaN.
  auto weighted = [&](const SplitCandidate& c) {
    if (c.gain == NEG_INF) return NEG_INF;
    const double w = c.feature < prior.size() ? prior[c.feature] : 1.0;
    return w * c.gain;
  };
  auto better = [&](const SplitCandidate& a, const SplitCandidate& b) {
    return weighted(a) > weighted(b);
  };
  if (features.size() < PARALLEL_MIN_FEATURES) {
    std::vector<SplitCandidate> best(nodes.size(), SplitCandidate::empty(0));
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      for (std::size_t i = 0; i < features.size(); ++i) {
        SplitCandidate c = step(j, i);
        if (better(c, best[j])) best[j] = std::move(c);
      }
    }
    return best;
  }
  return par_best_splits_cached(nodes.size(), features.size(), step, better);
}

SplitCandidate find_best_split_cached(const SplitParams& params, const SplitNode& node,
                                      const NodeHistogram& hist,
                                      std::span<const std::uint64_t> build_list,
                                      std::span<const std::uint64_t> features) {
  // The batch search takes a span of histogram pointers, so a local pointer serves as its
  // one-element list. The result holds one candidate per node, hence entry 0 exists.
  const NodeHistogram* h = &hist;
  return std::move(find_best_splits_cached(params, {&node, 1}, {&h, 1}, build_list, features)[0]);
}

namespace {

// The holdout loss reduction from the sums: leaf values fitted on the fit rows (all
// of them, and those going left), scored on the eval rows.
double holdout_score(const SplitParams& params, GradHessSum fit, GradHessSum fit_left,
                     GradHessSum eval, GradHessSum eval_left) {
  const double mcw = params.min_child_weight, lambda = params.lambda_reg, l1 = params.l1_reg;
  // A child too light on the fit rows makes the split unscorable; minus infinity tells the callers
  // so. The right child's sums are the fit total less the left.
  if (fit_left.hess < mcw || fit.hess - fit_left.hess < mcw) return NEG_INF;
  const double u = params.weight_unit;
  const double vl = newton_leaf_value(soft_threshold(fit_left.grad, l1), fit_left.hess + lambda, u);
  const double vp = newton_leaf_value(soft_threshold(fit.grad, l1), fit.hess + lambda, u);
  const double vr = newton_leaf_value(soft_threshold(fit.grad - fit_left.grad, l1),
                                      (fit.hess - fit_left.hess) + lambda, u);
  if (!std::isfinite(vl) || !std::isfinite(vp) || !std::isfinite(vr)) return NEG_INF;
  // Second-order loss change from giving rows with sums g and h the value v; negative is an
  // improvement. For g = -4, h = 2, v = 2 it is 4 - 8 = -4. The function returns the parent's loss
  // less the children's, so a positive score means the split helps on rows its leaf values were
  // not fitted on.
  auto loss = [](double v, double g, double h) { return 0.5 * h * v * v + g * v; };
  return loss(vp, eval.grad, eval.hess) -
         (loss(vl, eval_left.grad, eval_left.hess) +
          loss(vr, eval.grad - eval_left.grad, eval.hess - eval_left.hess));
}

// The sums of one pass of score_split_honest: per half, its rows that go left, summed
// in the half's order; half A's total as sum_grad_hess adds it (four lanes by
// position, joined in pairs, then the positions past the last group of four).
struct HalfSums {
  // Half B has no total here; score_split_honest derives it by subtracting total_a from the node's
  // sums.
  GradHessSum left_a, left_b, total_a;
  std::size_t n_a = 0, n_b = 0;
};

// Calls goes_left_of once per row, after the row check, so the predicate may index a bin column
// with the row directly.
template <class GoesLeft>
HalfSums sum_halves(const SplitParams& params, std::span<const std::uint32_t> rows,
                    std::uint64_t hseed, GoesLeft&& goes_left_of) {
  const std::span<const double> grad = params.grad, hess = params.hess;
  const std::size_t limit =
      std::min({grad.size(), hess.size(), static_cast<std::size_t>(params.binned->n_rows)});
  HalfSums out;
  double lane_g[4] = {0.0, 0.0, 0.0, 0.0}, lane_h[4] = {0.0, 0.0, 0.0, 0.0};
  double group_g[4] = {0.0, 0.0, 0.0, 0.0}, group_h[4] = {0.0, 0.0, 0.0, 0.0};
  // Left unset on purpose: only the first n_a mod 4 entries are read at the end, and the short
  // last group has written exactly those.
  double last_g[4], last_h[4];
  for (const std::uint32_t m : rows) {
    TV_CHECK(m < limit, "row index beyond the gradient slices");
    // The half depends on the row id and the seed, not on the row's place in the list, so
    // reordering the rows leaves each one in its half. The shifts and multiplications carry high
    // bits down to the lowest bit, which picks the half.
    const std::uint64_t x = (std::uint64_t{m} * 0xD6E8FD9D50D51735ull) ^ hseed;
    const std::uint64_t y = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    const double g = grad[m], h = hess[m];
    const bool left = goes_left_of(m);
    if ((y ^ (y >> 33)) & 1u) {
      ++out.n_b;
      if (left) {
        out.left_b.grad += g;
        out.left_b.hess += h;
      }
      continue;
    }
    const std::size_t k = out.n_a++ & 3;
    // The lanes as they stand before each group of four: the last group, if short, is
    // added after the lanes are joined.
    if (k == 0)
      for (std::size_t j = 0; j < 4; ++j) {
        group_g[j] = lane_g[j];
        group_h[j] = lane_h[j];
      }
    lane_g[k] += g;
    lane_h[k] += h;
    last_g[k] = g;
    last_h[k] = h;
    if (left) {
      out.left_a.grad += g;
      out.left_a.hess += h;
    }
  }
  // With n_a = 6 the tail is 2: rows five and six are already in the lanes, so the snapshot taken
  // after row four is joined instead and the two are added one by one. Using the lanes here would
  // count them twice.
  const std::size_t tail = out.n_a & 3;
  const double* lg = tail == 0 ? lane_g : group_g;
  const double* lh = tail == 0 ? lane_h : group_h;
  out.total_a = {(lg[0] + lg[1]) + (lg[2] + lg[3]), (lh[0] + lh[1]) + (lh[2] + lh[3])};
  for (std::size_t k = 0; k < tail; ++k) {
    out.total_a.grad += last_g[k];
    out.total_a.hess += last_h[k];
  }
  return out;
}

}  // namespace

// Two-way cross-check: leaf values fitted on each half are scored on the other, and the pair holds
// both scores. Nothing is returned when the node or a half is too small or light, or a score is
// not finite. The node's grad and hess must be the sums over exactly node.rows.
std::optional<std::pair<double, double>> score_split_honest(const SplitParams& params,
                                                            const SplitNode& node,
                                                            const SplitCandidate& candidate,
                                                            std::uint64_t hseed) {
  if (node.rows.size() < 64) return std::nullopt;
  const BinnedData& b = *params.binned;
  // One pass over the node's rows: each row checked, its half, its side and the sums
  // of both halves. A plain threshold or category-set rule reads its column directly.
  HalfSums sums;
  if (!candidate.is_oblique_split && !candidate.is_cat_pair_split &&
      candidate.feature < b.n_features) {
    // One column pointer serves the whole pass, which spares the general goes_left call for each
    // row.
    const std::uint16_t* codes =
        b.feature_codes(static_cast<std::size_t>(candidate.feature)).data();
    const bool mgl = candidate.missing_goes_left;
    if (candidate.is_cat_split) {
      sums = sum_halves(params, node.rows, hseed, [&](std::uint32_t r) {
        // The missing code is tested first because it is an ordinary 16-bit value that the mask or
        // threshold test would otherwise treat as a bin.
        const std::uint16_t v = codes[r];
        return v == MISSING_BIN ? mgl : walk::mask_bit(candidate.cat_left_mask, v);
      });
    } else {
      const std::uint16_t bin = candidate.split_bin;
      sums = sum_halves(params, node.rows, hseed, [&](std::uint32_t r) {
        const std::uint16_t v = codes[r];
        return v == MISSING_BIN ? mgl : v <= bin;
      });
    }
  } else {
    // Oblique and pair rules look at more than one column, so they take the general walk, as does
    // a feature id beyond the matrix.
    sums = sum_halves(params, node.rows, hseed,
                      [&](std::uint32_t r) { return goes_left(candidate, b, r); });
  }
  if (sums.n_a < 24 || sums.n_b < 24) return std::nullopt;
  const GradHessSum a = sums.total_a;
  // Half B's total, by subtraction.
  const GradHessSum rest{node.grad - a.grad, node.hess - a.hess};
  const double mcw = params.min_child_weight;
  if (mcw > a.hess || mcw > rest.hess) return std::nullopt;
  // Fitted on half A and scored on half B; the next line swaps the roles.
  const double r = holdout_score(params, a, sums.left_a, rest, sums.left_b);
  const double t = holdout_score(params, rest, sums.left_b, a, sums.left_a);
  if (!std::isfinite(r) || !std::isfinite(t)) return std::nullopt;
  return std::make_pair(r, t);
}

// One-way variant on two given row sets: leaf values come from fit and the score from eval.
// Failure is reported as minus infinity rather than an empty optional, so callers can compare
// results directly.
double score_split_on_holdout(const SplitParams& params, const SplitNode& fit,
                              const SplitNode& eval, const SplitCandidate& candidate) {
  if (eval.rows.empty() || fit.hess < params.min_child_weight) return NEG_INF;
  const std::span<const double> grad = params.grad, hess = params.hess;
  const std::size_t limit = std::min(grad.size(), hess.size());
  auto left_sums = [&](std::span<const std::uint32_t> rows) {
    GradHessSum s;
    for (const std::uint32_t r : rows) {
      TV_CHECK(r < limit, "row index beyond the gradient slices");
      if (!goes_left(candidate, *params.binned, r)) continue;
      s.grad += grad[r];
      s.hess += hess[r];
    }
    return s;
  };
  const GradHessSum fit_left = left_sums(fit.rows);
  // Checked before the eval rows are summed, so a split with a light child costs one pass instead
  // of two.
  if (fit_left.hess < params.min_child_weight || fit.hess - fit_left.hess < params.min_child_weight)
    return NEG_INF;
  return holdout_score(params, {fit.grad, fit.hess}, fit_left, {eval.grad, eval.hess},
                       left_sums(eval.rows));
}

}  // namespace tarvolt
