// Joint rescaling of a round's member trees.
#include "train/sibling_block.hpp"

#include <algorithm>
#include <cmath>

#include "binning/eval_set.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "train/training_margins.hpp"
#include "train/training_sampling.hpp"
#include "train/training_state.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// Rescales the trees that one boosting round added, giving each its own factor so that they fit
// the targets jointly. A snapshot taken at the round's start decides whether the step applies.
// Each tree then records its scaled training outputs, and the correction solves a small system
// over those outputs before rewriting margins, out-of-bag sums and leaf values. The calls share
// s.sibling_block and must come in that order. Outputs must be recorded in the order the trees
// enter the model, because position t ties an output, a sample set, a factor and a tree together.
bool applies(const LoopState& s) {
  const TarvoltModel& m = s.model;
  // Huber regression is excluded because the factor system knows only the logistic loss and plain
  // squared error with curvature 1.
  return m.sibling_block_correction > 0.0 && s.members_per_round >= 2 && m.dart_rate <= 0.0 &&
         (m.task.kind() == TaskKind::binary ||
          (m.task.kind() == TaskKind::regression && m.huber_delta <= 0.0));
}

// Evaluation output of one block tree for row r; a tree with score splits compares
// them with the row's running score.
double eval_output(const DecisionTree& tree, const EvalSet& e, std::size_t r, double running) {
  const std::size_t ne = static_cast<std::size_t>(e.n_rows);
  if (has_score_splits(tree))
    return leaf_value_strided_score_splits(tree, e.codes, ne, r, e.cat_codes, running);
  return leaf_value_strided(tree, e.codes, ne, r, e.cat_codes);
}

}  // namespace

void take_sibling_block_snapshot(LoopState& s) {
  SiblingBlockState& b = s.sibling_block;
  // The full reset drops the previous round's outputs and sample sets, so an inactive round leaves
  // nothing for the correction to act on.
  b = SiblingBlockState{};
  b.block_start = s.model.trees.size();
  if (!applies(s)) return;
  b.active = true;
  if (s.in.n_rows > 0) s.margins.save_to(b.margins_snapshot);
  if (s.has_eval()) b.eval_margins_snapshot = s.eval_margins;
  b.collect_sample_sets = s.oob.active;
}

void record_sibling_block_tree(LoopState& s, const DecisionTree& tree, double rate,
                               const std::vector<std::uint64_t>* sample_bitmap) {
  SiblingBlockState& b = s.sibling_block;
  if (!b.active) return;
  std::vector<double> out = tree_outputs_binned(tree, s.binned, static_cast<std::size_t>(s.in.n_rows));
  // Stored in margin units, so the correction can add f[t] times this vector straight onto the
  // round-start margins.
  for (double& v : out) v = rate * v;
  b.outputs.push_back(std::move(out));
  if (b.collect_sample_sets) {
    // A tree without a bitmap still takes a slot, which keeps sample_sets aligned with outputs;
    // the correction then skips its out-of-bag update.
    if (sample_bitmap) b.sample_sets.emplace_back(*sample_bitmap);
    else b.sample_sets.emplace_back(std::nullopt);
  }
}

// Both arguments are taken by value and serve as workspace. For rows (0, 2 | 2) and (4, 2 | 8) the
// pivot search swaps the rows, then back substitution gives x1 = 2 / 2 = 1 and x0 = (8 - 2 * 1) /
// 4 = 1.5.
std::optional<std::vector<double>> solve_by_elimination(std::vector<double> a, std::vector<double> b,
                                                        std::size_t n) {
  TV_CHECK(a.size() >= n * n && b.size() >= n, "elimination system shorter than n");
  auto bad = [](double p) { return !std::isfinite(p) || std::fabs(p) <= 1e-18; };
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t piv = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r * n + col]) > std::fabs(a[piv * n + col])) piv = r;
    if (piv != col) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[piv * n + c], a[col * n + c]);
      std::swap(b[piv], b[col]);
    }
    const double p = a[col * n + col];
    // Tested before the division below, so a singular or NaN column ends the solve instead of
    // spreading through the other rows.
    if (bad(p)) return std::nullopt;
    for (std::size_t r = col + 1; r < n; ++r) {
      const double f = a[r * n + col] / p;
      for (std::size_t c = col; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
      b[r] -= f * b[col];
    }
  }
  std::vector<double> x(n, 0.0);
  // The decrement inside the condition counts an unsigned index from n - 1 down to 0 without
  // wrapping, and runs no step when n is 0.
  for (std::size_t i = n; i-- > 0;) {
    double v = b[i];
    for (std::size_t c = i + 1; c < n; ++c) v -= a[i * n + c] * x[c];
    x[i] = v / a[i * n + i];
    if (!std::isfinite(x[i])) return std::nullopt;
  }
  return x;
}

