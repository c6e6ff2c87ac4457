// Corrective block weights on block outputs: fits, losses, folds and the tests.
#include "refine/corrective_blocks.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "numeric/solve_spd.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Bounds each weight on both sides. The Newton fit clamps to it at every step, and final_weight
// clamps again, which is what limits the ridge weights, as their solve has no bound of its own.
constexpr double WEIGHT_LIMIT = 5.0;
constexpr int LOGISTIC_ITERATIONS = 12;
constexpr double LOGISTIC_STOP = 1e-5;
// Scores are cut to this range before they reach exp, so a huge margin gives a large finite number
// instead of infinity.
constexpr double Z_LIMIT = 50.0;
constexpr std::size_t FOLD_MIN_ROWS_TO_ASSIGN = 80;
// Smallest fold worth scoring, and below it the fewest rows the other folds must leave for a fit.
// Both are tested in choose_block_weights, after the rows have been assigned.
constexpr std::size_t FOLD_MIN_ROWS = 24;
constexpr std::size_t FOLD_MIN_FIT_ROWS = 32;
constexpr std::uint64_t MAX_FOLDS = 10;
constexpr std::uint64_t FOLD_SALT_BINARY = 0xb10cc0a7e57b1a5eull;
constexpr std::uint64_t FOLD_SALT_REGRESSION = 0xc0b10c0a7e575eedull;

// One bad entry rejects the row, and both fits then give up altogether instead of skipping it: a
// block output that is not finite would spoil every sum it enters.
bool row_outputs_finite(const BlockRows& b, std::size_t r) {
  for (std::size_t j = 0; j < b.k; ++j)
    if (!std::isfinite(b.x[r * b.k + j])) return false;
  return true;
}

double score(const BlockRows& b, std::span<const double> w, std::size_t r) {
  double z = b.start[r];
  for (std::size_t j = 0; j < b.k; ++j) z += w[j] * b.x[r * b.k + j];
  return z;
}

// Above the limit the result is exactly 1, so p * (1 - p) is 0 there; the Newton fit puts a floor
// under the curvature for this reason.
double sigmoid_clamped(double z) {
  return z > Z_LIMIT ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(z, -Z_LIMIT)));
}

// Mean squared block output per accepted row and block; none unless above 1e-18.
std::optional<double> output_scale(double sum_squares, std::size_t rows, std::size_t k) {
  // The sum is weighted but the divisor counts rows, so the scale, and the penalty built on it,
  // grows with the sample weights just as the data terms do.
  const double c = sum_squares / (double(rows) * double(k));
  if (!(std::isfinite(c) && c > 1e-18)) return std::nullopt;
  return c;
}

// Moves from 1 toward the clamped weight by the share `blend`. With w = 7 and blend = 0.5 the
// clamp gives 5 and the result is 1 + 0.5 * 4 = 3; blend = 0 leaves every block at 1.
double final_weight(double w, double blend) {
  return 1.0 + blend * (std::clamp(w, -WEIGHT_LIMIT, WEIGHT_LIMIT) - 1.0);
}

std::vector<double> final_weights(const std::vector<double>& w, double blend) {
  std::vector<double> out(w.size());
  for (std::size_t j = 0; j < w.size(); ++j) out[j] = final_weight(w[j], blend);
  return out;
}

struct Penalised {
  double loss = 0.0;
  double base = 0.0;
};

bool is_binary(const TarvoltModel& m) { return m.task.kind() == TaskKind::binary; }

// The fit of the task on the accepted rows.
std::optional<std::vector<double>> fit_weights(const TarvoltModel& m, const BlockRows& rows,
                                               const RowFilter& filter) {
  return is_binary(m) ? fit_logistic_weights(rows, m.corrective_lambda, filter)
                      : solve_block_weights_ridge(rows, m.corrective_lambda, filter);
}

LossSum task_loss(const TarvoltModel& m, const BlockRows& rows, std::span<const double> w,
                  const RowFilter& filter) {
  return is_binary(m) ? block_logistic_loss(rows, w, filter) : block_squared_loss(rows, w, filter);
}

