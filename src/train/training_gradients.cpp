// Per-round gradients of the single-output loop and their shaping.
#include "train/training_gradients.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "numeric/score_transforms.hpp"
#include "platform/errors.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/residual_focus.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// Blend of each row's margin with its out-of-bag estimate, weighted by how many
// trees left the row out and how stable their outputs were; ramps in over the fit.
void blend_out_of_bag_margins(LoopState& s, std::uint64_t round) {
  OobState& o = s.oob;
  const double base = s.model.base_score;
  const double T = static_cast<double>(s.model.trees.size());
  const double ramp = (1.0 - std::cos(std::numbers::pi * static_cast<double>(round) /
                                      static_cast<double>(s.in.n_rounds))) / 2.0;
  const std::size_t n = s.margins.size();
  std::vector<double> spread;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t c = o.count[r];
    if (c >= 2) spread.push_back(std::fabs(T / double(c) * o.sum[r] - base));
  }
  double tau2 = 0.25;
  if (!spread.empty()) {
    const auto mid = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
    std::nth_element(spread.begin(), mid, spread.end());
    const double t = std::max(*mid, 1e-6) * 0.5;
    tau2 = t * t;
  }
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t c = o.count[r];
    if (c == 0) {
      o.blend_margins[r] = s.margins[r];
      continue;
    }
    const double cd = double(c);
    const double estimate = T / cd * o.sum[r] + base;
    const double mean = o.sum[r] / cd;
    const double var = std::max(o.sumsq[r] / cd - mean * mean, 0.0);
    const double e = 1.0 / (var / tau2 + 1.0) * (1.0 / (1.0 + std::exp(-0.5 * (cd - 3.0)))) * ramp;
    o.blend_margins[r] = e * estimate + (1.0 - e) * s.margins[r];
  }
}

// The state a set of gradients carries from round to round through momentum and Adam.
struct ShapingState {
  std::vector<double>& momentum_grad;
  std::vector<double>& momentum_hess;
  std::vector<double>& adam_v;
};

void momentum_step(double beta, std::uint64_t round, std::vector<double>& g, std::vector<double>& h,
                   ShapingState& st) {
  if (round >= 1) {
    for (std::size_t r = 0; r < g.size(); ++r) {
      g[r] = (1.0 - beta) * g[r] + beta * st.momentum_grad[r];
      h[r] = (1.0 - beta) * h[r] + beta * st.momentum_hess[r];
    }
  }
  st.momentum_grad = g;
  st.momentum_hess = h;
}

void adam_step(double b2, double eps, std::vector<double>& g, std::vector<double>& h,
               std::vector<double>& v) {
  if (g.empty()) return;
  double total = 0.0;
  for (std::size_t r = 0; r < g.size(); ++r) {
    v[r] = b2 * v[r] + (1.0 - b2) * (g[r] * g[r]);
    total += v[r];
  }
  const double mean = total / static_cast<double>(g.size());
  const double scale = std::sqrt(std::max(mean, eps * eps));
  for (std::size_t r = 0; r < g.size(); ++r) {
    // Rows with a history above the overall RMS weigh less; the others keep their
    // weight. Weighing them up by RMS / |g| gives every well-fitted row the same say
    // as a badly fitted one: on "binary" and "poisson", where such rows' Newton steps
    // stay near 1 however small their gradients get, the leaves then follow the
    // majority's sign past the rows that carry the loss, and the fit climbs.
    const double f = std::min(scale / (eps + std::sqrt(v[r])), 1.0);
    g[r] *= f;
    h[r] *= f;
  }
}

