// Audited depthwise grower: audited per-feature search, lookup leaves, partition of
// the training and audit rows, and the fallback to the plain depthwise grower.
#include "grow/grow_audited.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "grow/grow_cat_searches.hpp"
#include "grow/grow_depthwise.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/split_audited.hpp"

namespace tarvolt {

namespace {

constexpr std::size_t PARALLEL_MIN_FEATURES = 4;

struct AuditedItem {
  NodeRowRange range;
  NodeRowRange audit;
  std::uint64_t depth = 0;
  std::uint32_t node = 0;
  double grad = 0.0;
  double hess = 0.0;
  double audit_grad = 0.0;
  double audit_hess = 0.0;
  std::optional<NodeHistogram> histogram;
};

TreeGrowParams fallback_params(const TreeGrowParams& p) {
  TreeGrowParams q;
  q.binned = p.binned;
  q.grad = p.grad;
  q.hess = p.hess;
  q.lambda_reg = p.lambda_reg;
  q.gamma = p.gamma;
  q.min_child_weight = p.min_child_weight;
  q.colsample_bylevel = p.colsample_bylevel;
  q.random_strength = p.random_strength;
  q.cat_smooth = p.cat_smooth;
  q.cat_lookup_smooth = p.cat_lookup_smooth;
  q.rows = p.rows;
  q.max_depth = p.max_depth;
  q.feature_mask = p.feature_mask;
  q.seed = p.seed;
  q.monotone_constraints = p.monotone_constraints;
  q.gain_penalty = p.gain_penalty;
  q.extra_trees = p.extra_trees;
  q.leaf_models = p.leaf_models;
  // Every other field keeps its default: no L1, lookahead, oblique or interval
  // splits, anchor, adaptive policy, attenuation, pairs, honest rows, prior or
  // thermal jitter.
  return q;
}

// State of one call; dropped on return.
struct AuditedGrowth {
  AuditedGrowth(const TreeGrowParams& p, std::span<const std::uint32_t> audit_rows,
                std::uint8_t mode)
      : p_(p), b_(*p.binned), audit_in_(audit_rows), mode_(mode) {}

  DecisionTree run();
  void grow_node(AuditedItem& item);
  void make_leaf(AuditedItem& item, double value);
  bool try_lookup_leaf(const AuditedItem& item, double value, std::optional<double> must_beat);
  SplitCandidate search(const AuditedItem& item);
  std::span<const std::uint32_t> rows_of(const NodeRowRange& r) const {
    return {rows_.data() + r.start, static_cast<std::size_t>(r.size())};
  }
  std::span<const std::uint32_t> audit_of(const NodeRowRange& r) const {
    return {audit_.data() + r.start, static_cast<std::size_t>(r.size())};
  }

