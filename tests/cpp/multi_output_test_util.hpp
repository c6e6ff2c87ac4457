// Fixtures for the multi-output search suites: K-class softmax gradients from labels,
// the search inputs and scratch, and brute-force child sums and scores.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "multi_output_search/multi_output_newton.hpp"
#include "multi_output_search/split_multi_output_feature.hpp"
#include "split_test_util.hpp"

namespace mo_test {

using namespace tarvolt;
using split_test::Lcg;

struct MoData {
  BinnedData b;
  std::size_t k = 0;
  std::vector<double> grad, hess, probs;  // output-major K x n; probs row-major n x K
  std::vector<std::uint32_t> rows;
  std::vector<double> node_grad, node_hess;

  MultiOutputInputs inputs() const {
    return {&b, grad, hess, probs, k, static_cast<std::size_t>(b.n_rows), rows, node_grad, node_hess};
  }
  void use_rows(std::vector<std::uint32_t> r) {
    rows = std::move(r);
    node_grad.assign(k, 0.0);
    node_hess.assign(k, 0.0);
    const std::size_t n = b.n_rows;
    for (std::size_t j = 0; j < k; ++j)
      for (const std::uint32_t x : rows) {
        node_grad[j] += grad[j * n + x];
        node_hess[j] += hess[j * n + x];
      }
  }
};

// Softmax gradients p - y and hessians p (1 - p) of labels at probabilities that lean
// toward class (row mod K) by `lean` (0: uniform), so the coupled Hessian is not flat.
inline MoData from_labels(BinnedData b, const std::vector<std::size_t>& labels, std::size_t k,
                          double lean = 0.0) {
  MoData d;
  const std::size_t n = b.n_rows;
  d.b = std::move(b);
  d.k = k;
  d.grad.resize(k * n);
  d.hess.resize(k * n);
  d.probs.resize(n * k);
  for (std::size_t r = 0; r < n; ++r) {
    double z = 0.0;
    for (std::size_t j = 0; j < k; ++j) z += std::exp(j == r % k ? lean : 0.0);
    for (std::size_t j = 0; j < k; ++j) {
      const double p = std::exp(j == r % k ? lean : 0.0) / z;
      d.probs[r * k + j] = p;
      d.grad[j * n + r] = p - (labels[r] == j ? 1.0 : 0.0);
      d.hess[j * n + r] = std::max(p * (1.0 - p), 1e-16);
    }
  }
  d.use_rows(split_test::all_rows(n));
  return d;
}

inline MultiOutputBinScratch make_scratch(std::size_t k, std::size_t capacity, bool coupled) {
  return make_multi_output_scratch(k, capacity, coupled);
}

// Sums of one side of a split: K gradients, K hessians, and (coupled) P and S.
struct Side {
  std::vector<double> g, h, p, s;
};

inline Side side_sums(const MoData& d, const std::function<bool(std::uint32_t)>& in_side) {
  const std::size_t k = d.k, n = d.b.n_rows;
  Side out{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), std::vector<double>(k, 0.0),
           std::vector<double>(k * k, 0.0)};
  for (const std::uint32_t r : d.rows) {
    if (!in_side(r)) continue;
    for (std::size_t i = 0; i < k; ++i) {
      out.g[i] += d.grad[i * n + r];
      out.h[i] += d.hess[i * n + r];
      out.p[i] += d.probs[r * k + i];
      for (std::size_t j = 0; j < k; ++j) out.s[i * k + j] += d.probs[r * k + i] * d.probs[r * k + j];
    }
  }
  return out;
}

// Child score: sum_k G^2 / (H + lambda), or the coupled Newton score.
inline double side_score(const Side& s, double lambda, bool coupled) {
  if (coupled) {
    std::vector<double> m(s.g.size() * s.g.size()), v(s.g.size());
    return newton_score(s.g, s.p, s.s, lambda, m, v);
  }
  double t = 0.0;
  for (std::size_t j = 0; j < s.g.size(); ++j) t += s.g[j] * s.g[j] / (s.h[j] + lambda);
  return t;
}

inline double total(const std::vector<double>& v) {
  double t = 0.0;
  for (const double x : v) t += x;
  return t;
}

// Plain split gain 0.5 (score_L + score_R - score_P) - gamma of the split that sends
// `left` rows left, without pessimism, audit, missing penalty or jitter.
inline double brute_gain(const MoData& d, const std::function<bool(std::uint32_t)>& left,
                         double lambda, double gamma, bool coupled) {
  const Side l = side_sums(d, left);
  const Side r = side_sums(d, [&](std::uint32_t x) { return !left(x); });
  const Side p = side_sums(d, [](std::uint32_t) { return true; });
  return 0.5 * (side_score(l, lambda, coupled) + side_score(r, lambda, coupled) -
                side_score(p, lambda, coupled)) -
         gamma;
}

}  // namespace mo_test
