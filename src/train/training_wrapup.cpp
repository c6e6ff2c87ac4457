// Wrap-up of the single-output loop after its last round.
#include "train/training_wrapup.hpp"

#include "model/model.hpp"
#include "refine/ensemble_margins.hpp"
#include "refine/ensemble_passes.hpp"
#include "train/post_loop_trials.hpp"
#include "train/training_setup.hpp"
#include "tree/monotone_bounds.hpp"

namespace tarvolt {

void truncate_to_best_round(LoopState& s) {
  TarvoltModel& m = s.model;
  if (!s.has_eval() || m.early_stopping_rounds == 0 || m.keep_all_trees) return;
  const std::uint64_t best = s.stop.best_trees;
  // Without a finite best loss no round was ever scored as better than another:
  // cutting back to zero trees would hand back an empty model as a success.
  if (!s.stop.finite_best || best > m.trees.size()) return;
  std::optional<std::vector<DecisionTree>>& scored = s.stop.best_trees_as_scored;
  if (best == m.trees.size() && !scored) return;
  const std::size_t keep = static_cast<std::size_t>(best);
  // A periodic refit after the best round rewrote the kept trees: they take back the
  // values they were scored with.
  if (scored && scored->size() == keep)
    m.trees = std::move(*scored);
  else
    m.trees.resize(keep);
  if (!m.tree_in_sample.empty() && m.tree_in_sample.size() >= keep) m.tree_in_sample.resize(keep);
  // DART rescales dropped trees after the best round; the kept trees take back the
  // weights they were scored with.
  if (s.stop.best_tree_weights.size() == keep)
    m.dart_tree_weights = s.stop.best_tree_weights;
  else
    m.dart_tree_weights.resize(keep);
}

void wrap_up_training(LoopState& s) {
  TarvoltModel& m = s.model;
  m.rank_mix_alpha = s.bases.rank_mix_alpha;
  m.binary_focus_gamma = s.bases.binary_focus_gamma;
  m.best_round = s.stop.best_trees;
  truncate_to_best_round(s);

  // The finishing passes, each on the trees the previous one left: n_leaf_splits leaf
  // re-splitting passes (each followed by one refinement pass), n_refine refinement
  // passes with sibling-leaf merging, then the three stages below.
  EnsembleRows rows;
  rows.binned = &s.binned;
  rows.y = s.in.y;
  rows.n_rows = s.in.n_rows;
  rows.start_scores = s.in.init_score;
  rows.sample_weight = s.in.sample_weight;
  run_ensemble_passes(m, rows);
  run_post_loop_stages(s);
}

void run_post_loop_stages(LoopState& s) {
  TarvoltModel& m = s.model;
  PostLoopInputs in;
  in.binned = &s.binned;
  in.y = s.in.y;
  in.n_rows = s.in.n_rows;
  in.x_raw = s.in.x_raw;
  in.n_features_raw = s.in.n_features_raw;
  in.eval = s.in.eval;
  in.init_score = s.in.init_score;
  in.sample_weight = s.in.sample_weight;
  // The evaluation rows are scored from the starting scores the loop gave them, so a
  // vertical prior counts there as it does in the training margins.
  std::vector<double> eval_start;
  if (s.in.eval)
    eval_start = initial_eval_margins(m, *s.in.eval, s.in.eval_init_score, s.in.n_features_raw);
  in.eval_start = eval_start;
  run_leaf_term_trial(m, in);
  run_soft_leaf_search(m, in);
  // Emptied on every fit, so the offsets of an earlier fit never survive a new one.
  fit_category_offsets(m, in);
  // The finishing passes refit, merge and re-split leaves: every tree goes back into
  // the ranges its monotone splits allow. A no-op for the trees the passes left in them,
  // which is every tree a step rule judged (it clamps before it tests, see
  // LeafStepRule::monotone): only trees no rule read (tasks without one) reach it here.
  for (DecisionTree& tree : m.trees) clamp_tree_to_monotone(tree, s.monotone_signs);
}

}  // namespace tarvolt
