// Trainer dispatch and the two fit bodies that end in it. This is the only file of
// the fit roads that calls into the training loops.
#include "fit/trainer_dispatch.hpp"

#include "fit/fit_binned.hpp"
#include "fit/fit_checks.hpp"
#include "fit/fit_driver.hpp"
#include "model/model.hpp"
#include "multiclass/multiclass_trainer.hpp"
#include "platform/errors.hpp"
#include "train/training.hpp"

namespace tarvolt {
namespace {

std::optional<std::span<const double>> as_span(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

}  // namespace

void dispatch_trainer(TarvoltModel& m, const TrainerCall& c) {
  TV_CHECK(c.bins != nullptr, "trainer called without bins");
  if (m.task == "multiclass") {
    // The multiclass trainer takes the user's init_score and eval_init_score and no
    // sample weights.
    train_multiclass(m, *c.bins, c.y, c.n_rows, c.bins->n_features, c.n_rounds, c.eval,
                     c.init_score, c.eval_init_score);
    return;
  }
  train_single_output(m, *c.bins, c.y, c.n_rows, c.bins->n_features, c.n_rounds, c.eval, c.x_raw,
                      c.n_features_raw, c.start_scores, c.eval_init_score, c.sample_weight);
  // The corrective block refit runs here (bins, raw rows, targets, starting scores and
  // the evaluation rows when present) once it exists.
}

void fit_core(TarvoltModel& m, FitInputs&& in) {
  validate_fit_inputs(m, in);
  PreparedFit p = prepare_fit(m, in);
  TrainerCall call;
  call.bins = &p.bins;
  call.y = in.y;
  call.n_rows = in.n_rows;
  call.n_rounds = in.n_rounds;
  call.eval = p.eval ? &*p.eval : nullptr;
  call.x_raw = in.x;
  call.n_features_raw = in.n_features;
  call.start_scores = as_span(p.start_scores);
  call.init_score = as_span(in.init_score);
  call.eval_init_score = as_span(in.eval_init_score);
  call.sample_weight = as_span(in.sample_weight);
  dispatch_trainer(m, call);
  // Phase 16: the bins replace those of an earlier fit.
  m.binned = std::move(p.bins);
}

void fit_binned_core(TarvoltModel& m, FitBinnedInputs&& in) {
  validate_fit_binned_inputs(m, in);
  std::optional<std::vector<double>> start = prepare_fit_binned(m, in);
  TrainerCall call;
  call.bins = &in.bins;
  call.y = in.y;
  call.n_rows = in.n_rows;
  call.n_rounds = in.n_rounds;
  call.eval = in.eval ? &*in.eval : nullptr;
  call.x_raw = in.x_raw;
  call.n_features_raw = in.n_features_raw;
  call.start_scores = as_span(start);
  call.init_score = as_span(in.init_score);
  // A dataset carries no evaluation starting scores.
  call.sample_weight = as_span(in.sample_weight);
  dispatch_trainer(m, call);
  m.binned = std::move(in.bins);
}

}  // namespace tarvolt
