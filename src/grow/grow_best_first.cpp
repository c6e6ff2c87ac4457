// Best-first grower: node evaluation, the pending-split queue, child histograms and
// the per-row leaf ids.
#include "grow/grow_best_first.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "grow/grow_cat_searches.hpp"
#include "grow/split_acceptance.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "search/split_drivers.hpp"
#include "search/split_oblique.hpp"
#include "search/split_random.hpp"

namespace tarvolt {

namespace {

constexpr std::uint32_t NO_LEAF = 0xFFFFFFFFu;
constexpr std::size_t SMALL_SAMPLE_ROWS = 8192;
constexpr std::uint64_t SMALL_SAMPLE_ROWS_PER_SLOT = 64;
constexpr std::size_t HISTOGRAM_MIN_FEATURES = 4;

// State of one call; dropped on return.
struct BestFirstGrowth {
  BestFirstGrowth(const TreeGrowParams& p, std::uint64_t budget, bool trunk,
                  std::vector<std::uint32_t>* leaf_of_row)
      : p_(p), b_(*p.binned), budget_(budget), trunk_(trunk), leaf_of_row_(leaf_of_row) {}

  DecisionTree run();
  void evaluate(std::uint32_t node, std::uint64_t depth, NodeRowRange range, double g, double h,
                std::optional<NodeHistogram> hist);
  void attach_lookup(std::uint32_t node, NodeRowRange range, double g, double h,
                     std::optional<double> must_beat);
  void split(PendingSplit&& e);
  void release(std::optional<NodeHistogram>& hist) { release_histogram(pool_, hist); }
  void write_node(std::uint32_t node, double g, double h, std::uint64_t n) {
    tree_.values[node] = node_value(g, h, n, p_.lambda_reg, p_.l1_reg);
    tree_.node_h_sum[node] = h;
    tree_.node_count[node] = node_count_u32(n);
  }
  bool may_split(std::uint64_t n, std::uint64_t depth, double h) const {
    return n >= 2 && depth < p_.max_depth && h >= m_ && leaves_ < budget_;
  }
  std::span<std::uint32_t> rows_of(NodeRowRange r) {
    return {rows_.data() + r.start, static_cast<std::size_t>(r.size())};
  }
  std::span<const std::uint64_t> features_at(std::uint64_t depth) const {
    if (depth < levels_.size()) return levels_[static_cast<std::size_t>(depth)];
    return base_;
  }
  NodeHistogram built_for(NodeRowRange r) {
    NodeHistogram h = pool_.take();
    build_node_histograms(b_, p_.grad, p_.hess, rows_of(r), base_, h);
    return h;
  }

  const TreeGrowParams& p_;
  const BinnedData& b_;
  std::uint64_t budget_;
  bool trunk_;
  std::vector<std::uint32_t>* leaf_of_row_;
  std::vector<std::uint32_t> rows_;
  TreeBuilder tree_;
  std::vector<std::uint64_t> base_;
  std::vector<std::vector<std::uint64_t>> levels_;
  std::vector<double> scratch_grad_, scratch_hess_;
  HistogramPool pool_;
  PartitionScratch partition_;
  PendingSplitHeap heap_;
  bool small_ = true;
  double m_ = 0.0;
  double root_hess_ = 0.0;
  std::uint64_t leaves_ = 1;
};

DecisionTree BestFirstGrowth::run() {
  check_grow_inputs(p_.binned, p_.grad, p_.hess, p_.rows, p_.feature_mask);
  rows_.assign(p_.rows.begin(), p_.rows.end());
  base_ = base_feature_list(b_, p_.feature_mask);
  const std::uint64_t slots = max_slot_count(b_);
  scratch_grad_.assign(static_cast<std::size_t>(slots), 0.0);
  scratch_hess_.assign(static_cast<std::size_t>(slots), 0.0);
  pool_.n_features = base_.size();
  pool_.stride = slots;
  const std::uint64_t small_rows =
      std::max<std::uint64_t>(SMALL_SAMPLE_ROWS, saturating_mul(SMALL_SAMPLE_ROWS_PER_SLOT, slots));
  small_ = p_.extra_trees || rows_.size() < small_rows || base_.size() < HISTOGRAM_MIN_FEATURES;
  m_ = floored_min_child_weight(p_.min_child_weight);
  // Room for the budget's nodes up to the common cap; beyond it the columns grow.
  tree_ = TreeBuilder::with_capacity(static_cast<std::size_t>(row_bounded_capacity(
      std::min(saturating_add(saturating_mul(2, budget_), 2), MAX_RESERVED_NODES), rows_.size())));
  heap_.entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({budget_, MAX_RESERVED_NODES, rows_.size()})));
  // A node at depth d has split d times on its path and kept at least 2 rows, so no
  // depth beyond min(rows, budget) is ever searched; the lists of those depths would
  // come last from the generator and are not drawn.
  const std::uint64_t reachable = std::min<std::uint64_t>({p_.max_depth, rows_.size(), budget_});
  levels_ = level_feature_lists(base_, p_.colsample_bylevel, reachable + 1, p_.seed);