// Whether the refitted loss beats the base loss on n held-out rows by enough to pay
// for K more parameters: regression by a likelihood-ratio rule, "binary" by half a
// log-count per block.
bool refit_pays(const TarvoltModel& m, double refit, double base, std::size_t n_rows,
                std::size_t k) {
  // A loss that is not finite can never win, so callers need no separate guard against a broken
  // comparison.
  if (!std::isfinite(refit) || !std::isfinite(base)) return false;
  const double keep = 1.0 - m.corrective_min_rel_improve;
  const double kk = double(k);
  if (is_binary(m)) {
    // The charge is added to the loss itself, so it matters that the loss is a sum over rows. With
    // 1000 rows, 4 blocks and no minimum improvement it is 0.5 * 4 * ln(1000), about 13.8: a base
    // loss of 500 must fall to about 486.2 or lower.
    return base > 1e-24 && !(refit + 0.5 * kk * std::log(std::max(double(n_rows), 2.0)) > keep * base);
  }
  // The minimum relative improvement is tested first and alone; the parameter charge below comes
  // on top of it.
  if (!(base > 1e-24) || refit > keep * base) return false;
  const double n = std::max(double(n_rows), 2.0);
  // Only the ratio of the losses counts here. With n = 100 and k = 2 the charge is 2 * ln(100),
  // about 9.2, so refit / base must be at most exp(-0.092), about 0.91. The floor of 1e-30 keeps
  // the logarithm finite when the refit loss is 0.
  return !(n * std::log(std::max(refit / base, 1e-30)) + kk * std::log(n) > 0.0);
}

// Cross-validation over the folds: each fold held out once, scored with the weights
// fitted on the other folds. False when a fit has no solution or a held-out loss is
// not finite, or when the pooled losses fail the test.
bool cross_validation_passes(const TarvoltModel& m, const BlockRows& train,
                             const std::vector<std::uint64_t>& fold, std::uint64_t n_folds) {
  // Weights of 1 score the ensemble as it stands, the baseline that each fold's refit has to beat.
  const std::vector<double> ones(train.k, 1.0);
  double refit = 0.0, base = 0.0, weight = 0.0;
  std::size_t held_out = 0;
  for (std::uint64_t f = 0; f < n_folds; ++f) {
    // The two filters share one fold vector and split the rows exactly, so no row is scored by
    // weights it helped to fit.
    const RowFilter fit_rows{RowFilter::Kind::outside, &fold, f};
    const RowFilter test_rows{RowFilter::Kind::inside, &fold, f};
    const std::optional<std::vector<double>> w = fit_weights(m, train, fit_rows);
    if (!w) return false;
    // The held-out rows judge the clamped and blended weights, the form in which
    // choose_block_weights returns them, and not the raw solution.
    const std::vector<double> wf = final_weights(*w, m.corrective_blend);
    const LossSum r = task_loss(m, train, wf, test_rows);
    const LossSum b = task_loss(m, train, ones, test_rows);
    // A single unusable or empty fold fails the whole test; dropping it would leave the pooled
    // losses covering only part of the rows.
    if (!r.finite() || !b.finite() || r.rows == 0) return false;
    refit += r.sum;
    base += b.sum;
    weight += r.weight;
    held_out += r.rows;
  }
  // The losses weigh rows by their weights, the parameters' charge counts rows: the
  // losses are compared per unit of the rows' mean weight.
  const double mean = weight / static_cast<double>(held_out);
  // Also false for NaN. Dividing by the mean makes the verdict independent of the weights' overall
  // scale: if every weight is 2, both losses double, and without the division the fixed charge for
  // "binary" would count half as much.
  if (!(mean > 0.0)) return false;
  refit /= mean;
  base /= mean;
  // "binary" charges the parameters against the training row count, as its fit does.
  const std::size_t n = is_binary(m) ? train.n : held_out;
  return refit_pays(m, refit, base, n, train.k);
}

// Compares the final weights with weights of 1 on the evaluation rows in one pass. These rows took
// no part in the fit, so no folds are needed, and the losses are put on the same per-mean-weight
// scale as in cross-validation.
bool eval_rows_pass(const TarvoltModel& m, const BlockRows& eval, const std::vector<double>& w) {
  const std::vector<double> ones(eval.k, 1.0);
  const RowFilter all;
  const LossSum base = task_loss(m, eval, ones, all);
  const LossSum refit = task_loss(m, eval, w, all);
  if (!base.finite() || !refit.finite() || base.rows == 0) return false;
  const double mean = base.weight / static_cast<double>(base.rows);
  if (!(mean > 0.0)) return false;
  return refit_pays(m, refit.sum / mean, base.sum / mean, eval.n, eval.k);
}

}  // namespace

