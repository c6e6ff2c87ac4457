// Level-by-level growth of depthwise trees under the plain settings. The depth-first
// grower runs one small parallel loop per node step (a search, a partition, a child's
// histogram), so on trees of many small nodes the workers mostly wait. Here every
// node of a level is searched and partitioned in one loop and its children's
// histograms are built in another. The tree is the depth-first grower's to the bit:
// the same searches on the same histograms, the same partitions of the same row copy,
// and node ids given by replaying the splits in depth-first order at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "grow/grow_params.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// True when no step of the depthwise grower reads a node's id or its path (column
// sampling by node, random and interval splits, oblique and pair splits, lookahead,
// lookup leaves, honest rows, adaptive or pessimistic acceptance, the signal gate,
// leaf-variance shrinking), so nodes may be grown out of depth-first order; when the
// current pool has workers to share a level among; and when a level's histograms fit
// the memory bound.
bool grows_by_levels(const TreeGrowParams& params);

// grow_tree_depthwise's tree (and leaf_of_row) for a call grows_by_levels accepts.
DecisionTree grow_tree_by_levels(const TreeGrowParams& params,
                                 std::vector<std::uint32_t>* leaf_of_row);

// How many of a level's nodes, given by decreasing work (rows x features), run one
// after another each parallel inside, the rest as one task each on `threads`
// threads: the k (from 0) that minimises the level's estimated time, the k nodes'
// work at `efficiency` (the share of the pool's time a node run inside spends
// working) plus the larger of the largest remaining node and the remaining work
// shared by the threads. Only nodes of at least `min_work` are counted, and never
// all of them.
std::size_t level_nodes_run_inside(std::span<const std::size_t> works, std::size_t threads,
                                   std::size_t min_work, double efficiency);

// Into how many ranges of list entries a level's build loop cuts a child's build of
// `work` (rows x list entries) when the level's builds add up to `total` on `threads`
// threads: 1 up to 1.5 threads' shares of the total, else ranges of about that size
// (the histogram builder may allow fewer). Only the schedule depends on it.
std::size_t level_build_cuts(std::size_t work, std::size_t total, std::size_t threads);

// Sets the least work (rows x features) from which the level plan may run a node
// parallel inside (2^22 unless set) and returns the previous value; tests lower it
// to reach the plan on small data. Only the schedule depends on it.
std::size_t set_level_plan_floor(std::size_t floor);

}  // namespace tarvolt
