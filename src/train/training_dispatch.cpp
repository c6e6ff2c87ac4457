// Tree growth of the single-output loop: grower choice and arguments, and the member
// jobs of parallel multi-tree rounds.
#include "train/training_dispatch.hpp"

#include "grow/grow_audited.hpp"
#include "grow/grow_best_first.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/feature_signal.hpp"
#include "sample/member_features.hpp"
#include "sample/row_sampling.hpp"
#include "train/leaf_stage.hpp"
#include "train/training_sampling.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {

// Turns model and member settings into one grown tree, and runs the members of a parallel round.
// Growth parameters are filled in one place, a grower is chosen from the policy and the rows, and
// the tree comes back with leaf ids where the grower supplies them. For a parallel round, samples
// and seeds are drawn from the shared generator before the jobs start. Each job then reads the
// loop and round state through const references and writes only its own result, so its random
// draws do not depend on thread timing.
bool wants_leaf_models(const TarvoltModel& m) {
  return m.adaptive_leaf_experts || m.leaf_linear || m.cat_lookup_smooth > 0.0;
}

JitCatPairSettings jit_catpair_settings(const TarvoltModel& m) {
  JitCatPairSettings j;
  j.top_k = m.jit_catpair_top_k;
  j.min_node_rows = m.jit_catpair_min_node_rows;
  j.max_node_depth = m.jit_catpair_max_node_depth;
  j.gain_margin = m.jit_catpair_gain_margin;
  j.k_buckets = m.jit_catpair_k_buckets;
  j.enabled = m.jit_catpair_enabled;
  return j;
}

// Only the depthwise policy can lead to the audited grower. An adaptive policy also ends at the
// depthwise grower, which learns of it through p.adaptive.
GrowerKind choose_grower(const TarvoltModel& m, const TreeSettings& t, const MemberRows& rows) {
  switch (t.policy) {
    case GrowPolicy::leafwise: return GrowerKind::best_first;
    case GrowPolicy::trunk1_balanced: return GrowerKind::trunk_balanced;
    case GrowPolicy::oblivious: return GrowerKind::oblivious;
    case GrowPolicy::depthwise:
      // All of these must hold: a debias mode, a request by the audited flag or honest mode,
      // held-out rows to audit on, and no randomised splits. If one fails, plain depthwise growth
      // is used.
      if (rows.debias_mode != 0 && (rows.use_audited_grower || m.honest) && !rows.holdout_rows.empty() &&
          !t.extra_trees)
        return GrowerKind::audited;
      break;
    case GrowPolicy::adaptive:
    case GrowPolicy::other: break;  // any other text grows depthwise
  }
  return GrowerKind::depthwise;
}