  tree_.push_leaf();
  if (leaf_of_row_ != nullptr) {
    leaf_of_row_->assign(static_cast<std::size_t>(b_.n_rows), NO_LEAF);
    write_leaf_ids(rows_, 0, *leaf_of_row_);
  }
  const GradHessSum root = sum_grad_hess(p_.grad, p_.hess, rows_);
  root_hess_ = root.hess;
  const std::uint64_t n = rows_.size();
  write_node(0, root.grad, root.hess, n);
  const NodeRowRange all{0, n};
  if (n > 1 && p_.max_depth > 0 && root.hess >= m_) {
    std::optional<NodeHistogram> hist;
    if (!small_) hist = built_for(all);
    evaluate(0, 0, all, root.grad, root.hess, std::move(hist));
  } else if (n > 1) {
    attach_lookup(0, all, root.grad, root.hess, std::nullopt);
  }

  while (!heap_.empty()) {
    PendingSplit e = heap_.pop();
    if (leaves_ >= budget_) {
      release(e.histogram);
      for (PendingSplit& rest : heap_.entries) release(rest.histogram);
      heap_.entries.clear();
      break;
    }
    split(std::move(e));
  }
  return DecisionTree::from_builder(std::move(tree_));
}

void BestFirstGrowth::attach_lookup(std::uint32_t node, NodeRowRange range, double g, double h,
                                    std::optional<double> must_beat) {
  attach_lookup_leaf(p_, tree_, node, rows_of(range), g, h, tree_.values[node], must_beat);
}

void BestFirstGrowth::evaluate(std::uint32_t node, std::uint64_t depth, NodeRowRange range,
                               double g, double h, std::optional<NodeHistogram> hist) {
  const std::span<const std::uint32_t> rows = rows_of(range);
  const std::span<const std::uint64_t> list = features_at(depth);
  const SplitParams prm =
      grower_split_params(p_, m_, p_.random_strength, p_.seed + depth, p_.interval_splits);

  SplitCandidate best;
  if (p_.extra_trees) {
    best = find_random_split(b_, p_.grad, p_.hess, g, h, p_.lambda_reg, p_.gamma, m_, rows, list,
                             scratch_grad_, scratch_hess_, p_.seed + depth + node,
                             p_.monotone_constraints);
  } else if (small_) {
    best = find_best_split(b_, p_.grad, p_.hess, g, h, prm, rows, list, scratch_grad_,
                           scratch_hess_);
  } else {
    TV_CHECK(hist.has_value(), "searched node without its histogram");
    const std::optional<HonestInputs> honest = HonestInputs{p_.grad, p_.hess, rows};
    best = find_best_split_cached(*hist, base_, list, g, h, prm, b_, honest);
  }
  offer_cat_pair_split(p_, m_, g, h, rows, list, depth, best);
  if (p_.sparse_oblique && !p_.extra_trees && rows.size() > 15 && list.size() >= 2) {
    SplitCandidate ob = find_oblique_split(b_, p_.grad, p_.hess, g, h, p_.lambda_reg, p_.gamma,
                                           m_, rows, list, p_.monotone_constraints,
                                           hist ? &*hist : nullptr, base_);
    if (std::isfinite(ob.gain) && ob.gain > best.gain) best = std::move(ob);
  }

  const SplitAssessContext ctx =
      grower_assess_context(p_, m_, root_hess_, rows, list, g, h, depth, node);
  const double adjusted = assess_split_candidate(false, ctx, 0.0, p_.leaf_var_shrink, best);

  if (attach_lookup_leaf(p_, tree_, node, rows, g, h, tree_.values[node],
                         positive_part(best.gain))) {
    release(hist);
    return;
  }
  if (!(adjusted > 0.0)) {
    release(hist);
    return;
  }
  double priority = adjusted;
  if (trunk_ && std::isfinite(adjusted)) {
    double hl = best.left_hess_sum;
    if (!std::isfinite(hl)) {
      hl = 0.0;
      for (const std::uint32_t r : rows)
        if (goes_left(best, b_, r)) hl += p_.hess[r];
    }
    priority *= trunk_balance_factor(h, hl, h - hl);
  }
  PendingSplit e;
  e.candidate = std::move(best);
  e.histogram = std::move(hist);
  e.adjusted_gain = adjusted;
  e.priority = priority;
  e.node = node;
  e.row_start = range.start;
  e.row_end = range.end;
  e.depth = depth;
  e.grad_sum = g;
  e.hess_sum = h;
  heap_.push(std::move(e));
}

