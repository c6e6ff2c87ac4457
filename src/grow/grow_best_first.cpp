// Best-first grower: node evaluation, the pending-split queue, child histograms and
// the per-row leaf ids.
#include "grow/grow_best_first.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "grow/grow_cat_searches.hpp"
#include "grow/grow_skeleton.hpp"
#include "grow/split_acceptance.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "search/split_drivers.hpp"
#include "search/split_oblique.hpp"
#include "search/split_random.hpp"

namespace tarvolt {

namespace {

// Grows one tree by always splitting the pending node with the highest priority, until the leaf
// budget is spent or no pending split remains. Nodes get their value and statistics at creation,
// so a node that is never split is already a finished leaf. evaluate searches a node and queues
// its best split; run pops the heap and hands the entry to split, which creates the children and
// evaluates them in turn. Histograms travel with the pending nodes and must be released whenever a
// node drops out. Small samples and extra_trees do without histograms.
constexpr std::size_t SMALL_SAMPLE_ROWS = 8192;
constexpr std::uint64_t SMALL_SAMPLE_ROWS_PER_SLOT = 64;
constexpr std::size_t HISTOGRAM_MIN_FEATURES = 4;

// State of one call; dropped on return.
struct BestFirstGrowth {
  // A binary tree with L leaves has 2L - 1 nodes, so a request of 2 * budget + 2 covers the whole
  // tree: a budget of 31 asks for 64. The saturating arithmetic matters because the budget may be
  // the largest 64-bit value, which would otherwise wrap to a tiny capacity.
  BestFirstGrowth(const TreeGrowParams& p, std::uint64_t budget, bool trunk,
                  std::vector<std::uint32_t>* leaf_of_row)
      : g(p, best_first_split_params(p),
          std::min(saturating_add(saturating_mul(2, budget), 2), MAX_RESERVED_NODES)),
        p_(p),
        b_(g.b),
        budget_(budget),
        trunk_(trunk),
        leaf_of_row_(leaf_of_row) {}

  DecisionTree run();
  // `searched`: the node's cached search, already run (with its sibling's).
  void evaluate(GrowNode&& at, SplitCandidate* searched = nullptr);
  void split(PendingSplit&& e);
  // Node statistics and value, written when the node is created.
  void write_node(const GrowNode& at) {
    g.tree.values[at.node] = g.value_of(at);
    g.write_stats(at);
    if (leaf_of_row_ != nullptr) created_.push_back({at.range, at.node});
  }
  // The created nodes that were never split, noted for the leaf map.
  void note_leaves();
  // Reads leaves_, so it must be asked after the split that created the node has been counted.
  // Once the budget is reached no further child is searched.
  bool may_split(const GrowNode& at) const {
    return at.range.size() >= 2 && at.depth < p_.max_depth && at.hess >= g.m && leaves_ < budget_;
  }
  std::span<const std::uint64_t> features_at(std::uint64_t depth) const {
    if (depth < levels_.size()) return levels_[static_cast<std::size_t>(depth)];
    return g.base;
  }
  // The lookup-leaf step of a node that may not split (no gain to beat).
  void attach_lookup_to_leaf(const GrowNode& at) {
    if (at.range.size() > 1) g.try_lookup_leaf(at, g.tree.values[at.node], std::nullopt);
  }
  // The best-first searches take no gain prior.
  static SplitParams best_first_split_params(const TreeGrowParams& p) {
    SplitParams prm = tree_split_params(p, floored_min_child_weight(p.min_child_weight, p.weight_unit));
    prm.feature_gain_prior = {};
    return prm;
  }

  // Must stay declared before b_, which is bound to g.b: members are initialised in declaration
  // order.
  TreeGrowth g;
  const TreeGrowParams& p_;
  const BinnedData& b_;
  std::uint64_t budget_;
  bool trunk_;
  std::vector<std::uint32_t>* leaf_of_row_;
  // A split node's entry stays here too; note_leaves filters it out through was_split_.
  std::vector<LeafRows> created_;     // every node with its rows, for the leaf map
  std::vector<std::uint8_t> was_split_;  // by node id
  std::vector<std::vector<std::uint64_t>> levels_;
  std::vector<double> scratch_grad_, scratch_hess_;
  PendingSplitHeap heap_;
  bool small_ = true;
  // The unsplit root counts as one leaf.
  std::uint64_t leaves_ = 1;
};

DecisionTree BestFirstGrowth::run() {
  const std::uint64_t slots = g.pool.stride;
  scratch_grad_.assign(static_cast<std::size_t>(slots), 0.0);
  scratch_hess_.assign(static_cast<std::size_t>(slots), 0.0);
  const std::uint64_t small_rows =
      std::max<std::uint64_t>(SMALL_SAMPLE_ROWS, saturating_mul(SMALL_SAMPLE_ROWS_PER_SLOT, slots));
  // A small sample is searched from its rows with the two scratch arrays instead of histograms.
  // With 256 slots the limit is 64 * 256 = 16384 rows; with 64 slots the product is 4096, so the
  // floor of 8192 applies. extra_trees also sets the flag, so its nodes never carry a histogram.
  small_ = p_.extra_trees || g.rows.size() < small_rows || g.base.size() < HISTOGRAM_MIN_FEATURES;
  heap_.entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({budget_, MAX_RESERVED_NODES, g.rows.size()})));
  // A node at depth d has split d times on its path and kept at least 2 rows, so no
  // depth beyond min(rows, budget) is ever searched; the lists of those depths would
  // come last from the generator and are not drawn.
  const std::uint64_t reachable = std::min<std::uint64_t>({p_.max_depth, g.rows.size(), budget_});
  levels_ = level_feature_lists(g.base, p_.colsample_bylevel, reachable + 1, p_.seed);