// Used by both the member loop and the parallel jobs; loop_tree turns on the root anchor and the
// main-effect restrictions. An empty leaf_ids in the result means that the rows' leaves are not
// supplied and must be found another way.
GrownTree grow_tree_for_member(const LoopState& s, const TreeSettings& t, const MemberRows& rows,
                               std::span<const double> grad, std::span<const double> hess,
                               bool loop_tree, std::vector<std::uint32_t> leaf_map) {
  const TarvoltModel& m = s.model;
  TreeGrowParams p;
  p.binned = &s.binned;
  p.grad = grad;
  p.hess = hess;
  p.lambda_reg = t.lambda;
  p.l1_reg = m.l1_reg;
  p.gamma = m.gamma;
  p.min_child_weight = m.min_child_weight;
  p.colsample_bylevel = m.colsample_bylevel;
  p.random_strength = m.random_strength;
  p.cat_smooth = m.cat_smooth;
  p.cat_lookup_smooth = m.cat_lookup_smooth;
  p.rows = rows.structure();
  p.sampling_factor = rows.sampling_factor;
  p.max_depth = t.depth;
  p.feature_mask = t.mask;
  p.seed = t.seed;
  p.monotone_constraints = s.monotone_signs;
  p.gain_penalty = m.gain_penalty;
  p.extra_trees = t.extra_trees;
  p.lookahead_alpha = m.lookahead_alpha;
  p.leaf_models = wants_leaf_models(m);
  // A main-effect loop tree stays a plain one-feature tree.
  const bool plain_main_effect = loop_tree && t.main_effect;
  p.sparse_oblique = m.sparse_oblique_splits && !plain_main_effect;
  p.interval_splits = m.interval_splits;
  p.root_anchor = loop_tree ? t.root_anchor : std::nullopt;
  p.adaptive = t.policy == GrowPolicy::adaptive;
  p.leaf_var_shrink = m.leaf_var_shrink;
  p.jit_catpair = jit_catpair_settings(m);
  // Has to follow the assignment above, which overwrites the whole settings struct, including its
  // enabled flag.
  if (plain_main_effect) p.jit_catpair.enabled = false;
  // Held-out rows reach the grower as honest rows only under arbitration; the audited grower
  // receives them as a separate argument.
  if (m.honest && m.honest_arbitration && !rows.holdout_rows.empty()) p.honest_rows = rows.holdout_rows;
  p.feature_gain_prior = m.feature_gain_prior;
  p.thermal = m.thermal;
  p.thermal_n_exp = m.thermal_n_exp;
  p.thermal_depth_gamma = m.thermal_depth_gamma;
  p.weight_unit = s.weight_unit;

  GrownTree out;
  const GrowerKind kind = choose_grower(m, t, rows);
  switch (kind) {
    case GrowerKind::best_first:
    case GrowerKind::trunk_balanced:
      // Adjusts the parameters only after the grower is known: with leaf experts on, this grower
      // and the audited one get no lookup smoothing, while the other two keep the model's value.
      // p.leaf_models was set earlier and stays true.
      if (m.adaptive_leaf_experts) p.cat_lookup_smooth = 0.0;
      out.leaf_ids = std::move(leaf_map);  // refilled whole by the grower
      out.tree = grow_tree_best_first(p, s.leaf_budget, kind == GrowerKind::trunk_balanced,
                                      &out.leaf_ids);
      break;
    case GrowerKind::oblivious:
      // This grower takes no leaf buffer, so leaf_ids stays empty and the storage passed in is
      // released on return.
      out.tree = grow_tree_oblivious(p);
      break;
    case GrowerKind::audited:
      if (m.adaptive_leaf_experts) p.cat_lookup_smooth = 0.0;
      out.leaf_ids = std::move(leaf_map);  // refilled whole by the grower
      out.tree = grow_tree_depthwise_audited(p, rows.holdout_rows, rows.debias_mode, &out.leaf_ids);
      // The ids are kept for plain trees only, by the same rule as in the depthwise case below.
      if (!is_plain_tree(out.tree)) out.leaf_ids.clear();
      break;
    case GrowerKind::depthwise:
      // The rows' leaves come from the partition, so the margin update walks none;
      // kept for trees of plain splits only, whose walk the partition mirrors exactly.
      out.leaf_ids = std::move(leaf_map);  // refilled whole by the grower
      out.tree = grow_tree_depthwise(p, &out.leaf_ids);
      if (!is_plain_tree(out.tree)) out.leaf_ids.clear();
      break;
  }
  return out;
}

// Leaves the feature mask and seed for the job to fill in. With hetero_trees and at least three
// members, recipes repeat every three. For a non-oblivious base at depth 6 and lambda 1, members
// 0, 1 and 2 get depthwise depth 6 with lambda 1, oblivious depth 5 with lambda 2, and randomised
// depthwise depth 7 with lambda 0.5.
TreeSettings member_job_settings(const LoopState& s, const RoundState& r, std::uint64_t j) {
  const TarvoltModel& m = s.model;
  TreeSettings t;
  if (j == 0 && r.features.main_effect_feature) {
    t.policy = GrowPolicy::depthwise;
    t.depth = std::max<std::uint64_t>(1, std::min(r.depth, m.main_effect_depth));
    t.lambda = r.lambda;
    t.extra_trees = false;
    t.main_effect = true;
    // Returning here keeps the main-effect member out of the recipe cycle; member 1 still gets the
    // recipe for j = 1.
    return t;
  }
  t.policy = s.grow_policy_name.kind();
  t.depth = r.depth;
  t.lambda = r.lambda;
  t.extra_trees = m.extra_trees;
  if (m.hetero_trees && r.members >= 3) {
    switch (j % 3) {
      case 0:
        t.policy = GrowPolicy::depthwise;
        break;
      case 1:
        t.policy = GrowPolicy::oblivious;
        // Depth 0 is handled apart because 0 - 1 would wrap around in unsigned arithmetic.
        // Otherwise the result is at least 2: depth 2 stays 2 and depth 6 becomes 5.
        t.depth = r.depth == 0 ? 2 : std::max<std::uint64_t>(2, r.depth - 1);
        t.lambda = 2.0 * r.lambda;
        t.extra_trees = false;
        break;
      default:
        t.policy = GrowPolicy::depthwise;
        t.depth = r.depth + 1;
        t.lambda = 0.5 * r.lambda;
        t.extra_trees = true;
        break;
    }
  }
  return t;
}