// Removes from the gradients the part each of the previous round's trees already
// explains: per leaf, a share of the leaf's mean gradient. Each row takes its part of
// the leaf's total in proportion to its hessian, not an equal part: a row of no weight,
// or a binary row the model already fits with certainty, has no curvature to answer a
// gradient with, and an equal share would hand it one all the same. A leaf of such
// rows (bootstrap draws, heavy class weights) then stepped by that share over a
// hessian near 0, round after round, and the fit ran away. The leaf total is the
// same either way; with equal hessians (squared error, no weights) so is every row's.
void orthogonalise_against_previous_round(const LoopState& s, std::vector<double>& g,
                                          const std::vector<double>& h) {
  const std::size_t k = s.prev_round_end - s.prev_round_begin;
  if (k == 0) return;
  // Above 1 the subtraction flips the sign of the explained part, and each round
  // then steps uphill along the directions consecutive trees share, a climb that
  // grows geometrically; a model file may still hold such a value.
  const double step = std::min(s.model.ortho_alpha, 1.0) / static_cast<double>(k);
  std::vector<std::uint32_t> ids(g.size());
  std::vector<double> sums, curvature;
  for (std::size_t t = s.prev_round_begin; t < s.prev_round_end; ++t) {
    const DecisionTree& tree = s.model.trees[t];
    if (tree.n_nodes() < 2) continue;
    // A tree with score splits routes the rows as it did when it was added (the
    // margins its splits compare are gone); every other tree is walked on the bins.
    const auto kept = std::find_if(s.prev_round_score_leaves.begin(), s.prev_round_score_leaves.end(),
                                   [&](const ScoreTreeLeaves& l) { return l.tree == t; });
    std::span<const std::uint32_t> leaf_of_row = ids;
    if (kept != s.prev_round_score_leaves.end()) {
      TV_CHECK(kept->leaf_of_row.size() == g.size(), "kept leaves of another row count");
      leaf_of_row = kept->leaf_of_row;
    } else {
      collect_leaf_ids(tree, s.binned, ids);
    }
    sums.assign(tree.n_nodes(), 0.0);
    curvature.assign(tree.n_nodes(), 0.0);
    for (std::size_t r = 0; r < g.size(); ++r) {
      sums[leaf_of_row[r]] += g[r];
      curvature[leaf_of_row[r]] += h[r];
    }
    // The leaf's gradient per unit of hessian; a leaf without curvature shifts nothing.
    for (std::size_t l = 0; l < sums.size(); ++l)
      sums[l] = curvature[l] > 0.0 ? sums[l] / curvature[l] : 0.0;
    for (std::size_t r = 0; r < g.size(); ++r) g[r] -= step * (h[r] * sums[leaf_of_row[r]]);
  }
}

// A poisson row's gradient is w (mu - y) with y >= 0, so nothing pulls a row down
// harder than a count of zero does (w mu), and its hessian w max(e^0.7 mu, y) is at least
// its |gradient|: that keeps every leaf step within 1 on the log scale and short of
// the leaf's minimiser. Centring breaks both: a fitted zero count (mu, hence its
// hessian, near 0) takes minus its previous leaf's mean as gradient, and a leaf of
// such rows steps down by about that over a hessian near 0, round after round. Each
// centred gradient is capped at the row's zero-count pull and the hessian raised to
// its size. `zero_pull` is the row's w mu before centring.
void bound_centred_poisson_gradients(std::span<const double> zero_pull, std::vector<double>& g,
                                     std::vector<double>& h) {
  for (std::size_t r = 0; r < g.size(); ++r) {
    g[r] = std::fmin(g[r], zero_pull[r]);
    h[r] = std::fmax(h[r], std::fabs(g[r]));
  }
}

void clip_gradients(std::vector<double>& g, double c) {
  // Comparisons with NaN are false, so a NaN gradient passes unchanged.
  for (double& x : g) x = x < -c ? -c : (x > c ? c : x);
}

// On "poisson" an under-predicted row (g = w (mu - y) < 0) has hessian at least w y: the floor
// that stops its full step passing its minimiser log(y / mu). A clipped step lands
// short of that, so the row's hessian shrinks with its gradient, down to its curvature
// w mu: its step is then at most its unclipped step, and a strong clip slows the
// high counts by the clip alone, not by y / mu on top of it.
void clip_poisson_gradients(std::vector<double>& g, std::vector<double>& h, double c) {
  for (std::size_t r = 0; r < g.size(); ++r) {
    if (g[r] < -c) {
      h[r] = std::fmax(poisson_pair_mu(g[r], h[r]), h[r] * (c / -g[r]));
      g[r] = -c;
    } else if (g[r] > c) {
      g[r] = c;
    }
  }
}

