// Depthwise grower: per-node search, competition of split kinds, lookahead,
// lookup leaves, interval re-check, acceptance, honest arbitration and partition.
#include "grow/grow_depthwise.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "grow/grow_cat_searches.hpp"
#include "grow/grow_levels.hpp"
#include "grow/grow_lookahead.hpp"
#include "grow/grow_skeleton.hpp"
#include "grow/split_acceptance.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/split_drivers.hpp"
#include "search/split_gain.hpp"
#include "search/split_oblique.hpp"
#include "search/split_random.hpp"

namespace tarvolt {

namespace {

// Oblique splits and the lookahead need a pair of candidates and enough rows for
// their row-level statistics to mean something.
constexpr std::size_t PAIR_SEARCH_MIN_FEATURES = 2;
constexpr std::size_t PAIR_SEARCH_MIN_ROWS = 16;
// An interval split is re-checked against the best threshold on a hashed holdout
// half of at least this many rows, from nodes of at least this many rows; it stays
// only when its holdout score beats the threshold's by the factor plus the slack
// (a band spends two cuts).
constexpr std::size_t INTERVAL_RECHECK_MIN_ROWS = 96;
constexpr std::size_t INTERVAL_HOLDOUT_MIN_ROWS = 48;
constexpr double INTERVAL_HOLDOUT_FACTOR = 1.15;
constexpr double INTERVAL_HOLDOUT_MARGIN = 1e-12;  // a gain: times the rows' mean weight
// Mixers of the interval re-check's holdout hash (node, depth and row).
constexpr std::uint64_t HOLDOUT_NODE_MIX = 0xBF58476D1CE4E5B9ull;
constexpr std::uint64_t HOLDOUT_DEPTH_MIX = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t HOLDOUT_ROW_MIX = 0xD6E8FD9D50D51735ull;
// Honest arbitration needs this many held-out rows at a node to judge its split.
constexpr std::uint64_t HONEST_MIN_ROWS = 8;
// Context seed of a node's lookahead: depth * this + tree seed + node id.
constexpr std::uint64_t LOOKAHEAD_DEPTH_SEED_MUL = 31;

using split_math::positive_finite;
using split_math::unhalved_gain;

// A pending node of the depthwise grower.
struct WorkItem {
  GrowNode at;
  path_evidence evidence;              // inherited from the parent
  std::optional<NodeRowRange> honest;  // the node's honest rows, when checked
};

// State of one call; dropped on return.
struct DepthwiseGrowth {
  explicit DepthwiseGrowth(const TreeGrowParams& p)
      : g(p, tree_split_params(p, floored_min_child_weight(p.min_child_weight, p.weight_unit)),
          depthwise_node_capacity(p.max_depth)),
        p_(p),
        b_(g.b) {}

  DecisionTree run();
  void grow_node(WorkItem& item, std::vector<WorkItem>& stack);
  bool split_node(WorkItem& item, double v, std::vector<WorkItem>& stack);
  SplitCandidate search_histogram_path(const WorkItem& item);
  SplitCandidate recheck_interval(const WorkItem& item, SplitCandidate best);
  bool passes_honest_check(const WorkItem& item, const SplitCandidate& best,
                           std::optional<NodeRowRange>& honest_left,
                           std::optional<NodeRowRange>& honest_right);

