// The focal loss's step check.
#include "leaf/focal_step_check.hpp"

#include <cmath>

#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Gauss-Legendre nodes and weights on [0, 1].
constexpr std::array<double, 16> GL_NODES = {
    0.005299532504175031, 0.0277124884633837, 0.06718439880608412, 0.1222977958224985,
    0.19106187779867811,  0.2709916111713863, 0.35919822461037054, 0.4524937450811813,
    0.5475062549188188,   0.6408017753896295, 0.7290083888286136,  0.8089381222013219,
    0.8777022041775016,   0.9328156011939159, 0.9722875115366163,  0.994700467495825};
constexpr std::array<double, 16> GL_WEIGHTS = {
    0.013576229705877088, 0.031126761969323728, 0.0475792558412463, 0.062314485627767036,
    0.07479799440828835,  0.08457825969750132,  0.09130170752246182, 0.09472530522753432,
    0.09472530522753432,  0.09130170752246182,  0.08457825969750132, 0.07479799440828835,
    0.062314485627767036, 0.0475792558412463,   0.031126761969323728, 0.013576229705877088};

constexpr int MAX_HALVINGS = 6;

}  // namespace

double FocalRowLoss::operator()(double margin, double y) const {
  const bool positive = y > 0.5;
  // z: the margin towards the wrong class; q = sigmoid(z), -log(1 - q) = softplus(z).
  const double z = positive ? -margin : margin;
  const double q = z >= 0.0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
  const double qg = std::pow(q, gamma);
  double j = 0.0;
  for (std::size_t i = 0; i < GL_NODES.size(); ++i)
    j += GL_WEIGHTS[i] * (1.0 - qg * node_pow[i]) / (1.0 - q * GL_NODES[i]);
  // The common factor 2^gamma is left out: it never changes a comparison.
  return (positive ? pos_weight : neg_weight) * (softplus(z) - q * j);
}

std::optional<FocalRowLoss> focal_row_loss(const TarvoltModel& m, std::span<const double> y) {
  if (m.task.kind() != TaskKind::binary || !(m.binary_focus_gamma > 0.0) || m.rank_mix_alpha > 0.0)
    return std::nullopt;
  for (const double t : y)
    if (t != 0.0 && t != 1.0) return std::nullopt;
  FocalRowLoss f;
  f.gamma = m.binary_focus_gamma;
  const LogisticWeights w = binary_class_weights(m);
  f.pos_weight = w.pos_weight;
  f.neg_weight = w.neg_weight;
  for (std::size_t i = 0; i < GL_NODES.size(); ++i) f.node_pow[i] = std::pow(GL_NODES[i], f.gamma);
  return f;
}

std::vector<double> focal_leaf_step_shares(const FocalRowLoss& loss, std::span<const double> y,
                                           std::optional<std::span<const double>> sample_weight,
                                           std::span<const double> base,
                                           std::span<const double> step,
                                           std::span<const std::uint32_t> ids, std::size_t n_nodes) {
  const std::size_t n = base.size();
  TV_CHECK(y.size() >= n && step.size() >= n && ids.size() >= n &&
               (!sample_weight || sample_weight->size() >= n),
           "step check inputs shorter than the rows");
  auto weight = [&](std::size_t r) { return sample_weight ? usable_sample_weight((*sample_weight)[r]) : 1.0; };
  std::vector<double> before(n_nodes, 0.0), after(n_nodes, 0.0), share(n_nodes, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    TV_CHECK(ids[r] < n_nodes, "leaf id beyond the tree");
    const double w = weight(r);
    if (w > 0.0) before[ids[r]] += w * loss(base[r], y[r]);
  }
  std::vector<std::uint8_t> open(n_nodes, 1);
  double a = 1.0;
  for (int k = 0; k <= MAX_HALVINGS; ++k, a *= 0.5) {
    std::fill(after.begin(), after.end(), 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      const double w = weight(r);
      if (open[ids[r]] && w > 0.0) after[ids[r]] += w * loss(base[r] + a * step[r], y[r]);
    }
    bool any_open = false;
    for (std::size_t v = 0; v < n_nodes; ++v) {
      if (!open[v]) continue;
      // A NaN loss is no decrease.
      if (after[v] <= before[v]) {
        share[v] = a;
        open[v] = 0;
      } else {
        any_open = true;
      }
    }
    if (!any_open) return share;
  }
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (open[v]) share[v] = 0.0;
  return share;
}

double ObjectiveRowLoss::operator()(double margin, double y) const {
  switch (kind) {
    case Kind::squared: {
      const double r = margin - y;
      return 0.5 * r * r;
    }
    case Kind::huber: {
      const double a = std::fabs(margin - y);
      return a <= huber_threshold ? 0.5 * a * a : huber_threshold * (a - 0.5 * huber_threshold);
    }
    case Kind::logistic:
      return (y > 0.5 ? pos_weight : neg_weight) * (softplus(margin) - y * margin);
    case Kind::focal:
      return focal(margin, y);
  }
  return 0.0;
}

std::optional<ObjectiveRowLoss> objective_row_loss(const TarvoltModel& m, std::span<const double> y) {
  ObjectiveRowLoss out;
  switch (m.task.kind()) {
    case TaskKind::regression:
      if (m.huber_delta < 0.0) return std::nullopt;
      if (m.huber_delta > 0.0) {
        out.kind = ObjectiveRowLoss::Kind::huber;
        out.huber_threshold = m.huber_delta;
      }
      return out;
    case TaskKind::binary: {
      if (m.rank_mix_alpha > 0.0) return std::nullopt;
      if (m.binary_focus_gamma > 0.0) {
        const std::optional<FocalRowLoss> f = focal_row_loss(m, y);
        if (!f) return std::nullopt;
        out.kind = ObjectiveRowLoss::Kind::focal;
        out.focal = *f;
        return out;
      }
      out.kind = ObjectiveRowLoss::Kind::logistic;
      const LogisticWeights w = binary_class_weights(m);
      out.pos_weight = w.pos_weight;
      out.neg_weight = w.neg_weight;
      return out;
    }
    default:
      return std::nullopt;
  }
}

double weighted_objective_loss(const ObjectiveRowLoss& loss, std::span<const double> y,
                               std::optional<std::span<const double>> sample_weight,
                               std::span<const double> margins) {
  const std::size_t n = margins.size();
  TV_CHECK(y.size() >= n && (!sample_weight || sample_weight->size() >= n),
           "labels or weights shorter than the rows");
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double w = sample_weight ? usable_sample_weight((*sample_weight)[r]) : 1.0;
    if (w > 0.0) total += w * loss(margins[r], y[r]);
  }
  return total;
}

bool any_step_cut(std::span<const double> shares) {
  for (const double a : shares)
    if (a < 1.0) return true;
  return false;
}

}  // namespace tarvolt
