// The multiclass training loop: set-up, one softmax round after another, and the
// wrap-up.
#include "multiclass/multiclass_trainer.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "grow/grow_best_first.hpp"
#include "leaf/leaf_experts.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/multiclass_passes.hpp"
#include "multiclass/multiclass_state.hpp"
#include "multiclass/multiclass_validation.hpp"
#include "multiclass/pair_rounds.hpp"
#include "multiclass/multi_output_round.hpp"
#include "multiclass/ordered_multi_round.hpp"
#include "numeric/saturating.hpp"
#include "objective/class_labels.hpp"
#include "objective/objectives.hpp"
#include "objective/softmax.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/route_facts.hpp"
#include "train/finite_scores.hpp"
#include "train/training_dispatch.hpp"
#include "train/training_validation.hpp"

namespace tarvolt {
namespace {

// Trees reserved up front; a huge round count that early stopping cuts short grows the
// list on demand past this.
constexpr std::uint64_t MAX_RESERVED_TREES = 65536;

// Rows x K start scores: `given` when it holds exactly that many values, zeros when it
// is given with another length, else every row a copy of class_base_scores when that
// has K entries, else zeros.
std::vector<double> start_scores(const TarvoltModel& m, std::size_t rows, std::size_t k,
                                 std::optional<std::span<const double>> given) {
  const std::size_t cells = rows * k;
  if (given) {
    if (given->size() == cells) return std::vector<double>(given->begin(), given->end());
    return std::vector<double>(cells, 0.0);
  }
  std::vector<double> out(cells, 0.0);
  if (m.class_base_scores.size() == k)
    for (std::size_t r = 0; r < rows; ++r)
      std::copy(m.class_base_scores.begin(), m.class_base_scores.end(), out.begin() + r * k);
  return out;
}

// A model read from a file skips the constructor's clamps; the trainer applies the
// temperature's own (a temperature of 0 would divide by zero).
double bounded_temperature(double t) {
  apply_normalization(t, kModelFields[static_cast<std::size_t>(FieldId::jensen_train_temp)].normalization);
  return t;
}

void scale_scores(std::vector<double>& scores, double f) {
  for (double& v : scores) v *= f;
}

// A fit that fails part way leaves the stored start scores as the model had them.
struct TemperatureGuard {
  MulticlassState& s;
  ~TemperatureGuard() {
    if (s.tempered()) s.model.class_base_scores = s.model_base_scores;
  }
};

void set_up_multiclass(MulticlassState& s) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  TV_CHECK(s.in.labels.size() >= n, "fewer labels than training rows");
  TV_CHECK(s.binned.n_rows == s.in.n_rows, "bins of another row count");

  // 1: classes, scores and probabilities (each class's gradients live with its trees).
  const std::uint64_t k = multiclass_class_count(s.in.labels.first(n));
  TV_CHECK(k <= MAX_MULTICLASS_CLASSES, "class count beyond the multiclass limit");
  s.n_classes = static_cast<std::size_t>(k);
  m.n_classes = k;
  // The loop descends softmax(s / T) and so fits scores of T times the log-odds; the
  // model is to predict the probabilities the loop trained. The loop runs on its own
  // scale: the stored and the given start scores (both on the model's scale) times T,
  // and the trees scaled back by 1 / T once the rounds end (end_loop_temperature).
  // The temperature is set once the stored start scores are on the loop's scale, so
  // the guard never puts back a copy that was not taken.
  const double temperature = bounded_temperature(m.jensen_train_temp);
  if (!is_plain_temperature(temperature)) {
    s.model_base_scores = m.class_base_scores;
    for (double& v : m.class_base_scores) v *= temperature;
  }
  s.temperature = temperature;
  s.scores.start(start_scores(m, n, s.n_classes, s.in.init_score));
  if (s.tempered() && s.in.init_score) s.scores.scale(s.temperature);
  s.probs.assign(n * s.n_classes, 0.0);

  // 2: trees per class, rate scale, tree capacity, weights.
  s.members = m.n_trees_per_round;
  m.multiclass_trees_per_class = std::max<std::uint64_t>(m.n_trees_per_round, 1);
  m.multiclass_tree_lr_scale = 1.0;
  const std::uint64_t planned =
      saturating_mul(saturating_mul(k, s.in.n_rounds), m.multiclass_trees_per_class);
  m.trees.reserve(m.trees.size() + static_cast<std::size_t>(std::min(planned, MAX_RESERVED_TREES)));
  m.dart_tree_weights.clear();
  s.weight_unit = class_weight_unit(m.class_weights, s.n_classes);
  s.uneven_weights = uneven_loss_weights(m, s.in.labels.first(n), std::nullopt, s.n_classes);

  // 3: generator, policy, leaf budget.
  s.rng = ChaCha12Rng(m.seed);
  s.grow_policy = m.grow_policy;
  s.leaf_budget = default_leaf_budget(m.max_leaves, m.max_depth);

  // 4: evaluation margins and the best-loss bookkeeping.
  s.eval_active = s.in.eval != nullptr && s.in.eval->n_rows > 0;
  if (s.eval_active) {
    TV_CHECK(s.in.eval->y.size() >= s.n_eval(), "fewer evaluation labels than evaluation rows");
    s.eval_margins = start_scores(m, s.n_eval(), s.n_classes, s.in.eval_init_score);
    if (s.tempered() && s.in.eval_init_score) scale_scores(s.eval_margins, s.temperature);
  }
  s.stop = MulticlassStop{};
  s.stop.early_stopping = m.early_stopping_rounds != 0;

