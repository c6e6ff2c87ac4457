// Depthwise grower: per-node search, competition of split kinds, lookahead,
// lookup leaves, interval re-check, acceptance, honest arbitration and partition.
#include "grow/grow_depthwise.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "grow/grow_cat_searches.hpp"
#include "grow/grow_lookahead.hpp"
#include "grow/split_acceptance.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/split_drivers.hpp"
#include "search/split_gain.hpp"
#include "search/split_oblique.hpp"
#include "search/split_random.hpp"

namespace tarvolt {

namespace {

constexpr std::size_t INTERVAL_RECHECK_MIN_ROWS = 96;
constexpr std::size_t INTERVAL_HOLDOUT_MIN_ROWS = 48;
constexpr std::uint64_t HONEST_MIN_ROWS = 8;

using split_math::positive_finite;

struct WorkItem {
  std::optional<NodeHistogram> histogram;
  NodeRowRange range;
  std::uint64_t depth = 0;
  std::uint32_t node = 0;
  double grad = 0.0;
  double hess = 0.0;
  path_evidence evidence;
  std::optional<NodeRowRange> honest;  // the node's honest rows, when checked
};

// State of one call; dropped on return.
struct DepthwiseGrowth {
  explicit DepthwiseGrowth(const TreeGrowParams& p) : p_(p), b_(*p.binned) {}

  DecisionTree run();
  void grow_node(WorkItem& item);
  void make_leaf(WorkItem& item, double value);
  SplitCandidate search_histogram_path(WorkItem& item, std::span<const std::uint32_t> rows);
  SplitCandidate recheck_interval(const WorkItem& item, std::span<const std::uint32_t> rows,
                                  SplitCandidate best);
  bool try_lookup_leaf(const WorkItem& item, std::span<const std::uint32_t> rows, double value,
                       std::optional<double> must_beat);
  SplitParams search_params(std::uint64_t depth, double rs, bool interval) const;
  std::span<const std::uint32_t> rows_of(const NodeRowRange& r) const {
    return {rows_.data() + r.start, static_cast<std::size_t>(r.size())};
  }
  void push_children(WorkItem& item, std::uint32_t left, std::uint32_t right, std::size_t mid,
                     GradHessSum left_sums, path_evidence&& child_evidence,
                     std::optional<NodeRowRange> honest_left,
                     std::optional<NodeRowRange> honest_right);

