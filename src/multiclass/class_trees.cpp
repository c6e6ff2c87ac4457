// The per-class trees of a multiclass round.
#include "multiclass/class_trees.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "grow/grow_best_first.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "leaf/leaf_step_rule.hpp"
#include "leaf/step_routes.hpp"
#include "leaf/leaf_experts.hpp"
#include "leaf/leaf_refit.hpp"
#include "leaf/leaf_shrinkage.hpp"
#include "leaf/leaf_shrinkers.hpp"
#include "leaf/lookup_refit.hpp"
#include "leaf/multiclass_postprocess.hpp"
#include "model/model.hpp"
#include "multiclass/joint_step.hpp"
#include "multiclass/multi_output_members.hpp"
#include "numeric/newton_step.hpp"
#include "objective/class_labels.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/feature_signal.hpp"
#include "sample/member_features.hpp"
#include "sample/route_facts.hpp"
#include "sample/row_sampling.hpp"
#include "train/training_dispatch.hpp"
#include "train/training_margins.hpp"
#include "train/training_sampling.hpp"
#include "train/training_validation.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// Up to this many rows the growers' node loops run mostly inline (node histograms go
// parallel from 16,384 rows), so classes grown side by side use the workers better.
constexpr std::size_t SMALL_ROWS_FOR_CLASS_JOBS = 65536;

bool is_best_first_policy(GrowPolicy policy) {
  return policy == GrowPolicy::leafwise || policy == GrowPolicy::trunk1_balanced;
}

// What a member tree needs from the round's generator, drawn in the order of the
// sequential round: the class's samples, then per member its feature mask, its honest
// split and its seed.
struct MemberDraw {
  ClassMemberRows rows;
  FeatureMask mask;
  std::uint64_t seed = 0;
  bool main_effect = false;
};

// One class's share of a round: its derivatives and draws, the class's column of the
// training and evaluation scores (moved by its trees and written back at the join),
// and its trees in member order. Nothing in it is shared with another class.
struct ClassJob {
  std::size_t cls = 0;
  std::vector<double> grad, hess;
  std::vector<MemberDraw> members;
  TrainingScores scores;  // the class's column of the training scores
  std::vector<double> eval_scores;
  std::vector<DecisionTree> trees;
  std::span<double> fold_track;  // the class's out-of-fold track, when fold-ordered
  std::vector<double> ncl_shift;  // what negative correlation added to grad, for the track
  // Fold-ordered: the gradients under the training scores, which the leaf values are
  // fitted to while `grad` and `hess` (out-of-fold) grow the trees; empty otherwise.
  std::vector<double> own_grad, own_hess;
  std::span<const double> leaf_grad() const { return own_grad.empty() ? grad : own_grad; }
  std::span<const double> leaf_hess() const { return own_hess.empty() ? hess : own_hess; }
};