  TreeGrowth g;
  const TreeGrowParams& p_;
  const BinnedData& b_;
  std::vector<std::uint32_t> honest_;
  std::optional<std::uint64_t> anchor_;
  std::vector<std::uint64_t> list_;  // the current node's candidate list
  LookaheadScratch lookahead_;
};

DecisionTree DepthwiseGrowth::run() {
  anchor_ = usable_root_anchor(b_, p_.feature_mask, p_.root_anchor);
  const std::uint64_t slots = g.pool.stride;
  lookahead_.grad_slots.assign(static_cast<std::size_t>(slots), 0.0);
  lookahead_.hess_slots.assign(static_cast<std::size_t>(slots), 0.0);

  WorkItem root;
  root.at = g.root_node(/*searched=*/!p_.extra_trees);
  if (!p_.honest_rows.empty()) {
    for (const std::uint32_t r : p_.honest_rows)
      TV_CHECK(r < p_.grad.size() && r < p_.hess.size() && r < b_.n_rows,
               "honest row id beyond the training rows");
    honest_.assign(p_.honest_rows.begin(), p_.honest_rows.end());
    root.honest = NodeRowRange{0, honest_.size()};
  }
  grow_depth_first(std::move(root),
                   [&](WorkItem& item, std::vector<WorkItem>& stack) { grow_node(item, stack); });
  return g.finish();
}

SplitCandidate DepthwiseGrowth::search_histogram_path(const WorkItem& item) {
  const GrowNode& at = item.at;
  TV_CHECK(at.histogram.has_value(), "searched node without its histogram");
  const std::uint64_t d = at.depth;
  const SplitNode node = g.split_node(at);
  const bool interval = p_.interval_splits && d == 0;
  const SplitParams prm = g.search.with_draw(p_.seed + d, g.jitter_strength(at, list_.size()), interval);
  SplitCandidate best = find_best_split_cached(prm, node, *at.histogram, g.base, list_);

  offer_cat_pair_split(g.search, p_.jit_catpair, node, list_, d, best);
  const bool pair_searchable =
      list_.size() >= PAIR_SEARCH_MIN_FEATURES && node.rows.size() >= PAIR_SEARCH_MIN_ROWS;
  if (p_.sparse_oblique && pair_searchable) {
    SplitCandidate ob = find_oblique_split(g.search, node, list_, &*at.histogram, g.base);
    if (std::isfinite(ob.gain) && ob.gain > best.gain) best = std::move(ob);
  }
  if (p_.lookahead_alpha > 0.0 && d + 1 < p_.max_depth && pair_searchable && best.gain > 0.0) {
    LookaheadContext ctx;
    ctx.growth = &g;
    ctx.node = node;
    ctx.features = list_;
    ctx.depth = d;
    ctx.seed = LOOKAHEAD_DEPTH_SEED_MUL * d + p_.seed + at.node;
    ctx.interval_splits = interval;
    ctx.scratch = &lookahead_;
    best = rerank_by_lookahead(ctx, std::move(best));
  }
  return best;
}

SplitCandidate DepthwiseGrowth::recheck_interval(const WorkItem& item, SplitCandidate best) {
  const GrowNode& at = item.at;
  const std::uint64_t d = at.depth;
  const SplitNode node = g.split_node(at);
  const bool interval = p_.interval_splits && d == 0;
  const bool is_band = best.is_cat_split && !best.is_cat_pair_split &&
                       !(best.feature < b_.is_categorical.size() && b_.is_categorical[best.feature]);
  if (!is_band || !interval || node.rows.size() < INTERVAL_RECHECK_MIN_ROWS ||
      !(best.gain > 0.0))
    return best;
  const SplitParams prm = g.search.with_draw(p_.seed + d, p_.random_strength, false);
  SplitCandidate alt = find_best_split_cached(prm, node, *at.histogram, g.base, list_);
  if (!std::isfinite(alt.gain) || alt.gain <= 0.0 || alt.is_oblique_split || alt.is_cat_pair_split)
    return best;
  const std::uint64_t key =
      (std::uint64_t{at.node} * HOLDOUT_NODE_MIX) ^ p_.seed ^ (d * HOLDOUT_DEPTH_MIX);
  std::vector<std::uint32_t> holdout;
  for (const std::uint32_t r : node.rows)
    if (static_cast<std::int64_t>(std::uint64_t{r} * HOLDOUT_ROW_MIX + key) >= 0)
      holdout.push_back(r);
  if (holdout.size() < INTERVAL_HOLDOUT_MIN_ROWS || holdout.size() == node.rows.size())
    return best;
  const GradHessSum h = sum_grad_hess(p_.grad, p_.hess, holdout);
  const SplitNode eval{holdout, h.grad, h.hess};
  const double s_int = score_split_on_holdout(g.search, node, eval, best);
  const double s_alt = score_split_on_holdout(g.search, node, eval, alt);
  const double margin = INTERVAL_HOLDOUT_MARGIN * g.search.weight_unit;
  if (std::isfinite(s_int) && s_int > INTERVAL_HOLDOUT_FACTOR * std::fmax(s_alt, 0.0) + margin)
    return best;
  return alt;
}

// Honest arbitration on the node's held-out rows, when it has enough of them: their
// partition by the split must show a positive gain. Sets the children's honest
// ranges when the check ran and passed.
bool DepthwiseGrowth::passes_honest_check(const WorkItem& item, const SplitCandidate& best,
                                          std::optional<NodeRowRange>& honest_left,
                                          std::optional<NodeRowRange>& honest_right) {
  if (!item.honest || item.honest->size() < HONEST_MIN_ROWS) return true;
  const NodeRowRange hr = *item.honest;
  const std::span<std::uint32_t> hrows(honest_.data() + hr.start,
                                       static_cast<std::size_t>(hr.size()));
  const std::size_t mid_h = partition_rows(best, b_, hrows, g.partition_scratch);
  const GradHessSum hl = sum_grad_hess(p_.grad, p_.hess, hrows.first(mid_h));
  const GradHessSum ht = sum_grad_hess(p_.grad, p_.hess, hrows);
  const double gain = unhalved_gain(hl.grad, hl.hess, ht.grad - hl.grad, ht.hess - hl.hess,
                                    ht.grad, ht.hess, p_.lambda_reg);
  if (!positive_finite(gain)) return false;
  honest_left = NodeRowRange{hr.start, hr.start + mid_h};
  honest_right = NodeRowRange{hr.start + mid_h, hr.end};
  return true;
}

void DepthwiseGrowth::grow_node(WorkItem& item, std::vector<WorkItem>& stack) {
  GrowNode& at = item.at;
  g.write_stats(at);
  const double v = g.value_of(at);
  if (g.stops_at_leaf(at)) {
    g.make_leaf(at, v);
    g.try_lookup_leaf(at, v, std::nullopt);
    return;
  }
  node_feature_list(g.base, p_.colsample_bylevel, anchor_, at.depth, at.node, p_.seed, list_);
  // Every failure to find or accept a split leaves the node a leaf of value v.
  if (!split_node(item, v, stack)) g.make_leaf(at, v);
}

bool DepthwiseGrowth::split_node(WorkItem& item, double v, std::vector<WorkItem>& stack) {
  GrowNode& at = item.at;
  const std::uint64_t d = at.depth;
  SplitCandidate best;
  if (!p_.extra_trees) {
    best = search_histogram_path(item);
  } else {
    const SplitParams prm = g.search.with_draw(p_.seed + d + at.node, p_.random_strength,
                                               p_.interval_splits);
    best = find_random_split(prm, g.split_node(at), list_);
  }
  if (g.try_lookup_leaf(at, v, positive_part(best.gain))) return false;
  if (!p_.extra_trees) best = recheck_interval(item, std::move(best));

  // Acceptance.
  const double w = evidence_weight(item.evidence, best.feature);
  const SplitAssessContext ctx{.search = &g.search,
                               .root_hess = g.root.hess,
                               .max_depth = p_.max_depth,
                               .node = g.split_node(at),
                               .depth = d,
                               .features = list_,
                               .node_id = at.node};
  const double a = assess_split_candidate(p_.adaptive, ctx, w, p_.leaf_var_shrink, best);
  if (!(a > 0.0)) return false;
  std::optional<NodeRowRange> honest_left, honest_right;
  if (!passes_honest_check(item, best, honest_left, honest_right)) return false;
  const std::optional<NodePartition> part = g.partition(at, best);
  if (!part) return false;

  path_evidence child_evidence;
  if (p_.adaptive) {
    const double pen = split_complexity_penalty(d, p_.max_depth, at.range.size(), list_.size(),
                                                best, at.hess, g.root.hess, part->left.hess,
                                                at.hess - part->left.hess, w, g.search.dispersion);
    child_evidence = update_path_evidence(item.evidence, best.feature, a, pen);
  }
  auto [left, right] = g.make_children(at, *part, std::move(best), v);
  g.hand_down_depth_first(at, left, right);
  WorkItem left_item{.at = std::move(left), .evidence = child_evidence, .honest = honest_left};
  WorkItem right_item{
      .at = std::move(right), .evidence = std::move(child_evidence), .honest = honest_right};
  push_children(stack, std::move(left_item), std::move(right_item));
  return true;
}

}  // namespace

DecisionTree grow_tree_depthwise(const TreeGrowParams& params,
                                 std::vector<std::uint32_t>* leaf_of_row) {
  TV_CHECK(params.binned != nullptr, "grower called without a bin matrix");
  if (grows_by_levels(params)) return grow_tree_by_levels(params, leaf_of_row);
  DepthwiseGrowth growth(params);
  growth.g.map_leaves_into(leaf_of_row);
  return growth.run();
}

}  // namespace tarvolt
