// Tree growth of the single-output loop: which grower a tree's policy selects and
// with which arguments, and the member jobs of a parallel multi-tree round.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grow/grow_params.hpp"
#include "train/training_state.hpp"

namespace tarvolt {

// The categorical-pair settings of the model's jit_catpair_* keywords.
JitCatPairSettings jit_catpair_settings(const TarvoltModel& model);

// Whether the growers score leaf models (lookahead by lookup-table gain).
bool wants_leaf_models(const TarvoltModel& model);

// The grower a policy string selects, first match wins.
enum class GrowerKind : std::uint8_t { best_first, trunk_balanced, oblivious, audited, depthwise };
GrowerKind choose_grower(const TarvoltModel& model, const TreeSettings& tree, const MemberRows& rows);

// Grows one tree on its structure rows with the given split gradients. `loop_tree`
// is false for trees of member jobs (no root anchor, model values for the oblique
// and categorical-pair switches).
GrownTree grow_tree_for_member(const LoopState& s, const TreeSettings& tree,
                               const MemberRows& rows, std::span<const double> grad,
                               std::span<const double> hess, bool loop_tree,
                               std::vector<std::uint32_t> leaf_map = {});

// One member of a parallel round, grown on its own generator.
struct MemberTreeResult {
  DecisionTree tree;
  std::optional<std::vector<std::uint64_t>> sample_bitmap;
  std::vector<std::uint32_t> leaf_ids;
};

// Member j of a parallel round with member seed `seed`. Reads the loop and round
// state only; the tree comes back after the member-side leaf refits, scaled by the
// round's member weight.
MemberTreeResult grow_round_member_job(const LoopState& s, const RoundState& r, std::uint64_t j,
                                       std::uint64_t seed);

// Grows every member of a parallel round on the current pool: member samples and
// seeds are drawn from the loop's generator first, so the trees do not depend on
// the thread count. Results in member order.
std::vector<MemberTreeResult> grow_parallel_round(LoopState& s, RoundState& r);

// Depth, lambda, policy and randomised-split switch of member j of a parallel round.
TreeSettings member_job_settings(const LoopState& s, const RoundState& r, std::uint64_t j);

}  // namespace tarvolt