void BestFirstGrowth::split(PendingSplit&& e) {
  const NodeRowRange range{e.row_start, e.row_end};
  const std::span<std::uint32_t> rows = rows_of(range);
  const std::size_t mid = partition_rows(e.candidate, b_, rows, partition_);
  if (mid == 0 || mid == rows.size()) {
    release(e.histogram);
    return;
  }
  const auto node = static_cast<std::uint32_t>(e.node);
  const double v = node_value(e.grad_sum, e.hess_sum, rows.size(), p_.lambda_reg, p_.l1_reg);
  const GradHessSum left = left_child_sums(e.candidate, p_.grad, p_.hess, rows.first(mid));
  const double gr = e.grad_sum - left.grad, hr = e.hess_sum - left.hess;
  const auto [l, r] = tree_.apply_split_candidate(node, std::move(e.candidate), v);
  const NodeRowRange lr{range.start, range.start + mid};
  const NodeRowRange rr{range.start + mid, range.end};
  write_node(l, left.grad, left.hess, lr.size());
  write_node(r, gr, hr, rr.size());
  if (leaf_of_row_ != nullptr) {
    write_leaf_ids(rows_of(lr), l, *leaf_of_row_);
    write_leaf_ids(rows_of(rr), r, *leaf_of_row_);
  }
  ++leaves_;
  const std::uint64_t child_depth = e.depth + 1;
  const bool left_may = may_split(lr.size(), child_depth, left.hess);
  const bool right_may = may_split(rr.size(), child_depth, hr);

  std::optional<NodeHistogram> lh, rh;
  if (!small_) {
    std::optional<NodeHistogram>& parent = e.histogram;
    if (!parent) {
      if (left_may) lh = built_for(lr);
      if (right_may) rh = built_for(rr);
    } else if (left_may && right_may) {
      const bool build_right = rr.size() < lr.size();
      NodeHistogram built = built_for(build_right ? rr : lr);
      subtract_histograms(*parent, built, *parent);
      (build_right ? lh : rh) = std::move(*parent);
      (build_right ? rh : lh) = std::move(built);
      parent.reset();
    } else if (left_may || right_may) {
      // The one child that may split gets a histogram; when its sibling is smaller the
      // sibling is built in a temporary buffer and subtracted instead.
      const NodeRowRange want = left_may ? lr : rr;
      const NodeRowRange other = left_may ? rr : lr;
      std::optional<NodeHistogram>& slot = left_may ? lh : rh;
      if (other.size() < want.size()) {
        NodeHistogram temp = built_for(other);
        subtract_histograms(*parent, temp, *parent);
        slot = std::move(*parent);
        parent.reset();
        pool_.give_back(std::move(temp));
      } else {
        slot = built_for(want);
      }
    }
    release(parent);
  }
  if (left_may) {
    evaluate(l, child_depth, lr, left.grad, left.hess, std::move(lh));
  } else if (lr.size() > 1) {
    attach_lookup(l, lr, left.grad, left.hess, std::nullopt);
  }
  if (right_may) {
    evaluate(r, child_depth, rr, gr, hr, std::move(rh));
  } else if (rr.size() > 1) {
    attach_lookup(r, rr, gr, hr, std::nullopt);
  }
}

}  // namespace

void PendingSplitHeap::push(PendingSplit&& entry) {
  entries.push_back(std::move(entry));
  std::size_t i = entries.size() - 1;
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(entries[i].priority > entries[parent].priority)) break;
    std::swap(entries[i], entries[parent]);
    i = parent;
  }
}

PendingSplit PendingSplitHeap::pop() {
  TV_CHECK(!entries.empty(), "pop from an empty split queue");
  // The last entry takes the root's place; its walk to the bottom and back up is
  // done by swaps, which leaves the same arrangement as moving a hole.
  std::swap(entries.front(), entries.back());
  PendingSplit top = std::move(entries.back());
  entries.pop_back();
  const std::size_t end = entries.size();
  if (end == 0) return top;
  std::size_t pos = 0, child = 1;
  while (child + 1 < end) {
    if (!(entries[child].priority > entries[child + 1].priority)) ++child;
    std::swap(entries[pos], entries[child]);
    pos = child;
    child = 2 * pos + 1;
  }
  if (child == end - 1) {
    std::swap(entries[pos], entries[child]);
    pos = child;
  }
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!(entries[pos].priority > entries[parent].priority)) break;
    std::swap(entries[pos], entries[parent]);
    pos = parent;
  }
  return top;
}

std::uint64_t default_leaf_budget(std::uint64_t max_leaves, std::uint64_t max_depth) {
  if (max_leaves != 0) return max_leaves;
  if (max_depth >= 64) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t{1} << max_depth;
}

double trunk_balance_factor(double node_hess, double left_hess, double right_hess) {
  if (!(std::isfinite(left_hess) && std::isfinite(right_hess) && node_hess > 0.0 &&
        left_hess > 0.0 && right_hess > 0.0))
    return 1.0;
  const double rl = std::fmax(left_hess / node_hess, 1e-9);
  const double rr = std::fmax(right_hess / node_hess, 1e-9);
  return std::fmin(1.0, std::fmax(1e-4, std::fmin(1.0, rr) * std::fmin(4.0, 4.0 * rl))) + 0.25;
}

DecisionTree grow_tree_best_first(const TreeGrowParams& params, std::uint64_t leaf_budget,
                                  bool trunk1_balanced, std::vector<std::uint32_t>* leaf_of_row) {
  TV_CHECK(params.binned != nullptr, "grower called without a bin matrix");
  BestFirstGrowth growth(params, leaf_budget, trunk1_balanced, leaf_of_row);
  return growth.run();
}

}  // namespace tarvolt