// Sample weights, momentum and Adam scaling (when `st` is given: they carry the
// gradients' history), orthogonalisation and clipping, in this order (clipping
// before orthogonalisation when both act).
void shape_gradients(const LoopState& s, std::uint64_t round, std::vector<double>& g,
                     std::vector<double>& h, std::optional<ShapingState> st) {
  const TarvoltModel& m = s.model;
  apply_sample_weights(g, h, s.in.sample_weight);
  if (st && m.grad_momentum > 0.0) momentum_step(m.grad_momentum, round, g, h, *st);
  if (st && m.adam_beta2 > 0.0) adam_step(m.adam_beta2, m.adam_eps, g, h, st->adam_v);
  const bool ortho = m.ortho_alpha > 0.0 && round >= 1;
  // With both on, the clip goes first: clipping the leaf-centred gradients cuts
  // their long tail only, and the leaf sum left over then points against the loss's
  // own gradient (with a small hessian, as on "poisson", the leaves run away).
  // Centring clipped gradients keeps each leaf's sum on the side of the clipped one.
  const bool poisson = m.task.kind() == TaskKind::poisson;
  const auto clip = [&] {
    if (poisson)
      clip_poisson_gradients(g, h, m.grad_clip);
    else
      clip_gradients(g, m.grad_clip);
  };
  std::vector<double> zero_pull;
  if (ortho && poisson) {
    zero_pull.resize(g.size());
    for (std::size_t r = 0; r < g.size(); ++r) zero_pull[r] = poisson_pair_mu(g[r], h[r]);
  }
  if (ortho && m.grad_clip > 0.0) clip();
  if (ortho) orthogonalise_against_previous_round(s, g, h);
  if (ortho && poisson) bound_centred_poisson_gradients(zero_pull, g, h);
  if (!ortho && m.grad_clip > 0.0) clip();
}

// Gradients of every fold's copy at its own margins, for the copies' own updates.
void compute_track_gradients(LoopState& s) {
  FoldState& f = s.folds;
  const std::size_t n = s.margins.size(), all = n * static_cast<std::size_t>(f.n_folds);
  TV_CHECK(f.fold_margins.size() == all, "fold-ordered margins of another size");
  f.track_grad.resize(all);
  f.track_hess.resize(all);
  for (std::size_t k = 0; k < all; k += n) {
    const std::span<double> g = std::span<double>(f.track_grad).subspan(k, n);
    const std::span<double> h = std::span<double>(f.track_hess).subspan(k, n);
    compute_gradients(s.model, s.in.y, std::span<const double>(f.fold_margins).subspan(k, n), g, h);
    apply_sample_weights(g, h, s.in.sample_weight);
  }
}

}  // namespace

void apply_round_schedules(LoopState& s, std::uint64_t round) {
  TarvoltModel& m = s.model;
  if (m.task.kind() != TaskKind::binary) return;
  const double f = static_cast<double>(round) / static_cast<double>(s.in.n_rounds);
  if (s.bases.rank_mix_alpha > 0.0)
    m.rank_mix_alpha = f + 1e-12 >= s.bases.rank_mix_start_frac ? s.bases.rank_mix_alpha : 0.0;
  if (s.bases.binary_focus_gamma > 0.0) {
    if (s.bases.binary_focus_end_frac > 0.0)
      m.binary_focus_gamma = f + 1e-12 < s.bases.binary_focus_end_frac ? s.bases.binary_focus_gamma : 0.0;
    else
      m.binary_focus_gamma = s.bases.binary_focus_gamma;
  }
}

std::uint64_t scheduled_round_depth(const LoopState& s, std::uint64_t round) {
  const double progress = static_cast<double>(round + 1) / static_cast<double>(s.in.n_rounds);
  for (const PhaseScheduleEntry& e : s.phase_entries)
    if (e.fraction >= progress) return e.depth;
  return s.model.max_depth;
}

double scheduled_round_lambda(const TarvoltModel& m, std::uint64_t round, std::uint64_t n_rounds) {
  if (m.lambda_schedule > 0.0 && n_rounds != 1)
    return m.lambda_reg * (1.0 + m.lambda_schedule * static_cast<double>(round) /
                                     static_cast<double>(n_rounds - 1));
  return m.lambda_reg;
}

void apply_sample_weights(std::span<double> grad, std::span<double> hess,
                          std::optional<std::span<const double>> sample_weight) {
  if (!sample_weight) return;
  TV_CHECK(sample_weight->size() >= grad.size() && hess.size() >= grad.size(),
           "sample weights shorter than the gradients");
  for (std::size_t r = 0; r < grad.size(); ++r) {
    const double w = usable_sample_weight((*sample_weight)[r]);
    grad[r] *= w;
    hess[r] *= w;
  }
}

void recompute_weighted_gradients(const LoopState& s, std::span<const double> margins,
                                  std::span<double> grad, std::span<double> hess) {
  compute_gradients(s.model, s.in.y, margins, grad, hess);
  apply_sample_weights(grad, hess, s.in.sample_weight);
}

