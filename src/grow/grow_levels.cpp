// Level-by-level depthwise growth: per level one loop searches and partitions every
// open node and one loop builds the children's histograms; the splits are replayed
// in depth-first order at the end to give the depth-first grower's node ids.
#include "grow/grow_levels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

#include "grow/grow_skeleton.hpp"
#include "grow/split_acceptance.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram.hpp"
#include "search/split_drivers.hpp"

namespace tarvolt {

namespace {

// Every node of a level with a histogram holds its buffer at once (the depth-first
// grower holds about one per depth), so levels are grown only while the widest one,
// with the threads' partial-sum blocks, stays within this many bytes of histograms.
constexpr std::uint64_t LEVEL_HISTOGRAM_BYTES = std::uint64_t{64} << 20;
// A node of at least this many (rows x candidate features) keeps the pool busy by
// itself: its steps run parallel inside rather than as one task among the level's.
constexpr std::size_t LEVEL_INNER_WORK = std::size_t{1} << 24;
// From this much work a node may also run parallel inside when that finishes its
// level sooner: one task per node leaves the other workers waiting for the largest
// when a level's nodes differ much in size. Such a node's histogram is then cut by
// rows into chunks, missing slots or not.
constexpr std::size_t LEVEL_INNER_WORK_CHUNKED = std::size_t{1} << 22;
std::atomic<std::size_t> g_level_plan_floor{LEVEL_INNER_WORK_CHUNKED};
// Share of the pool's time a node run parallel inside spends working, as the level
// plan counts it. Lists with missing slots were cut by features when 0.7 was set
// for them (four blocks took about 1.4 times the processor time of one walk); since
// they too are cut by rows, 0.85 for them was no faster in paired fits (10^6 x 50,
// 10% NaN: 1.036, pairs 0.90-1.05): 0.7 stays.
constexpr double LEVEL_INNER_EFFICIENCY = 0.85;
constexpr double LEVEL_INNER_EFFICIENCY_BLOCKS = 0.7;
// Each range of list entries a build is cut into reads all the node's rows again
// (a third more work for ranges of about five entries), so a level's build loop cuts
// only builds above this many threads' shares of the level (measured: 1 and 2 were
// slower than 1.5).
constexpr double LEVEL_BUILD_CUT_SHARES = 1.5;

// One node under its local id (creation order level by level).
struct LevelNode {
  GrowNode at;  // at.node is unused: final ids come with the replay
  double value = 0.0;
  std::optional<SplitCandidate> split;  // set when the node was split
  NodePartition part;
  std::size_t left = 0, right = 0;  // local ids of the children when split
};

// A histogram to build for a child: its rows, its buffer, and whether the parent's
// buffer then becomes the sibling by subtraction.
struct BuildTask {
  std::size_t child = 0;    // local id of the child that receives `built`
  NodeRowRange range;       // rows summed into `built`
  NodeHistogram built;
  std::optional<NodeHistogram> parent;  // minus `built`, handed to `sibling`
  std::size_t sibling = 0;
  bool keep_built = true;  // false: `built` only served the subtraction
};

// Positions 0 .. n - 1 by decreasing size (ties by position). The level's loops hand
// out their tasks in this order: the pool claims them in turn, so the longest start
// first and the last to finish are short. Which thread runs a task does not change
// what it writes.
template <class Size>
void largest_first(std::vector<std::size_t>& order, std::size_t n, Size&& size) {
  order.resize(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
}

// One task of a level's build loop: a whole build, or entries [begin, end) of one.
struct BuildUnit {
  std::size_t task = 0;
  std::size_t begin = 0, end = 0;
  bool whole = true;
};

class LevelGrowth {
 public:
  explicit LevelGrowth(const TreeGrowParams& p)
      : g(p, tree_split_params(p, floored_min_child_weight(p.min_child_weight, p.weight_unit)),
          depthwise_node_capacity(p.max_depth)),
        p_(p),
        anchor_(usable_root_anchor(g.b, p.feature_mask, p.root_anchor)) {}

  DecisionTree run();
  TreeGrowth g;

 private:
  std::span<const std::uint64_t> candidates(std::uint64_t depth) const {
    if (depth == 0 && anchor_) return {&*anchor_, 1};
    return g.base;
  }
  std::size_t work_of(std::size_t id) const {
    return saturating_mul(static_cast<std::size_t>(nodes_[id].at.range.size()), g.base.size());
  }
  void plan_level(const std::vector<std::size_t>& searched, std::vector<std::size_t>& open,
                  std::vector<std::size_t>& small) const;
  void split_one(std::size_t id, bool inside_task);
  std::optional<BuildTask> plan_children(std::size_t id, std::vector<std::size_t>& next);
  void build(BuildTask& t) const;
  void build_level(std::vector<BuildTask>& tasks, std::vector<BuildUnit>& units,
                   std::vector<std::size_t>& order) const;
  void hand_over(BuildTask& t);
  void replay();

  const TreeGrowParams& p_;
  std::optional<std::uint64_t> anchor_;
  std::vector<LevelNode> nodes_;
};

// Search, acceptance and partition of one open node (independent of the others:
// disjoint row ranges, own histograms). A node that finds no accepted split, or whose
// split sends every row one way, stays a leaf. Inside a task of the level's loop the
// partition takes the one-thread path, which orders the rows the same way.
void LevelGrowth::split_one(std::size_t id, bool inside_task) {
  LevelNode& n = nodes_[id];
  GrowNode& at = n.at;
  const std::span<const std::uint64_t> list = candidates(at.depth);
  const SplitNode node = g.split_node(at);
  const SplitParams prm =
      g.search.with_draw(p_.seed + at.depth, g.jitter_strength(at, list.size()), false);
  SplitCandidate best = find_best_split_cached(prm, node, *at.histogram, g.base, list);
  // The acceptance reads the node id only for the pessimistic, gated and adaptive
  // tests, which grows_by_levels rules out.
  const SplitAssessContext ctx{.search = &g.search,
                               .root_hess = g.root.hess,
                               .max_depth = p_.max_depth,
                               .node = node,
                               .depth = at.depth,
                               .features = list,
                               .node_id = 0};
  const double a = assess_split_candidate(false, ctx, 0.0, p_.leaf_var_shrink, best);
  if (!(a > 0.0)) return;
  const std::optional<NodePartition> part = g.partition(at, best, inside_task);
  if (!part) return;
  n.part = *part;
  n.split = std::move(best);
}

// The children of a split node (appended to `next`, left first) and the histogram
// to build for them, as the depth-first hand-down plans it; nothing to build when
// neither child wants one.
std::optional<BuildTask> LevelGrowth::plan_children(std::size_t id,
                                                    std::vector<std::size_t>& next) {
  const std::size_t l = nodes_.size(), r = l + 1;
  nodes_.resize(nodes_.size() + 2);
  LevelNode& n = nodes_[id];
  n.left = l;
  n.right = r;
  std::tie(nodes_[l].at, nodes_[r].at) = g.child_nodes(n.at, n.part);
  next.push_back(l);
  next.push_back(r);

  const GrowNode& left = nodes_[l].at;
  const GrowNode& right = nodes_[r].at;
  const auto [left_wants, right_wants] = g.depth_first_wants(n.at, left, right);
  std::optional<NodeHistogram>& parent = n.at.histogram;
  if (!left_wants && !right_wants) {
    g.release(parent);
    return std::nullopt;
  }
  const HandDownPlan plan =
      plan_hand_down(left.range.size(), left_wants, right.range.size(), right_wants);
  BuildTask t;
  t.child = plan.build_right ? r : l;
  t.sibling = plan.build_right ? l : r;
  t.keep_built = plan.keep_built;
  if (plan.subtract)
    t.parent = std::move(parent);
  else
    g.release(parent);
  parent.reset();
  t.range = nodes_[t.child].at.range;
  t.built = g.pool.take();
  return t;
}

void LevelGrowth::build(BuildTask& t) const {
  g.histograms.build(g.rows_of(t.range), t.built);
  if (t.parent) subtract_histograms(*t.parent, t.built, *t.parent, g.b, g.base);
}

// The level's builds in one loop. A build larger than LEVEL_BUILD_CUT_SHARES threads'
// shares of the level's work is cut into ranges of list entries of about that size,
// so that the largest child does not keep the other workers waiting; each range is
// summed, and subtracted from the parent, exactly as the whole build would do it.
void LevelGrowth::build_level(std::vector<BuildTask>& tasks, std::vector<BuildUnit>& units,
                              std::vector<std::size_t>& order) const {
  const std::size_t list = g.histograms.features.size();
  const std::size_t threads = par::current_num_threads();
  std::size_t total = 0;
  for (const BuildTask& t : tasks) total = saturating_add(total, saturating_mul(t.range.size(), list));
  units.clear();
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    const std::size_t cuts =
        level_build_cuts(saturating_mul(tasks[k].range.size(), list), total, threads);
    const std::size_t m =
        cuts > 1 ? g.histograms.entry_blocks(g.rows_of(tasks[k].range), tasks[k].built, cuts) : 1;
    for (std::size_t j = 0; j < m; ++j)
      units.push_back({k, j * list / m, (j + 1) * list / m, m == 1});
  }
  largest_first(order, units.size(), [&](std::size_t i) {
    return saturating_mul(tasks[units[i].task].range.size(), units[i].end - units[i].begin);
  });
  par::run_chunks(order.size(), [&](std::size_t i) {
    const BuildUnit& u = units[order[i]];
    BuildTask& t = tasks[u.task];
    if (u.whole) {
      build(t);
      return;
    }
    g.histograms.build_entries(g.rows_of(t.range), t.built, u.begin, u.end);
    if (t.parent)
      subtract_histogram_entries(*t.parent, t.built, *t.parent, u.begin, u.end, g.b, g.base);
  });
}

void LevelGrowth::hand_over(BuildTask& t) {
  if (t.parent) nodes_[t.sibling].at.histogram = std::move(*t.parent);
  if (t.keep_built)
    nodes_[t.child].at.histogram = std::move(t.built);
  else
    g.pool.give_back(std::move(t.built));
}

// Writes the grown nodes into the tree in depth-first order, left subtree first, as
// the depth-first grower creates them.
void LevelGrowth::replay() {
  std::vector<std::pair<std::size_t, std::uint32_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [id, final_id] = stack.back();
    stack.pop_back();
    LevelNode& n = nodes_[id];
    n.at.node = final_id;
    g.write_stats(n.at);
    if (!n.split) {
      g.tree.values[final_id] = n.value;
      g.note_leaf(n.at);
      continue;
    }
    const auto [l, r] = g.tree.apply_split_candidate(final_id, std::move(*n.split), n.value);
    stack.emplace_back(n.right, r);
    stack.emplace_back(n.left, l);
  }
}

}  // namespace

