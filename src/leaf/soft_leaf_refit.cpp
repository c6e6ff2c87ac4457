// Soft-routing leaf refit of a trained ensemble.
#include "leaf/soft_leaf_refit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "leaf/focal_overshoot.hpp"
#include "leaf/row_losses.hpp"
#include "model/model.hpp"
#include "numeric/newton_step.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/predict_raw.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/predict_soft.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

// Rows per block of the routing pass: routes of a block are built in parallel, then
// summed into the node totals in row order.
constexpr std::size_t ROUTE_BLOCK = 4096;
constexpr std::size_t ROUTE_CHUNK = 256;
constexpr std::size_t OUTPUT_CHUNK = 1024;

double soft_threshold(double g, double a) {
  if (!(a > 0.0)) return g;
  if (g > a) return g - a;
  if (g < -a) return g + a;
  return 0.0;
}

std::uint32_t rounded_count(double c) {
  const double r = std::round(c);
  if (!(r > 0.0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The tree's output for every row: soft routing for a positive bandwidth, the hard
// raw walk otherwise (as the evaluation loss scores it).
void tree_outputs(const DecisionTree& tree, const BinnedData& binned, std::span<const double> x,
                  std::size_t n_rows, std::size_t width, std::span<const double> spans,
                  double bandwidth, std::vector<double>& out) {
  out.resize(n_rows);
  par::parallel_for(n_rows, OUTPUT_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::span<const double> row = x.subspan(r * width, width);
      out[r] = bandwidth > 0.0 ? predict_soft(tree, binned, row, spans, bandwidth)
                               : predict_raw_mixing(tree, 0, binned, row);
    }
  });
}

// Whether a leaf's output holds more than its value: ramp, pair or quadratic terms, or a
// lookup table. The refit values only the constant part of such a leaf.
bool has_fixed_parts(const DecisionTree& tree) {
  for (std::size_t v = 0; v < tree.n_nodes(); ++v)
    if (tree.split_features[v] == NO_FEATURE && (walk::lookup_at(tree, v) || leaf_has_terms(tree, v)))
      return true;
  return false;
}

// Loss tolerance of the final comparison with the ceiling: summation noise.
constexpr double LOSS_NOISE = 1e-9;
constexpr int MAX_HALVINGS = 6;

}  // namespace

std::vector<double> feature_edge_spans(const std::vector<std::vector<double>>& bin_edges,
                                       std::size_t n) {
  std::vector<double> spans(n, 1.0);
  for (std::size_t f = 0; f < n && f < bin_edges.size(); ++f) {
    const std::vector<double>& e = bin_edges[f];
    if (e.size() < 2) continue;
    const double d = e.back() - e.front();
    if (d > 0.0) spans[f] = d / static_cast<double>(e.size());
  }
  return spans;
}

void soft_route_row(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                    std::span<const double> spans, double bandwidth,
                    std::vector<std::pair<std::uint32_t, double>>& out) {
  out.clear();
  soft_walk(t, b, row, spans, bandwidth,
            [&](std::uint32_t n, double weight) { out.emplace_back(n, weight); });
}