// Leaf stage of a member tree after growth, up to the point its outputs enter the
// scores. `policy` is the member's effective grow policy.
void run_class_leaf_stage(const MulticlassState& s, const ClassJob& job, DecisionTree& tree,
                          std::uint64_t round, const ClassMemberRows& rows, GrowPolicy policy) {
  const TarvoltModel& m = s.model;
  const std::span<const double> grad = job.leaf_grad(), hess = job.leaf_hess();
  const bool lookups = m.cat_lookup_smooth > 0.0;
  if (!job.own_grad.empty()) refit_class_leaves(m, tree, s.binned, grad, hess, m.lambda_reg, s.weight_unit, rows.grow_rows);
  if (m.stein_leaves && !m.honest)
    stein_shrink_leaves(tree, s.binned, grad, hess, m.lambda_reg, rows.grow_rows,
                        /*clamp_noise=*/true, m.stein_levels, s.weight_unit);
  if (m.honest) {
    refit_leaves_robust(tree, s.binned, grad, hess, m.lambda_reg, m.honest_tau,
                        honest_weightless_leaf(m.honest_tau), robust_leaf_settings(m, s.weight_unit),
                        rows.honest_rows);
    // The growers fitted the tables on the growth rows; the honest rows refit them.
    if (lookups && !m.adaptive_leaf_experts && policy != GrowPolicy::oblivious)
      fit_leaf_cat_lookups(tree, s.binned, grad, hess, m.lambda_reg, m.cat_lookup_smooth,
                           m.min_child_weight, rows.honest_rows);
  } else if (!job.own_grad.empty() && lookups && !m.adaptive_leaf_experts &&
             policy != GrowPolicy::oblivious) {
    // The tables were grown on the fold tracks' gradients, which keep the residual of
    // every cell the tracks never absorb; the model's own gradients fit them, as they
    // do the leaves.
    fit_leaf_cat_lookups(tree, s.binned, grad, hess, m.lambda_reg, m.cat_lookup_smooth,
                         m.min_child_weight, rows.grow_rows);
  }
  if (m.adaptive_leaf_experts) {
    const bool honest_rows = m.honest && !rows.honest_rows.empty();
    fit_leaf_experts(tree, s.binned, grad, hess, honest_rows ? rows.honest_rows : rows.grow_rows,
                     leaf_expert_params(m, m.lambda_reg, s.cat_tuple, s.weight_unit));
  } else if (lookups && policy == GrowPolicy::oblivious) {
    // Oblivious growth attaches no tables; the leaves get theirs here.
    fit_oblivious_cat_lookups(tree, s.binned, grad, hess, m.lambda_reg, m.gamma, m.min_child_weight,
                              m.cat_lookup_smooth, rows.grow_rows);
  }
  postprocess_multiclass_tree(m, tree, round, s.in.n_rounds, s.members, s.member_factor,
                              s.count_shrink);
  shrink_leaves_empirical_bayes(m, tree);
  smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
  scale_leaves_by_sign_confidence(m, tree, s.binned, grad, s.n_rows());
  if (m.newton_decrement_cap > 0.0) cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
}

// column[r] += class_tree_rate x the tree's output on evaluation row r, as the training
// scores move.
void add_tree_to_eval_column(const MulticlassState& s, const DecisionTree& tree,
                             std::span<double> column) {
  const EvalSet& e = *s.in.eval;
  const std::size_t n = s.n_eval();
  const double rate = class_tree_rate(s.model);
  TV_CHECK(column.size() >= n, "evaluation column shorter than the evaluation rows");
  par::parallel_for_from(n, par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t end) {
    for (std::size_t r = b; r < end; ++r)
      column[r] = leaf_value_strided(tree, e.codes, n, r, e.cat_codes) * rate + column[r];
  });
}

// A column of n doubles for a class job: one the last round's jobs gave back when there
// is one (its callers write every entry), so a round does not zero three n-long
// columns per class on the training thread while the workers wait.
std::vector<double> take_column(MulticlassState& s, std::size_t n) {
  if (s.spare_columns.empty()) {
    // Touched across the pool, not zeroed on the training thread alone.
    std::vector<double> fresh;
    par::reserve_touched(fresh, n);
    fresh.resize(n);
    return fresh;
  }
  std::vector<double> column = std::move(s.spare_columns.back());
  s.spare_columns.pop_back();
  column.resize(n);
  return column;
}

// The class's gradients and every draw of its members, on the training thread.
// `scores`, when not empty, is the class's score column already gathered.
ClassJob draw_class_job(MulticlassState& s, std::uint64_t round, std::size_t cls,
                        TrainingScores scores) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  ClassJob job;
  job.cls = cls;
  job.grad = take_column(s, n);
  job.hess = take_column(s, n);
  class_gradients(s.probs, s.in.labels, s.n_classes, cls,
                  ClassTargetRule{m.class_weights, m.label_smooth}, job.grad, job.hess);
  std::vector<RowSample> samples =
      sample_rows_per_member(m, s.rng, n, static_cast<std::size_t>(s.members));
  std::optional<std::size_t> main_feature;
  if (s.in.n_features > 0 && m.main_effect_interval > 0 && (round + 1) % m.main_effect_interval == 0)
    main_feature = rank_features_by_signal(s.binned, job.grad, job.hess, /*exclude=*/false, m.gamma,
                                           m.split_pessimism, m.lambda_reg, /*excluded_feature=*/0);
  job.members.resize(static_cast<std::size_t>(s.members));
  for (std::uint64_t j = 0; j < s.members; ++j) {
    TV_CHECK(j < samples.size(), "member without a row sample");
    MemberDraw& d = job.members[static_cast<std::size_t>(j)];
    d.main_effect = j == 0 && main_feature.has_value();
    d.mask = d.main_effect ? main_effect_mask(s.in.n_features, *main_feature)
                           : sample_features_for_round(m, s.rng, static_cast<std::size_t>(s.in.n_features),
                                                       round, j);
    d.rows = split_honest_rows(m, s.rng, std::move(samples[static_cast<std::size_t>(j)]), s.in.n_rows);
    d.seed = s.rng.next_u64();
  }
  if (s.folds.on) {
    job.fold_track = s.folds.tracks[cls];
    job.own_grad.resize(n);
    job.own_hess.resize(n);
    class_gradients(s.folds.model_probs, s.in.labels, s.n_classes, cls,
                    ClassTargetRule{m.class_weights, m.label_smooth}, job.own_grad, job.own_hess);
  }
  const std::size_t k = s.n_classes;
  if (!scores.empty()) {
    job.scores = std::move(scores);
  } else {
    job.scores.take_column(s.scores, k, cls, take_column(s, n));
  }
  if (s.eval_active) {
    job.eval_scores.resize(s.n_eval());
    for (std::size_t i = 0; i < s.n_eval(); ++i) job.eval_scores[i] = s.eval_margins[i * k + cls];
  }
  return job;
}

