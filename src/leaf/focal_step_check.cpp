// The step check of the focal loss and of the plain objectives.
#include "leaf/focal_step_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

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

// Rows per chunk of the step check's sums, at least; more rows a chunk past
// STEP_MAX_CHUNKS chunks. The chunks' partial sums are added in chunk order, and the
// chunking depends on the row count alone, so no share depends on the thread count.
constexpr std::size_t STEP_CHUNK = 8192;
constexpr std::size_t STEP_MAX_CHUNKS = 512;

// Per node marked open, the sums over its rows of weight x f(r)[j] for j < W, in fixed
// chunks of rows added in chunk order: sums[j][node]. The partial sums hold the open
// nodes only, densely numbered.
template <std::size_t W, class RowTerms>
std::array<std::vector<double>, W> node_sums(std::optional<std::span<const double>> sample_weight,
                                             std::span<const std::uint32_t> ids, std::size_t n,
                                             std::size_t n_nodes, const std::vector<std::uint8_t>& open,
                                             const RowTerms& f) {
  constexpr std::uint32_t CLOSED = 0xFFFFFFFFu;
  std::vector<std::uint32_t> slot(n_nodes, CLOSED);
  std::size_t n_open = 0;
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (open[v]) slot[v] = static_cast<std::uint32_t>(n_open++);
  std::array<std::vector<double>, W> total;
  for (std::vector<double>& t : total) t.assign(n_nodes, 0.0);
  if (n_open == 0 || n == 0) return total;
  const std::size_t chunk = std::max(STEP_CHUNK, (n + STEP_MAX_CHUNKS - 1) / STEP_MAX_CHUNKS);
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<double> part(n_chunks * n_open * W, 0.0);
  par::run_chunks(n_chunks, [&](std::size_t c) {
    double* acc = part.data() + c * n_open * W;
    const std::size_t e = std::min(n, (c + 1) * chunk);
    for (std::size_t r = c * chunk; r < e; ++r) {
      TV_CHECK(ids[r] < n_nodes, "leaf id beyond the tree");
      const std::uint32_t k = slot[ids[r]];
      if (k == CLOSED) continue;
      const double w = sample_weight ? usable_sample_weight((*sample_weight)[r]) : 1.0;
      if (!(w > 0.0)) continue;
      const std::array<double, W> t = f(r);
      for (std::size_t j = 0; j < W; ++j) acc[k * W + j] += w * t[j];
    }
  });
  for (std::size_t c = 0; c < n_chunks; ++c)
    for (std::size_t v = 0; v < n_nodes; ++v)
      if (slot[v] != CLOSED)
        for (std::size_t j = 0; j < W; ++j) total[j][v] += part[(c * n_open + slot[v]) * W + j];
  return total;
}

// The halvings shared by both checks: for a = 1, 1/2, ..., 1/64, the open nodes'
// losses at share a (`at_full` at a = 1, else `loss_at(a)`); a node whose `accepts(v,
// loss, a)` holds keeps a and closes; a node still open at the end keeps 0.
template <class LossAt, class Accepts>
void halve_open_nodes(std::vector<std::uint8_t>& open, std::vector<double>& share,
                      const std::vector<double>& at_full, const LossAt& loss_at, const Accepts& accepts) {
  const std::size_t n_nodes = share.size();
  double a = 1.0;
  for (int k = 0; k <= MAX_HALVINGS; ++k, a *= 0.5) {
    const std::vector<double> after = k == 0 ? at_full : loss_at(a);
    bool any_open = false;
    for (std::size_t v = 0; v < n_nodes; ++v) {
      if (!open[v]) continue;
      if (accepts(v, after[v], a)) {
        share[v] = a;
        open[v] = 0;
      } else {
        any_open = true;
      }
    }
    if (!any_open) return;
  }
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (open[v]) share[v] = 0.0;
}

// Checks that the per-row inputs of a step check cover its n rows (and the candidate
// flags its nodes) and returns the nodes it opens: the candidates, or every node.
std::vector<std::uint8_t> open_checked_nodes(std::span<const double> y,
                                             std::optional<std::span<const double>> sample_weight,
                                             std::span<const double> per_row,
                                             std::span<const std::uint32_t> ids, std::size_t n,
                                             std::size_t n_nodes,
                                             std::span<const std::uint8_t> candidates) {
  TV_CHECK(y.size() >= n && per_row.size() >= n && ids.size() >= n &&
               (!sample_weight || sample_weight->size() >= n) &&
               (candidates.empty() || candidates.size() >= n_nodes),
           "step check inputs shorter than the rows");
  std::vector<std::uint8_t> open(n_nodes, 1);
  if (!candidates.empty()) std::copy(candidates.begin(), candidates.begin() + n_nodes, open.begin());
  return open;
}