  const TreeGrowParams& p_;
  const BinnedData& b_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint32_t> honest_;
  TreeBuilder tree_;
  std::vector<std::uint64_t> base_;
  std::optional<std::uint64_t> anchor_;
  std::vector<std::uint64_t> list_;  // the current node's candidate list
  HistogramPool pool_;
  PartitionScratch partition_;
  std::vector<double> scratch_grad_, scratch_hess_;
  LookaheadScratch lookahead_;
  std::vector<WorkItem> stack_;
  double m_ = 0.0;
  double root_hess_ = 0.0;
};

// The depthwise searches also weigh features by the gain prior.
SplitParams DepthwiseGrowth::search_params(std::uint64_t depth, double rs, bool interval) const {
  SplitParams prm = grower_split_params(p_, m_, rs, p_.seed + depth, interval);
  prm.feature_gain_prior = p_.feature_gain_prior;
  return prm;
}

DecisionTree DepthwiseGrowth::run() {
  check_grow_inputs(p_.binned, p_.grad, p_.hess, p_.rows, p_.feature_mask);
  rows_.assign(p_.rows.begin(), p_.rows.end());
  const std::uint64_t capacity =
      row_bounded_capacity(depthwise_node_capacity(p_.max_depth), rows_.size());
  tree_ = TreeBuilder::with_capacity(static_cast<std::size_t>(capacity));
  tree_.push_leaf();
  const GradHessSum root = sum_grad_hess(p_.grad, p_.hess, rows_);
  root_hess_ = root.hess;
  base_ = base_feature_list(b_, p_.feature_mask);
  anchor_ = usable_root_anchor(b_, p_.feature_mask, p_.root_anchor);
  m_ = floored_min_child_weight(p_.min_child_weight);
  const std::uint64_t slots = max_slot_count(b_);
  pool_.n_features = base_.size();
  pool_.stride = slots;
  scratch_grad_.assign(static_cast<std::size_t>(slots), 0.0);
  scratch_hess_.assign(static_cast<std::size_t>(slots), 0.0);
  lookahead_.grad_slots.assign(static_cast<std::size_t>(slots), 0.0);
  lookahead_.hess_slots.assign(static_cast<std::size_t>(slots), 0.0);

  WorkItem item;
  item.range = {0, rows_.size()};
  item.grad = root.grad;
  item.hess = root.hess;
  if (!p_.honest_rows.empty()) {
    for (const std::uint32_t r : p_.honest_rows)
      TV_CHECK(r < p_.grad.size() && r < p_.hess.size() && r < b_.n_rows,
               "honest row id beyond the training rows");
    honest_.assign(p_.honest_rows.begin(), p_.honest_rows.end());
    item.honest = NodeRowRange{0, honest_.size()};
  }
  // Only a root that may be searched needs its histogram.
  if (!p_.extra_trees && !stops_at_leaf(rows_.size(), 0, p_.max_depth, root.hess, m_)) {
    item.histogram = pool_.take();
    build_node_histograms(b_, p_.grad, p_.hess, rows_, base_, *item.histogram);
  }
  stack_.push_back(std::move(item));
  while (!stack_.empty()) {
    WorkItem top = std::move(stack_.back());
    stack_.pop_back();
    grow_node(top);
  }
  return DecisionTree::from_builder(std::move(tree_));
}

void DepthwiseGrowth::make_leaf(WorkItem& item, double value) {
  tree_.values[item.node] = value;
  release_histogram(pool_, item.histogram);
}

bool DepthwiseGrowth::try_lookup_leaf(const WorkItem& item, std::span<const std::uint32_t> rows,
                                      double value, std::optional<double> must_beat) {
  return attach_lookup_leaf(p_, tree_, item.node, rows, item.grad, item.hess, value, must_beat);
}

SplitCandidate DepthwiseGrowth::search_histogram_path(WorkItem& item,
                                                      std::span<const std::uint32_t> rows) {
  TV_CHECK(item.histogram.has_value(), "searched node without its histogram");
  const std::uint64_t d = item.depth;
  const std::size_t n = rows.size(), c = list_.size();
  double rs = p_.random_strength;
  if (p_.thermal > 0.0) {
    double depth_factor = 1.0;
    for (std::uint64_t i = 0; i < d; ++i) depth_factor *= p_.thermal_depth_gamma;
    const double spread = std::sqrt(2.0 * std::log(64.0 * static_cast<double>(std::max<std::size_t>(c, 2))));
    rs = std::fmin(3.0, p_.thermal * spread * depth_factor /
                            std::pow(static_cast<double>(n), p_.thermal_n_exp));
  }
  const bool interval = p_.interval_splits && d == 0;
  const std::optional<HonestInputs> honest = HonestInputs{p_.grad, p_.hess, rows};
  SplitCandidate best = find_best_split_cached(*item.histogram, base_, list_, item.grad, item.hess,
                                               search_params(d, rs, interval), b_, honest);

  offer_cat_pair_split(p_, m_, item.grad, item.hess, rows, list_, d, best);
  if (p_.sparse_oblique && c >= 2 && n >= 16) {
    SplitCandidate ob =
        find_oblique_split(b_, p_.grad, p_.hess, item.grad, item.hess, p_.lambda_reg, p_.gamma,
                           m_, rows, list_, p_.monotone_constraints, &*item.histogram, base_);
    if (std::isfinite(ob.gain) && ob.gain > best.gain) best = std::move(ob);
  }
  if (p_.lookahead_alpha > 0.0 && d + 1 < p_.max_depth && c >= 2 && n >= 16 && best.gain > 0.0) {
    LookaheadContext ctx;
    ctx.params = &p_;
    ctx.rows = rows;
    ctx.node_grad = item.grad;
    ctx.node_hess = item.hess;
    ctx.root_hess = root_hess_;
    ctx.min_child_weight = m_;
    ctx.features = list_;
    ctx.depth = d;
    ctx.seed = 31 * d + p_.seed + item.node;
    ctx.interval_splits = interval;
    ctx.scratch = &lookahead_;
    best = rerank_by_lookahead(ctx, std::move(best));
  }
  return best;
}

SplitCandidate DepthwiseGrowth::recheck_interval(const WorkItem& item,
                                                 std::span<const std::uint32_t> rows,
                                                 SplitCandidate best) {
  const std::uint64_t d = item.depth;
  const bool interval = p_.interval_splits && d == 0;
  const bool is_band = best.is_cat_split && !best.is_cat_pair_split &&
                       !(best.feature < b_.is_categorical.size() && b_.is_categorical[best.feature]);
  if (!is_band || !interval || rows.size() < INTERVAL_RECHECK_MIN_ROWS || !(best.gain > 0.0))
    return best;
  const std::optional<HonestInputs> honest = HonestInputs{p_.grad, p_.hess, rows};
  SplitCandidate alt =
      find_best_split_cached(*item.histogram, base_, list_, item.grad, item.hess,
                             search_params(d, p_.random_strength, false), b_, honest);
  if (!std::isfinite(alt.gain) || alt.gain <= 0.0 || alt.is_oblique_split || alt.is_cat_pair_split)
    return best;
  const std::uint64_t key =
      (std::uint64_t{item.node} * 0xBF58476D1CE4E5B9ull) ^ p_.seed ^ (d * 0x9E3779B97F4A7C15ull);
  std::vector<std::uint32_t> holdout;
  for (const std::uint32_t r : rows)
    if (static_cast<std::int64_t>(std::uint64_t{r} * 0xD6E8FD9D50D51735ull + key) >= 0)
      holdout.push_back(r);
  if (holdout.size() < INTERVAL_HOLDOUT_MIN_ROWS || holdout.size() == rows.size()) return best;
  const GradHessSum h = sum_grad_hess(p_.grad, p_.hess, holdout);
  auto score = [&](const SplitCandidate& c) {
    return score_split_on_holdout(b_, p_.grad, p_.hess, rows, item.grad, item.hess, h.grad,
                                  h.hess, p_.lambda_reg, p_.l1_reg, m_, holdout, c);
  };
  const double s_int = score(best);
  const double s_alt = score(alt);
  if (std::isfinite(s_int) && s_int > 1.15 * std::fmax(s_alt, 0.0) + 1e-12) return best;
  return alt;
}

void DepthwiseGrowth::grow_node(WorkItem& item) {
  const std::uint32_t node = item.node;
  const std::uint64_t n = item.range.size(), d = item.depth;
  const std::span<const std::uint32_t> rows = rows_of(item.range);
  tree_.node_h_sum[node] = item.hess;
  tree_.node_count[node] = node_count_u32(n);
  const double v = node_value(item.grad, item.hess, n, p_.lambda_reg, p_.l1_reg);
  if (stops_at_leaf(n, d, p_.max_depth, item.hess, m_)) {
    make_leaf(item, v);
    try_lookup_leaf(item, rows, v, std::nullopt);
    return;
  }
  node_feature_list(base_, p_.colsample_bylevel, anchor_, d, node, p_.seed, list_);

  SplitCandidate best;
  if (!p_.extra_trees) {
    best = search_histogram_path(item, rows);
    if (try_lookup_leaf(item, rows, v, positive_part(best.gain))) {
      make_leaf(item, v);
      return;
    }
    best = recheck_interval(item, rows, std::move(best));
  } else {
    best = find_random_split(b_, p_.grad, p_.hess, item.grad, item.hess, p_.lambda_reg, p_.gamma,
                             m_, rows, list_, scratch_grad_, scratch_hess_, p_.seed + d + node,
                             p_.monotone_constraints);
    if (try_lookup_leaf(item, rows, v, positive_part(best.gain))) {
      make_leaf(item, v);
      return;
    }
  }

  // Acceptance.
  const double w = evidence_weight(item.evidence, best.feature);
  const SplitAssessContext ctx =
      grower_assess_context(p_, m_, root_hess_, rows, list_, item.grad, item.hess, d, node);
  const double a = assess_split_candidate(p_.adaptive, ctx, w, p_.leaf_var_shrink, best);
  if (!(a > 0.0)) {
    make_leaf(item, v);
    return;
  }

  // Honest arbitration on held-out rows.
  std::optional<NodeRowRange> honest_left, honest_right;
  if (item.honest && item.honest->size() >= HONEST_MIN_ROWS) {
    const NodeRowRange hr = *item.honest;
    const std::span<std::uint32_t> hrows(honest_.data() + hr.start,
                                         static_cast<std::size_t>(hr.size()));
    const std::size_t mid_h = partition_rows(best, b_, hrows, partition_);
    const GradHessSum hl = sum_grad_hess(p_.grad, p_.hess, hrows.first(mid_h));
    const GradHessSum ht = sum_grad_hess(p_.grad, p_.hess, hrows);
    const double lam = p_.lambda_reg;
    const double gr = ht.grad - hl.grad, hrr = ht.hess - hl.hess;
    const double gain = gr * gr / (hrr + lam) + hl.grad * hl.grad / (hl.hess + lam) -
                        ht.grad * ht.grad / (ht.hess + lam);
    if (!positive_finite(gain)) {
      make_leaf(item, v);
      return;
    }
    honest_left = NodeRowRange{hr.start, hr.start + mid_h};
    honest_right = NodeRowRange{hr.start + mid_h, hr.end};
  }

  const std::span<std::uint32_t> mrows(rows_.data() + item.range.start, static_cast<std::size_t>(n));
  const std::size_t mid = partition_rows(best, b_, mrows, partition_);
  if (mid == 0 || mid == n) {
    make_leaf(item, v);
    return;
  }
  const GradHessSum left = left_child_sums(best, p_.grad, p_.hess, mrows.first(mid));

  path_evidence child_evidence;
  if (p_.adaptive) {
    const double pen =
        split_complexity_penalty(d, p_.max_depth, n, list_.size(), best, item.hess, root_hess_,
                                 left.hess, item.hess - left.hess, w);
    child_evidence = update_path_evidence(item.evidence, best.feature, a, pen);
  }
  const auto [l, r] = tree_.apply_split_candidate(node, std::move(best), v);
  push_children(item, l, r, mid, left, std::move(child_evidence), honest_left, honest_right);
}

void DepthwiseGrowth::push_children(WorkItem& item, std::uint32_t left, std::uint32_t right,
                                    std::size_t mid, GradHessSum left_sums,
                                    path_evidence&& child_evidence,
                                    std::optional<NodeRowRange> honest_left,
                                    std::optional<NodeRowRange> honest_right) {
  const NodeRowRange lr{item.range.start, item.range.start + mid};
  const NodeRowRange rr{item.range.start + mid, item.range.end};
  ChildHistograms ch =
      pass_down_histograms(pool_, item.histogram, item.depth + 1 < p_.max_depth, b_, p_.grad,
                           p_.hess, rows_of(lr), rows_of(rr), base_);
  const double g = item.grad, h = item.hess;
  WorkItem right_item;
  right_item.histogram = std::move(ch.right);
  right_item.range = rr;
  right_item.depth = item.depth + 1;
  right_item.node = right;
  right_item.grad = g - left_sums.grad;
  right_item.hess = h - left_sums.hess;
  right_item.evidence = child_evidence;
  right_item.honest = honest_right;
  WorkItem left_item;
  left_item.histogram = std::move(ch.left);
  left_item.range = lr;
  left_item.depth = item.depth + 1;
  left_item.node = left;
  left_item.grad = left_sums.grad;
  left_item.hess = left_sums.hess;
  left_item.evidence = std::move(child_evidence);
  left_item.honest = honest_left;
  stack_.push_back(std::move(right_item));
  stack_.push_back(std::move(left_item));
}

}  // namespace

DecisionTree grow_tree_depthwise(const TreeGrowParams& params) {
  TV_CHECK(params.binned != nullptr, "grower called without a bin matrix");
  DepthwiseGrowth growth(params);
  return growth.run();
}

}  // namespace tarvolt