  // 5: monotone signs, member factor, count shrinkage.
  s.monotone_signs = m.monotone_constraints;
  s.monotone_signs.resize(static_cast<std::size_t>(s.in.n_features), 0);
  s.member_factor = s.members >= 2 ? 1.0 / static_cast<double>(s.members) : 1.0;
  s.count_shrink = m.ordered_boost && !m.prob_avg ? 4.0 : 0.0;
  s.catpair = jit_catpair_settings(m);

  // 6: categorical-tuple settings (a NaN smoothing counts as on).
  s.cat_tuple.reset();
  if (m.cat_tuple_lookups && !(m.cat_lookup_smooth <= 0.0) &&
      has_two_lookup_categorical_features(s.binned))
    s.cat_tuple = cat_tuple_settings_of(m);

  // 7: ordered multi-output buckets: B trees per member and class, each a 1/B share.
  const std::uint64_t buckets = ordered_multi_bucket_count(m, s.in.n_rows);
  if (buckets != 0) {
    m.multiclass_trees_per_class = saturating_mul(buckets, std::max<std::uint64_t>(m.n_trees_per_round, 1));
    m.multiclass_tree_lr_scale = 1.0 / static_cast<double>(buckets);
  }
  set_up_bucket_tracks(s.buckets, m.seed, buckets, m.class_base_scores, n, s.n_classes);

  // 8: class-pair rounds and fold-ordered score tracks (after the scores they copy).
  s.pair_rounds = pair_rounds_apply(m, s.n_classes);
  const std::uint64_t folds = fold_ordered_count(m, s.in.n_rows, s.pair_rounds);
  set_up_fold_tracks(s.folds, m.seed, folds, s.scores, n, s.n_classes);
  s.debug_folds = std::getenv("TVT_DEBUG_FOB") != nullptr;
  if (s.debug_folds)
    write_stderr_line(std::string("[fob-debug] fold_ordered=") + std::to_string(m.fold_ordered) +
                      " multi_output=" + (m.multi_output_tree ? "true" : "false") +
                      " ordered_multi=" + (s.buckets.on ? "true" : "false") +
                      " n_rows=" + std::to_string(n) + " -> use_fob=" + (s.folds.on ? "true" : "false") +
                      " fob_f=" + std::to_string(s.folds.n_folds) + "\n");

  // 9: the bins' row-major cache, used by the growers.
  s.binned.build_row_major_cache();
}

}  // namespace

std::size_t MulticlassState::n_eval() const {
  return in.eval ? static_cast<std::size_t>(in.eval->n_rows) : 0;
}

void train_multiclass(TarvoltModel& model, BinnedData& binned, std::span<const double> labels,
                      std::uint64_t n_rows, std::uint64_t n_features, std::uint64_t n_rounds,
                      const EvalSet* eval_set, std::optional<std::span<const double>> init_score,
                      std::optional<std::span<const double>> eval_init_score) {
  MulticlassState s(model, binned,
                    MulticlassInputs{labels, n_rows, n_features, n_rounds, eval_set, init_score,
                                     eval_init_score});
  const TemperatureGuard guard{s};
  set_up_multiclass(s);
  MultiOutputGrads multi_output_grads;
  for (std::uint64_t round = 0; round < n_rounds; ++round) {
    poll_cancel();
    if (model.diversity_penalty > 0.0)
      update_feature_usage_ema(model, static_cast<std::size_t>(n_features));
    // Ordered and fold-ordered rows take their probabilities from their own tracks.
    if (s.buckets.on) fill_ordered_scores(s.buckets, s.n_rows(), s.n_classes);
    if (s.folds.on) {
      fill_out_of_fold_scores(s.folds, s.n_rows(), s.n_classes);
      fill_fold_probabilities(s.folds, s.n_rows(), s.n_classes, s.temperature);
    }
    const bool own_scores = !s.buckets.on && !s.folds.on;
    const std::span<const double> round_scores = s.buckets.on ? std::span<const double>(s.buckets.ordered_scores)
                                                 : s.folds.on ? std::span<const double>(s.folds.out_of_fold)
                                                              : s.scores.values();
    // The last round's judge may have left the probabilities of the training scores.
    const bool ready = std::exchange(s.next_probs_ready, false);
    s.probs_loss.reset();
    if (ready) s.probs_loss = s.next_probs_loss;
    if (!ready || !own_scores)
      class_probabilities(round_scores, s.probs, s.n_rows(), s.n_classes, s.temperature);
    if (s.folds.on) {
      s.folds.model_probs.resize(s.probs.size());
      if (!ready) class_probabilities(s.scores, s.folds.model_probs, s.n_rows(), s.n_classes, s.temperature);
    }
    if (s.pair_rounds)
      grow_pair_round(s, round);
    else if (!model.multi_output_tree)
      grow_class_trees(s, round);
    else if (s.buckets.on)
      grow_ordered_multi_round(s, multi_output_grads, round);
    else
      grow_multi_output_round(s, multi_output_grads, round);
    check_round_finite(s.scores, {}, {}, round, max_finite_score(model.task.kind()));
    // The backfit comes before the validation, so that every recorded loss is the loss
    // of the trees as the round leaves them.
    if (is_backfit_round(model, round)) {
      backfit_multiclass_trees(s);
      s.next_probs_ready = false;
    }
    if (validate_multiclass_round(s, round)) break;
  }
  s.buckets = BucketTracks{};
  s.folds = FoldTracks{};
  finish_multiclass_rounds(s);
  end_loop_temperature(s);
  run_multiclass_wrap_up(s);
}

}  // namespace tarvolt