// Builds the gradient g and curvature matrix H of the loss with respect to the tree scales, both
// evaluated at the round-start margins, and solves for all scales at once. Overlapping trees are
// coupled through the off-diagonal entries of H.
std::optional<std::vector<double>> sibling_block_factors(const SiblingBlockSystem& sys,
                                                         std::span<const double> y,
                                                         std::span<const double> start,
                                                         const std::vector<std::vector<double>>& o) {
  const std::size_t B = o.size();
  const std::size_t n = start.size();
  if (B < 2) return std::nullopt;
  for (const std::vector<double>& v : o) TV_CHECK(v.size() >= n, "block output shorter than the rows");
  TV_CHECK(y.size() >= n, "targets shorter than the rows");
  std::vector<double> g(B, 0.0), H(B * B, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const double m = start[r];
    double resid, curv;
    if (sys.binary) {
      // Margins beyond 50 in size are saturated, which keeps the exponential bounded.
      const double p = m > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(m, -50.0)));
      // The floor keeps a saturated row's curvature positive: p = 1 gives 1e-16 instead of 0.
      const double h = std::max(p * (1.0 - p), 1e-16);
      const double c = y[r] > 0.5 ? sys.pos_weight : sys.neg_weight;
      resid = (y[r] - p) * c;
      curv = h * c;
    } else {
      resid = y[r] - m;
      curv = 1.0;
    }
    for (std::size_t t = 0; t < B; ++t) {
      const double ot = o[t][r];
      g[t] += resid * ot;
      // Only the upper triangle is summed; the averaging loop below mirrors it, and the solver
      // needs the full matrix.
      for (std::size_t u = t; u < B; ++u) H[t * B + u] += curv * ot * o[u][r];
    }
  }
  // At least 1, so zero rows give an all-zero H, which the tau test rejects, rather than a
  // division by zero.
  const double denom = static_cast<double>(std::max<std::size_t>(n, 1));
  for (std::size_t t = 0; t < B; ++t) {
    g[t] /= denom;
    for (std::size_t u = t; u < B; ++u) {
      H[t * B + u] /= denom;
      H[u * B + t] = H[t * B + u];
    }
  }
  // Ridge toward factors of 1: the diagonal gains rho and the right-hand side rho, so
  // a weak system leaves each tree close to its own scale.
  double tau = 0.0;
  for (std::size_t t = 0; t < B; ++t) tau += H[t * B + t];
  tau /= static_cast<double>(B);
  if (!std::isfinite(tau) || tau <= 1e-18) return std::nullopt;
  // Squared error with residuals (2, 2) and outputs (1, 0) and (0, 1) gives g = (1, 1), a diagonal
  // of 0.5 and rho = 0.075, so each solution is 1.075 / 0.575, about 1.87.
  const double rho = 0.15 * tau + 1e-12;
  for (std::size_t t = 0; t < B; ++t) {
    H[t * B + t] += rho;
    g[t] += rho;
  }
  const std::optional<std::vector<double>> c = solve_by_elimination(std::move(H), std::move(g), B);
  if (!c) return std::nullopt;
  const double strength = std::min(std::max(sys.strength, 0.0), 1.0);
  std::vector<double> f(B);
  bool changed = false;
  for (std::size_t t = 0; t < B; ++t) {
    // The solution is clamped to 0..2.5 and then moved from 1 by the strength: a solution of 3 at
    // strength 0.4 gives 1 + 0.4 * 1.5 = 1.6.
    f[t] = 1.0 + strength * (std::min(std::max((*c)[t], 0.0), 2.5) - 1.0);
    if (std::fabs(f[t] - 1.0) > 1e-4) changed = true;
  }
  if (!changed) return std::nullopt;
  return f;
}

