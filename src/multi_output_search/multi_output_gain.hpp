// The candidate-gain pipeline of the multi-output feature scans (threshold and
// category subset), the per-feature sums it reads and its reusable work buffers.
// Included by the multi-output scan files only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "platform/errors.hpp"
#include "multi_output_search/multi_output_newton.hpp"
#include "search/split_gain.hpp"
#include "multi_output_search/split_multi_output_feature.hpp"

namespace tarvolt::mo_gain {

// Per-bin sums of one feature: bin b, output k at b * K + k; coupled adds per-bin
// probability sums (b * K + k) and outer products (b * K * K + i * K + j).
struct FeatureSums {
  std::span<const double> bin_grad, bin_hess;
  std::span<const double> missing_grad, missing_hess;
  bool coupled = false;
  std::span<const double> bin_prob, bin_outer;
  std::span<const double> missing_prob, missing_outer;
};

// K-vectors of one prospective left set (running sums) and both children.
struct Work {
  std::vector<double> run_g, run_h, run_p, run_s;
  std::vector<double> left_g, left_h, right_g, right_h;
  std::vector<double> left_p, right_p, left_s, right_s;
  std::vector<double> solve_matrix, solve_vector;
  void size_for(std::size_t k, bool coupled) {
    for (auto* v : {&run_g, &run_h, &left_g, &left_h, &right_g, &right_h}) v->assign(k, 0.0);
    if (!coupled) return;
    for (auto* v : {&run_p, &left_p, &right_p, &solve_vector}) v->assign(k, 0.0);
    for (auto* v : {&run_s, &left_s, &right_s, &solve_matrix}) v->assign(k * k, 0.0);
  }
  void clear_running() {
    std::fill(run_g.begin(), run_g.end(), 0.0);
    std::fill(run_h.begin(), run_h.end(), 0.0);
    std::fill(run_p.begin(), run_p.end(), 0.0);
    std::fill(run_s.begin(), run_s.end(), 0.0);
  }
  // Adds bin b's sums to the running left set.
  void add_bin(const FeatureSums& s, std::size_t b, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) {
      run_g[j] += s.bin_grad[b * k + j];
      run_h[j] += s.bin_hess[b * k + j];
    }
    if (!s.coupled) return;
    for (std::size_t j = 0; j < k; ++j) run_p[j] += s.bin_prob[b * k + j];
    for (std::size_t j = 0; j < k * k; ++j) run_s[j] += s.bin_outer[b * k * k + j];
  }

  // The two children of the running left set with the missing rows on the left (or
  // right): the rest of the node's non-missing rows form the right child. In coupled
  // sums the right child's P and S are the node's less the left's. Returns the
  // children's hessian totals.
  std::pair<double, double> fill_children(const FeatureSums& s, const MultiOutputNode& node,
                                          bool missing_left) {
    const std::size_t k = node.in.n_outputs;
    const std::span<const double> G = node.in.node_grad, H = node.in.node_hess;
    double hl = 0.0, hr = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double gm = s.missing_grad[j], hm = s.missing_hess[j];
      const double rest_g = (G[j] - gm) - run_g[j], rest_h = (H[j] - hm) - run_h[j];
      left_g[j] = missing_left ? gm + run_g[j] : run_g[j];
      left_h[j] = missing_left ? hm + run_h[j] : run_h[j];
      right_g[j] = missing_left ? rest_g : gm + rest_g;
      right_h[j] = missing_left ? rest_h : hm + rest_h;
      hl += left_h[j];
      hr += right_h[j];
    }
    if (s.coupled) {
      for (std::size_t j = 0; j < k; ++j) {
        left_p[j] = missing_left ? run_p[j] + s.missing_prob[j] : run_p[j];
        right_p[j] = node.prob_sum[j] - left_p[j];
      }
      for (std::size_t j = 0; j < k * k; ++j) {
        left_s[j] = missing_left ? run_s[j] + s.missing_outer[j] : run_s[j];
        right_s[j] = node.prob_outer[j] - left_s[j];
      }
    }
    return {hl, hr};
  }

  // Sum of the children's scores: sum_k G^2 / (H + lambda) each, or their coupled
  // Newton scores.
  double children_score(bool coupled, double lambda) {
    if (coupled)
      return newton_score(left_g, left_p, left_s, lambda, solve_matrix, solve_vector) +
             newton_score(right_g, right_p, right_s, lambda, solve_matrix, solve_vector);
    double l = 0.0, r = 0.0;
    for (std::size_t j = 0; j < left_g.size(); ++j) {
      l += left_g[j] * left_g[j] / (left_h[j] + lambda);
      r += right_g[j] * right_g[j] / (right_h[j] + lambda);
    }
    return l + r;
  }

  // sum_k 1/(HL_k + lambda) + 1/(HR_k + lambda) - 1/(H_k + lambda): the variance
  // term of the gain penalty.
  double variance_term(std::span<const double> node_hess, double lambda) const {
    double var = 0.0;
    for (std::size_t j = 0; j < left_h.size(); ++j)
      var += 1.0 / (left_h[j] + lambda) + 1.0 / (right_h[j] + lambda) - 1.0 / (node_hess[j] + lambda);
    return var;
  }
};