// Runs concurrently with the other members' jobs, so it must not write to s or r. Its randomness
// comes from a private generator, which makes the draws depend on the seed and settings alone.
MemberTreeResult grow_round_member_job(const LoopState& s, const RoundState& r, std::uint64_t j,
                                       std::uint64_t seed) {
  const TarvoltModel& m = s.model;
  const std::size_t nf = static_cast<std::size_t>(s.n_features);
  ChaCha12Rng rng(seed);
  TreeSettings t = member_job_settings(s, r, j);

  if (t.main_effect) {
    t.mask = main_effect_mask(nf, *r.features.main_effect_feature);
  } else if (!m.cyclic_features) {
    t.mask = sample_features_for_round(m, rng, nf, r.round, j);
  } else {
    // Cyclic mode starts with every feature off and switches on one focus feature, plus a partner
    // if one is found.
    t.mask.assign(nf, 0);
    // Without this test the modulus below would divide by zero when there are no features.
    if (nf > 0) {
      const std::vector<std::uint64_t>& order = r.features.signal_order;
      // Members beyond the ranked list rotate through the features by round: with 10 features, 4
      // members, round 2 and j = 3, the focus is (3 + 8) % 10 = 1.
      const std::uint64_t focus = j < order.size()
                                      ? order[static_cast<std::size_t>(j)]
                                      : (j + r.members * r.round) % nf;
      if (focus < nf) t.mask[static_cast<std::size_t>(focus)] = 1;
      // A partner is of use only if the tree has a second level on which to split on it, hence the
      // depth of at least 2.
      if (m.cyclic_partner_features && r.depth >= 2) {
        if (auto partner = pick_partner_features(m, s.binned, static_cast<std::size_t>(focus),
                                                 split_grad(s, r), split_hess(s, r), r.lambda);
            partner && *partner < nf)
          t.mask[*partner] = 1;
      }
    }
  }

  // grow_parallel_round must have drawn the samples before any job starts; the check also guards
  // the index below.
  TV_CHECK(r.member_samples && j < r.member_samples->size(), "member sample missing");
  MemberRows rows;
  // Copied rather than moved, because the round state is shared and const here.
  rows.sample = (*r.member_samples)[static_cast<std::size_t>(j)];
  // Draws from the job's own generator after the feature mask has, so swapping the two steps would
  // change both results.
  split_member_rows(m, s.binned, rng, t.policy, t.extra_trees, s.in.n_rows, r.round, j,
                    /*allow_expert=*/false, /*goss_round=*/false, rows);
  const bool oob_honest = m.honest && honest_out_of_bag_form(m);
  // The bitmap is built only for its two users, the out-of-bag sums and the out-of-bag form of
  // honest trees.
  if (s.oob.active || oob_honest) rows.sample_bitmap = sample_bitmap(rows.sample, s.in.n_rows);
  t.seed = rng.next_u64();

  GrownTree grown = grow_tree_for_member(s, t, rows, split_grad(s, r), split_hess(s, r),
                                         /*loop_tree=*/false);
  run_member_job_refits(s, r, grown.tree, t, rows, grown.leaf_ids);
  // Scaled after the refits, so they work on leaves at full size and cannot overwrite the member
  // weight.
  scale_tree(grown.tree, r.member_weight);

  MemberTreeResult out;
  out.tree = std::move(grown.tree);
  out.leaf_ids = std::move(grown.leaf_ids);
  out.sample_bitmap = std::move(rows.sample_bitmap);
  return out;
}

// All use of the shared generator happens here on the calling thread, in member order; the jobs
// receive finished samples and seeds.
std::vector<MemberTreeResult> grow_parallel_round(LoopState& s, RoundState& r) {
  const std::uint64_t m = r.members;
  // Stored in the round state because the jobs look up their sample there by member index.
  r.member_samples = sample_rows_per_member(s.model, s.rng, static_cast<std::size_t>(s.in.n_rows),
                                            static_cast<std::size_t>(m));
  std::vector<std::uint64_t> seeds(static_cast<std::size_t>(m));
  for (std::uint64_t& seed : seeds) seed = s.rng.next_u64();
  std::vector<MemberTreeResult> results(static_cast<std::size_t>(m));
  // The lambda captures by reference, so these const aliases keep the jobs from changing the
  // shared state by accident.
  const LoopState& shared = s;
  const RoundState& round = r;
  // One chunk per member; each writes only its own slot.
  par::run_chunks(results.size(), [&](std::size_t j) {
    results[j] = grow_round_member_job(shared, round, j, seeds[j]);
  });
  TV_CHECK(results.size() == m, "parallel round lost a member");
  return results;
}

}  // namespace tarvolt