void correct_sibling_block(LoopState& s) {
  SiblingBlockState& b = s.sibling_block;
  TarvoltModel& m = s.model;
  const std::size_t n = static_cast<std::size_t>(s.in.n_rows);
  // The size test also protects the unsigned subtraction below from wrapping.
  if (!b.active || m.trees.size() < b.block_start) return;
  const std::size_t B = m.trees.size() - b.block_start;
  // All the count checks come before the first write, so a mismatch leaves margins, sums and trees
  // untouched together.
  if (B < 2 || b.margins_snapshot.size() != n || b.outputs.size() != B) return;
  if (s.oob.active && (s.oob.sum.size() != n || s.oob.sumsq.size() != n || b.sample_sets.size() != B))
    return;

  SiblingBlockSystem sys;
  sys.binary = m.task.kind() == TaskKind::binary;
  const LogisticWeights w = binary_class_weights(m);
  sys.neg_weight = w.neg_weight;
  sys.pos_weight = w.pos_weight;
  sys.strength = m.sibling_block_correction;
  const std::optional<std::vector<double>> factors =
      sibling_block_factors(sys, s.in.y, b.margins_snapshot.values(), b.outputs);
  if (!factors) return;
  const std::vector<double>& f = *factors;

  // Training margins: the round-start margins plus each rescaled tree, which replaces
  // whatever the round's own updates (leave-one-out included) wrote.
  // (Tree by tree over the rows: each row adds the trees in the same order.)
  s.margins.restore(b.margins_snapshot);
  for (std::size_t t = 0; t < B; ++t)
    s.margins.add_outputs(pass_unruled(UnruledRoute::sibling_factors, m.trees, b.block_start + t, f[t],
                                       b.outputs[t]));

  const EvalSet* e = s.in.eval;
  if (e && b.eval_margins_snapshot && b.eval_margins_snapshot->size() >= e->n_rows &&
      s.eval_margins.size() >= e->n_rows) {
    const std::size_t ne = static_cast<std::size_t>(e->n_rows);
    std::copy(b.eval_margins_snapshot->begin(), b.eval_margins_snapshot->begin() + ne,
              s.eval_margins.begin());
    par::parallel_for(ne, par::ROW_CHUNK, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        // Trees are applied in model order within a row, because a tree with score splits reads
        // the running margin that the earlier rescaled trees have built.
        for (std::size_t t = 0; t < B; ++t) {
          const std::size_t ti = b.block_start + t;
          const double wt = ti < m.dart_tree_weights.size() ? m.dart_tree_weights[ti] : 1.0;
          const double out = eval_output(m.trees[ti], *e, r, s.eval_margins[r]);
          // The tree still has its unscaled leaves here, so the factor is applied by hand.
          s.eval_margins[r] += f[t] * m.learning_rate * wt * out;
        }
      }
    });
  }

  if (s.oob.active) {
    for (std::size_t t = 0; t < B; ++t) {
      if (!b.sample_sets[t]) continue;
      const std::vector<std::uint64_t>& in = *b.sample_sets[t];
      // These replace o by f * o in sums that already hold o. With f = 1.5 and o = 2, the sum
      // gains 0.5 * 2 = 1 (2 to 3) and the squares gain 1.25 * 4 = 5 (4 to 9).
      const double d1 = f[t] - 1.0, d2 = f[t] * f[t] - 1.0;
      for (std::size_t r = 0; r < n; ++r) {
        // Rows in the tree's sample are skipped, since the sums cover out-of-bag rows only.
        if (bitmap_has(in, r)) continue;
        const double o = b.outputs[t][r];
        s.oob.sum[r] += d1 * o;
        s.oob.sumsq[r] += d2 * (o * o);
      }
    }
  }

  // Must stay last: scaling the leaves earlier would apply the factor twice to the evaluation
  // margins.
  for (std::size_t t = 0; t < B; ++t) scale_tree(m.trees[b.block_start + t], f[t]);
}

}  // namespace tarvolt