std::size_t level_build_cuts(std::size_t work, std::size_t total, std::size_t threads) {
  const double share = LEVEL_BUILD_CUT_SHARES * static_cast<double>(total) /
                       static_cast<double>(std::max<std::size_t>(threads, 1));
  if (!(static_cast<double>(work) > share) || !(share > 0.0)) return 1;
  return static_cast<std::size_t>(std::ceil(static_cast<double>(work) / share));
}

std::size_t set_level_plan_floor(std::size_t floor) { return g_level_plan_floor.exchange(floor); }

std::size_t level_nodes_run_inside(std::span<const std::size_t> works, std::size_t threads,
                                   std::size_t min_work, double efficiency) {
  if (works.empty() || threads == 0) return 0;
  const double p = static_cast<double>(threads);
  double remaining = 0.0;
  for (const std::size_t w : works) remaining += static_cast<double>(w);
  double inner = 0.0;
  double best = std::max(static_cast<double>(works[0]), remaining / p);
  std::size_t best_k = 0;
  for (std::size_t k = 1; k < works.size() && works[k - 1] >= min_work; ++k) {
    const double w = static_cast<double>(works[k - 1]);
    inner += w / (p * efficiency);
    remaining -= w;
    const double t = inner + std::max(static_cast<double>(works[k]), remaining / p);
    if (t < best) {
      best = t;
      best_k = k;
    }
  }
  return best_k;
}

