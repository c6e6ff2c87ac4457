// The per-row losses of the leaf step rule.
#include "leaf/row_losses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "objective/rank_mixing.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Gauss-Legendre nodes and weights on [0, 1].
constexpr std::array<double, 16> GL_NODES = {
    0.005299532504175031, 0.0277124884633837, 0.06718439880608412, 0.1222977958224985,
    0.19106187779867811,  0.2709916111713863, 0.35919822461037054, 0.4524937450811813,
    0.5475062549188188,   0.6408017753896295, 0.7290083888286136,  0.8089381222013219,
    0.8777022041775016,   0.9328156011939159, 0.9722875115366163,  0.994700467495825};
// Entry i belongs to entry i of GL_NODES and of node_pow, so all three must keep one order. The
// weights sum to 1, the length of the interval.
constexpr std::array<double, 16> GL_WEIGHTS = {
    0.013576229705877088, 0.031126761969323728, 0.0475792558412463, 0.062314485627767036,
    0.07479799440828835,  0.08457825969750132,  0.09130170752246182, 0.09472530522753432,
    0.09472530522753432,  0.09130170752246182,  0.08457825969750132, 0.07479799440828835,
    0.062314485627767036, 0.0475792558412463,   0.031126761969323728, 0.013576229705877088};

}  // namespace

// Substituting s = q x turns J(q) into q times an integral over [0, 1], which the fixed nodes
// approximate; node_pow holds x^gamma, so a call needs a single pow. With gamma 1 the integrand is
// 1: at margin 0, q is 0.5 and the unweighted loss is 0.693 - 0.5 = 0.193.
double FocalRowLoss::operator()(double margin, double y) const {
  const bool positive = y > 0.5;
  // z: the margin towards the wrong class; q = sigmoid(z), -log(1 - q) = softplus(z).
  const double z = positive ? -margin : margin;
  // Each branch takes exp of a number no greater than zero; the second form would give inf / inf,
  // a NaN, at a large positive z. Even when q rounds to 1 the divisors below stay positive, as the
  // nodes are below 1.
  const double q = z >= 0.0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
  const double qg = std::pow(q, gamma);
  double j = 0.0;
  for (std::size_t i = 0; i < GL_NODES.size(); ++i)
    j += GL_WEIGHTS[i] * (1.0 - qg * node_pow[i]) / (1.0 - q * GL_NODES[i]);
  // The common factor 2^gamma is left out: it never changes a comparison.
  return (positive ? pos_weight : neg_weight) * (softplus(z) - q * j);
}

double FocalRowLoss::slope(double margin, double y) const {
  const bool positive = y > 0.5;
  const double p = margin >= 0.0 ? 1.0 / (1.0 + std::exp(-margin)) : std::exp(margin) / (1.0 + std::exp(margin));
  // For label 1, p 0.8 and gamma 2, q is 0.2 and the slope is -0.2 x 0.04 = -0.008 before the
  // class weight.
  const double q = positive ? 1.0 - p : p;
  // The kernel's gradient without the common factor 2^gamma, as operator() leaves it out.
  return (positive ? pos_weight : neg_weight) * (p - y) * std::pow(q, gamma);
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
  // These powers hold for this gamma only, so a changed gamma needs a newly built loss.
  for (std::size_t i = 0; i < GL_NODES.size(); ++i) f.node_pow[i] = std::pow(GL_NODES[i], f.gamma);
  return f;
}

double ObjectiveRowLoss::slope(double margin, double y) const {
  switch (kind) {
    case Kind::squared:
      return margin - y;
    case Kind::huber:
      return std::min(std::max(margin - y, -huber_threshold), huber_threshold);
    case Kind::logistic: {
      const double p = margin >= 0.0 ? 1.0 / (1.0 + std::exp(-margin))
                                     : std::exp(margin) / (1.0 + std::exp(margin));
      // A soft label takes the whole weight of its side of 0.5: label 0.3 uses neg_weight.
      return (y > 0.5 ? pos_weight : neg_weight) * (p - y);
    }
    case Kind::focal:
      return std::numeric_limits<double>::quiet_NaN();
  }
  return 0.0;
}

