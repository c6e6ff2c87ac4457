// Audited depthwise grower: audited per-feature search, lookup leaves, partition of
// the training and audit rows, and the fallback to the plain depthwise grower.
#include "grow/grow_audited.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "grow/grow_cat_searches.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_skeleton.hpp"
#include "platform/errors.hpp"
#include "search/histogram.hpp"
#include "search/split_audited.hpp"

namespace tarvolt {

namespace {

constexpr std::size_t PARALLEL_MIN_FEATURES = 4;

// Most bytes of audit-row codes the grower copies into audit order (every listed
// feature's codes of every audit row); past it the re-scores read the codes in place.
constexpr std::size_t AUDIT_CODES_MAX_BYTES = std::size_t{32} << 20;

// values[a, a + n) <- values[a + order[k]] for k < n, through `scratch`.
template <class T>
void permute_range(T* values, std::span<const std::uint32_t> order, std::vector<T>& scratch) {
  scratch.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) scratch[k] = values[order[k]];
  std::copy(scratch.begin(), scratch.end(), values);
}

// A pending node with the audit rows that reach it.
struct AuditedItem {
  GrowNode at;
  NodeRowRange audit;  // its range in the grower's audit-row copy
  double audit_grad = 0.0;
  double audit_hess = 0.0;
};

// The grower's split settings: the call's, with L1 and bands off throughout.
SplitParams audited_split_params(const TreeGrowParams& p) {
  SplitParams prm = tree_split_params(p, floored_min_child_weight(p.min_child_weight, p.weight_unit));
  prm.l1_reg = 0.0;
  prm.interval_splits = false;
  prm.feature_gain_prior = {};
  settle_scan_switches(prm);
  return prm;
}

// The depthwise grower's arguments for the fallback: the call's matrix, slices,
// regularisation, sampling and jitter settings, smoothing, rows, depth, mask, seed,
// monotone signs, gain penalty, extra_trees and leaf_models; every other setting at
// its default (no L1, lookahead, oblique or interval splits, anchor, adaptive policy,
// attenuation, categorical pairs, honest rows, gain prior or thermal jitter).
TreeGrowParams fallback_params(const TreeGrowParams& p) {
  return {.binned = p.binned,
          .grad = p.grad,
          .hess = p.hess,
          .lambda_reg = p.lambda_reg,
          .gamma = p.gamma,
          .min_child_weight = p.min_child_weight,
          .colsample_bylevel = p.colsample_bylevel,
          .random_strength = p.random_strength,
          .cat_smooth = p.cat_smooth,
          .cat_lookup_smooth = p.cat_lookup_smooth,
          .rows = p.rows,
          .max_depth = p.max_depth,
          .feature_mask = p.feature_mask,
          .seed = p.seed,
          .monotone_constraints = p.monotone_constraints,
          .gain_penalty = p.gain_penalty,
          .extra_trees = p.extra_trees,
          .leaf_models = p.leaf_models};
}

// State of one call; dropped on return.
struct AuditedGrowth {
  AuditedGrowth(const TreeGrowParams& p, std::span<const std::uint32_t> audit_rows,
                std::uint8_t mode)
      : g(p, audited_split_params(p), depthwise_node_capacity(p.max_depth)),
        p_(p),
        b_(g.b),
        mode_(mode) {
    check_grow_inputs(p.binned, p.grad, p.hess, audit_rows, p.feature_mask);
    audit_.assign(audit_rows.begin(), audit_rows.end());
  }

  DecisionTree run(std::vector<std::uint32_t>* leaf_of_row);
  void grow_node(AuditedItem& item, std::vector<AuditedItem>& stack);
  void make_leaf(AuditedItem& item, double v);
  bool split_node(AuditedItem& item, double v, std::vector<AuditedItem>& stack);
  SplitCandidate search(const AuditedItem& item);
  SplitNode audit_node(const AuditedItem& item) const {
    return {{audit_.data() + item.audit.start, static_cast<std::size_t>(item.audit.size())},
            item.audit_grad,
            item.audit_hess};
  }

