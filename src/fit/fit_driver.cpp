// Phases 1 to 14 of the fit driver: bin budget and binning, supervised regrouping,
// split settings, derived-feature state, interaction columns, the evaluation set,
// virtual features, width and reset, base score and starting scores.
#include "fit/fit_driver.hpp"
#include "fit/monotone_checks.hpp"

#include <algorithm>

#include "derived/interactions.hpp"
#include "derived/virtual_phase.hpp"
#include "fit/base_score.hpp"
#include "fit/derived_columns.hpp"
#include "fit/fit_checks.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "train/vertical_prior.hpp"

namespace tarvolt {
namespace {

// Largest candidate pool of the supervised regrouping, and the least num_bins setting
// for which regrouping is worth it.
constexpr std::uint64_t SUPERVISED_POOL_CAP = 512;
constexpr std::uint64_t SUPERVISED_MIN_NUM_BINS = 4;
constexpr double SUPERVISED_LAMBDA = 1.0;

std::optional<std::span<const double>> as_span(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

}  // namespace

void validate_fit_inputs(const TarvoltModel& m, const FitInputs& in) {
  std::uint64_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(in.n_rows, in.n_features, &cells) && in.rows().size() == cells,
           "training matrix size differs from n_rows x n_features");
  check_y_length(in.labels().size(), in.n_rows);
  check_has_rows(in.n_rows);
  check_has_columns(in.n_features);
  check_num_bins(m.num_bins);
  check_multiclass_labels(m.task.kind(), in.labels());
  if (in.init_score)
    check_init_score_length(in.init_score->size(), expected_score_length(m.task.kind(), in.n_rows, in.labels()));
  check_sample_weight_task(m.task.kind(), in.sample_weight.has_value());
  if (in.sample_weight) check_sample_weight_length(in.sample_weight->size(), in.n_rows);
  if (in.eval) {
    const RawEvalRows& e = in.eval.value();
    TV_CHECK(!__builtin_mul_overflow(e.n_rows, e.n_features, &cells) && e.x.size() == cells,
             "evaluation matrix size differs from rows x width");
    check_eval_shapes(e.n_features, in.n_features, e.y.size(), e.n_rows);
    check_multiclass_eval_labels(m.task.kind(), e.y, in.labels());
  }
  if (in.eval_init_score) {
    check_eval_init_score_has_eval(in.eval.has_value());
    check_eval_init_score_length(in.eval_init_score->size(),
                                 expected_score_length(m.task.kind(), in.eval->n_rows, in.labels()));
  }
  check_labels(m.task, in.labels(), "y");
  if (in.eval) check_labels(m.task, in.eval->y, "eval_y");
  if (in.sample_weight) check_sample_weights(*in.sample_weight);
  if (in.init_score) check_scores_finite(*in.init_score, "init_score");
  if (in.eval_init_score) check_scores_finite(*in.eval_init_score, "eval_init_score");
  check_list_fits_width("cat_features", m.cat_features, in.n_features, "false");
  check_list_fits_width("monotone_constraints", m.monotone_constraints, in.n_features, "0");
  check_monotone_combinations(m, m.cat_features);
  check_class_weights(m.task.kind(), m.class_weights, in.labels());
  check_row_weight_sum(m, in.labels(), as_span(in.sample_weight));
}

BinBudget fit_bin_budget(std::uint64_t num_bins, std::uint64_t n_rows, bool supervised_bins) {
  BinBudget b;
  b.effective = effective_bin_count(num_bins, n_rows);
  b.build = b.effective;
  if (supervised_bins) {
    // A finer pool (up to 4x the budget, one bin per 2 rows, 512 at most) for the
    // regrouping to merge back; never coarser than the budget itself.
    const std::uint64_t pool = std::min({4 * b.effective, std::max<std::uint64_t>(32, n_rows / 2),
                                         SUPERVISED_POOL_CAP});
    b.build = std::max(b.effective, pool);
  }
  return b;
}

SupervisedTargets supervised_bin_targets(TaskKind task, std::span<const double> y, std::uint64_t n_rows) {
  SupervisedTargets t;
  const std::size_t filled = std::min<std::size_t>(n_rows, y.size());
  const double denom = static_cast<double>(std::max<std::uint64_t>(n_rows, 1));
  if (task == TaskKind::multiclass) {
    std::uint64_t top = 0;
    for (double v : y) top = std::max(top, label_to_class(v));
    // Fewer than two classes, no labels or a saturated label still give two columns.
    t.k = (y.empty() || top < 2 || top == ~std::uint64_t{0}) ? 2 : static_cast<std::size_t>(top + 1);
    TV_CHECK(t.k <= MAX_MULTICLASS_CLASSES, "class count beyond the multiclass limit");
    std::vector<double> freq(t.k, 0.0);
    std::vector<std::size_t> cls(filled);
    for (std::size_t r = 0; r < filled; ++r) {
      cls[r] = static_cast<std::size_t>(std::min<std::uint64_t>(label_to_class(y[r]), t.k - 1));
      freq[cls[r]] += 1.0;
    }
    for (double& f : freq) f /= denom;
    t.y.assign(n_rows * t.k, 0.0);
    for (std::size_t r = 0; r < filled; ++r)
      for (std::size_t k = 0; k < t.k; ++k)
        t.y[r * t.k + k] = (k == cls[r] ? 1.0 : 0.0) - freq[k];
    return t;
  }
  t.k = 1;
  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean = sum / denom;
  t.y.assign(n_rows, 0.0);
  for (std::size_t r = 0; r < filled; ++r) t.y[r] = y[r] - mean;
  return t;
}

BinnedData bin_training_matrix(const TarvoltModel& m, std::span<const double> x,
                               std::uint64_t n_rows, std::uint64_t n_features,
                               std::span<const double> y, const BinBudget& budget) {
  BinnedData bins =
      BinnedData::build(x, n_rows, n_features, budget.build, m.cat_features, m.max_cat_bins);
  if (!m.supervised_bins || budget.effective >= budget.build) return bins;
  if (m.num_bins < SUPERVISED_MIN_NUM_BINS || bins.n_rows == 0) return bins;
  const SupervisedTargets t = supervised_bin_targets(m.task.kind(), y, n_rows);
  if (t.y.size() < t.k * bins.n_rows) return bins;
  double sq = 0.0;
  for (double v : t.y) sq += v * v;
  const double penalty = sq / static_cast<double>(bins.n_rows);
  merge_all_bins_supervised(bins, budget.effective, t.y, t.k, SUPERVISED_LAMBDA, penalty);
  return bins;
}

void copy_split_settings(const TarvoltModel& m, BinnedData& bins) {
  bins.split_pessimism = m.split_pessimism;
  bins.cat_prototype_bins = m.cat_prototype_bins;
  bins.cat_audit_strength = m.cat_audit_strength;
  bins.split_contrast_penalty = m.split_contrast_penalty;
  bins.signal_gate = m.signal_gate;
}

void clear_derived_feature_state(TarvoltModel& m) {
  m.numeric_interaction_pairs.clear();
  m.numeric_interaction_edges.clear();
  m.categorical_interaction_pairs.clear();
  m.categorical_interaction_edges.clear();
  m.sumdiff_pairs.clear();
  m.sumdiff_edges.clear();
  m.feature_usage_ema.clear();
}

EvalSet build_eval_set(const TarvoltModel& m, const BinnedData& bins,
                       std::span<const double> eval_x, std::uint64_t n_eval,
                       std::uint64_t n_features, std::vector<double> eval_y,
                       const EncodedColumnEdges& encoded) {
  EvalSet ev;
  ev.codes = bin_rows_column_major(eval_x, n_eval, n_features, bins.bin_edges, bins.is_categorical,
                                   bins.other_category_rows);
  const std::size_t n_num = m.numeric_interaction_pairs.size();
  const std::size_t n_cat = m.categorical_interaction_pairs.size();
  // Same columns, same order as prediction rebuilds them: products, then pair codes.
  std::vector<std::vector<double>> derived = interaction_columns(m, eval_x, n_eval, n_features);
  TV_CHECK(derived.size() == n_num + n_cat, "interaction columns differ from the pairs");
  const std::vector<std::vector<double>> products(derived.begin(), derived.begin() + n_num);
  const std::vector<std::vector<double>> pair_codes(derived.begin() + n_num, derived.end());
  if (n_num > 0) append_columns_with_edges(ev.codes, n_eval, products, m.numeric_interaction_edges);
  // The pair-code columns follow the raw features and the products in the matrix.
  const std::size_t first_pair = static_cast<std::size_t>(n_features) + n_num;
  if (n_cat > 0)
    append_columns_with_categories(ev.codes, n_eval, pair_codes, m.categorical_interaction_edges,
                                   bins.other_category_rows, first_pair);
  append_encoded_eval_columns(m, encoded, eval_x, n_eval, n_features, ev.codes);
  if (m.cat_lookup_smooth > 0.0) {
    ev.cat_codes = bin_categorical_and_hashed(eval_x, n_eval, n_features, m.cat_features,
                                              bins.is_categorical, bins.bin_edges,
                                              bins.other_category_rows);
    // Prediction codes lookup buckets over the whole widened row, where a product
    // column (neither categorical nor hashed) has bucket 0; the pair columns keep
    // their feature ids only behind those blocks.
    ev.cat_codes.resize(ev.cat_codes.size() + n_num * n_eval, 0);
    if (n_cat > 0)
      append_columns_with_categories(ev.cat_codes, n_eval, pair_codes,
                                     m.categorical_interaction_edges, bins.other_category_rows,
                                     first_pair);
  }
  ev.y = std::move(eval_y);
  ev.n_rows = n_eval;
  return ev;
}

void clear_training_results(TarvoltModel& m) {
  m.trees.clear();
  m.tree_in_sample.clear();
  m.dart_tree_weights.clear();
  m.val_losses.clear();
  m.best_round = 0;
  m.n_classes = 0;
  m.multiclass_trees_per_class = 1;
  m.multiclass_tree_lr_scale = 1.0;
  m.vertical_prior = VerticalPrior{};
  m.cat_offset_maps.clear();
  note_built_soft_predict_bandwidth(m);
  m.soft_predict_bandwidth = *m.built_soft_predict_bandwidth;
}

void reset_for_fit(TarvoltModel& m, const BinnedData& bins) {
  m.n_features = bins.n_features;
  clear_training_results(m);
}

std::optional<std::vector<double>> fit_starting_scores(
    TarvoltModel& m, std::span<const double> x, std::span<const double> y, std::uint64_t n_rows,
    std::uint64_t n_features, const std::optional<std::vector<double>>& init_score,
    std::optional<std::span<const double>> sample_weight) {
  if (init_score) {
    m.vertical_prior = VerticalPrior{};
    return *init_score;
  }
  return fit_vertical_prior(m, x, y, n_rows, n_features, sample_weight);
}

PreparedFit prepare_fit(TarvoltModel& m, FitInputs& in) {
  PreparedFit p;
  // Phases 1-2: bin budget, binning, supervised regrouping.
  p.budget = fit_bin_budget(m.num_bins, in.n_rows, m.supervised_bins);
  p.bins = bin_training_matrix(m, in.rows(), in.n_rows, in.n_features, in.labels(), p.budget);
  // Phase 3.
  copy_split_settings(m, p.bins);
  // Phase 4.
  clear_derived_feature_state(m);
  // Phase 5: automatic interaction columns (probe boosting, products, pair codes).
  add_interaction_columns(m, p.bins, in.rows(), in.n_rows, in.n_features, in.labels(), in.n_rounds,
                          p.budget.effective);
  // Phases 6-9: ordered target statistics, fold evidence, demotion, residual rounds.
  const EncodedColumnEdges encoded = fit_encoding_phases(m, p.bins, in.rows(), in.labels(), in.n_rows,
                                                         in.n_features, p.budget.effective);

  // Phase 10: the evaluation set. It always keeps its raw rows, as a dataset's does:
  // the virtual-feature search, the prior's starting scores and the post-training
  // trials (leaf terms, soft-leaf bandwidth) all judge on them.
  if (in.eval) {
    RawEvalRows& e = *in.eval;
    p.eval = build_eval_set(m, p.bins, e.x, e.n_rows, in.n_features, std::move(e.y), encoded);
    p.eval->x_raw = std::move(e.x);
  }
  // Phase 11: virtual features found by the search, registered in the bins and the
  // evaluation set.
  add_virtual_features(m, p.bins, p.eval ? &*p.eval : nullptr, in.rows(), in.n_rows, in.n_features,
                       in.labels());

  // Phase 12.
  reset_for_fit(m, p.bins);
  // Phase 13.
  set_base_score(m, in.labels(), in.n_rows, as_span(in.sample_weight));
  // Phase 14.
  p.start_scores = fit_starting_scores(m, in.rows(), in.labels(), in.n_rows, in.n_features, in.init_score,
                                       as_span(in.sample_weight));
  return p;
}

}  // namespace tarvolt