double ObjectiveRowLoss::operator()(double margin, double y) const {
  switch (kind) {
    case Kind::squared: {
      const double r = margin - y;
      return 0.5 * r * r;
    }
    case Kind::huber: {
      const double a = std::fabs(margin - y);
      // The two branches meet at the threshold: with threshold 1 both give 0.5 at a = 1, and a = 3
      // gives 1 x (3 - 0.5) = 2.5.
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
        // Falling through to the logistic loss would judge steps by a loss whose slope is not the
        // focal gradient.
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

// The total is not divided by the weights, so it compares only with totals over the same rows and
// weights.
double weighted_objective_loss(const ObjectiveRowLoss& loss, std::span<const double> y,
                               std::optional<std::span<const double>> sample_weight,
                               std::span<const double> margins) {
  const std::size_t n = margins.size();
  TV_CHECK(y.size() >= n && (!sample_weight || sample_weight->size() >= n),
           "labels or weights shorter than the rows");
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double w = sample_weight ? usable_sample_weight((*sample_weight)[r]) : 1.0;
    // Skipping the row matters: zero times an infinite loss is NaN and would spoil the whole
    // total.
    if (w > 0.0) total += w * loss(margins[r], y[r]);
  }
  return total;
}

// Taking the largest exponent out of the sum keeps exp from overflowing: the largest term becomes
// 1 and the sum lies between 1 and 3. A single share of zero has log -inf and adds nothing; only
// when no finite maximum is left is the result NaN.
double PairRowLoss::loss(double log_a, double log_b, double log_rest, double gap, double d) {
  const double u = log_a + d, v = log_b - d;
  const double top = std::max(std::max(u, v), log_rest);
  if (!std::isfinite(top)) return std::numeric_limits<double>::quiet_NaN();
  return top + std::log(std::exp(u - top) + std::exp(v - top) + std::exp(log_rest - top)) - gap * d;
}

// The factor e^top cancels in the ratio. At d = 0 with shares 0.5, 0.3 and 0.2 and gap 1 the slope
// is 0.2 - 1 = -0.8.
double PairRowLoss::slope(double log_a, double log_b, double log_rest, double gap, double d) {
  const double u = log_a + d, v = log_b - d;
  const double top = std::max(std::max(u, v), log_rest);
  if (!std::isfinite(top)) return std::numeric_limits<double>::quiet_NaN();
  const double ea = std::exp(u - top), eb = std::exp(v - top);
  return (ea - eb) / (ea + eb + std::exp(log_rest - top)) - gap;
}

// The pair part is zero at u = 0 while the logistic part is a full loss, so values are meaningful
// only as differences between moves of the same row. The base must be the margin given to
// take_pair_terms, or the pair terms belong to another point.
double MixRowLoss::loss(double base, double y, std::size_t r, double u) const {
  return (1.0 - alpha) * logistic(base + u, y) + alpha * (pair_grad[r] * u + 0.5 * pair_hess[r] * u * u);
}

double MixRowLoss::slope(double base, double y, std::size_t r, double u) const {
  return (1.0 - alpha) * logistic.slope(base + u, y) + alpha * (pair_grad[r] + pair_hess[r] * u);
}

// The sign makes a positive row pay for lying below its partners and a negative row for lying
// above. A positive row 2 below its one partner costs softplus(2) = 2.127, and a move of 1 lowers
// that to softplus(1) = 1.313.
double RankRowLoss::loss(std::span<const double> margins, double y, std::size_t r, double u) const {
  const double sign = y > 0.5 ? -1.0 : 1.0;
  double total = 0.0;
  for (std::size_t k = first[r]; k < first[r + 1]; ++k)
    total += softplus(sign * (margins[r] + u - margins[partner[k]]));
  return total;
}

double RankRowLoss::slope(std::span<const double> margins, double y, std::size_t r, double u) const {
  const bool positive = y > 0.5;
  double total = 0.0;
  for (std::size_t k = first[r]; k < first[r + 1]; ++k) {
    // The kernel's pair probability, as compute_gradients takes it.
    const double s = 1.0 / (1.0 + std::exp(-(margins[r] + u - margins[partner[k]])));
    total += positive ? s - 1.0 : s;
  }
  return total;
}

// Counts each row's entries, turns the counts into offsets, then fills both ends of each pair, 2n
// entries in all. Partners {2, 2, 0} give first = {0, 2, 3, 6} and the lists {2, 2}, {2} and {0,
// 1, 0}: rows 0 and 2 chose each other, so that pair counts twice.
std::optional<RankRowLoss> rank_row_loss(std::span<const double> y, std::size_t n) {
  const std::optional<std::vector<std::size_t>> partners = rank_partners(y, n);
  if (!partners) return std::nullopt;
  RankRowLoss out;
  out.first.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++out.first[i + 1];
    ++out.first[(*partners)[i] + 1];
  }
  for (std::size_t i = 0; i < n; ++i) out.first[i + 1] += out.first[i];
  out.partner.resize(out.first[n]);
  // The write positions advance in a copy because first must keep the start of each row's list.
  std::vector<std::size_t> next(out.first.begin(), out.first.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (*partners)[i];
    out.partner[next[i]++] = j;
    out.partner[next[j]++] = i;
  }
  return out;
}

void take_pair_terms(MixRowLoss& mix, std::span<const double> margins, std::span<const double> y) {
  const std::size_t n = margins.size();
  TV_CHECK(y.size() >= n, "fewer labels than margins");
  std::size_t n_pos = 0;
  for (std::size_t i = 0; i < n; ++i) n_pos += y[i] > 0.5;
  // Reads mix.pair_factor, so it has to be set before the call; y is cut to n to match the margins
  // and the class counts.
  PairTerms pair = compute_pair_terms(y.first(n), margins, n_pos, n - n_pos, mix.pair_factor);
  mix.pair_grad = std::move(pair.grad);
  mix.pair_hess = std::move(pair.hess);
}

}  // namespace tarvolt