  TreeGrowth g;
  const TreeGrowParams& p_;
  const BinnedData& b_;
  std::uint8_t mode_;
  std::vector<std::uint32_t> audit_;
  std::vector<std::uint32_t> feature_row_;  // feature -> histogram row of the base list
  std::vector<std::uint64_t> list_;
  std::vector<LeafRows> audit_leaves_;  // the leaves' audit ranges, with a leaf map
  // Beside audit_ and moved with it at every split, so that each node's audit rows
  // are read in order: their gradients and hessians, and (within the byte bound) base
  // list entry i's codes at [i * audit_.size(), (i + 1) * audit_.size()).
  std::vector<double> audit_grad_, audit_hess_;
  std::vector<std::uint16_t> audit_codes_;
  // Partition scratch of the audit rows: decisions, the order they leave, copies.
  std::vector<std::uint64_t> audit_bits_;
  std::vector<std::uint32_t> audit_order_;
  std::vector<double> scratch_values_;
  std::vector<std::uint16_t> scratch_codes_;
  std::size_t partition_audit_rows(const SplitCandidate& split, NodeRowRange range);
};

DecisionTree AuditedGrowth::run(std::vector<std::uint32_t>* leaf_of_row) {
  g.map_leaves_into(leaf_of_row);
  feature_row_.assign(static_cast<std::size_t>(b_.n_features), NO_FEATURE);
  for (std::size_t i = 0; i < g.base.size(); ++i)
    feature_row_[g.base[i]] = static_cast<std::uint32_t>(i);
  const std::size_t na = audit_.size();
  gather_in_list_order(p_.grad, audit_, audit_grad_);
  gather_in_list_order(p_.hess, audit_, audit_hess_);
  if (na * g.base.size() * sizeof(std::uint16_t) <= AUDIT_CODES_MAX_BYTES) {
    audit_codes_.resize(na * g.base.size());
    for (std::size_t i = 0; i < g.base.size(); ++i) {
      const std::span<const std::uint16_t> codes = b_.feature_codes(g.base[i]);
      std::uint16_t* out = audit_codes_.data() + i * na;
      for (std::size_t k = 0; k < na; ++k) {
        TV_CHECK(audit_[k] < codes.size(), "audit row beyond the matrix");
        out[k] = codes[audit_[k]];
      }
    }
  }
  const GradHessSum root_audit = sum_grad_hess_in_order(audit_grad_, audit_hess_, na);
  AuditedItem root;
  root.at = g.root_node(/*searched=*/true);
  root.audit = {0, audit_.size()};
  root.audit_grad = root_audit.grad;
  root.audit_hess = root_audit.hess;
  grow_depth_first(std::move(root), [&](AuditedItem& item, std::vector<AuditedItem>& stack) {
    grow_node(item, stack);
  });
  DecisionTree tree = g.finish();
  // The audit rows follow the same splits: their leaves go into the map too, so the
  // refit on the whole sample and the margin update need not walk the tree.
  if (leaf_of_row != nullptr) write_leaf_map(audit_, audit_leaves_, *leaf_of_row);
  return tree;
}

void AuditedGrowth::make_leaf(AuditedItem& item, double v) {
  g.make_leaf(item.at, v);
  if (g.leaf_of_row != nullptr) audit_leaves_.push_back({item.audit, item.at.node});
}

SplitCandidate AuditedGrowth::search(const AuditedItem& item) {
  TV_CHECK(item.at.histogram.has_value(), "searched node without its histogram");
  const SplitParams prm =
      g.search.with_draw(p_.seed + item.at.depth, p_.random_strength, false);
  const std::size_t start = item.audit.start, m = item.audit.size();
  const AuditedNode node{
      .hist = &*item.at.histogram,
      .feature_row = feature_row_,
      .node = g.split_node(item.at),
      .audit = audit_node(item),
      .audit_grad = std::span<const double>(audit_grad_).subspan(start, m),
      .audit_hess = std::span<const double>(audit_hess_).subspan(start, m),
      .audit_codes = audit_codes_.empty() ? nullptr : audit_codes_.data() + start,
      .audit_codes_stride = audit_.size(),
      .debias_mode = mode_};
  return best_split_audited_cached(prm, node, list_, list_.size() >= PARALLEL_MIN_FEATURES);
}

void AuditedGrowth::grow_node(AuditedItem& item, std::vector<AuditedItem>& stack) {
  GrowNode& at = item.at;
  g.write_stats(at);
  const double v = g.value_of(at);  // no L1 in this grower
  if (g.stops_at_leaf(at)) {
    make_leaf(item, v);
    g.try_lookup_leaf(at, v, std::nullopt);
    return;
  }
  node_feature_list(g.base, p_.colsample_bylevel, std::nullopt, at.depth, at.node, p_.seed,
                    list_);
  // Every failure to find or accept a split leaves the node a leaf of value v.
  if (!split_node(item, v, stack)) make_leaf(item, v);
}

bool AuditedGrowth::split_node(AuditedItem& item, double v, std::vector<AuditedItem>& stack) {
  GrowNode& at = item.at;
  SplitCandidate best = search(item);
  if (g.try_lookup_leaf(at, v, positive_part(best.gain))) return false;
  if (!(best.gain > 0.0 && std::isfinite(best.gain))) return false;
  const std::optional<NodePartition> part = g.partition(at, best);
  if (!part) return false;
  // The audit rows follow the split; one side may be left without any.
  const std::size_t mid_a = partition_audit_rows(best, item.audit);
  const GradHessSum left_audit = sum_grad_hess_in_order(
      std::span<const double>(audit_grad_).subspan(item.audit.start, mid_a),
      std::span<const double>(audit_hess_).subspan(item.audit.start, mid_a), mid_a);

  auto [left, right] = g.make_children(at, *part, std::move(best), v);
  g.hand_down_depth_first(at, left, right);
  AuditedItem left_item{.at = std::move(left),
                        .audit = {item.audit.start, item.audit.start + mid_a},
                        .audit_grad = left_audit.grad,
                        .audit_hess = left_audit.hess};
  AuditedItem right_item{.at = std::move(right),
                         .audit = {item.audit.start + mid_a, item.audit.end},
                         .audit_grad = item.audit_grad - left_audit.grad,
                         .audit_hess = item.audit_hess - left_audit.hess};
  push_children(stack, std::move(left_item), std::move(right_item));
  return true;
}

// Moves the range's audit rows that the split sends left to its front, in the order
// partition_rows leaves them (the exchange of the same decisions), and their
// gradients and codes with them; returns their count.
std::size_t AuditedGrowth::partition_audit_rows(const SplitCandidate& split, NodeRowRange range) {
  const std::size_t start = range.start, m = range.size();
  const std::span<std::uint32_t> rows(audit_.data() + start, m);
  audit_bits_.resize(decision_words(m));
  candidate_left_bits(split, b_, rows, audit_bits_);
  const std::size_t mid = exchange_by_bits(rows, audit_bits_);
  audit_order_.resize(m);
  std::iota(audit_order_.begin(), audit_order_.end(), std::uint32_t{0});
  exchange_by_bits(audit_order_, audit_bits_);
  permute_range(audit_grad_.data() + start, audit_order_, scratch_values_);
  permute_range(audit_hess_.data() + start, audit_order_, scratch_values_);
  if (!audit_codes_.empty())
    for (std::size_t i = 0; i < g.base.size(); ++i)
      permute_range(audit_codes_.data() + i * audit_.size() + start, audit_order_, scratch_codes_);
  return mid;
}

}  // namespace

DecisionTree grow_tree_depthwise_audited(const TreeGrowParams& params,
                                         std::span<const std::uint32_t> audit_rows,
                                         std::uint8_t debias_mode,
                                         std::vector<std::uint32_t>* leaf_of_row) {
  if (params.extra_trees || audit_rows.empty() || debias_mode == 0)
    return grow_tree_depthwise(fallback_params(params), leaf_of_row);
  TV_CHECK(params.binned != nullptr, "grower called without a bin matrix");
  AuditedGrowth growth(params, audit_rows, debias_mode);
  return growth.run(leaf_of_row);
}

}  // namespace tarvolt