  const TreeGrowParams& p_;
  const BinnedData& b_;
  std::span<const std::uint32_t> audit_in_;
  std::uint8_t mode_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint32_t> audit_;
  TreeBuilder tree_;
  std::vector<std::uint64_t> base_;
  std::vector<std::uint32_t> feature_row_;  // feature -> histogram row of the base list
  std::vector<std::uint64_t> list_;
  HistogramPool pool_;
  PartitionScratch partition_;
  std::vector<AuditedItem> stack_;
  double m_ = 0.0;
};

DecisionTree AuditedGrowth::run() {
  check_grow_inputs(p_.binned, p_.grad, p_.hess, p_.rows, p_.feature_mask);
  check_grow_inputs(p_.binned, p_.grad, p_.hess, audit_in_, p_.feature_mask);
  rows_.assign(p_.rows.begin(), p_.rows.end());
  audit_.assign(audit_in_.begin(), audit_in_.end());
  const std::uint64_t capacity =
      row_bounded_capacity(depthwise_node_capacity(p_.max_depth), rows_.size());
  tree_ = TreeBuilder::with_capacity(static_cast<std::size_t>(capacity));
  tree_.push_leaf();
  base_ = base_feature_list(b_, p_.feature_mask);
  feature_row_.assign(static_cast<std::size_t>(b_.n_features), NO_FEATURE);
  for (std::size_t i = 0; i < base_.size(); ++i)
    feature_row_[base_[i]] = static_cast<std::uint32_t>(i);
  m_ = floored_min_child_weight(p_.min_child_weight);
  pool_.n_features = base_.size();
  pool_.stride = max_slot_count(b_);

  const GradHessSum root = sum_grad_hess(p_.grad, p_.hess, rows_);
  const GradHessSum root_audit = sum_grad_hess(p_.grad, p_.hess, audit_);
  AuditedItem item;
  item.range = {0, rows_.size()};
  item.audit = {0, audit_.size()};
  item.grad = root.grad;
  item.hess = root.hess;
  item.audit_grad = root_audit.grad;
  item.audit_hess = root_audit.hess;
  if (!stops_at_leaf(rows_.size(), 0, p_.max_depth, root.hess, m_)) {
    item.histogram = pool_.take();
    build_node_histograms(b_, p_.grad, p_.hess, rows_, base_, *item.histogram);
  }
  stack_.push_back(std::move(item));
  while (!stack_.empty()) {
    AuditedItem top = std::move(stack_.back());
    stack_.pop_back();
    grow_node(top);
  }
  return DecisionTree::from_builder(std::move(tree_));
}

void AuditedGrowth::make_leaf(AuditedItem& item, double value) {
  tree_.values[item.node] = value;
  release_histogram(pool_, item.histogram);
}

bool AuditedGrowth::try_lookup_leaf(const AuditedItem& item, double value,
                                    std::optional<double> must_beat) {
  return attach_lookup_leaf(p_, tree_, item.node, rows_of(item.range), item.grad, item.hess,
                            value, must_beat);
}

SplitCandidate AuditedGrowth::search(const AuditedItem& item) {
  TV_CHECK(item.histogram.has_value(), "searched node without its histogram");
  AuditedSplitContext ctx;
  ctx.binned = p_.binned;
  ctx.grad = p_.grad;
  ctx.hess = p_.hess;
  ctx.hist = &*item.histogram;
  ctx.feature_row = feature_row_;
  ctx.node_grad = item.grad;
  ctx.node_hess = item.hess;
  ctx.audit_rows = audit_of(item.audit);
  ctx.audit_grad = item.audit_grad;
  ctx.audit_hess = item.audit_hess;
  // The audited search itself turns L1 and bands off.
  ctx.params = grower_split_params(p_, m_, p_.random_strength, p_.seed + item.depth, false);
  ctx.debias_mode = mode_;
  if (list_.size() >= PARALLEL_MIN_FEATURES) return par_best_split_audited_cached(ctx, list_);
  SplitCandidate best = SplitCandidate::empty(0);
  for (const std::uint64_t f : list_) {
    SplitCandidate c = find_feature_split_audited(ctx, f);
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

void AuditedGrowth::grow_node(AuditedItem& item) {
  const std::uint32_t node = item.node;
  const std::uint64_t n = item.range.size(), d = item.depth;
  tree_.node_h_sum[node] = item.hess;
  tree_.node_count[node] = node_count_u32(n);
  const double v = node_value(item.grad, item.hess, n, p_.lambda_reg, 0.0);
  if (stops_at_leaf(n, d, p_.max_depth, item.hess, m_)) {
    make_leaf(item, v);
    try_lookup_leaf(item, v, std::nullopt);
    return;
  }
  node_feature_list(base_, p_.colsample_bylevel, std::nullopt, d, node, p_.seed, list_);
  SplitCandidate best = search(item);
  if (try_lookup_leaf(item, v, positive_part(best.gain))) {
    make_leaf(item, v);
    return;
  }
  if (!(best.gain > 0.0 && std::isfinite(best.gain))) {
    make_leaf(item, v);
    return;
  }
  const std::span<std::uint32_t> rows(rows_.data() + item.range.start, static_cast<std::size_t>(n));
  const std::size_t mid = partition_rows(best, b_, rows, partition_);
  if (mid == 0 || mid == n) {
    make_leaf(item, v);
    return;
  }
  const std::span<std::uint32_t> arows(audit_.data() + item.audit.start,
                                       static_cast<std::size_t>(item.audit.size()));
  const std::size_t mid_a = partition_rows(best, b_, arows, partition_);
  const GradHessSum left = left_child_sums(best, p_.grad, p_.hess, rows.first(mid));
  const GradHessSum left_audit = sum_grad_hess(p_.grad, p_.hess, arows.first(mid_a));

  const auto [l, r] = tree_.apply_split_candidate(node, std::move(best), v);

  const NodeRowRange lr{item.range.start, item.range.start + mid};
  const NodeRowRange rr{item.range.start + mid, item.range.end};
  const NodeRowRange la{item.audit.start, item.audit.start + mid_a};
  const NodeRowRange ra{item.audit.start + mid_a, item.audit.end};
  ChildHistograms ch = pass_down_histograms(pool_, item.histogram, d + 1 < p_.max_depth, b_,
                                            p_.grad, p_.hess, rows_of(lr), rows_of(rr), base_);
  AuditedItem right_item;
  right_item.range = rr;
  right_item.audit = ra;
  right_item.depth = d + 1;
  right_item.node = r;
  right_item.grad = item.grad - left.grad;
  right_item.hess = item.hess - left.hess;
  right_item.audit_grad = item.audit_grad - left_audit.grad;
  right_item.audit_hess = item.audit_hess - left_audit.hess;
  right_item.histogram = std::move(ch.right);
  AuditedItem left_item;
  left_item.range = lr;
  left_item.audit = la;
  left_item.depth = d + 1;
  left_item.node = l;
  left_item.grad = left.grad;
  left_item.hess = left.hess;
  left_item.audit_grad = left_audit.grad;
  left_item.audit_hess = left_audit.hess;
  left_item.histogram = std::move(ch.left);
  stack_.push_back(std::move(right_item));
  stack_.push_back(std::move(left_item));
}

}  // namespace

DecisionTree grow_tree_depthwise_audited(const TreeGrowParams& params,
                                         std::span<const std::uint32_t> audit_rows,
                                         std::uint8_t debias_mode) {
  if (params.extra_trees || audit_rows.empty() || debias_mode == 0)
    return grow_tree_depthwise(fallback_params(params));
  TV_CHECK(params.binned != nullptr, "grower called without a bin matrix");
  AuditedGrowth growth(params, audit_rows, debias_mode);
  return growth.run();
}

}  // namespace tarvolt