// Moves the class's out-of-fold track by the member tree, on each fold's gradients
// shifted as the member's were; the first rounds of class 0 report how far the track
// has moved from the class's training scores.
void update_member_fold_track(const MulticlassState& s, ClassJob& job, const DecisionTree& tree,
                              std::uint64_t round) {
  const TarvoltModel& m = s.model;
  update_class_fold_track(s.folds, tree, s.binned, s.in.labels, s.n_classes, job.cls,
                          ClassTargetRule{m.class_weights, m.label_smooth}, job.ncl_shift, m.lambda_reg,
                          class_tree_rate(m) * s.member_factor,
                          m.cat_lookup_smooth, m.min_child_weight, s.weight_unit, job.fold_track);
  if (s.debug_folds && job.cls == 0 && round < 3)
    write_stderr_line("[fob-debug] round=" + std::to_string(round) + " k=0 track-divergence=" +
                      format_loss(fold_track_divergence(s.folds, job.fold_track, job.scores)) + "\n");
}

// Stores a finished tree with weight 1.0.
void store_tree(TarvoltModel& m, DecisionTree&& tree) {
  m.dart_tree_weights.push_back(1.0);
  m.trees.push_back(std::move(tree));
}

// The class's member trees, from growth to their score updates. Reads the shared state
// only, so several classes may run at once; their trees wait in the job. With
// `store_now` each tree goes into that model as soon as it is finished, so that the
// empirical-Bayes shrinkage of the next member sees it, as in a sequential round.
void grow_class_job(const MulticlassState& s, ClassJob& job, std::uint64_t round,
                    TarvoltModel* store_now) {
  const TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  const double rate = class_tree_rate(m);
  for (std::size_t j = 0; j < job.members.size(); ++j) {
    const MemberDraw& d = job.members[j];
    const GrowPolicy policy = d.main_effect ? GrowPolicy::depthwise : s.grow_policy.kind();
    DecisionTree tree =
        grow_class_tree(s, policy, d.main_effect, d.rows.grow_rows, d.mask, d.seed, job.grad, job.hess);
    run_class_leaf_stage(s, job, tree, round, d.rows, policy);
    std::vector<double> outputs;  // the tree's full output per training row, when needed
    const bool ncl = j + 1 < job.members.size() && m.ncl_lambda > 0.0 && n > 0;
    const GatedTree step = gate_class_tree(
        s, job.cls, tree, rate, StepRoute::grown,
        ClassStepBase{{}, ScoreColumn{job.scores}, ScoreColumn{s.scores, s.n_classes, job.cls}},
        [&]() -> std::span<const double> {
          if (m.honest || ncl) outputs = tree_outputs_binned(tree, s.binned, n);
          return outputs;
        });
    if (m.honest)
      job.scores.add_class_outputs(step, 1, 0);
    else
      job.scores.add_to_class(step, s.binned, 1, 0);
    if (s.folds.on) update_member_fold_track(s, job, tree, round);
    if (s.eval_active) add_tree_to_eval_column(s, tree, job.eval_scores);
    // Negative correlation: the class's next member grows on gradients shifted by this
    // member's output; the next class starts from fresh ones. The output is a score, so
    // it enters each gradient times that row's hessian (as on the multi-output path):
    // added bare, a leaf of confident rows (hessians near 0) gets a gradient sum far
    // beyond its curvature, the next member steps the other way by many times the output
    // and the scores swing into the thousands.
    if (ncl) {
      const double f = s.member_factor, lambda = m.ncl_lambda;
      par::parallel_for_from(n, par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          job.grad[i] = job.hess[i] * outputs[i] * f * lambda + job.grad[i];
      });
      if (s.folds.on) {
        job.ncl_shift.resize(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          job.ncl_shift[i] = job.hess[i] * outputs[i] * f * lambda + job.ncl_shift[i];
          job.own_grad[i] = job.own_hess[i] * outputs[i] * f * lambda + job.own_grad[i];
        }
      }
    }
    if (store_now)
      store_tree(*store_now, std::move(tree));
    else
      job.trees.push_back(std::move(tree));
  }
}

