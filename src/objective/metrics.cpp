// Validation losses, the evaluation-set loss and the row softmax.
#include "objective/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "binning/eval_set.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"

namespace tarvolt {
namespace {

// Turns margins into one loss value, or into class probabilities. eval_set_loss rebuilds the
// evaluation margins from their start values plus each tree's weighted output, then hands them to
// eval_loss, which picks the formula by task. Its AUC branch confirms that both classes occur
// before calling one_minus_auc, which divides by the product of their counts. No state is kept
// between calls, and softmax_rows works independently of the losses.
constexpr double PROB_FLOOR = 1e-15;
// Keeps log(1 - p) finite when the sigmoid rounds to 1, as the floor does for log(p) near 0; a row
// with label 0 or 1 then costs at most about 34.5.
constexpr double PROB_CEIL = 1.0 - 1e-15;

bool wants_auc(const std::string& metric) {
  if (metric.empty()) return false;
  std::string lower = metric;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "auc" || lower == "1-auc" || lower == "roc_auc";
}

double mean_log_loss(std::span<const double> y, std::span<const double> m, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = std::clamp(1.0 / (1.0 + std::exp(-m[i])), PROB_FLOOR, PROB_CEIL);
    sum += y[i] * std::log(p) + (1.0 - y[i]) * std::log(1.0 - p);
  }
  return -sum / static_cast<double>(n);
}

double poisson_deviance(std::span<const double> y, std::span<const double> m, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The floor keeps y / mu finite when a very negative margin makes the exponential underflow to
    // 0.
    const double mu = std::fmax(std::exp(m[i]), 1e-15);
    // y log(y / mu) tends to 0 as y does, so a zero count contributes just mu; evaluating the full
    // formula there would give 0 times -inf, a NaN.
    sum += y[i] > 0.0 ? y[i] * std::log(y[i] / mu) - (y[i] - mu) : mu;
  }
  return 2.0 / static_cast<double>(n) * sum;
}

double mean_squared_error(std::span<const double> y, std::span<const double> m, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = m[i] - y[i];
    sum += d * d;
  }
  return sum / static_cast<double>(n);
}

}  // namespace

// Uses the rank-sum form of AUC: sort by margin, add up the positives' ranks, and derive the share
// of positive-negative pairs in the right order, a tie counting half.
double one_minus_auc(std::span<const double> labels, std::span<const double> margins,
                     std::size_t n) {
  TV_CHECK(labels.size() >= n && margins.size() >= n, "fewer labels or margins than rows");
  struct Entry {
    double margin;
    bool positive;
  };
  std::vector<Entry> e(n);
  std::size_t n_pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = {margins[i], labels[i] > 0.5};
    n_pos += e[i].positive;
  }
  // NaN margins rank lowest; they never join a tie group.
  std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
    // NaN is placed explicitly because plain < would make it equivalent to every number, which
    // breaks the strict weak ordering the sort requires.
    const bool an = std::isnan(a.margin), bn = std::isnan(b.margin);
    if (an != bn) return an;
    return !an && a.margin < b.margin;
  });
  double rank_sum = 0.0;
  for (std::size_t s = 0; s < n;) {
    // The loop below also tests plain equality because two equal infinities differ by NaN, which
    // would fail the tolerance test.
    const double first = e[s].margin;
    std::size_t end = s + 1;
    // Each entry is compared with the group's first margin, not with its neighbour.
    while (end < n && (e[end].margin == first || std::fabs(e[end].margin - first) <= 1e-12)) ++end;
    // Mean of the 1-based ranks s + 1 to end: a group at positions 1 and 2 has s = 1 and end = 3,
    // so both rows get 2.5.
    const double rank = static_cast<double>(s + end - 1) / 2.0 + 1.0;
    for (std::size_t j = s; j < end; ++j)
      if (e[j].positive) rank_sum += rank;
    s = end;
  }
  const double p = static_cast<double>(n_pos);
  const double q = static_cast<double>(n - n_pos);
  // p(p + 1) / 2 is the smallest rank sum p positives can have, and p * q the number of pairs.
  // Positives ranked 2.5 and 4 against two negatives give (6.5 - 3) / 4 = 0.875, so 0.125 is
  // returned.
  const double auc = std::clamp((rank_sum - p * (p + 1.0) / 2.0) / (p * q), 0.0, 1.0);
  return 1.0 - auc;
}

