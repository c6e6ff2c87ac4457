// Trainer dispatch and the two fit bodies that end in it. This is the only file of
// the fit roads that calls into the training loops.
#include "fit/trainer_dispatch.hpp"

#include <array>
#include <utility>

#include "binning/eval_set.hpp"
#include "fit/corrective_refit.hpp"
#include "fit/fit_binned.hpp"
#include "fit/fit_checks.hpp"
#include "fit/fit_driver.hpp"
#include "grow/grow_oblivious.hpp"
#include "grow/grow_skeleton.hpp"
#include "model/model.hpp"
#include "multiclass/multiclass_trainer.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "refine/ensemble_margins.hpp"
#include "search/histogram.hpp"
#include "train/finite_scores.hpp"
#include "train/training.hpp"

namespace tarvolt {
namespace {

std::optional<std::span<const double>> as_span(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// A copy of the model for a fit to work on: every field but the trees, their sample
// sets, the bins and the encodings' tables, which a fit replaces without reading them
// (copying them would double a refit's memory; the tables of high-cardinality tuples
// hold millions of entries). The fit moves it into the model only once it completes,
// so a fit that fails, a broken invariant or an allocation failure, leaves the model
// as it was before the call.
// The histogram buffers, row copies, partition scratch and oblivious levels' ordered
// moments the growers of this thread kept between trees are freed when the fit
// returns, however it returns. (Workers of the fit's own pool free theirs when the
// pool ends.)
struct HistogramReserveRelease {
  HistogramReserveRelease() = default;
  HistogramReserveRelease(const HistogramReserveRelease&) = delete;
  HistogramReserveRelease& operator=(const HistogramReserveRelease&) = delete;
  ~HistogramReserveRelease() {
    release_histogram_buffers();
    release_grower_buffers();
    release_oblivious_buffers();
  }
};

// The ordered statistics' maps, one entry per distinct key (or pair, or triple).
std::array<std::vector<CategoryValueMap>*, 6> ordered_map_fields(TarvoltModel& m) {
  return {&m.ordered_ctr_maps,      &m.ordered_ctr_count_maps,      &m.ordered_ctr_pair_maps,
          &m.ordered_ctr_pair_count_maps, &m.ordered_ctr_triple_maps, &m.ordered_ctr_triple_count_maps};
}

// Hands the encodings' tables of a cancelled fit's working copy to a thread of their
// own to free (see destroy_in_background): freeing them here would hold back the
// stop for seconds.
void discard_tables_of_cancelled_fit(TarvoltModel& m) noexcept {
  struct Tables {
    std::vector<CfeTable> cfe, resid;
    std::array<std::vector<CategoryValueMap>, 6> maps;
  } tables{std::exchange(m.cfe_tables, {}), std::exchange(m.cfe_resid_tables, {}), {}};
  const auto map_fields = ordered_map_fields(m);
  for (std::size_t i = 0; i < map_fields.size(); ++i) tables.maps[i] = std::exchange(*map_fields[i], {});
  par::destroy_in_background(tables);
}

TarvoltModel working_copy(TarvoltModel& m) {
  std::vector<DecisionTree> trees = std::exchange(m.trees, {});
  U64Lists in_sample = std::exchange(m.tree_in_sample, {});
  std::optional<BinnedData> bins = std::exchange(m.binned, std::nullopt);
  std::vector<CfeTable> cfe_tables = std::exchange(m.cfe_tables, {});
  std::vector<CfeTable> resid_tables = std::exchange(m.cfe_resid_tables, {});
  const std::array<std::vector<CategoryValueMap>*, 6> map_fields = ordered_map_fields(m);
  std::array<std::vector<CategoryValueMap>, 6> maps;
  for (std::size_t i = 0; i < maps.size(); ++i) maps[i] = std::exchange(*map_fields[i], {});
  const auto put_back = [&] {
    m.trees = std::move(trees);
    m.tree_in_sample = std::move(in_sample);
    m.binned = std::move(bins);
    m.cfe_tables = std::move(cfe_tables);
    m.cfe_resid_tables = std::move(resid_tables);
    for (std::size_t i = 0; i < maps.size(); ++i) *map_fields[i] = std::move(maps[i]);
  };
  try {
    TarvoltModel copy = m;
    put_back();
    return copy;
  } catch (...) {
    put_back();
    throw;
  }
}

}  // namespace

void dispatch_trainer(TarvoltModel& m, const TrainerCall& c) {
  TV_CHECK(c.bins != nullptr, "trainer called without bins");
  if (m.task.kind() == TaskKind::multiclass) {
    // The multiclass trainer takes the user's init_score and eval_init_score and no
    // sample weights.
    train_multiclass(m, *c.bins, c.y, c.n_rows, c.bins->n_features, c.n_rounds, c.eval,
                     c.init_score, c.eval_init_score);
    check_final_class_scores_finite(m, c.init_score.value_or(std::span<const double>{}));
    return;
  }
  train_single_output(m, *c.bins, c.y, c.n_rows, c.bins->n_features, c.n_rounds, c.eval, c.x_raw,
                      c.n_features_raw, c.start_scores, c.eval_init_score, c.sample_weight);
  CorrectiveInputs refit;
  refit.bins = c.bins;
  refit.train = RawRows{c.x_raw, c.n_rows, c.y};
  refit.n_cols = c.n_features_raw;
  refit.start_scores = c.start_scores;
  refit.sample_weight = c.sample_weight;
  if (c.eval) refit.eval = RawRows{c.eval_x_raw, c.eval->n_rows, c.eval->y};
  refit.eval_init_score = c.eval_init_score;
  refit_corrective_blocks(m, refit);
  check_final_scores_finite(m, EnsembleRows{c.bins, c.y, c.n_rows, c.start_scores});
}

void compact_trained_trees(TarvoltModel& m) {
  for (DecisionTree& t : m.trees) t.compact();
}

namespace {

void fit_working_copy(TarvoltModel& m, FitInputs&& in) {
  validate_fit_inputs(m, in);
  PreparedFit p = prepare_fit(m, in);
  TrainerCall call;
  call.bins = &p.bins;
  call.y = in.labels();
  call.n_rows = in.n_rows;
  call.n_rounds = in.n_rounds;
  call.eval = p.eval ? &*p.eval : nullptr;
  if (p.eval) call.eval_x_raw = p.eval->x_raw;
  call.x_raw = in.rows();
  call.n_features_raw = in.n_features;
  call.start_scores = as_span(p.start_scores);
  call.init_score = as_span(in.init_score);
  call.eval_init_score = as_span(in.eval_init_score);
  call.sample_weight = as_span(in.sample_weight);
  dispatch_trainer(m, call);
  check_trained_state_finite(m);
  compact_trained_trees(m);
  // Phase 16: the bins replace those of an earlier fit, without the row-major codes
  // that only the histograms of training read.
  m.binned = std::move(p.bins);
  m.binned->release_row_major_cache();
}

void fit_binned_working_copy(TarvoltModel& m, FitBinnedInputs&& in) {
  validate_fit_binned_inputs(m, in);
  std::optional<std::vector<double>> start = prepare_fit_binned(m, in);
  TrainerCall call;
  call.bins = &in.bins;
  call.y = in.y;
  call.n_rows = in.n_rows;
  call.n_rounds = in.n_rounds;
  call.eval = in.eval ? &*in.eval : nullptr;
  if (in.eval) call.eval_x_raw = in.eval->x_raw;
  call.x_raw = in.x_raw;
  call.n_features_raw = in.n_features_raw;
  call.start_scores = as_span(start);
  call.init_score = as_span(in.init_score);
  // A dataset carries no evaluation starting scores.
  call.sample_weight = as_span(in.sample_weight);
  dispatch_trainer(m, call);
  check_trained_state_finite(m);
  compact_trained_trees(m);
  m.binned = std::move(in.bins);
  m.binned->release_row_major_cache();
}

}  // namespace

void fit_core(TarvoltModel& model, FitInputs&& in) {
  const HistogramReserveRelease release;
  TarvoltModel m = working_copy(model);
  try {
    fit_working_copy(m, std::move(in));
  } catch (const Cancelled&) {
    discard_tables_of_cancelled_fit(m);
    throw;
  }
  model = std::move(m);
}

void fit_binned_core(TarvoltModel& model, FitBinnedInputs&& in) {
  const HistogramReserveRelease release;
  TarvoltModel m = working_copy(model);
  try {
    fit_binned_working_copy(m, std::move(in));
  } catch (const Cancelled&) {
    discard_tables_of_cancelled_fit(m);
    throw;
  }
  model = std::move(m);
}

}  // namespace tarvolt
