// Class counts, expected lengths, input checks and pool sizing of the fit entry points.
#include "fit/fit_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "numeric/saturating.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

std::string u64(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::uint64_t expected_score_length(TaskKind task, std::uint64_t rows, std::span<const double> y) {
  if (task != TaskKind::multiclass) return rows;
  return saturating_mul(rows, multiclass_class_count(y));
}

std::uint64_t effective_bin_count(std::uint64_t num_bins, std::uint64_t n_rows) {
  // Small fits still get 32 candidate bins; large ones one bin per 4 rows at most.
  return std::min(num_bins, std::max<std::uint64_t>(32, n_rows / 4));
}

std::uint64_t fit_work_units(TaskKind task, std::uint64_t n_features,
                             std::uint64_t n_rows, std::uint64_t n_rounds,
                             std::uint64_t trees_per_round, std::span<const double> y) {
  const std::uint64_t a = saturating_mul(n_features, n_rows);
  const std::uint64_t b = saturating_mul(std::max<std::uint64_t>(n_rounds, 1), trees_per_round);
  std::uint64_t work = saturating_mul(a, b);
  if (task == TaskKind::multiclass) {
    const std::optional<std::uint64_t> top = max_class_label(y);
    work = saturating_mul(work, top ? saturating_inc(*top) : 1);
  }
  return work;
}

std::size_t fit_thread_count(std::uint64_t work, std::size_t cpus) {
  const std::uint64_t cap = std::max<std::size_t>(cpus, 1);
  const std::uint64_t want = work / FIT_WORK_PER_THREAD;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(want, 1, cap));
}

void check_y_length(std::size_t y_len, std::uint64_t n_rows) {
  if (y_len != n_rows)
    throw ValueError("y length (" + u64(y_len) + ") must equal X rows (" + u64(n_rows) + ")");
}

void check_has_rows(std::uint64_t n_rows) {
  if (n_rows == 0) throw ValueError("X must have at least one row");
}

void check_has_columns(std::uint64_t n_features) {
  if (n_features == 0) throw ValueError("X must have at least one column");
}

void check_num_bins(std::uint64_t num_bins) {
  if (num_bins < 2) throw ValueError("num_bins must be at least 2 (got " + u64(num_bins) + ")");
}

namespace {

// A label that is not a class index: 2.5 would count as class 2 and make K one
// larger than the classes the caller has.
void check_whole_labels(std::span<const double> y, const char* name) {
  for (std::size_t r = 0; r < y.size(); ++r)
    if (y[r] != std::floor(y[r]))
      throw ValueError(std::string("multiclass ") + name + " labels must be whole numbers 0, 1, ..., K - 1 (row " +
                       u64(r) + " is " + format_double(y[r]) + ")");
}

}  // namespace

void check_multiclass_labels(TaskKind task, std::span<const double> y) {
  if (task != TaskKind::multiclass) return;
  for (double v : y) {
    if (std::isfinite(v) && v >= 0.0 && v < static_cast<double>(MAX_MULTICLASS_CLASSES)) continue;
    throw ValueError("multiclass labels must be finite, non-negative and below " +
                     u64(MAX_MULTICLASS_CLASSES) + " (found " + format_double(v) + ")");
  }
  check_whole_labels(y, "y");
}