// Writes the class's score columns back and stores the trees still waiting in the job.
// With `next_scores`, the same pass over the score rows gathers the column of class
// `next` into the job's column, which moves there: the rows' lines are read once
// for both classes.
void join_class_job(MulticlassState& s, ClassJob& job, std::size_t next = 0,
                    TrainingScores* next_scores = nullptr) {
  const std::size_t k = s.n_classes, cls = job.cls;
  if (next_scores != nullptr) {
    TV_CHECK(next < k, "next class beyond the class count");
    s.scores.put_column_take_next(job.scores, k, cls, next);
    *next_scores = std::move(job.scores);
    job.scores.release();
  } else {
    s.scores.put_column(job.scores, k, cls);
  }
  for (std::size_t i = 0; i < job.eval_scores.size(); ++i) s.eval_margins[i * k + cls] = job.eval_scores[i];
  for (DecisionTree& tree : job.trees) store_tree(s.model, std::move(tree));
  for (std::vector<double>* column : {&job.grad, &job.hess})
    if (!column->empty()) s.spare_columns.push_back(std::move(*column));
  if (!job.scores.empty()) s.spare_columns.push_back(job.scores.release());
}

// Classes grown at once, each on one thread, or 1 for one class after another with the
// growers' own loops in parallel. Side by side when there are two or more classes and
// workers and either the classes fill the workers at least twice over (fewer, dealt
// out whole, leave workers idle behind the last ones, while a grower's level loops keep
// them busy) or the matrix is small enough that the growers' loops would run mostly
// inline anyway. At most two classes per worker are
// held at once, which bounds the memory of the per-class buffers. Empirical-Bayes
// shrinkage reads the trees stored before each tree, so it keeps classes in sequence.
std::size_t classes_at_once(const MulticlassState& s) {
  const std::size_t threads = par::current_num_threads();
  if (s.n_classes < 2 || threads < 2 || s.model.leaf_eb) return 1;
  if (s.n_classes >= 2 * threads || s.n_rows() <= SMALL_ROWS_FOR_CLASS_JOBS)
    return std::min(s.n_classes, 2 * threads);
  return 1;
}

}  // namespace

void run_member_leaf_stage(const MulticlassState& s, std::vector<double>& grad,
                           std::vector<double>& hess, DecisionTree& tree, std::uint64_t round,
                           const ClassMemberRows& rows, GrowPolicy policy) {
  ClassJob job;
  job.grad.swap(grad);
  job.hess.swap(hess);
  run_class_leaf_stage(s, job, tree, round, rows, policy);
  job.grad.swap(grad);
  job.hess.swap(hess);
}