double eval_loss(const TarvoltModel& model, std::span<const double> labels,
                 std::span<const double> margins, std::size_t n) {
  TV_CHECK(labels.size() >= n && margins.size() >= n, "fewer labels or margins than rows");
  switch (model.task.kind()) {
    case TaskKind::binary:
    case TaskKind::rank:
      if (wants_auc(model.eval_metric)) {
        bool any_pos = false, any_neg = false;
        for (std::size_t i = 0; i < n; ++i) (labels[i] > 0.5 ? any_pos : any_neg) = true;
        // With one class absent, control falls through to the log loss, which stays defined.
        if (any_pos && any_neg) return one_minus_auc(labels, margins, n);
      }
      return mean_log_loss(labels, margins, n);
    case TaskKind::poisson: return poisson_deviance(labels, margins, n);
    case TaskKind::regression:
    case TaskKind::multiclass:
    case TaskKind::other: break;
  }
  return mean_squared_error(labels, margins, n);
}

double eval_set_loss(const TarvoltModel& model, const BinnedData& binned, const EvalSet* eval,
                     std::span<const double> eval_start, std::size_t n_features,
                     double bandwidth, std::span<const double> scales) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  if (eval == nullptr || eval->n_rows == 0) return INF;
  const std::size_t n = eval->n_rows;
  unsigned long long cells = 0;
  // A wrapped product could match the buffer size by chance and let the row subspans below run
  // past the data.
  if (__builtin_mul_overflow(static_cast<unsigned long long>(n),
                             static_cast<unsigned long long>(n_features), &cells) ||
      eval->x_raw.size() != cells)
    return INF;
  TV_CHECK(eval->y.size() >= n, "evaluation labels shorter than the row count");

  std::vector<double> margins;
  if (eval_start.size() == n) margins.assign(eval_start.begin(), eval_start.end());
  else margins.assign(n, model.base_score);

  const std::span<const double> rows(eval->x_raw);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    // Trees past the end of dart_tree_weights count at the plain learning rate.
    const double w = model.learning_rate *
                     (t < model.dart_tree_weights.size() ? model.dart_tree_weights[t] : 1.0);
    const DecisionTree& tree = model.trees[t];
    for (std::size_t r = 0; r < n; ++r) {
      const auto row = rows.subspan(r * n_features, n_features);
      const double out = bandwidth > 0.0 ? predict_soft(tree, binned, row, scales, bandwidth)
                                         : predict_raw_mixing(tree, 0, binned, row);
      margins[r] += w * out;
    }
  }
  return eval_loss(model, eval->y, margins, n);
}

void softmax_rows(std::span<const double> margins, std::span<double> out, std::size_t n_rows,
                  std::size_t k) {
  if (n_rows == 0 || k == 0) return;
  // Dividing by k, nonzero here, avoids the overflow that n_rows * k could suffer.
  TV_CHECK(margins.size() / k >= n_rows && out.size() / k >= n_rows,
           "softmax buffers shorter than rows x classes");
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* m = margins.data() + r * k;
    double* o = out.data() + r * k;
    double mx = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c)
      if (!std::isnan(m[c]) && m[c] > mx) mx = m[c];
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      // With finite margins the largest entry becomes exp(0) = 1, so nothing overflows and the sum
      // is at least 1: margins 1000 and 1000 give 0.5 each.
      o[c] = std::exp(m[c] - mx);
      sum += o[c];
    }
    for (std::size_t c = 0; c < k; ++c) o[c] /= sum;
  }
}

}  // namespace tarvolt