void check_labels(const TaskSetting& task, std::span<const double> y, const char* name) {
  const bool unit = task.kind() == TaskKind::binary || task.kind() == TaskKind::rank;
  const bool counts = task.kind() == TaskKind::poisson;
  // Squared error squares sums of residuals:
  // split gains square a node's gradient sum, the evaluation loss sums squared
  // residuals. Labels within 1e100 keep residuals within 2e100, a sum over any row
  // count (below 2^64) within 4e119 and its square within 2e239, far below the float64
  // limit of 1.8e308; from about 1e154 the squares overflow and the splits vanish.
  // Poisson gradients are mu - y with mu capped just above the largest count allowed,
  // so counts within 1e100 bound them the same way.
  const bool squared = task.kind() == TaskKind::regression;
  for (std::size_t r = 0; r < y.size(); ++r) {
    const double v = y[r];
    std::string rule;
    if (!std::isfinite(v))
      rule = "must be finite";
    else if (unit && !(v >= 0.0 && v <= 1.0))
      rule = "must lie in [0, 1] for task \"" + task.text() + "\"";
    else if (counts && v < 0.0)
      rule = "must be non-negative for task \"poisson\"";
    else if (counts && v > POISSON_LABEL_BOUND)
      rule = "must lie in [0, 1e100] for task \"poisson\"";
    else if (squared && std::fabs(v) > SQUARED_ERROR_LABEL_BOUND)
      rule = "must lie in [-1e100, 1e100] for task \"regression\"";
    else
      continue;
    throw ValueError(std::string(name) + " " + rule + " (row " + u64(r) + " is " +
                     format_double(v) + ")");
  }
}

void check_sample_weights(std::span<const double> weights) {
  double sum = 0.0;
  for (std::size_t r = 0; r < weights.size(); ++r) {
    const double w = weights[r];
    if (!std::isfinite(w) || w < 0.0)
      throw ValueError("sample_weight must be finite and non-negative (row " + u64(r) + " is " +
                       format_double(w) + ")");
    sum += w;
  }
  // Weights multiply every gradient and hessian before they are summed. With labels
  // within 1e100 a row's gradient stays within 2e100 (1 for the log loss), so a node's
  // gradient sum stays within 2e150 and its square, in every split gain, within 4e300,
  // below the float64 limit of 1.8e308. Heavier weights overflow those squares: splits
  // vanish without a word (1,000 rows, all weights 1e154: 157 distinct predictions
  // against 993 unweighted; 1e200: no split at all).
  if (sum > SAMPLE_WEIGHT_SUM_BOUND)
    throw ValueError("sample_weight must sum to at most 1e50 (the weights sum to " +
                     format_double(sum) + ")");
}

void check_eval_shapes(std::uint64_t eval_width, std::uint64_t width, std::size_t eval_y_len,
                       std::uint64_t eval_rows) {
  if (eval_width != width)
    throw ValueError("eval_x width (" + u64(eval_width) + ") must equal X width (" + u64(width) +
                     ")");
  if (eval_y_len != eval_rows)
    throw ValueError("eval_y length (" + u64(eval_y_len) + ") must equal eval_x rows (" +
                     u64(eval_rows) + ")");
}

void check_init_score_length(std::size_t actual, std::uint64_t expected) {
  if (actual != expected)
    throw ValueError("init_score length (" + u64(actual) + ") must equal expected length (" +
                     u64(expected) + ")");
}

void check_sample_weight_length(std::size_t actual, std::uint64_t n_rows) {
  if (actual != n_rows)
    throw ValueError("sample_weight length (" + u64(actual) + ") must equal n_rows (" +
                     u64(n_rows) + ")");
}

void check_sample_weight_task(TaskKind task, bool has_sample_weight) {
  if (task == TaskKind::multiclass && has_sample_weight)
    throw ValueError("sample_weight must be None for task \"multiclass\" (multiclass takes no sample "
                     "weights; class_weights weights the classes)");
}

void check_eval_pair(bool has_eval_x, bool has_eval_y) {
  if (has_eval_x == has_eval_y) return;
  throw ValueError(std::string("eval_x and eval_y must be provided together (") + (has_eval_x ? "eval_y" : "eval_x") +
                   " is missing)");
}

void check_eval_init_score_has_eval(bool has_eval) {
  if (!has_eval) throw ValueError("eval_init_score requires eval_x/eval_y");
}

void check_eval_init_score_length(std::size_t actual, std::uint64_t expected) {
  if (actual != expected)
    throw ValueError("eval_init_score length (" + u64(actual) + ") must equal expected length (" +
                     u64(expected) + ")");
}