namespace {

// Splits a level's nodes (in level order) into those run one after another, each
// parallel inside (`open`), and those run as one task each (`small`), both kept in
// level order. Nodes of LEVEL_INNER_WORK or more are open, and so is every node of a
// level with fewer of the others than threads. Otherwise, on the row-major fast path,
// the largest of the others are open as level_nodes_run_inside counts them (at a
// lower efficiency under missing slots). Only the schedule depends on this: every
// node is split and built the same way either way.
void LevelGrowth::plan_level(const std::vector<std::size_t>& searched,
                             std::vector<std::size_t>& open,
                             std::vector<std::size_t>& small) const {
  const std::size_t threads = par::current_num_threads();
  std::vector<std::size_t> rest;
  for (const std::size_t id : searched)
    if (work_of(id) < LEVEL_INNER_WORK) rest.push_back(id);
  std::vector<std::uint8_t> inside(nodes_.size(), 0);
  if (rest.size() < threads) {
    for (const std::size_t id : searched) inside[id] = 1;
  } else {
    for (const std::size_t id : searched)
      if (work_of(id) >= LEVEL_INNER_WORK) inside[id] = 1;
    const HistogramLayout& l = g.histograms.layout;
    if (l.row_major) {
      std::vector<std::size_t> order, works;
      largest_first(order, rest.size(), [&](std::size_t i) { return work_of(rest[i]); });
      for (const std::size_t i : order) works.push_back(work_of(rest[i]));
      const std::size_t k = level_nodes_run_inside(
          works, threads, g_level_plan_floor.load(),
          l.missing_slots ? LEVEL_INNER_EFFICIENCY_BLOCKS : LEVEL_INNER_EFFICIENCY);
      for (std::size_t i = 0; i < k; ++i) inside[rest[order[i]]] = 1;
    }
  }
  open.clear();
  small.clear();
  for (const std::size_t id : searched) (inside[id] ? open : small).push_back(id);
}

// Per level: when the level has a node per thread, the small nodes are split in one
// loop across the pool and their children's histograms built in another. Every other
// node (a large one, which keeps the pool busy by itself, one the level plan picks,
// or any node of a level too narrow to share out) is split and its children's
// histogram built right away, each step parallel inside, while its rows are still in
// the cache.
DecisionTree LevelGrowth::run() {
  nodes_.emplace_back();
  nodes_[0].at = g.root_node(/*searched=*/true);
  std::vector<std::size_t> level{0}, next, open, small, searched, order;
  std::vector<BuildTask> tasks;
  std::vector<BuildUnit> units;
  auto close = [&](std::size_t id) {
    if (!nodes_[id].split) g.release(nodes_[id].at.histogram);
  };
  while (!level.empty()) {
    next.clear();
    open.clear();
    small.clear();
    tasks.clear();
    searched.clear();
    for (const std::size_t id : level) {
      LevelNode& n = nodes_[id];
      n.value = g.value_of(n.at);
      if (g.stops_at_leaf(n.at)) {
        g.release(n.at.histogram);
        continue;
      }
      TV_CHECK(n.at.histogram.has_value(), "searched node without its histogram");
      searched.push_back(id);
    }
    plan_level(searched, open, small);
    for (const std::size_t id : open) {
      split_one(id, false);
      close(id);
      if (!nodes_[id].split) continue;
      if (std::optional<BuildTask> t = plan_children(id, next)) {
        build(*t);
        hand_over(*t);
      }
    }
    largest_first(order, small.size(), [&](std::size_t k) { return work_of(small[k]); });
    par::run_chunks(order.size(), [&](std::size_t k) { split_one(small[order[k]], true); });
    for (const std::size_t id : small) {
      close(id);
      if (!nodes_[id].split) continue;
      if (std::optional<BuildTask> t = plan_children(id, next)) tasks.push_back(std::move(*t));
    }
    build_level(tasks, units, order);
    for (BuildTask& t : tasks) hand_over(t);
    std::swap(level, next);
  }
  replay();
  return g.finish();
}

}  // namespace

