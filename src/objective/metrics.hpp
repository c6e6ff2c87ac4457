// Validation losses of the single-output tasks, the whole-ensemble evaluation loss
// and the row softmax of the multiclass trainer.
#pragma once

#include <cstddef>
#include <span>

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;
struct EvalSet;

// Loss of the first n margins against the labels for the model's task (lower is
// better): "binary"/"rank" mean log loss or 1 - AUC (eval_metric), "poisson" mean
// deviance, every other task mean squared error. n = 0 gives NaN.
double eval_loss(const TarvoltModel& model, std::span<const double> labels,
                 std::span<const double> margins, std::size_t n);

// 1 - AUC of the first n rows (positive: label > 0.5) by tie-averaged ranks; margins
// within 1e-12 of a group's first margin share its rank. Needs both classes.
double one_minus_auc(std::span<const double> labels, std::span<const double> margins,
                     std::size_t n);

// Loss of the whole ensemble on the evaluation rows' raw values, margins rebuilt from
// scratch (soft routing when bandwidth > 0). `eval_start` is used only when it holds
// one value per evaluation row; +inf without usable evaluation rows.
double eval_set_loss(const TarvoltModel& model, const BinnedData& binned, const EvalSet* eval,
                     std::span<const double> eval_start, std::size_t n_features,
                     double bandwidth, std::span<const double> scales);

// Row-major n_rows x k margins to probabilities, each row shifted by its maximum
// (NaN entries skipped) before exponentiating.
void softmax_rows(std::span<const double> margins, std::span<double> out, std::size_t n_rows,
                  std::size_t k);

}  // namespace tarvolt