void compute_round_gradients(LoopState& s, std::uint64_t round) {
  const TarvoltModel& m = s.model;
  std::span<const double> at = s.margins;
  if (s.oob.active && m.trees.size() >= 2) {
    blend_out_of_bag_margins(s, round);
    at = s.oob.blend_margins;
  } else if (s.folds.on) {
    const std::size_t n = s.margins.size();
    for (std::size_t r = 0; r < n; ++r)
      s.folds.oof_margins[r] = s.folds.fold_margins[std::size_t{s.folds.row_fold[r]} * n + r];
    at = s.folds.oof_margins;
  }
  compute_gradients(m, s.in.y, at, s.buffers.grad, s.buffers.hess);
  shape_gradients(s, round, s.buffers.grad, s.buffers.hess,
                  ShapingState{s.momentum_grad, s.momentum_hess, s.adam_v});
  if (s.folds.on) {
    FoldState& f = s.folds;
    f.leaf_grad.resize(s.margins.size());
    f.leaf_hess.resize(s.margins.size());
    compute_gradients(m, s.in.y, s.margins, f.leaf_grad, f.leaf_hess);
    // Momentum and Adam shape the growth gradients only: Adam weights each row down by
    // the history of its gradients, and leaves fitted to those weights over trees grown
    // on other gradients let the rows the model keeps missing drift further each round.
    shape_gradients(s, round, f.leaf_grad, f.leaf_hess, std::nullopt);
    compute_track_gradients(s);
  }
}

void centred_targets(std::span<const double> y, std::uint64_t n_rows, std::vector<double>& grad,
                     std::vector<double>& hess) {
  const std::size_t n = static_cast<std::size_t>(n_rows);
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) total += y[r];
  const double mean = total / static_cast<double>(n_rows);
  grad.resize(n);
  hess.assign(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) grad[r] = y[r] - mean;
}

void set_round_split_gradients(LoopState& s, RoundState& r) {
  const TarvoltModel& m = s.model;
  r.separate_split = false;
  r.split_grad_own.clear();
  r.split_hess_own.clear();
  r.focus_split_active = false;
  const bool focus_task = m.task.kind() == TaskKind::binary || m.task.kind() == TaskKind::regression;
  if (is_split_focus_mode(m.residual_focus_mode) && m.residual_focus_alpha > 0.0 && focus_task) {
    r.split_grad_own = s.buffers.grad;
    r.split_hess_own = s.buffers.hess;
    apply_residual_focus(m, r.split_grad_own, r.split_hess_own, s.weight_unit);
    r.separate_split = true;
    r.focus_split_active = true;
  } else {
    apply_residual_focus(m, s.buffers.grad, s.buffers.hess, s.weight_unit);
    if (s.folds.on) apply_residual_focus(m, s.folds.leaf_grad, s.folds.leaf_hess, s.weight_unit);
  }

  r.criterion_transform = m.split_criterion != "newton" && m.grow_policy.kind() == GrowPolicy::depthwise;
  if (!r.criterion_transform) return;
  if (m.split_criterion == "auc" && m.task.kind() == TaskKind::binary) {
    centred_targets(s.in.y, s.in.n_rows, r.split_grad_own, r.split_hess_own);
    r.separate_split = true;
    return;
  }
  if (auto pair = transform_gradients(split_grad(s, r), m.split_criterion)) {
    r.split_grad_own = std::move(pair->first);
    r.split_hess_own = std::move(pair->second);
    r.separate_split = true;
  }
}

MemberSplitGradients member_split_gradients(const LoopState& s, const RoundState& r,
                                            GrowPolicy member_policy) {
  const TarvoltModel& m = s.model;
  MemberSplitGradients out;
  if (r.focus_split_active) {
    out.grad = s.buffers.grad;
    out.hess = s.buffers.hess;
    apply_residual_focus(m, out.grad, out.hess, s.weight_unit);
  }
  if (member_policy == GrowPolicy::depthwise && r.criterion_transform) {
    if (m.split_criterion == "auc" && m.task.kind() == TaskKind::binary) {
      centred_targets(s.in.y, s.in.n_rows, out.grad, out.hess);
      return out;
    }
    std::span<const double> g = out.grad.empty() ? std::span<const double>(s.buffers.grad)
                                                 : std::span<const double>(out.grad);
    if (auto pair = transform_gradients(g, m.split_criterion)) {
      out.grad = std::move(pair->first);
      out.hess = std::move(pair->second);
    }
  }
  return out;
}

}  // namespace tarvolt
