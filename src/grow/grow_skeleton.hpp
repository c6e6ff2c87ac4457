// The skeleton the depthwise, audited and best-first growers share: the per-tree
// settings they and their searches read, the row copy and tree under construction,
// the node record of their queues, child creation and the hand-down of histograms
// (the smaller child built from its rows, its sibling derived by subtraction). Each
// grower composes one TreeGrowth with its own queue of expandable nodes (a stack for
// depth-first growth, a priority heap for best-first) and its own node steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "grow/grow_cat_searches.hpp"
#include "grow/grow_params.hpp"
#include "search/histogram.hpp"
#include "search/partition.hpp"
#include "search/split_params.hpp"
#include "tree/decision_tree.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// One node waiting in a grower's queue.
struct GrowNode {
  std::optional<NodeHistogram> histogram;  // over the base list; only for nodes to be searched
  NodeRowRange range;                      // its rows in the grower's row copy
  std::uint64_t depth = 0;                 // the root has depth 0
  std::uint32_t node = 0;                  // its id in the tree under construction
  double grad = 0.0;                       // sums over its rows
  double hess = 0.0;
  // The range its value is held in by the monotone splits above it (none: unbounded).
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

// A node's rows partitioned by its split: rows [start, start + mid) go left.
struct NodePartition {
  std::size_t mid = 0;
  GradHessSum left;  // the left child's sums
};

// How a parent's histogram goes to its children when at least one wants one: the
// child built from its rows (the right one when `build_right`), whether the parent
// minus it becomes the other child's, and whether the built one is kept (else it only
// served the subtraction). With both wanting, the smaller child (the left on a tie)
// is built and the other is the parent minus it; with one wanting, its sibling is
// built and subtracted when it has strictly fewer rows, else the child is built itself.
struct HandDownPlan {
  bool build_right = false;
  bool subtract = false;
  bool keep_built = true;
};
HandDownPlan plan_hand_down(std::uint64_t left_rows, bool left_wants, std::uint64_t right_rows,
                            bool right_wants);

// Frees the row copy and partition scratch the growers of the calling thread kept
// between trees (at the end of a fit).
void release_grower_buffers();

// Growth state of one grower call, read by its steps; dropped on return.
struct TreeGrowth {
  // Checks the call's limits, copies the rows and sets up the tree (its root leaf
  // pushed, `capacity` nodes reserved, cut to what the rows can fill), the base list
  // and the histogram pool. The searches read `search`, whose L1 also enters every
  // node value.
  TreeGrowth(const TreeGrowParams& params, const SplitParams& search, std::uint64_t capacity);
  // The pool's buffers, the row copy and the partition scratch stay with the thread
  // for its next tree.
  ~TreeGrowth();
  TreeGrowth(const TreeGrowth&) = delete;
  TreeGrowth& operator=(const TreeGrowth&) = delete;

  const TreeGrowParams& p;
  const BinnedData& b;
  double m = 0.0;                   // the floored min_child_weight
  SplitParams search;               // the tree's split-search settings
  LeafModelSearchParams lookup;     // the tree's lookup-leaf settings
  std::vector<std::uint32_t> rows;  // the grower's own copy of the row sample
  bool every_row = false;           // the sample was 0, 1, ..., n - 1
  TreeBuilder tree;
  std::vector<std::uint64_t> base;  // the base feature list
  HistogramPool pool;               // buffers for the base list, widest feature
  HistogramBuilder histograms;      // over the base list, its layout decided once
  PartitionScratch partition_scratch;
  GradHessSum root;                 // sums over all rows
  // When set (sized to the matrix rows), finish writes each leaf's id for its rows.
  std::vector<std::uint32_t>* leaf_of_row = nullptr;
  // With a map (else nothing): sets it to NO_CACHED_LEAF for every matrix row, for
  // finish to write each leaf's id over its rows. A map of the right size for a
  // sample of every matrix row once is left as it is: finish writes every entry then.
  void map_leaves_into(std::vector<std::uint32_t>* map);
  bool map_left_as_is = false;
  // The leaves noted so far, for leaf_of_row: written once when the tree is done
  // rather than leaf by leaf, so that small leaves need not each run on one thread.
  std::vector<LeafRows> leaves;