// `fold` is read only for the inside and outside kinds, so a default filter may leave it null. For
// the other two it must hold an entry for every row index asked about.
bool RowFilter::accepts(std::size_t r) const {
  switch (kind) {
    case Kind::all:
      return true;
    case Kind::outside:
      return (*fold)[r] != f;
    case Kind::inside:
      return (*fold)[r] == f;
  }
  return false;
}

bool LossSum::finite() const { return std::isfinite(sum); }

// Ten trees in three blocks give [0, 3), [3, 6) and [6, 10): multiplying before dividing spreads
// the remainder, and each block starts where the one before ended. With no trees there is still
// one block, and it is empty.
TreeBlocks corrective_tree_blocks(std::size_t n_trees, std::uint64_t n_blocks) {
  const std::size_t k = static_cast<std::size_t>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(n_trees, n_blocks), 1));
  TreeBlocks b;
  b.block_of_tree.assign(n_trees, 0);
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t start = j * n_trees / k;
    const std::size_t end = std::min(std::max((j + 1) * n_trees / k, start + 1), n_trees);
    b.start.push_back(start);
    b.end.push_back(end);
    for (std::size_t t = start; t < end; ++t) b.block_of_tree[t] = j;
  }
  return b;
}

// Accumulates the weighted normal equations over the accepted rows, A = sum w x x' and b = sum w e
// x, then adds the penalty and solves the K by K system once.
std::optional<std::vector<double>> solve_block_weights_ridge(const BlockRows& rows, double lambda,
                                                             const RowFilter& filter) {
  const std::size_t k = rows.k;
  std::vector<double> a(k * k, 0.0), b(k, 0.0);
  std::size_t used = 0;
  for (std::size_t r = 0; r < rows.n; ++r) {
    if (!filter.accepts(r)) continue;
    const double e = rows.y[r] - rows.start[r];
    // This test comes before the one on the block outputs, so a row without a usable residual is
    // skipped and cannot fail the fit. A row of weight 0 with a bad output still does, as weights
    // are read last.
    if (!std::isfinite(e)) continue;
    if (!row_outputs_finite(rows, r)) return std::nullopt;
    const double* x = &rows.x[r * k];
    const double w = rows.weight_of(r);
    if (!(w > 0.0)) continue;
    for (std::size_t j = 0; j < k; ++j) {
      b[j] += w * e * x[j];
      for (std::size_t i = 0; i < k; ++i) a[j * k + i] += w * x[i] * x[j];
    }
    ++used;
  }
  if (used < k + 1) return std::nullopt;
  // The diagonal already holds the weighted squares of each block's outputs, so its sum gives the
  // output scale without another pass over the rows.
  double trace = 0.0;
  for (std::size_t j = 0; j < k; ++j) trace += a[j * k + j];
  const std::optional<double> c = output_scale(trace, used, k);
  if (!c) return std::nullopt;
  // Shrinking toward 1 (the weights the ensemble was trained with), not toward 0,
  // at a strength that does not grow with the row count.
  const double penalty = *c * lambda + *c * 1e-12;
  // Adding the same amount to the diagonal and to the right side is what pulls toward 1. For one
  // block with a = 10, b = 20 and penalty 10 the weight is 30 / 20 = 1.5, where the plain fit
  // gives 2.
  for (std::size_t j = 0; j < k; ++j) {
    a[j * k + j] += penalty;
    b[j] += penalty;
  }
  std::vector<double> work_matrix, work_vector, w;
  if (!solve_spd(k, a, b, work_matrix, work_vector, w)) return std::nullopt;
  for (const double v : w)
    if (!std::isfinite(v)) return std::nullopt;
  w.resize(k);
  return w;
}

