// The loops' guard against overflow: finite but extreme input (weights, labels or
// starting scores near the float64 limit) can drive training scores or gradient sums
// to infinity or NaN, and every later tree and prediction would inherit it.
#pragma once

#include <cstdint>
#include <span>

#include "model/setting_kinds.hpp"

namespace tarvolt {

struct EnsembleRows;
struct TarvoltModel;

// ValueError naming the round and the likely cause when a training score, or the
// sum of the round's gradients or hessians, is not finite. The fit then fails like
// any other and leaves the model as it was before the call.
// `score_max` is the largest score whose prediction is finite (see max_finite_score).
void check_round_finite(std::span<const double> scores, std::span<const double> grad,
                        std::span<const double> hess, std::uint64_t round, double score_max);

// The largest training score whose prediction is still finite: ln(DBL_MAX) for
// "poisson", which predicts exp(score); +infinity for every other task.
double max_finite_score(TaskKind task);

// The same guard over a finished single-output ensemble, whose leaves the steps
// after the last round (refinement, leaf re-splitting, corrective block weights)
// changed after the round check saw them. ValueError when the trees' largest values
// (times their rates, plus the largest starting score) add up beyond the float64
// range, so that some row would score an infinity; and, for a task whose prediction
// overflows below that ("poisson"), when a training row's score passes
// max_finite_score. The training rows are scored only in that second case and only
// when a cheap bound does not already rule it out; an ensemble with splits on the
// running score is left to the round check there (the bins cannot score it).
void check_final_scores_finite(const TarvoltModel& m, const EnsembleRows& rows);

// The first of these checks over a finished "multiclass" ensemble: ValueError when
// some class's trees (largest values and leaf terms times their rates, plus the
// largest class start score or init_score) add up beyond the float64 range. Its
// margins have no link that overflows below that.
void check_final_class_scores_finite(const TarvoltModel& m, std::span<const double> init_score);

// The same guard over what a finished fit leaves behind (the steps after the last
// round included): ValueError when the start score (beyond max_finite_score for its
// task), a class start score or a leaf value of a tree is not finite.
void check_trained_state_finite(const TarvoltModel& m);

}  // namespace tarvolt
