// Set-up of the single-output training loop.
#include "train/training_setup.hpp"

#include <algorithm>
#include <numeric>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "grow/grow_best_first.hpp"
#include "leaf/leaf_experts.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "sample/route_facts.hpp"
#include "train/training_sampling.hpp"
#include "train/trees_per_round.hpp"
#include "train/vertical_prior.hpp"

namespace tarvolt {

// The column is added only if every test passes: depthwise growth, a task other than poisson, not
// one categorical feature, and none of the listed leaf, split and refinement options.
bool self_score_column_applies(const TarvoltModel& m, const BinnedData& b) {
  if (!m.self_score_splits || m.task.kind() == TaskKind::poisson || m.grow_policy.kind() != GrowPolicy::depthwise)
    return false;
  if (std::find(b.is_categorical.begin(), b.is_categorical.end(), true) != b.is_categorical.end())
    return false;
  // Written as a negated comparison so that a NaN rate also rules the column out; the other tests
  // of this shape work the same way.
  if (!(m.dart_rate <= 0.0)) return false;
  if (m.refine_every != 0 || m.n_refine != 0 || m.n_leaf_splits != 0) return false;
  if (!(m.sign_confidence_gamma <= 0.0)) return false;
  if (m.ramp || m.leaf_linear || m.adaptive_leaf_experts) return false;
  if (!(m.cat_lookup_smooth <= 0.0)) return false;
  if (m.sparse_oblique_splits || m.interval_splits) return false;
  // The same condition that turns on out-of-bag blending in set_up_training_loop, so the two never
  // run together.
  return !(m.ordered_boost && m.subsample_rate < 1.0);
}

// Given scores come first, then the vertical prior, then the base score. Scores of the wrong
// length raise no error: they are ignored for the base score, and the prior is not tried.
std::vector<double> initial_eval_margins(const TarvoltModel& m, const EvalSet& eval,
                                         std::optional<std::span<const double>> eval_init_score,
                                         std::uint64_t n_features_raw) {
  const std::size_t n = static_cast<std::size_t>(eval.n_rows);
  if (eval_init_score) {
    if (eval_init_score->size() == n) return std::vector<double>(eval_init_score->begin(), eval_init_score->end());
    return std::vector<double>(n, m.base_score);
  }
  std::uint64_t cells = 0;
  // The product is checked for overflow because a wrapped value could happen to equal the size of
  // x_raw and let a mismatched matrix through.
  const bool raw_fits = !__builtin_mul_overflow(eval.n_rows, n_features_raw, &cells) &&
                        eval.x_raw.size() == cells;
  if (vertical_prior_has_effects(m.vertical_prior) && !eval.x_raw.empty() && raw_fits)
    return vertical_prior_start_scores(m.vertical_prior, eval.x_raw, eval.n_rows, n_features_raw);
  return std::vector<double>(n, m.base_score);
}

std::vector<std::uint8_t> deal_rows_to_folds(std::uint64_t seed, std::uint64_t n_rows,
                                             std::uint64_t n_folds) {
  // The offset gives the deal a generator of its own, apart from s.rng, which starts from the
  // plain seed; dealing folds therefore takes no draws from the loop.
  return deal_rows_by_generator(seed + 77178, n_rows, n_folds);
}

// Deals a shuffled row order out like cards, so fold sizes differ by at most one: 10 rows in 3
// folds give 4, 3 and 3. The same seed and counts repeat the deal. n_folds must not be 0, as it is
// the divisor.
std::vector<std::uint8_t> deal_rows_by_generator(std::uint64_t generator_seed, std::uint64_t n_rows,
                                                 std::uint64_t n_folds) {
  std::vector<std::uint32_t> perm(static_cast<std::size_t>(n_rows));
  std::iota(perm.begin(), perm.end(), 0u);
  if (n_rows >= 2) {
    ChaCha12Rng fold_rng(generator_seed);
    fold_rng.shuffle(std::span<std::uint32_t>(perm));
  }
  std::vector<std::uint8_t> fold(perm.size(), 0);
  for (std::size_t i = 0; i < perm.size(); ++i)
    fold[perm[i]] = static_cast<std::uint8_t>(i % n_folds);
  return fold;
}

namespace {

constexpr std::uint64_t MAX_RESERVED_TREES = 65536;

std::uint64_t members_per_round(const TarvoltModel& m, std::uint64_t n_features) {
  return trees_per_round(m, static_cast<std::size_t>(n_features));
}

}  // namespace

// Expects s.in, s.model and s.binned to be filled and resets the rest of the loop's state from
// them. The order matters: the score column and the fold copies are made from the starting
// margins, the sign list and member count use the feature count left by the score column, and the
// fold step reads s.oob.active.
void set_up_training_loop(LoopState& s) {
  TarvoltModel& m = s.model;
  BinnedData& b = s.binned;
  const std::uint64_t n = s.in.n_rows;
  const std::size_t nr = static_cast<std::size_t>(n);
  TV_CHECK(s.in.y.size() >= nr, "fewer targets than training rows");

  // 1-3: bin budget of the score column, margins and gradient buffers.
  s.score_bins = std::min<std::uint64_t>(m.num_bins, std::max<std::uint64_t>(32, n / 4));
  // The loop's per-row arrays: fresh storage touched across the pool.
  par::reserve_touched(s.buffers.grad, nr);
  par::reserve_touched(s.buffers.hess, nr);
  if (s.in.init_score) {
    TV_CHECK(s.in.init_score->size() >= nr, "init_score shorter than the training rows");
    // A given starting score replaces the base score for every training row; entries past the row
    // count are ignored.
    s.margins.start(s.in.init_score->first(nr));
  } else {
    s.margins.start(nr, m.base_score);
  }
  if (s.in.sample_weight)
    TV_CHECK(s.in.sample_weight->size() >= nr, "sample_weight shorter than the training rows");
  s.weight_unit = fit_weight_unit(nr, s.in.sample_weight);
  s.uneven_weights = uneven_loss_weights(m, s.in.y.first(nr), s.in.sample_weight);
  s.buffers.grad.assign(nr, 0.0);
  s.buffers.hess.assign(nr, 0.0);

  // 4-7: tree capacity, DART weights, generator, policy, leaf budget (row ids on first use).
  // Room for one tree per round; a huge round count that early stopping will cut
  // short reserves at most MAX_RESERVED_TREES up front and grows past it on demand.
  m.trees.reserve(m.trees.size() +
                  static_cast<std::size_t>(std::min<std::uint64_t>(s.in.n_rounds, MAX_RESERVED_TREES)));
  m.dart_tree_weights.clear();
  s.dart = DartState{};
  s.rng = ChaCha12Rng(m.seed);
  s.grow_policy_name = m.grow_policy;
  s.leaf_budget = default_leaf_budget(m.max_leaves, m.max_depth);
  s.all_rows.clear();

  // 8: the self-score column, binned from the starting margins on the f32 edges that a
  // stored score split compares with, so the loop routes its rows as prediction will.
  if (self_score_column_applies(m, b)) {
    s.score_column = b.rebin_column(std::nullopt, s.margins, s.score_bins, true);
    // Read back after the binning, because the sign padding and the member count below both work
    // from s.n_features.
    s.n_features = b.n_features;
    s.self_score_active = true;
  }

  // 9-10: evaluation margins; early-stopping and out-of-bag plateau state.
  if (s.in.eval) s.eval_margins = initial_eval_margins(m, *s.in.eval, s.in.eval_init_score, s.in.n_features_raw);
  s.stop = EarlyStopState{};

  // 11-13: monotone signs, members per round, momentum and Adam buffers.
  s.monotone_signs = m.monotone_constraints;
  // Pads with 0 so that every feature id has an entry, even when the configured list is shorter or
  // empty.
  if (s.monotone_signs.size() < s.n_features) s.monotone_signs.resize(static_cast<std::size_t>(s.n_features), 0);
  s.members_per_round = members_per_round(m, s.n_features);
  if (m.grad_momentum > 0.0) {
    s.momentum_grad.assign(nr, 0.0);
    s.momentum_hess.assign(nr, 0.0);
  }
  if (m.adam_beta2 > 0.0) s.adam_v.assign(nr, 0.0);

  // 14: out-of-bag blending.
  s.oob = OobState{};
  // Without subsampling no row is left out of a tree, so there would be nothing to blend.
  s.oob.active = m.ordered_boost && m.subsample_rate < 1.0;
  if (s.oob.active) {
    s.oob.sum.assign(nr, 0.0);
    s.oob.sumsq.assign(nr, 0.0);
    s.oob.count.assign(nr, 0);
    s.oob.blend_margins.assign(nr, m.base_score);
    s.oob.enough_rows = n >= 100;
  }

  // 16-17: count shrinkage, categorical tuple settings.
  s.count_shrink_strength = 0.0;
  if (m.ordered_boost && !m.prob_avg) {
    switch (m.task.kind()) {
      case TaskKind::poisson:
      case TaskKind::regression: s.count_shrink_strength = 2.0; break;
      case TaskKind::multiclass: s.count_shrink_strength = 4.0; break;
      case TaskKind::binary:
      case TaskKind::rank:
      case TaskKind::other: s.count_shrink_strength = 3.0; break;
    }
  }
  s.cat_tuple_settings.reset();
  if (m.cat_tuple_lookups && m.cat_lookup_smooth > 0.0 && m.task.kind() != TaskKind::regression &&
      has_two_lookup_categorical_features(b)) {
    s.cat_tuple_settings = cat_tuple_settings_of(m);
  }

  // 18-20: depth schedule, schedule bases, row-major cache.
  s.phase_entries.clear();
  if (!m.phase_schedule.empty()) s.phase_entries = collect_phase_schedule(m.phase_schedule, m.max_depth);
  s.bases = ScheduleBases{m.rank_mix_alpha, m.rank_mix_start_frac, m.binary_focus_gamma,
                          m.binary_focus_end_frac};
  // Comes after the score column is binned, so that the cache is built from the final set of
  // columns.
  b.build_row_major_cache();

  // 21: fold-ordered margins.
  s.folds = FoldState{};
  const std::uint64_t k = m.fold_ordered;
  std::uint64_t min_rows = 0;
  // Fold copies need at least 4 rows per fold, so 5 folds need 20 rows. A fold count so large that
  // the product overflows counts as too few rows instead of wrapping to a small minimum.
  const bool enough = !__builtin_mul_overflow(std::uint64_t{4}, k, &min_rows) && n >= min_rows;
  if (k >= 2 && m.task.kind() != TaskKind::multiclass && !s.oob.active && m.ncl_lambda <= 0.0 &&
      m.dart_rate <= 0.0 && enough) {
    s.folds.on = true;
    s.folds.n_folds = std::max<std::uint64_t>(2, std::min<std::uint64_t>(n / 2, k));
    s.folds.row_fold = deal_rows_to_folds(m.seed, n, s.folds.n_folds);
    // One block of nr margins per fold, laid end to end: row r of fold f is at f * nr + r, so with
    // 1000 rows, row 5 of fold 2 is entry 2005. Every block starts as a copy of the training
    // margins, including any given starting score.
    s.folds.fold_margins.reserve(static_cast<std::size_t>(s.folds.n_folds) * nr);
    for (std::uint64_t f = 0; f < s.folds.n_folds; ++f)
      s.folds.fold_margins.insert(s.folds.fold_margins.end(), s.margins.begin(), s.margins.end());
    s.folds.oof_margins.assign(nr, 0.0);
  }
  // Begin and end are equal, so the previous round starts out empty and trees already in the model
  // are not taken for it.
  s.prev_round_begin = s.prev_round_end = m.trees.size();
}

}  // namespace tarvolt