bool grows_by_levels(const TreeGrowParams& p) {
  if (p.binned == nullptr || par::current_num_threads() <= 1 || par::in_parallel_region())
    return false;
  const BinnedData& b = *p.binned;
  if (p.extra_trees || p.interval_splits || p.sparse_oblique || p.lookahead_alpha > 0.0 ||
      p.jit_catpair.enabled || p.cat_lookup_smooth > 0.0 || !p.honest_rows.empty() ||
      p.adaptive || p.colsample_bylevel < 1.0 || p.leaf_var_shrink > 0.0 ||
      b.split_pessimism > 0.0 || b.signal_gate > 0.0 ||
      any_monotone_sign(p.monotone_constraints))  // the depth-first grower carries the bounds
    return false;
  // Buffers held at the widest level: at most 2^(max_depth - 1) nodes, and never more
  // than the rows (a parent of 3 rows holds two while its children's histogram is
  // built); plus one partial-sum block per thread that builds a node's histogram.
  const std::uint64_t depth = std::min<std::uint64_t>(p.max_depth, 63);
  const std::uint64_t widest =
      std::min<std::uint64_t>(depth == 0 ? 1 : std::uint64_t{1} << (depth - 1),
                              std::max<std::uint64_t>(p.rows.size(), 1));
  const std::uint64_t buffers = saturating_add(widest, par::current_num_threads());
  const std::uint64_t per_node =
      saturating_mul(saturating_mul(b.n_features, max_slot_count(b) + 1), 2 * sizeof(double));
  return saturating_mul(buffers, per_node) <= LEVEL_HISTOGRAM_BYTES;
}

DecisionTree grow_tree_by_levels(const TreeGrowParams& params,
                                 std::vector<std::uint32_t>* leaf_of_row) {
  TV_CHECK(params.binned != nullptr, "grower called without a bin matrix");
  LevelGrowth growth(params);
  growth.g.map_leaves_into(leaf_of_row);
  return growth.run();
}

}  // namespace tarvolt