ClassMemberRows split_honest_rows(TarvoltModel& m, ChaCha12Rng& rng, RowSample sample,
                                  std::uint64_t n_rows) {
  ClassMemberRows out;
  if (!m.honest) {
    out.grow_rows = std::move(sample);
    return out;
  }
  if (honest_out_of_bag_form(m)) {
    std::vector<std::uint64_t> in_sample = sample_bitmap(sample, n_rows);
    for (std::uint64_t r = 0; r < n_rows; ++r)
      if (!bitmap_has(in_sample, static_cast<std::size_t>(r)))
        out.honest_rows.push_back(static_cast<std::uint32_t>(r));
    out.grow_rows = std::move(sample);
    if (m.n_refine != 0) m.tree_in_sample.push_back(std::move(in_sample));
    return out;
  }
  std::vector<std::uint32_t> shuffled = std::move(sample);
  if (shuffled.size() >= 2) rng.shuffle(std::span<std::uint32_t>(shuffled));
  // NaN counts as the lower bound.
  const double f = std::fmin(std::fmax(m.honest_fraction, 0.1), 0.9);
  const std::size_t len = shuffled.size();
  const std::size_t h = static_cast<std::size_t>(
      std::min<std::uint64_t>(round_count(f * static_cast<double>(len)), len));
  out.grow_rows.assign(shuffled.begin(), shuffled.end() - static_cast<std::ptrdiff_t>(h));
  out.honest_rows.assign(shuffled.end() - static_cast<std::ptrdiff_t>(h), shuffled.end());
  return out;
}

DecisionTree grow_class_tree(const MulticlassState& s, GrowPolicy policy,
                             bool main_effect, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> feature_mask, std::uint64_t seed,
                             std::span<const double> grad, std::span<const double> hess) {
  const TarvoltModel& m = s.model;
  TreeGrowParams p;
  p.binned = &s.binned;
  p.grad = grad;
  p.hess = hess;
  p.lambda_reg = m.lambda_reg;
  p.gamma = m.gamma;
  p.min_child_weight = m.min_child_weight;
  p.weight_unit = s.weight_unit;
  p.rows = rows;
  p.feature_mask = feature_mask;
  p.seed = seed;
  p.gain_penalty = m.gain_penalty;
  p.extra_trees = m.extra_trees && !main_effect;
  p.leaf_var_shrink = 0.0;
  if (policy == GrowPolicy::oblivious) {
    // The oblivious grower takes no lookup smoothing, monotone signs or pair settings.
    p.l1_reg = m.l1_reg;
    p.max_depth = m.max_depth;
    return grow_tree_oblivious(p);
  }
  p.colsample_bylevel = m.colsample_bylevel;
  p.random_strength = m.random_strength;
  p.cat_smooth = m.cat_smooth;
  p.cat_lookup_smooth = m.adaptive_leaf_experts ? 0.0 : m.cat_lookup_smooth;
  p.monotone_constraints = s.monotone_signs;
  p.interval_splits = m.interval_splits;
  p.jit_catpair = s.catpair;
  if (is_best_first_policy(policy)) {
    p.l1_reg = m.l1_reg;
    p.max_depth = m.max_depth;
    p.sparse_oblique = m.sparse_oblique_splits;
    return grow_tree_best_first(p, s.leaf_budget, policy == GrowPolicy::trunk1_balanced, nullptr);
  }
  // Depthwise: no L1 term, and a main-effect member stays a plain shallow tree on its
  // one feature.
  p.l1_reg = 0.0;
  p.max_depth = main_effect ? std::max<std::uint64_t>(std::min(m.max_depth, m.main_effect_depth), 1)
                            : m.max_depth;
  p.lookahead_alpha = m.lookahead_alpha;
  p.leaf_models = wants_leaf_models(m);
  p.sparse_oblique = m.sparse_oblique_splits && !main_effect;
  p.adaptive = policy == GrowPolicy::adaptive && !main_effect;
  p.jit_catpair.enabled = s.catpair.enabled && !main_effect;
  return grow_tree_depthwise(p);
}

double class_tree_rate(const TarvoltModel& m) { return m.learning_rate * m.multiclass_tree_lr_scale; }

double class_score_unit(const MulticlassState& s) {
  return is_plain_temperature(s.temperature) ? 1.0 : 1.0 / s.temperature;
}

double class_target(const TarvoltModel& m, std::uint64_t y, std::size_t c, std::size_t k) {
  const double t = y == c ? 1.0 : 0.0;
  return m.label_smooth > 0.0 ? (1.0 - m.label_smooth) * t + m.label_smooth / static_cast<double>(k) : t;
}

double row_class_weight(const TarvoltModel& m, std::uint64_t y, std::size_t k) {
  return m.class_weights.size() == k && y < k ? m.class_weights[static_cast<std::size_t>(y)] : 1.0;
}