void check_multiclass_eval_labels(TaskKind task, std::span<const double> eval_y,
                                  std::span<const double> y) {
  if (task != TaskKind::multiclass) return;
  const std::uint64_t k = multiclass_class_count(y);
  for (double v : eval_y) {
    if (std::isfinite(v) && v >= 0.0 && label_to_class(v) < k) continue;
    throw ValueError("multiclass eval_y labels must be finite, non-negative and below the class count " +
                     u64(k) + " of y (found " + format_double(v) + ")");
  }
  check_whole_labels(eval_y, "eval_y");
}

void check_scores_finite(std::span<const double> scores, const char* name) {
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (!std::isfinite(scores[i]))
      throw ValueError(std::string(name) + " must be finite (entry " + u64(i) + " is " + format_double(scores[i]) +
                       ")");
}

void throw_list_wider_than_x(const char* name, std::size_t entry, std::uint64_t width,
                             const char* default_text) {
  throw ValueError(std::string(name) + " entry " + u64(entry) + " sets a column beyond X width (" + u64(width) +
                   "); entries past the width may only be " + default_text);
}

void check_class_weights(TaskKind task, std::span<const double> weights, std::span<const double> y) {
  if (weights.empty()) return;
  if (task == TaskKind::binary && weights.size() > 2)
    throw ValueError("class_weights length (" + u64(weights.size()) +
                     ") must be at most 2 for task \"binary\" (class 0, class 1)");
  if (task != TaskKind::multiclass) return;
  const std::uint64_t k = multiclass_class_count(y);
  if (weights.size() != k)
    throw ValueError("class_weights length (" + u64(weights.size()) + ") must equal the class count " + u64(k) +
                     " of y for task \"multiclass\"");
  for (std::size_t c = 0; c < weights.size(); ++c)
    if (weights[c] < 0.0)
      throw ValueError("class_weights entries must be non-negative for task \"multiclass\" (entry " + u64(c) +
                       " is " + format_double(weights[c]) + ")");
}

bool class_weights_apply(const TarvoltModel& m) {
  const TaskKind task = m.task.kind();
  return (task == TaskKind::binary && m.class_weights.size() >= 2) ||
         (task == TaskKind::multiclass && !m.class_weights.empty());
}

double row_weight_sum(const TarvoltModel& m, std::span<const double> y,
                      std::optional<std::span<const double>> sample_weight) {
  const std::vector<double>& class_weights = m.class_weights;
  const bool by_class = class_weights_apply(m);
  const bool binary = m.task.kind() == TaskKind::binary;
  const LogisticWeights bw = binary_class_weights(m);
  double sum = 0.0;
  for (std::size_t r = 0; r < y.size(); ++r) {
    double cw = 1.0;
    if (by_class && binary) {
      cw = y[r] > 0.5 ? bw.pos_weight : bw.neg_weight;
    } else if (by_class) {
      const std::uint64_t c = label_to_class(y[r]);
      cw = c < class_weights.size() ? class_weights[static_cast<std::size_t>(c)] : 1.0;
    }
    const double w = sample_weight && r < sample_weight->size() ? (*sample_weight)[r] : 1.0;
    sum += w * cw;
  }
  return sum;
}

void check_row_weight_sum(const TarvoltModel& m, std::span<const double> y,
                          std::optional<std::span<const double>> sample_weight) {
  // A row's gradient carries its sample weight times its class's weight: the bound of
  // check_sample_weights holds for that product, or every split gain overflows and each
  // tree stays a single leaf without a word.
  if (!class_weights_apply(m)) return;
  const double sum = row_weight_sum(m, y, sample_weight);
  if (!(sum <= SAMPLE_WEIGHT_SUM_BOUND))
    throw ValueError(std::string(sample_weight ? "sample_weight times class_weights" : "class_weights") +
                     " must sum to at most 1e50 over the rows (the rows' weights sum to " + format_double(sum) +
                     ")");
}

std::string format_double(double v) {
  if (std::isnan(v)) return "nan";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace tarvolt
