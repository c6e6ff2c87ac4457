// Base score and class priors of a fit.
#include "fit/base_score.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "objective/class_labels.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Probability clamp of the binary start, so the log-odds stay finite.
constexpr double P_MIN = 1e-6;
constexpr double P_MAX = 0.999999;
// Floor of the Poisson mean before the log.
constexpr double POISSON_MEAN_FLOOR = 1e-6;

// A class weight that is not finite and positive counts as 1.
double sanitize_class_weight(double w) { return std::isfinite(w) && w > 0.0 ? w : 1.0; }

double binary_rate(const TarvoltModel& m, std::span<const double> y, std::uint64_t n_rows,
                   std::optional<std::span<const double>> sw, double mean) {
  if (m.class_weights.size() < 2) return mean;
  const double w0 = sanitize_class_weight(m.class_weights[0]);
  const double w1 = sanitize_class_weight(m.class_weights[1]);
  double pos = 0.0, neg = 0.0;
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    const double w = sw ? mean_weight((*sw)[r]) : 1.0;
    (y[r] > 0.5 ? pos : neg) += w;
  }
  const double d = w0 * neg + w1 * pos;
  return d > 0.0 ? w1 * pos / d : mean;
}

}  // namespace

double mean_weight(double sample_weight) {
  return std::isfinite(sample_weight) && sample_weight > 0.0 ? sample_weight : 0.0;
}

double fit_target_mean(std::span<const double> y, std::uint64_t n_rows,
                       std::optional<std::span<const double>> sample_weight) {
  TV_CHECK(y.size() >= n_rows, "targets shorter than the row count");
  if (sample_weight && n_rows > 0) {
    TV_CHECK(sample_weight->size() >= n_rows, "sample weights shorter than the row count");
    double w_sum = 0.0, wy_sum = 0.0;
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      const double w = mean_weight((*sample_weight)[r]);
      w_sum += w;
      wy_sum += w * y[r];
    }
    if (w_sum > 0.0) return wy_sum / w_sum;
  }
  double sum = 0.0;
  for (double v : y) sum += v;
  return sum / static_cast<double>(n_rows);
}

std::vector<double> multiclass_class_priors(std::span<const double> y, std::uint64_t n_rows,
                                            std::span<const double> class_weights) {
  const std::uint64_t k = multiclass_class_count(y);
  // The fit entry points refuse labels beyond the class limit before any work.
  TV_CHECK(k <= MAX_MULTICLASS_CLASSES, "class count beyond the multiclass limit");
  std::vector<double> counts(k, 1.0);
  for (double v : y) counts[label_to_class(v)] += 1.0;
  double total = static_cast<double>(n_rows) + static_cast<double>(k);
  // The gradients weigh each class as its class weight says (when there is one per
  // class); the unweighted frequencies would start the loop away from its own optimum.
  // A class of weight 0 has no weighted optimum (its log prior would be -inf): such
  // weights keep the unweighted start.
  const bool weighted = class_weights.size() == k &&
                        std::all_of(class_weights.begin(), class_weights.end(),
                                    [](double w) { return std::isfinite(w) && w > 0.0; });
  if (weighted) {
    total = 0.0;
    for (std::size_t j = 0; j < counts.size(); ++j) {
      counts[j] *= class_weights[j];
      total += counts[j];
    }
  }
  double sum = 0.0;
  for (double& c : counts) {
    c = std::log(c / total);
    sum += c;
  }
  const double mean = sum / static_cast<double>(k);
  for (double& c : counts) c -= mean;
  return counts;
}

void set_base_score(TarvoltModel& m, std::span<const double> y, std::uint64_t n_rows,
                    std::optional<std::span<const double>> sample_weight) {
  switch (m.task.kind()) {
    case TaskKind::regression:
      m.base_score = fit_target_mean(y, n_rows, sample_weight);
      m.class_base_scores.clear();
      break;
    case TaskKind::poisson:
      m.base_score = std::log(std::fmax(fit_target_mean(y, n_rows, sample_weight), POISSON_MEAN_FLOOR));
      m.class_base_scores.clear();
      break;
    case TaskKind::binary: {
      const double mean = fit_target_mean(y, n_rows, sample_weight);
      // fmax/fmin drop a NaN rate in favour of the clamp bound.
      const double p =
          std::fmin(std::fmax(binary_rate(m, y, n_rows, sample_weight, mean), P_MIN), P_MAX);
      m.base_score = std::log(p / (1.0 - p));
      m.class_base_scores.clear();
      break;
    }
    case TaskKind::multiclass:
      m.class_base_scores = multiclass_class_priors(y, n_rows, m.class_weights);
      break;
    case TaskKind::rank:
    case TaskKind::other: break;  // both scores stay as they are
  }
}

}  // namespace tarvolt
