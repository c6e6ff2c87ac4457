// compute_gradients: the loss of each single-output task, row by row.
#include "objective/objectives.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/model.hpp"
#include "objective/loss_weights.hpp"
#include "objective/rank_mixing.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// The automatic threshold looks at no more than this many residuals.
constexpr std::size_t HUBER_SAMPLE_ROWS = 16384;

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Median of a sorted list: the middle entry, or the mean of the two middle entries.
double sorted_median(const std::vector<double>& v) {
  const std::size_t k = v.size();
  if (k % 2 == 1) return v[k / 2];
  return (v[k / 2 - 1] + v[k / 2]) / 2.0;
}

void squared_error(const GradientInputs& in, std::span<double> grad, std::span<double> hess) {
  run_gradient_blocks(grad, hess, [&](std::size_t b, std::span<double> g, std::span<double> h) {
    squared_error_gradient_job(b, g, h, in);
  });
}

void regression(const TarvoltModel& model, const GradientInputs& in, std::span<double> grad,
                std::span<double> hess) {
  std::optional<double> d;
  if (model.huber_delta > 0.0) d = model.huber_delta;
  else if (model.huber_delta < 0.0) d = automatic_huber_threshold(in.y, in.margins.first(grad.size()));
  if (!d) {
    squared_error(in, grad, hess);
    return;
  }
  const double threshold = *d;
  run_gradient_blocks(grad, hess, [&](std::size_t b, std::span<double> g, std::span<double> h) {
    huber_gradient_job(b, g, h, in, threshold);
  });
}

// The hessian is max(e^0.7 mu, y). y: the largest curvature the row's loss
// mu e^v - y v has between its margin and the row's own minimiser log(y / mu). With mu
// alone a leaf of small mu and large counts steps (S_y - S_mu) / S_mu, without bound past
// the leaf's minimiser log(S_y / S_mu) (a row of mu 6.8 and y 1807 stepped 230 on the log
// scale); with y in the max the curvature sum is at least S_y, so the step is at most
// 1 - S_mu / S_y <= log(S_y / S_mu): no leaf value, split gain or refit built on these
// sums passes the leaf's minimiser. e^0.7 mu: see POISSON_HESSIAN_DAMPING.
void poisson(const GradientInputs& in, std::span<double> grad, std::span<double> hess) {
  for (std::size_t i = 0; i < grad.size(); ++i) {
    const double mu = std::fmin(std::exp(in.margins[i]), POISSON_MEAN_CAP);
    grad[i] = mu - in.y[i];
    hess[i] = std::fmax(std::fmax(POISSON_HESSIAN_DAMPING * mu, in.y[i]), 1e-16);
  }
}

void logistic(const GradientInputs& in, const LogisticWeights& w, std::span<double> grad,
              std::span<double> hess) {
  run_gradient_blocks(grad, hess, [&](std::size_t b, std::span<double> g, std::span<double> h) {
    logistic_gradient_job(b, g, h, in, w);
  });
}

void binary(const TarvoltModel& model, const GradientInputs& in, std::span<double> grad,
            std::span<double> hess) {
  LogisticWeights w = binary_class_weights(model);
  w.focal_power = model.binary_focus_gamma;
  const double alpha = model.rank_mix_alpha;
  const std::size_t n = grad.size();
  if (!(alpha > 0.0)) {
    logistic(in, w, grad, hess);
    return;
  }
  std::size_t n_pos = 0;
  for (std::size_t i = 0; i < n; ++i) n_pos += in.y[i] > 0.5;
  const std::size_t n_neg = n - n_pos;
  if (n_pos == 0 || n_neg == 0) {
    logistic(in, w, grad, hess);
    return;
  }
  const double t = 1.0 / std::fmax(model.rank_pair_temperature, 0.05);
  const PairTerms pair =
      compute_pair_terms(in.y.first(n), in.margins.first(n), n_pos, n_neg, t);
  // Class weights and the focal factor weigh the logistic part only. A row factor on
  // the pair part would scale a pair's two halves differently, and the pair gradients
  // would no longer sum to zero (the level would drift again); every pair holds one
  // row of each class, so a class weight could only rescale the pair part as a whole.
  for (std::size_t i = 0; i < n; ++i) {
    const double y = in.y[i];
    const double p = clamped_sigmoid(in.margins[i]);
    const double weight = logistic_row_weight(p, y, w);
    grad[i] = alpha * pair.grad[i] + (1.0 - alpha) * (weight * (p - y));
    hess[i] = std::fmax(alpha * pair.hess[i] + (1.0 - alpha) * (weight * logistic_curvature(p)),
                        1e-16);
  }
}

// Pairwise logistic over the pairs (i, partner of i) of rank_partners. A pair's
// gradient reaches both of its rows, equal and opposite, and its curvature is added to
// both: a shift of every margin leaves a pairwise loss unchanged, so the gradients must
// sum to zero, or each round finds a constant step to take and the level drifts without
// bound. Accumulated in row order on one thread, so the sums never depend on the pool.
void rank(const GradientInputs& in, std::span<double> grad, std::span<double> hess) {
  const std::size_t n = grad.size();
  const std::optional<std::vector<std::size_t>> partners = rank_partners(in.y, n);
  if (!partners) {
    for (std::size_t i = 0; i < n; ++i) {
      const double p = sigmoid(in.margins[i]);
      grad[i] = p - in.y[i];
      hess[i] = logistic_curvature(p);
    }
    return;
  }
  std::fill(grad.begin(), grad.end(), 0.0);
  std::fill(hess.begin(), hess.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t partner = (*partners)[i];
    const double s = sigmoid(in.margins[i] - in.margins[partner]);
    // The gradient with respect to row i; the partner's is its negative.
    const double g = in.y[i] > 0.5 ? s - 1.0 : s;
    const double h = logistic_curvature(s);
    grad[i] += g;
    hess[i] += h;
    grad[partner] -= g;
    hess[partner] += h;
  }
}

}  // namespace