namespace {

// The rows a class tree's step is judged on: the loss's scale, the probabilities the
// step starts from and every row's class weight (none without class weights).
struct ClassStepRows {
  double unit = 1.0;
  std::span<const double> probs;
  std::vector<double> weight;
};

// `probs`: the training rows' probabilities the step starts from, when not the round's.
ClassStepRows class_step_rows(const MulticlassState& s, std::span<const double> probs) {
  const TarvoltModel& m = s.model;
  const std::size_t k = s.n_classes, n = s.n_rows();
  ClassStepRows out;
  out.unit = class_score_unit(s);
  // Under fold_ordered the round's gradients come from out-of-fold scores, but the tree
  // moves the training scores: it is judged at theirs.
  out.probs = !probs.empty() ? probs : s.folds.on ? s.folds.model_probs : s.probs;
  TV_CHECK(out.probs.size() >= n * k, "class probabilities shorter than the rows");
  if (m.class_weights.size() == k) {
    out.weight.resize(n);
    par::parallel_for_from(n, par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) out.weight[i] = row_class_weight(m, label_to_class(s.in.labels[i]), k);
    });
  }
  return out;
}

// The share of a row's probability outside classes a and b (b = a: outside a alone).
// 1 less theirs where that is at least 1/2 (no digits lost), else summed over the
// other classes, which happens for at most one class (or pair holding the row's
// largest probability) per row: a class tree costs O(n), not O(n K).
double other_share(const double* p, std::size_t k, std::size_t a, std::size_t b) {
  const double held = a == b ? p[a] : p[a] + p[b];
  if (held <= 0.5) return 1.0 - held;
  double rest = 0.0;
  for (std::size_t j = 0; j < k; ++j)
    if (j != a && j != b) rest += p[j];
  return rest;
}

std::optional<std::span<const double>> weight_span(const ClassStepRows& r) {
  if (r.weight.empty()) return std::nullopt;
  return std::span<const double>(r.weight);
}

// Class c's column as the logistic loss the rule judges a class tree on: per row, the
// log-odds of c at `r`'s probabilities plus the column's move since they were taken
// (`now` less `start`, on the loss's scale), and the row's target for c.
StepRows class_column_rows(const MulticlassState& s, std::size_t c, const ClassStepRows& r,
                           std::optional<ScoreColumn> now, std::optional<ScoreColumn> start,
                           std::vector<double>& base, std::vector<double>& label) {
  const TarvoltModel& m = s.model;
  const std::size_t k = s.n_classes, n = s.n_rows();
  base.resize(n);
  label.resize(n);
  par::parallel_for_from(n, par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double* p = r.probs.data() + i * k;
      const double rest = other_share(p, k, c, c);
      base[i] = std::log(std::max(p[c], 1e-300)) - std::log(std::max(rest, 1e-300));
      // The class's move since the probabilities were taken (earlier members) comes on top.
      if (now && start) base[i] = base[i] + ((*now)[i] - (*start)[i]) * r.unit;
      label[i] = class_target(m, label_to_class(s.in.labels[i]), c, k);
    }
  });
  return StepRows{base, label, weight_span(r)};
}

ObjectiveRowLoss class_column_loss() {
  ObjectiveRowLoss loss;
  loss.kind = ObjectiveRowLoss::Kind::logistic;
  return loss;
}

// The facts of a class tree (see route_step_rule): the class columns damp; a tree grown
// on a row sample, on one of rows of uneven class weights (`uneven_weights`:
// MulticlassState::uneven_weights) or honest is tested too.
StepRouteFacts class_route_facts(const TarvoltModel& m, bool uneven_weights = false) {
  return step_route_facts(m, StepRouteFacts{.damped = true}, GrowthFacts{.uneven_weights = uneven_weights});
}

// The class tree's rule applied on its column (see gate_class_tree).
RuleApplied judge_class_tree(const MulticlassState& s, std::size_t c, DecisionTree& tree, double rate,
                             const LeafStepRule& rule, const ClassStepBase& at) {
  // Trees whose every step is within the gate are left as grown, unwalked.
  if (std::optional<RuleApplied> none =
          rule_finds_nothing(rule, tree, rate * class_score_unit(s), c < s.n_classes ? s.n_rows() : 0))
    return *none;
  const ClassStepRows r = class_step_rows(s, at.probs);
  std::vector<double> base, label;
  const StepRows rows = class_column_rows(s, c, r, at.now, at.start, base, label);
  return apply_leaf_step_rule(rule, s.binned, tree, rate, rows, nullptr, r.unit);
}

}  // namespace