  std::span<const std::uint32_t> rows_of(NodeRowRange r) const {
    return {rows.data() + r.start, static_cast<std::size_t>(r.size())};
  }
  SplitNode split_node(const GrowNode& n) const {
    return {rows_of(n.range), n.grad, n.hess, n.lower, n.upper};
  }

  // The root over all rows, with its histogram when `searched` on histograms and the
  // leaf rule does not stop it.
  GrowNode root_node(bool searched);
  // node_value of the node's sums and row count, with the search's lambda and L1,
  // clamped into the node's monotone range.
  double value_of(const GrowNode& n) const;
  // The node's hessian sum and row count in the tree.
  void write_stats(const GrowNode& n);
  // The leaf rule of the depth-first growers.
  bool stops_at_leaf(const GrowNode& n) const;
  // The jitter strength of a node's search over n_candidates features: random_strength,
  // or the thermal strength from the candidate count, depth and rows.
  double jitter_strength(const GrowNode& n, std::size_t n_candidates) const;
  // The node stays a leaf of value v; its histogram goes back to the pool and it is
  // noted for leaf_of_row.
  void make_leaf(GrowNode& n, double value);
  // Notes a finished leaf for leaf_of_row (nothing without it).
  void note_leaf(const GrowNode& n);
  // The lookup-leaf step (a no-op unless lookup leaves are on).
  bool try_lookup_leaf(const GrowNode& n, double value, std::optional<double> must_beat);

  // A pool buffer filled for the rows of r over the base list.
  NodeHistogram build_histogram(NodeRowRange r);
  void release(std::optional<NodeHistogram>& hist);

  // Partitions the node's rows by the candidate in place; nothing when every row goes
  // to one side. Inside a task of a parallel loop the one-thread partition runs, which
  // orders the rows the same way and needs no shared scratch.
  std::optional<NodePartition> partition(const GrowNode& n, const SplitCandidate& candidate,
                                         bool inside_task = false);
  // The two children of a node partitioned by `part`: rows, depth and sums, without
  // node ids or histograms.
  std::pair<GrowNode, GrowNode> child_nodes(const GrowNode& n, const NodePartition& part) const;
  // Whether each child of a depth-first grower wants a histogram: its parent has one
  // and it may be searched (below the depth limit, 2 rows or more).
  std::pair<bool, bool> depth_first_wants(const GrowNode& parent, const GrowNode& left,
                                          const GrowNode& right) const;
  // Turns the node into the split (its value v written there) and returns the two
  // children, without histograms. Children inherit the node's monotone range; a
  // threshold split on a constrained feature splits it at the midpoint of the
  // children's values, so that every value below the lower side stays at or under
  // every value below the higher side.
  std::pair<GrowNode, GrowNode> make_children(const GrowNode& n, const NodePartition& part,
                                              SplitCandidate&& candidate, double value);
  // Moves the parent's histogram down to the children that want one as plan_hand_down
  // says; without a parent histogram each wanting child is built. The parent's buffer
  // goes back to the pool when no child takes it.
  void hand_down(std::optional<NodeHistogram>& parent, GrowNode& left, bool left_wants,
                 GrowNode& right, bool right_wants);
  // The hand-down of the depth-first growers: a child wants a histogram when its
  // parent has one and it may be searched (below the depth limit, 2 rows or more).
  void hand_down_depth_first(GrowNode& parent, GrowNode& left, GrowNode& right);

  // Writes the noted leaves to leaf_of_row (when set) and hands over the tree.
  DecisionTree finish();
};

// Depth-first growth: items are taken last in, first out, starting from the root,
// and grow_node(item, stack) pushes a split node's children with push_children, so a
// node's left subtree is grown before its right.
template <class Item, class GrowNodeStep>
void grow_depth_first(Item root, GrowNodeStep&& grow_node) {
  std::vector<Item> stack;
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    Item top = std::move(stack.back());
    stack.pop_back();
    grow_node(top, stack);
  }
}

template <class Item>
void push_children(std::vector<Item>& stack, Item&& left, Item&& right) {
  stack.push_back(std::move(right));
  stack.push_back(std::move(left));
}

}  // namespace tarvolt