// Shrink of a positive finite gain g for weight q: scaled by m / (m + q), m the
// smaller child's hessian (a NaN side ignored), less q times the variance of the
// children's values.
inline double shrink(double g, double q, double hl, double hr, double lambda) {
  double m = std::fmin(hl, hr);
  m = m > 0.0 ? m : 0.0;
  const double v = 0.5 * (1.0 / std::max(lambda + hr, 1e-12) + 1.0 / std::max(lambda + hl, 1e-12) -
                          1.0 / std::max(lambda + hl + hr, 1e-12));
  return g * m / std::max(m + q, 1e-12) - q * std::max(v, 0.0);
}

// Adds the gathered K-vectors of the listed rows to the bins of their codes
// (bin-major: bin c, output k at c * K + k); kMissing diverts MISSING_BIN rows into
// the missing sums. Every bin sums its rows in list order. kK > 0 fixes K at compile
// time (the per-row adds unrolled); 0 reads it from k.
template <bool kMissing, std::size_t kK>
inline void accumulate_rows_of(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                               const double* row_grad, const double* row_hess, std::size_t k,
                               std::size_t bins, double* bin_grad, double* bin_hess,
                               double* miss_grad, double* miss_hess) {
  const std::size_t kk = kK > 0 ? kK : k;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t c = codes[rows[i]];
    const double* __restrict g = row_grad + i * kk;
    const double* __restrict h = row_hess + i * kk;
    double* __restrict dg;
    double* __restrict dh;
    if (kMissing && c == MISSING_BIN) {
      dg = miss_grad;
      dh = miss_hess;
    } else {
      TV_CHECK(c < bins, "bin code beyond the feature's bins");
      dg = bin_grad + std::size_t{c} * kk;
      dh = bin_hess + std::size_t{c} * kk;
    }
    for (std::size_t j = 0; j < kk; ++j) {
      dg[j] += g[j];
      dh[j] += h[j];
    }
  }
}

template <bool kMissing>
inline void accumulate_rows(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                            const double* row_grad, const double* row_hess, std::size_t k,
                            std::size_t bins, double* bin_grad, double* bin_hess, double* miss_grad,
                            double* miss_hess) {
  switch (k) {
#define TV_MO_ACCUMULATE_CASE(K)                                                                  \
  case K:                                                                                         \
    return accumulate_rows_of<kMissing, K>(codes, rows, row_grad, row_hess, k, bins, bin_grad,    \
                                           bin_hess, miss_grad, miss_hess);
    TV_MO_ACCUMULATE_CASE(2)
    TV_MO_ACCUMULATE_CASE(3)
    TV_MO_ACCUMULATE_CASE(4)
    TV_MO_ACCUMULATE_CASE(5)
    TV_MO_ACCUMULATE_CASE(6)
    TV_MO_ACCUMULATE_CASE(7)
    TV_MO_ACCUMULATE_CASE(8)
#undef TV_MO_ACCUMULATE_CASE
    default:
      return accumulate_rows_of<kMissing, 0>(codes, rows, row_grad, row_hess, k, bins, bin_grad,
                                             bin_hess, miss_grad, miss_hess);
  }
}

// One feature's scoring context: the node, its sums, the feature's missing penalty
// and the best candidate found so far.
struct Pipeline {
  const MultiOutputNode& node;
  const FeatureSums& sums;
  std::uint64_t feature;
  bool categorical;
  double missing_penalty;
  double parent_score;
  double best = split_math::NEG_INF;

  // Scores the running left set with the missing rows on the left (or right); true
  // when the candidate became the best. `c` and `c2` are the comparison counts of the
  // scan, `code` its jitter code.
  bool try_candidate(Work& w, bool missing_left, double c, double c2, std::uint64_t code) {
    const MultiOutputSettings& st = node.settings;
    const auto [hl, hr] = w.fill_children(sums, node, missing_left);
    if (!(hl >= st.min_child_weight && hr >= st.min_child_weight)) return false;
    const double lambda = st.lambda_reg;
    double g = 0.5 * (w.children_score(sums.coupled, lambda) - parent_score) - st.gamma;
    if (st.gain_penalty > 0.0) g -= 0.5 * st.gain_penalty * w.variance_term(node.in.node_hess, lambda);
    const BinnedData& b = *node.in.binned;
    if (b.split_pessimism > 0.0 && split_math::positive_finite(g)) {
      const double nf = static_cast<double>(std::max<std::uint64_t>(b.n_features, 1));
      g = shrink(g, b.split_pessimism * std::log(std::max(c * nf, 2.0)), hl, hr, lambda);
    }
    if (categorical && b.cat_audit_strength > 0.0 && split_math::positive_finite(g))
      g = shrink(g, b.cat_audit_strength * std::log(std::max(c2, 2.0)), hl, hr, lambda);
    g -= missing_penalty;
    if (st.random_strength > 0.0 && g > 0.0)
      g *= split_math::jitter_factor(split_math::jitter_base(node.seed, feature) + code,
                                     st.random_strength);
    if (!std::isfinite(g) || !(g > best)) return false;
    best = g;
    return true;
  }
};

// Category-subset search of a categorical feature with `bins` bins (exhaustive
// partitions, bin order, score order and projected orders); the feature's
// no-split result when nothing is accepted.
SplitCandidate scan_categories(Pipeline& pipeline, Work& work, std::size_t bins);

}  // namespace tarvolt::mo_gain