  g.map_leaves_into(leaf_of_row_);
  GrowNode root = g.root_node(/*searched=*/false);
  write_node(root);
  // The leaf budget does not stop the root.
  if (root.range.size() > 1 && p_.max_depth > 0 && root.hess >= g.m) {
    if (!small_) root.histogram = g.build_histogram(root.range);
    evaluate(std::move(root));
  } else {
    attach_lookup_to_leaf(root);
  }

  while (!heap_.empty()) {
    PendingSplit e = heap_.pop();
    // Nodes queued before the last allowed split are still waiting here. They stay leaves with the
    // values they already have, but their histograms must be released first.
    if (leaves_ >= budget_) {
      g.release(e.at.histogram);
      for (PendingSplit& rest : heap_.entries) g.release(rest.at.histogram);
      heap_.entries.clear();
      break;
    }
    split(std::move(e));
  }
  note_leaves();
  return g.finish();
}

void BestFirstGrowth::note_leaves() {
  if (leaf_of_row_ == nullptr) return;
  // was_split_ grows only as far as the highest node id split, so an id beyond its end belongs to
  // a leaf. Ranges of split nodes are skipped because their rows belong to the descendants.
  for (const LeafRows& c : created_)
    if (c.leaf >= was_split_.size() || !was_split_[c.leaf]) g.leaves.push_back(c);
}

void BestFirstGrowth::evaluate(GrowNode&& at, SplitCandidate* searched) {
  const SplitNode node = g.split_node(at);
  const std::uint64_t depth = at.depth;
  const std::span<const std::uint64_t> list = features_at(depth);
  const SplitParams prm = g.search.with_draw(p_.seed + depth, p_.random_strength,
                                             p_.interval_splits);

  SplitCandidate best;
  // This test has to come before small_, which extra_trees also sets. The node id in the seed
  // gives nodes of equal depth different draws, whereas the other searches share one draw per
  // depth.
  if (p_.extra_trees) {
    const SplitParams random = g.search.with_draw(p_.seed + depth + at.node,
                                                  p_.random_strength, p_.interval_splits);
    best = find_random_split(random, node, list);
  } else if (small_) {
    best = find_best_split(prm, node, list, scratch_grad_, scratch_hess_);
  } else if (searched != nullptr) {
    best = std::move(*searched);
  } else {
    TV_CHECK(at.histogram.has_value(), "searched node without its histogram");
    best = find_best_split_cached(prm, node, *at.histogram, g.base, list);
  }
  offer_cat_pair_split(g.search, p_.jit_catpair, node, list, depth, best);
  if (p_.sparse_oblique && !p_.extra_trees && node.rows.size() > 15 && list.size() >= 2) {
    SplitCandidate ob = find_oblique_split(g.search, node, list,
                                           at.histogram ? &*at.histogram : nullptr, g.base);
    // An oblique split must be strictly better than the best split so far, so a tie keeps the
    // earlier candidate; a NaN or infinite gain is refused.
    if (std::isfinite(ob.gain) && ob.gain > best.gain) best = std::move(ob);
  }

  const SplitAssessContext ctx{.search = &g.search,
                               .root_hess = g.root.hess,
                               .max_depth = p_.max_depth,
                               .node = node,
                               .depth = depth,
                               .features = list,
                               .node_id = at.node};
  const double adjusted = assess_split_candidate(false, ctx, 0.0, p_.leaf_var_shrink, best);

  // The node remains a leaf when the lookup leaf is taken or the adjusted gain is not positive.
  // The negated comparison also catches NaN, which must not reach the heap, where it would break
  // the ordering.
  if (g.try_lookup_leaf(at, g.tree.values[at.node], positive_part(best.gain)) ||
      !(adjusted > 0.0)) {
    g.release(at.histogram);
    return;
  }
  double priority = adjusted;
  if (trunk_ && std::isfinite(adjusted)) {
    double hl = best.left_hess_sum;
    // Without a finite left hessian sum in the candidate, the sum is recounted by sending each row
    // of the node through the split.
    if (!std::isfinite(hl)) {
      hl = 0.0;
      for (const std::uint32_t r : node.rows)
        if (goes_left(best, b_, r)) hl += p_.hess[r];
    }
    priority *= trunk_balance_factor(at.hess, hl, at.hess - hl);
  }
  heap_.push(PendingSplit{.candidate = std::move(best),
                          .at = std::move(at),
                          .adjusted_gain = adjusted,
                          .priority = priority});
}