template <class Loss>
std::vector<double> step_shares(const Loss& loss, std::span<const double> y,
                                std::optional<std::span<const double>> sample_weight,
                                std::span<const double> base,
                                std::span<const double> step,
                                std::span<const std::uint32_t> ids, std::size_t n_nodes,
                                std::span<const std::uint8_t> candidates = {}) {
  const std::size_t n = base.size();
  std::vector<std::uint8_t> open =
      open_checked_nodes(y, sample_weight, step, ids, n, n_nodes, candidates);
  std::vector<double> share(n_nodes, 1.0);
  // The focal loss keeps no derivative: its nodes all go to the exact check.
  if constexpr (!std::is_same_v<Loss, FocalRowLoss>) {
    const std::vector<double> end_slope =
        node_sums<1>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
          return std::array<double, 1>{step[r] == 0.0 ? 0.0 : loss.slope(base[r] + step[r], y[r]) * step[r]};
        })[0];
    for (std::size_t v = 0; v < n_nodes; ++v) open[v] = open[v] && !(end_slope[v] <= 0.0);  // NaN: none
  }
  bool any_open = false;
  for (std::size_t v = 0; v < n_nodes; ++v) any_open = any_open || open[v];
  if (!any_open) return share;
  // The loss before the step and at the full step in one pass, then the halvings.
  std::array<std::vector<double>, 2> first =
      node_sums<2>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
        return std::array<double, 2>{loss(base[r], y[r]), loss(base[r] + step[r], y[r])};
      });
  const std::vector<double>& before = first[0];
  halve_open_nodes(
      open, share, first[1],
      [&](double a) {
        return node_sums<1>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
          return std::array<double, 1>{loss(base[r] + a * step[r], y[r])};
        })[0];
      },
      // A NaN loss is no decrease.
      [&](std::size_t v, double after, double) { return after <= before[v]; });
  return share;
}

// Least share of the decrease a leaf value's quadratic model promises that its rows'
// regularised loss must show (the sufficient-decrease rule of a line search). The
// logistic loss is flatter than its quadratic model past the model's minimum, so a
// value whose model is good keeps 1; below a quarter, the model's curvature was far
// too small for where the value takes the rows.
constexpr double SUFFICIENT_DECREASE = 0.25;

}  // namespace

std::vector<double> newton_value_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                        std::optional<std::span<const double>> sample_weight,
                                        std::span<const double> base, std::span<const double> value,
                                        std::span<const std::uint32_t> ids,
                                        std::span<const double> node_values, double lambda,
                                        std::span<const std::uint8_t> candidates) {
  const std::size_t n = base.size();
  const std::size_t n_nodes = node_values.size();
  std::vector<std::uint8_t> open =
      open_checked_nodes(y, sample_weight, value, ids, n, n_nodes, candidates);
  std::vector<double> share(n_nodes, 1.0);
  const double l2 = std::max(lambda, 0.0);
  // The loss before, its slope along the value, the loss at the full value, and the
  // rows' weight.
  std::array<std::vector<double>, 4> first =
      node_sums<4>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
        return std::array<double, 4>{loss(base[r], y[r]), loss.slope(base[r], y[r]) * value[r],
                                     loss(base[r] + value[r], y[r]), 1.0};
      });
  const std::vector<double>& before = first[0];
  const std::vector<double>& slope = first[1];
  // A node without weighted rows (an inner node, or a leaf of rows weighted 0) moves no
  // row's loss: it keeps its value, as in the step shares, where the L2 term alone would
  // take it to 0 (an inner node's value is what predict_pruned shrinks towards).
  for (std::size_t v = 0; v < n_nodes; ++v) open[v] = open[v] && first[3][v] > 0.0;
  halve_open_nodes(
      open, share, first[2],
      [&](double a) {
        return node_sums<1>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
          return std::array<double, 1>{loss(base[r] + a * value[r], y[r])};
        })[0];
      },
      // A NaN loss or slope is no decrease.
      [&](std::size_t v, double after, double a) {
        const double w = a * node_values[v];
        return after + 0.5 * l2 * w * w <= before[v] + SUFFICIENT_DECREASE * a * slope[v];
      });
  return share;
}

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

double FocalRowLoss::slope(double, double) const { return std::numeric_limits<double>::quiet_NaN(); }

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
  return step_shares(loss, y, sample_weight, base, step, ids, n_nodes);
}

std::vector<double> leaf_step_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight,
                                     std::span<const double> base, std::span<const double> step,
                                     std::span<const std::uint32_t> ids, std::size_t n_nodes,
                                     std::span<const std::uint8_t> candidates) {
  return step_shares(loss, y, sample_weight, base, step, ids, n_nodes, candidates);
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
      return (y > 0.5 ? pos_weight : neg_weight) * (p - y);
    }
    case Kind::focal:
      return focal.slope(margin, y);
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