GatedTree gate_class_tree(const MulticlassState& s, std::size_t c, DecisionTree& tree, double rate,
                          StepRoute route, const ClassStepBase& at, const ClassGateFinish& finish) {
  const TarvoltModel& m = s.model;
  const StepGateQuery query{class_column_loss(), route, class_route_facts(m, s.uneven_weights), m.lambda_reg};
  std::optional<RuleApplied> judged;
  if (const std::optional<LeafStepRule> rule = gate_rule(query)) judged = judge_class_tree(s, c, tree, rate, *rule, at);
  const std::span<const double> outputs = finish ? finish() : std::span<const double>{};
  return pass_step_gate(query, tree, rate, judged, outputs);
}

namespace {

RuleApplied judge_pair_tree(const MulticlassState& s, std::size_t a, std::size_t b, DecisionTree& tree,
                            double rate, const LeafStepRule& rule) {
  const TarvoltModel& m = s.model;
  const std::size_t k = s.n_classes, n = s.n_rows();
  if (std::optional<RuleApplied> none =
          rule_finds_nothing(rule, tree, rate * class_score_unit(s), a < k && b < k ? n : 0))
    return *none;
  const ClassStepRows r = class_step_rows(s, {});
  std::vector<double> log_a(n), log_b(n), log_rest(n), gap(n);
  par::parallel_for_from(n, par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double* p = r.probs.data() + i * k;
      log_a[i] = std::log(std::max(p[a], 1e-300));
      log_b[i] = std::log(std::max(p[b], 1e-300));
      log_rest[i] = k > 2 ? std::log(std::max(other_share(p, k, a, b), 1e-300))
                          : -std::numeric_limits<double>::infinity();
      const std::uint64_t y = label_to_class(s.in.labels[i]);
      gap[i] = class_target(m, y, a, k) - class_target(m, y, b, k);
    }
  });
  LeafStepRule pair_rule = rule;
  pair_rule.loss = PairRowLoss{log_b, log_rest};
  return apply_leaf_step_rule(pair_rule, s.binned, tree, rate, StepRows{log_a, gap, weight_span(r)}, nullptr,
                              r.unit);
}

}  // namespace

GatedTree gate_pair_tree(const MulticlassState& s, std::size_t a, std::size_t b, DecisionTree& tree, double rate) {
  const TarvoltModel& m = s.model;
  const StepGateQuery query{PairRowLoss{}, StepRoute::grown, class_route_facts(m, s.uneven_weights),
                             m.lambda_reg};
  return pass_step_gate(query, tree, rate,
                        [&](const LeafStepRule& rule) { return judge_pair_tree(s, a, b, tree, rate, rule); });
}

void grow_class_trees(MulticlassState& s, std::uint64_t round) {
  const std::size_t batch = classes_at_once(s);
  // Each class tree passed the step rule with the other classes held; the round is
  // judged as a whole from these scores once every class has moved.
  s.scores.save_to(s.round_start);
  if (s.eval_active) s.eval_start.assign(s.eval_margins.begin(), s.eval_margins.end());
  // Every draw is made on this thread in class order before the batch grows, and the
  // growers and leaf stage draw nothing, so the trees do not depend on the batching.
  // One class at a time: each join gathers the next class's scores on its way.
  TrainingScores gathered;
  for (std::size_t first = 0; first < s.n_classes; first += batch) {
    const std::size_t count = std::min(batch, s.n_classes - first);
    std::vector<ClassJob> jobs;
    jobs.reserve(count);
    for (std::size_t c = first; c < first + count; ++c)
      jobs.push_back(draw_class_job(s, round, c, std::exchange(gathered, TrainingScores{})));
    if (count == 1) {
      grow_class_job(s, jobs[0], round, &s.model);
      const std::size_t next = first + 1;
      if (next < s.n_classes && batch == 1) {
        join_class_job(s, jobs[0], next, &gathered);
        continue;
      }
    } else {
      const MulticlassState& shared = s;
      par::run_chunks(count, [&](std::size_t i) { grow_class_job(shared, jobs[i], round, nullptr); });
    }
    for (ClassJob& job : jobs) join_class_job(s, job);
  }
  keep_round_descent(s, s.round_start, s.eval_start, class_tree_rate(s.model));
}

}  // namespace tarvolt