void BestFirstGrowth::split(PendingSplit&& e) {
  GrowNode& at = e.at;
  const std::optional<NodePartition> part = g.partition(at, e.candidate);
  // A refused partition leaves the node a leaf and does not use up any of the budget, since
  // leaves_ has not moved yet.
  if (!part) {
    g.release(at.histogram);
    return;
  }
  auto [left, right] = g.make_children(at, *part, std::move(e.candidate), g.value_of(at));
  // Both values must be written before the children are evaluated, because the lookup-leaf step
  // reads them from the tree.
  write_node(left);
  write_node(right);
  if (leaf_of_row_ != nullptr) {
    if (was_split_.size() <= at.node) was_split_.resize(std::size_t{at.node} + 1, 0);
    was_split_[at.node] = 1;
  }
  // One leaf becomes two, a net gain of one.
  ++leaves_;
  const bool left_may = may_split(left);
  const bool right_may = may_split(right);
  // Runs before either evaluation, since a histogram search checks that the node holds its
  // histogram.
  if (!small_) g.hand_down(at.histogram, left, left_may, right, right_may);
  if (left_may && right_may && !small_) {
    // Both children's searches in one parallel loop (same depth: same settings and
    // list); the rest of each evaluation follows in the usual order.
    const std::span<const std::uint64_t> list = features_at(left.depth);
    const SplitParams prm = g.search.with_draw(p_.seed + left.depth, p_.random_strength,
                                               p_.interval_splits);
    TV_CHECK(left.histogram.has_value() && right.histogram.has_value(),
             "searched node without its histogram");
    const SplitNode nodes[2] = {g.split_node(left), g.split_node(right)};
    const NodeHistogram* hists[2] = {&*left.histogram, &*right.histogram};
    std::vector<SplitCandidate> best = find_best_splits_cached(prm, nodes, hists, g.base, list);
    // Left goes before right on both paths: push order settles how equal priorities are arranged
    // in the heap, so swapping the calls could change which node is split first and hence the
    // tree.
    evaluate(std::move(left), &best[0]);
    evaluate(std::move(right), &best[1]);
    return;
  }
  if (left_may) {
    evaluate(std::move(left));
  } else {
    attach_lookup_to_leaf(left);
  }
  if (right_may) {
    evaluate(std::move(right));
  } else {
    attach_lookup_to_leaf(right);
  }
}

}  // namespace

void PendingSplitHeap::push(PendingSplit&& entry) {
  entries.push_back(std::move(entry));
  std::size_t i = entries.size() - 1;
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    // Only a strictly higher priority moves up, so an entry stays below an equal parent.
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
    // Between equal children the right one moves up.
    if (!(entries[child].priority > entries[child + 1].priority)) ++child;
    std::swap(entries[pos], entries[child]);
    pos = child;
    child = 2 * pos + 1;
  }
  // With an even number of entries the last parent has a single child, which the loop above does
  // not handle.
  if (child == end - 1) {
    std::swap(entries[pos], entries[child]);
    pos = child;
  }
  // The entry was carried down without comparing it with the children, so it may now sit too low
  // and climbs back to its place.
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!(entries[pos].priority > entries[parent].priority)) break;
    std::swap(entries[pos], entries[parent]);
    pos = parent;
  }
  return top;
}

std::uint64_t default_leaf_budget(std::uint64_t max_leaves, std::uint64_t max_depth) {
  // A max_leaves of 0 means the budget follows from the depth: depth 6 gives 2^6 = 64 leaves.
  // Depths of 64 or more return the maximum, as shifting a 64-bit value that far is undefined.
  if (max_leaves != 0) return max_leaves;
  if (max_depth >= 64) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t{1} << max_depth;
}

double trunk_balance_factor(double node_hess, double left_hess, double right_hess) {
  // Unusable sums give the neutral factor 1, leaving the priority unchanged.
  if (!(std::isfinite(left_hess) && std::isfinite(right_hess) && node_hess > 0.0 &&
        left_hess > 0.0 && right_hess > 0.0))
    return 1.0;
  const double rl = std::fmax(left_hess / node_hess, 1e-9);
  const double rr = std::fmax(right_hess / node_hess, 1e-9);
  // When the shares add up to 1, the product is 4 * rl * rr, highest for an even split. Hessians
  // 50 and 50 of 100 give 1 + 0.25 = 1.25, 25 and 75 give 0.75 + 0.25 = 1, and 10 and 90 give 0.36
  // + 0.25 = 0.61. The added 0.25 keeps a very lopsided split from losing nearly all its priority.
  return std::fmin(1.0, std::fmax(1e-4, std::fmin(1.0, rr) * std::fmin(4.0, 4.0 * rl))) + 0.25;
}

DecisionTree grow_tree_best_first(const TreeGrowParams& params, std::uint64_t leaf_budget,
                                  bool trunk1_balanced, std::vector<std::uint32_t>* leaf_of_row) {
  TV_CHECK(params.binned != nullptr, "grower called without a bin matrix");
  BestFirstGrowth growth(params, leaf_budget, trunk1_balanced, leaf_of_row);
  return growth.run();
}

}  // namespace tarvolt
