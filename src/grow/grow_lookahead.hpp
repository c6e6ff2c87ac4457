// One-level lookahead of the depthwise grower: ranks a node's candidate splits by
// their own gain plus the best follow-up gain of their children.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "grow/grow_skeleton.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// Buffers the lookahead reuses across the nodes of one tree.
struct LookaheadScratch {
  std::vector<std::uint32_t> rows;
  std::vector<double> grad_slots;  // each at least the largest slot count
  std::vector<double> hess_slots;
};

// One node as the lookahead sees it.
struct LookaheadContext {
  const TreeGrowth* growth = nullptr;       // the grower call: settings, searches, root
  SplitNode node;                           // the node's rows and sums
  std::span<const std::uint64_t> features;  // the node's candidate list
  std::uint64_t depth = 0;
  std::uint64_t seed = 0;                   // context seed: 31 * depth + seed + node
  bool interval_splits = false;             // the node's interval flag
  LookaheadScratch* scratch = nullptr;
};

// Best follow-up gain after the candidate split (>= 0).
double lookahead_split_score(const LookaheadContext& ctx, const SplitCandidate& candidate);

// Ranking value of a candidate given its lookahead score; -inf without a positive
// finite gain.
double split_priority_score(const LookaheadContext& ctx, const SplitCandidate& candidate,
                            double lookahead);

// The node's best candidate after re-ranking `best` against each other candidate
// feature's own best split.
SplitCandidate rerank_by_lookahead(const LookaheadContext& ctx, SplitCandidate best);

}  // namespace tarvolt