bool refit_soft_leaves(TarvoltModel& m, const BinnedData& binned, std::span<const double> y,
                       std::size_t n_rows, std::span<const double> x, double bandwidth,
                       std::size_t width, std::optional<std::span<const double>> sample_weight,
                       std::optional<std::span<const double>> init_score,
                       std::span<const double> spans, bool up_to_start) {
  if (m.trees.empty() || n_rows == 0) return true;
  TV_CHECK(x.size() / n_rows >= width && (width > 0 || x.empty()), "raw rows shorter than rows x width");
  TV_CHECK(y.size() >= n_rows, "targets shorter than the rows");
  if (sample_weight) TV_CHECK(sample_weight->size() >= n_rows, "sample weights shorter than the rows");

  std::vector<double> margins;
  if (init_score && init_score->size() >= n_rows)
    margins.assign(init_score->begin(), init_score->begin() + static_cast<std::ptrdiff_t>(n_rows));
  else
    margins.assign(n_rows, m.base_score);
  auto tree_scale = [&](std::size_t t) {
    return m.learning_rate * (t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0);
  };
  // The loss the refit's gradients descend, when the objective has one: each tree's
  // refit is kept only as far as it lowers it, and the refit as a whole only when it ends
  // no higher than the hard-routed model it started from.
  const std::optional<ObjectiveRowLoss> check =
      bandwidth > 0.0 ? objective_row_loss(m, y.first(n_rows)) : std::nullopt;
  // The loss the refit may not end above: the hard-routed model's, or the start's.
  double ceiling = 0.0;
  if (check && up_to_start) {
    ceiling = weighted_objective_loss(*check, y, sample_weight, margins);
  } else if (check) {
    std::vector<double> hard(margins), out;
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      tree_outputs(m.trees[t], binned, x, n_rows, width, spans, 0.0, out);
      const double w = tree_scale(t);
      for (std::size_t r = 0; r < n_rows; ++r) hard[r] += w * out[r];
    }
    ceiling = weighted_objective_loss(*check, y, sample_weight, hard);
  }
  std::vector<std::vector<double>> cache(m.trees.size());
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    tree_outputs(m.trees[t], binned, x, n_rows, width, spans, bandwidth, cache[t]);
    const double w = tree_scale(t);
    for (std::size_t r = 0; r < n_rows; ++r) margins[r] += w * cache[t][r];
  }
  double current_loss = check ? weighted_objective_loss(*check, y, sample_weight, margins) : 0.0;
  std::vector<double> prev, without, fixed, at, old_cache;
  NodeVector<double> old_values, old_h, new_values;
  NodeVector<std::uint32_t> old_count;

  std::vector<double> grad(n_rows), hess(n_rows), G, H, C;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> routes(std::min(n_rows, ROUTE_BLOCK));
  const double lambda = m.lambda_reg;
  const bool focal = focal_loss_on(m);
  std::vector<double> before, G_after, H_after, C_after;
  std::vector<double> grad_after(focal ? n_rows : 0), hess_after(focal ? n_rows : 0);
  // The gradients at the given margins, times the usable sample weights.
  auto weighted_gradients = [&](std::span<const double> at, std::vector<double>& g,
                                std::vector<double>& h) {
    compute_gradients(m, y, at, g, h);
    if (!sample_weight) return;
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double u = usable_sample_weight((*sample_weight)[r]);
      g[r] *= u;
      h[r] *= u;
    }
  };
  // Each node's sums of the rows' soft shares of g and h, and of the shares.
  auto route_sums = [&](const DecisionTree& tree, std::span<const double> g,
                        std::span<const double> h, std::vector<double>& Gs, std::vector<double>& Hs,
                        std::vector<double>& Cs) {
    const std::size_t n_nodes = tree.n_nodes();
    Gs.assign(n_nodes, 0.0);
    Hs.assign(n_nodes, 0.0);
    Cs.assign(n_nodes, 0.0);
    for (std::size_t lo = 0; lo < n_rows; lo += ROUTE_BLOCK) {
      const std::size_t hi = std::min(n_rows, lo + ROUTE_BLOCK);
      par::parallel_for(hi - lo, ROUTE_CHUNK, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k)
          soft_route_row(tree, binned, x.subspan((lo + k) * width, width), spans, bandwidth,
                         routes[k]);
      });
      for (std::size_t r = lo; r < hi; ++r) {
        for (const auto& [node, wt] : routes[r - lo]) {
          Gs[node] += wt * g[r];
          Hs[node] += wt * h[r];
          Cs[node] += wt;
        }
      }
    }
  };
  // The denominator floor counts in the rows' mean weight, as the loop's leaves do.
  const double unit = fit_weight_unit(n_rows, sample_weight);
  auto leaf_value = [&](double g, double h, double c) {
    return newton_leaf_value(soft_threshold(g, m.l1_reg), h + std::max(10.0 / c, 1.0) * lambda, unit);
  };
  // A model file may hold any count (the constructor caps it); the fit takes it as the
  // constructor would, so a damaged file cannot make this loop run without end.
  std::uint64_t passes = m.soft_leaf_passes;
  apply_normalization(passes, kModelFields[static_cast<std::size_t>(FieldId::soft_leaf_passes)].normalization);
  passes = std::max<std::uint64_t>(passes, 1);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      DecisionTree& tree = m.trees[t];
      const double w = tree_scale(t);
      const bool refits = bandwidth > 0.0;
      if (refits && check) {
        prev.assign(margins.begin(), margins.end());
        old_values = tree.values;
        old_h = tree.node_h_sum;
        old_count = tree.node_count;
        old_cache = cache[t];
      }
      for (std::size_t r = 0; r < n_rows; ++r) margins[r] -= w * cache[t][r];
      // A leaf with terms or a table keeps them: its value is the intercept that goes
      // with them, so the gradients are taken with every leaf's fixed part in the margins
      // (valued as if constant, the intercept would take the whole step and the terms
      // would move its rows once more).
      const bool fixed_parts = refits && has_fixed_parts(tree);
      std::span<const double> grad_at = margins;
      if (fixed_parts) {
        DecisionTree bare = tree;
        for (std::size_t v = 0; v < bare.n_nodes(); ++v)
          if (bare.split_features[v] == NO_FEATURE) bare.values[v] = 0.0;
        tree_outputs(bare, binned, x, n_rows, width, spans, bandwidth, fixed);
        at.resize(n_rows);
        for (std::size_t r = 0; r < n_rows; ++r) at[r] = margins[r] + w * fixed[r];
        grad_at = at;
      }
      weighted_gradients(grad_at, grad, hess);
      if (refits) {
        const std::size_t n_nodes = tree.n_nodes();
        TV_CHECK(tree.values.size() >= n_nodes && tree.node_h_sum.size() >= n_nodes &&
                     tree.node_count.size() >= n_nodes,
                 "tree statistics shorter than its node count");
        route_sums(tree, grad, hess, G, H, C);
        for (std::size_t i = 0; i < n_nodes; ++i) {
          if (tree.split_features[i] != NO_FEATURE || !(H[i] > 0.0)) continue;
          const double c = std::max(C[i], 1e-9);
          tree.values[i] = leaf_value(G[i], H[i], c);
          tree.node_h_sum[i] = H[i];
          tree.node_count[i] = rounded_count(c);
        }
      }
      if (refits && (focal || check)) {
        before.assign(grad_at.begin(), grad_at.end());
        without.assign(margins.begin(), margins.end());
      }
      tree_outputs(tree, binned, x, n_rows, width, spans, bandwidth, cache[t]);
      for (std::size_t r = 0; r < n_rows; ++r) margins[r] += w * cache[t][r];
      if (refits && focal) {
        // Under the focal loss each tree is valued anew against the residual of the
        // others on the kernel's hessian, which understates the loss's curvature up to
        // gamma + 1 times: where the loop's leaves were held back (L1, clamps, class
        // weights), the rows left on the wrong side weigh up to 2^gamma times more with
        // almost no hessian, a leaf overshoots, the next pass undoes it and margins climb
        // into the thousands. In a tree whose step overshoots, each leaf whose step
        // overshoots is valued on the loss's own curvature.
        weighted_gradients(margins, grad_after, hess_after);
        if (focal_tree_step_overshoots(before, margins, grad, grad_after)) {
          route_sums(tree, grad_after, hess_after, G_after, H_after, C_after);
          const double curvature = focal_curvature_scale(m);
          bool changed = false;
          for (std::size_t i = 0; i < tree.n_nodes(); ++i) {
            if (tree.split_features[i] != NO_FEATURE || !(H[i] > 0.0)) continue;
            if (!focal_step_overshoots(G[i], G_after[i])) continue;
            tree.values[i] = leaf_value(G[i], curvature * H[i], std::max(C[i], 1e-9));
            changed = true;
          }
          if (changed) {
            tree_outputs(tree, binned, x, n_rows, width, spans, bandwidth, cache[t]);
            for (std::size_t r = 0; r < n_rows; ++r) margins[r] = without[r] + w * cache[t][r];
          }
        }
      }
      if (!(refits && check)) continue;
      // The tree's new values are kept as far as they lower the loss: the change is
      // halved until it does, and dropped when six halvings do not.
      double loss = weighted_objective_loss(*check, y, sample_weight, margins);
      if (loss <= current_loss) {
        current_loss = loss;
        continue;
      }
      new_values = tree.values;
      double a = 0.5;
      bool kept = false;
      for (int k = 0; k < MAX_HALVINGS && !kept; ++k, a *= 0.5) {
        for (std::size_t v = 0; v < tree.values.size(); ++v)
          tree.values[v] = old_values[v] + a * (new_values[v] - old_values[v]);
        tree_outputs(tree, binned, x, n_rows, width, spans, bandwidth, cache[t]);
        for (std::size_t r = 0; r < n_rows; ++r) margins[r] = without[r] + w * cache[t][r];
        loss = weighted_objective_loss(*check, y, sample_weight, margins);
        kept = loss <= current_loss;
      }
      if (kept) {
        current_loss = loss;
        continue;
      }
      tree.values = old_values;
      tree.node_h_sum = old_h;
      tree.node_count = old_count;
      cache[t] = old_cache;
      margins.assign(prev.begin(), prev.end());
    }
  }
  if (!check) return true;
  return current_loss <= ceiling + LOSS_NOISE * std::fabs(ceiling);
}

}  // namespace tarvolt