// A first pass checks the rows and measures the output scale, which fixes the penalty for all
// steps. Each Newton step then rebuilds gradient and curvature at the current weights, solves for
// the move and limits it.
std::optional<std::vector<double>> fit_logistic_weights(const BlockRows& rows, double lambda,
                                                        const RowFilter& filter) {
  const std::size_t k = rows.k;
  std::size_t used = 0;
  double squares = 0.0;
  for (std::size_t r = 0; r < rows.n; ++r) {
    if (!filter.accepts(r)) continue;
    if (!row_outputs_finite(rows, r)) return std::nullopt;
    const double w = rows.weight_of(r);
    if (!(w > 0.0)) continue;
    for (std::size_t j = 0; j < k; ++j) squares += w * rows.x[r * k + j] * rows.x[r * k + j];
    ++used;
  }
  if (used <= k) return std::nullopt;
  const std::optional<double> c = output_scale(squares, used, k);
  if (!c) return std::nullopt;
  const double penalty = std::max(*c, 1e-12) * lambda;

  // Starting at 1 means the first step is taken from the ensemble's own scores, where the
  // penalty's pull is still zero.
  std::vector<double> w(k, 1.0), g(k), h(k * k), work_matrix, work_vector, delta;
  for (int it = 0; it < LOGISTIC_ITERATIONS; ++it) {
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    for (std::size_t r = 0; r < rows.n; ++r) {
      if (!filter.accepts(r)) continue;
      const double rw = rows.weight_of(r);
      if (!(rw > 0.0)) continue;
      const double p = sigmoid_clamped(score(rows, w, r));
      // Without the floor, rows scored with near certainty would add no curvature, and the system
      // could come close to singular.
      const double curvature = std::max(p * (1.0 - p), 1e-8) * rw;
      const double* x = &rows.x[r * k];
      for (std::size_t j = 0; j < k; ++j) {
        // This is the slope of the log-likelihood, uphill, which is why the solved move is added
        // to the weights and the penalty's pull is subtracted from the slope.
        g[j] += rw * (rows.y[r] - p) * x[j];
        for (std::size_t i = 0; i < k; ++i) h[j * k + i] += x[i] * curvature * x[j];
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      g[j] -= (w[j] - 1.0) * penalty;
      h[j * k + j] += penalty;
    }
    if (!solve_spd(k, h, g, work_matrix, work_vector, delta)) return std::nullopt;
    double largest = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      if (!std::isfinite(delta[j])) return std::nullopt;
      // Limits a wild move where the curvature is small. With w = 4.5 and delta = 3, the step is
      // cut to 1 and the sum 5.5 is then held at 5.
      const double step = std::clamp(delta[j], -1.0, 1.0);
      w[j] = std::clamp(w[j] + step, -WEIGHT_LIMIT, WEIGHT_LIMIT);
      largest = std::max(largest, std::fabs(step));
    }
    if (largest < LOGISTIC_STOP) break;
  }
  return w;
}

namespace {

// Shared loop of both losses. A row of weight 0 still counts in `rows`, and so lowers the mean
// weight that callers divide by.
template <class RowLoss>
LossSum sum_losses(const BlockRows& rows, std::span<const double> w, const RowFilter& filter,
                   RowLoss&& loss) {
  LossSum out;
  for (std::size_t r = 0; r < rows.n; ++r) {
    if (!filter.accepts(r)) continue;
    const double rw = rows.weight_of(r);
    out.sum += rw * loss(rows.y[r], score(rows, w, r));
    out.weight += rw;
    ++out.rows;
  }
  return out;
}

}  // namespace

LossSum block_squared_loss(const BlockRows& rows, std::span<const double> w,
                           const RowFilter& filter) {
  return sum_losses(rows, w, filter, [](double y, double z) { return (y - z) * (y - z); });
}

LossSum block_logistic_loss(const BlockRows& rows, std::span<const double> w,
                            const RowFilter& filter) {
  return sum_losses(rows, w, filter, [](double y, double z) {
    // Caps what one badly scored row can add at about 50 times its weight. log1p keeps the small
    // losses of well scored rows, which log(1 + x) would round to 0.
    const double c = std::clamp(z, -Z_LIMIT, Z_LIMIT);
    return y > 0.5 ? std::log1p(std::exp(-c)) : std::log1p(std::exp(c));
  });
}