std::optional<std::vector<std::size_t>> rank_partners(std::span<const double> labels,
                                                      std::size_t n) {
  TV_CHECK(labels.size() >= n, "fewer labels than rows");
  std::vector<std::size_t> pos, neg;
  for (std::size_t i = 0; i < n; ++i) (labels[i] > 0.5 ? pos : neg).push_back(i);
  if (pos.empty() || neg.empty()) return std::nullopt;
  std::vector<std::size_t> partner(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::size_t>& other = labels[i] > 0.5 ? neg : pos;
    const std::uint64_t key = static_cast<std::uint64_t>(i) * 0x9E3779B1ull;
    partner[i] = other[key % other.size()];
  }
  return partner;
}

std::optional<double> automatic_huber_threshold(std::span<const double> labels,
                                                std::span<const double> margins) {
  const std::size_t n = margins.size();
  TV_CHECK(labels.size() >= n, "fewer labels than margins");
  if (n == 0) return std::nullopt;
  const std::size_t stride = (n + HUBER_SAMPLE_ROWS - 1) / HUBER_SAMPLE_ROWS;
  std::vector<double> r;
  r.reserve(n / stride + 1);
  for (std::size_t i = 0; i < n; i += stride) {
    const double v = margins[i] - labels[i];
    if (std::isfinite(v)) r.push_back(v);
  }
  if (r.size() <= 3) return std::nullopt;
  std::sort(r.begin(), r.end());
  const double median = sorted_median(r);
  for (double& v : r) v = std::fabs(v - median);
  std::sort(r.begin(), r.end());
  const double sigma = 1.4826 * sorted_median(r);
  if (!(std::isfinite(sigma) && sigma > 1e-12)) return std::nullopt;
  return 1.345 * sigma;
}

LogisticWeights binary_class_weights(const TarvoltModel& model) {
  LogisticWeights w;
  const std::vector<double>& cw = model.class_weights;
  if (cw.size() >= 2) {
    auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };
    w.neg_weight = usable(cw[0]) ? cw[0] : 1.0;
    w.pos_weight = usable(cw[1]) ? cw[1] : 1.0;
  }
  return w;
}

std::vector<double> loss_row_weights(const TarvoltModel& m, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight) {
  const LogisticWeights cw = binary_class_weights(m);
  const bool classes = m.task.kind() == TaskKind::binary && (cw.pos_weight != 1.0 || cw.neg_weight != 1.0);
  std::vector<double> w;
  if (!sample_weight && !classes) return w;
  w.resize(y.size());
  for (std::size_t r = 0; r < y.size(); ++r) {
    const double sw = sample_weight && r < sample_weight->size() ? usable_sample_weight((*sample_weight)[r]) : 1.0;
    w[r] = classes ? sw * (y[r] > 0.5 ? cw.pos_weight : cw.neg_weight) : sw;
  }
  return w;
}

double fit_weight_unit(std::size_t n, std::optional<std::span<const double>> sample_weight) {
  if (n == 0 || !sample_weight) return 1.0;
  TV_CHECK(sample_weight->size() >= n, "sample weights shorter than the rows");
  double sum = 0.0;
  for (std::size_t r = 0; r < n; ++r) sum += usable_sample_weight((*sample_weight)[r]);
  const double unit = sum / static_cast<double>(n);
  return std::isfinite(unit) && unit > 0.0 ? unit : 1.0;
}

double class_weight_unit(std::span<const double> class_weights, std::size_t k) {
  if (class_weights.size() != k) return 1.0;
  double unit = std::numeric_limits<double>::infinity();
  for (const double w : class_weights)
    if (std::isfinite(w) && w > 0.0) unit = std::fmin(unit, w);
  return std::isfinite(unit) ? unit : 1.0;
}

void compute_gradients(const TarvoltModel& model, std::span<const double> labels,
                       std::span<const double> margins, std::span<double> grad,
                       std::span<double> hess) {
  const std::size_t n = grad.size();
  TV_CHECK(hess.size() == n && labels.size() >= n && margins.size() >= n,
           "gradient buffers, labels and margins differ in length");
  if (n == 0) return;
  const GradientInputs in{margins.first(n), labels.first(n)};
  switch (model.task.kind()) {
    case TaskKind::regression: regression(model, in, grad, hess); break;
    case TaskKind::binary: binary(model, in, grad, hess); break;
    case TaskKind::poisson: poisson(in, grad, hess); break;
    case TaskKind::rank: rank(in, grad, hess); break;
    case TaskKind::multiclass:
    case TaskKind::other:
      // Every other task string, "multiclass" included, falls back to squared error,
      // computed inline.
      squared_error_gradient_job(0, grad, hess, in);
      break;
  }
}

}  // namespace tarvolt