// A fraction of 0.2 gives 5 folds, while 0.05 asks for 20 and is held at 10. A NaN fraction counts
// as 0 and gives no folds.
std::optional<std::vector<std::uint64_t>> corrective_folds(const TarvoltModel& m,
                                                           std::size_t n_rows, std::size_t k,
                                                           std::uint64_t* n_folds) {
  const double f = std::isnan(m.corrective_audit_fraction)
                       ? 0.0
                       : std::min(0.5, std::max(0.0, m.corrective_audit_fraction));
  if (!(f > 0.0) || n_rows < FOLD_MIN_ROWS_TO_ASSIGN || k + 2 >= n_rows) return std::nullopt;
  const std::uint64_t count = std::min<std::uint64_t>(
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(1.0 / f)), 2), MAX_FOLDS);
  const std::uint64_t salt = is_binary(m) ? FOLD_SALT_BINARY : FOLD_SALT_REGRESSION;
  std::vector<std::uint64_t> fold(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    // The fold depends only on the seed, the kind of task and the row index, so repeated calls
    // agree. Mixing the bits breaks up the run of consecutive indices, but fold sizes come out
    // uneven, and the caller has to measure them.
    const std::uint64_t x = (m.seed ^ salt) + 0x9e3779b97f4a7c15ull + r;
    std::uint64_t z = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z = z ^ (z >> 31);
    fold[r] = z % count;
  }
  if (n_folds != nullptr) *n_folds = count;
  return fold;
}

// Runs the tests in order and stops at the first failure: cross-validation, the fit on all
// training rows, the training loss, then the evaluation rows. None means the caller has no
// multipliers to apply.
std::optional<std::vector<double>> choose_block_weights(const TarvoltModel& m,
                                                        const BlockRows& train,
                                                        const BlockRows* eval) {
  // The fits and losses index these arrays without bounds checks, so the sizes must agree before
  // anything else runs.
  TV_CHECK(train.x.size() == train.n * train.k && train.start.size() == train.n &&
               train.y.size() == train.n,
           "block rows of inconsistent size");
  bool tested = false;
  std::uint64_t n_folds = 0;
  const std::optional<std::vector<std::uint64_t>> fold = corrective_folds(m, train.n, train.k, &n_folds);
  if (fold) {
    // Counts the real fold sizes. The largest fold matters because holding it out leaves the
    // fewest rows to fit on.
    std::vector<std::size_t> per_fold(static_cast<std::size_t>(n_folds), 0);
    for (const std::uint64_t f : *fold) ++per_fold[static_cast<std::size_t>(f)];
    const std::size_t smallest = *std::min_element(per_fold.begin(), per_fold.end());
    const std::size_t largest = *std::max_element(per_fold.begin(), per_fold.end());
    // Folds too small to judge switch cross-validation off; they reject nothing.
    if (smallest >= FOLD_MIN_ROWS && train.n - largest >= std::max(train.k + 2, FOLD_MIN_FIT_ROWS)) {
      if (!cross_validation_passes(m, train, *fold, n_folds)) return std::nullopt;
      tested = true;
    }
  }
  // The weights of the single folds served only to judge; the ones returned come from a fit on
  // every training row.
  const std::optional<std::vector<double>> w = fit_weights(m, train, RowFilter{});
  if (!w) return std::nullopt;
  std::vector<double> wf = final_weights(*w, m.corrective_blend);
  // The multipliers move every training score at once: like every other step, they
  // must not raise the loss the loop descends on the training rows.
  const LossSum refit_train = task_loss(m, train, wf, RowFilter{});
  const LossSum base_train = task_loss(m, train, std::vector<double>(train.k, 1.0), RowFilter{});
  // Equal losses pass. The negated comparison also rejects a base loss that is NaN.
  if (!refit_train.finite() || !(refit_train.sum <= base_train.sum)) return std::nullopt;
  // An evaluation set without rows is treated like none at all: it neither rejects the weights nor
  // counts as a test.
  if (eval != nullptr && eval->n > 0) {
    TV_CHECK(eval->k == train.k && eval->x.size() == eval->n * eval->k &&
                 eval->start.size() == eval->n && eval->y.size() == eval->n,
             "evaluation block rows of inconsistent size");
    if (!eval_rows_pass(m, *eval, wf)) return std::nullopt;
    tested = true;
  }
  // Weights no held-out row has judged are not written: on the training rows alone a
  // refit always looks better.
  if (!tested) return std::nullopt;
  return wf;
}

}  // namespace tarvolt
