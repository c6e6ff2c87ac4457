// Ramp stages of the leaf-model search: linear models in the bin position x = code /
// n_f of numeric features (a missing code counts as x = 0), centred on the node's
// hessian-weighted mean so the intercept moves with the slopes. Each gain is shrunk
// by N / (N + 8 per fitted slope).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "numeric/newton_step.hpp"
#include "search/lookup_stages.hpp"

namespace tarvolt::lookup_stages {
namespace {

constexpr std::size_t R1_MIN_ROWS = 8;
constexpr std::size_t R2_MIN_ROWS = 12;
constexpr std::size_t MIN_PRESENT = 6;
constexpr std::size_t R2_MIN_BOTH_PRESENT = 8;
constexpr std::size_t R2_MAX_FEATURES = 10;
constexpr std::size_t RAMP_TOP = 4;
constexpr double SHRINK_PER_SLOPE = 8.0;

// A qualifying one-feature ramp.
struct ScoredRamp {
  std::uint64_t feature = 0;
  double n_f = 1.0;    // positions are code / n_f
  double score = 0.0;  // shrunk gain
  double slope = 0.0;  // on the position
  double mean = 0.0;   // hessian-weighted mean position of the node
};

// Constants of both stages for one node.
struct RampNode {
  const NodeView& node;
  double lambda;  // max(lambda, 1e-12); the systems it regularises are floored after
  double hess;    // max(H, 1e-12)
  double n;       // row count
  double floor;   // the Newton denominator floor in the fit's weights
  double position_scale(std::uint64_t f) const {
    const BinnedData& b = node.binned;
    const std::size_t edges = f < b.bin_edges.size() ? b.bin_edges[f].size() : 0;
    return static_cast<double>(std::max<std::size_t>(edges, 1));
  }
};

// Smallest eigenvalue of the symmetric 2 x 2 matrix [[a, c], [c, b]].
double smallest_eigenvalue(double a, double b, double c) {
  const double h = 0.5 * (a - b);
  return 0.5 * (a + b) - std::sqrt(h * h + c * c);
}

// Smallest eigenvalue of a symmetric 3 x 3 matrix (the closed form through the
// characteristic polynomial's trigonometric roots); reads the upper triangle.
double smallest_eigenvalue(const std::array<std::array<double, 4>, 3>& m) {
  const double p1 = m[0][1] * m[0][1] + m[0][2] * m[0][2] + m[1][2] * m[1][2];
  if (p1 == 0.0) return std::fmin(m[0][0], std::fmin(m[1][1], m[2][2]));
  const double q = (m[0][0] + m[1][1] + m[2][2]) / 3.0;
  const double d0 = m[0][0] - q, d1 = m[1][1] - q, d2 = m[2][2] - q;
  const double p = std::sqrt((d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * p1) / 6.0);
  // det((A - q I) / p) / 2, held in [-1, 1] against rounding.
  const double b01 = m[0][1] / p, b02 = m[0][2] / p, b12 = m[1][2] / p;
  const double b0 = d0 / p, b1 = d1 / p, b2 = d2 / p;
  const double det = b0 * (b1 * b2 - b12 * b12) - b01 * (b01 * b2 - b12 * b02) +
                     b02 * (b01 * b12 - b1 * b02);
  const double r = std::fmin(1.0, std::fmax(-1.0, 0.5 * det));
  constexpr double THIRD_TURN = 2.0943951023931954923;  // 2 pi / 3
  return q + 2.0 * p * std::cos(std::acos(r) / 3.0 + THIRD_TURN);
}

// How far a ramp system's diagonal moves up so that its smallest eigenvalue is at
// least the Newton denominator floor: the matrix form of floored_newton_denominator
// (for one slope, max(Sxx + lambda, 0.1 x the mean row weight)). Zero, and the system
// untouched, whenever the floor does not bind. Counted in the rows' weights: a fixed
// 0.1 vanishes beside weights of 1e40, and a few rows on nearly collinear positions
// then take slopes that move them by tens of log-counts.
double floor_shift(double smallest, double floor) { return smallest < floor ? floor - smallest : 0.0; }

double shrink_by_slopes(double gain, double n, double slopes) {
  return gain > 0.0 ? gain * n / (n + SHRINK_PER_SLOPE * slopes) : gain;
}

std::optional<ScoredRamp> score_feature(const RampNode& rn, std::uint64_t f) {
  const NodeView& node = rn.node;
  const std::span<const std::uint16_t> codes = bin_codes(node.binned, f);
  const double n_f = rn.position_scale(f);
  double sg = 0.0, sh = 0.0, shh = 0.0;
  std::size_t count = 0;
  std::uint16_t lo = MISSING_BIN, hi = 0;
  for (const std::uint32_t r : node.rows) {
    const std::uint16_t code = codes[r];
    if (code == MISSING_BIN) continue;
    const double x = static_cast<double>(code) / n_f;
    const double h = node.hess[r];
    sg += node.grad[r] * x;
    sh += h * x;
    shh += h * x * x;
    ++count;
    lo = std::min(lo, code);
    hi = std::max(hi, code);
  }
  if (count < MIN_PRESENT || !(lo < hi)) return std::nullopt;
  const double m = sh / rn.hess;
  const double sxx = shh - sh * m;
  if (!(sxx > 1e-12)) return std::nullopt;
  const double beta = sg - node.node_grad * m;
  const double d = floored_newton_denominator(sxx + rn.lambda, rn.node.params.weight_unit);
  const double gain = 0.5 * beta * beta / d;
  const double score = shrink_by_slopes(gain, rn.n, 1.0);
  if (!std::isfinite(score) || !(score > 0.0)) return std::nullopt;
  return ScoredRamp{f, n_f, score, -beta / d, m};
}

// Every qualifying numeric feature in ascending order.
std::vector<ScoredRamp> score_numeric_features(const RampNode& rn) {
  const BinnedData& b = rn.node.binned;
  const std::vector<std::optional<ScoredRamp>> scored = score_lookup_features<std::optional<ScoredRamp>>(
      b.n_features, rn.node.rows.size(), [&](std::size_t f) -> std::optional<ScoredRamp> {
        if (!numeric_for_leaf_models(b, f)) return std::nullopt;
        return score_feature(rn, f);
      });
  std::vector<ScoredRamp> out;
  for (const std::optional<ScoredRamp>& s : scored)
    if (s) out.push_back(*s);
  return out;
}

// The first min(count, 4) by descending score, stable.
std::vector<ScoredRamp> top_ranked(std::vector<ScoredRamp> ranking) {
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const ScoredRamp& a, const ScoredRamp& b) { return a.score > b.score; });
  ranking.resize(std::min(ranking.size(), RAMP_TOP));
  return ranking;
}

// The pairs (i, j), i before j, of the first `n` ranked features, in visiting order.
std::vector<std::pair<std::size_t, std::size_t>> ranked_pairs(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) out.emplace_back(i, j);
  return out;
}

// A fitted pair model with its score.
template <class Model>
struct ScoredPair {
  std::optional<Model> model;
  double score = 0.0;
};

// Fits every ranked pair with fit(i, j, score) (in parallel on large nodes; each pair
// alone), results in visiting order.
template <class Model, class Fit>
std::vector<ScoredPair<Model>> fit_pairs(const RampNode& rn, const std::vector<ScoredRamp>& top,
                                         Fit&& fit) {
  const auto pairs = ranked_pairs(top.size());
  return score_lookup_features<ScoredPair<Model>>(
      pairs.size(), rn.node.rows.size(), [&](std::size_t k) {
        ScoredPair<Model> out;
        out.model = fit(rn, top[pairs[k].first], top[pairs[k].second], out.score);
        return out;
      });
}

double position_or_zero(std::uint16_t code, double n_f) {
  return code == MISSING_BIN ? 0.0 : static_cast<double>(code) / n_f;
}

// Two-feature ramp of a ranked pair; nothing when its system is degenerate.
std::optional<RampLeafModel> fit_ramp_pair(const RampNode& rn, const ScoredRamp& fi,
                                           const ScoredRamp& fj, double& score) {
  const NodeView& node = rn.node;
  const std::span<const std::uint16_t> c1 = bin_codes(node.binned, fi.feature);
  const std::span<const std::uint16_t> c2 = bin_codes(node.binned, fj.feature);
  double sg1 = 0, sg2 = 0, sh1 = 0, sh2 = 0, sh11 = 0, sh22 = 0, sh12 = 0;
  for (const std::uint32_t r : node.rows) {
    const double x1 = position_or_zero(c1[r], fi.n_f), x2 = position_or_zero(c2[r], fj.n_f);
    const double g = node.grad[r], h = node.hess[r];
    sg1 += g * x1;
    sg2 += g * x2;
    sh1 += h * x1;
    sh2 += h * x2;
    sh11 += h * x1 * x1;
    sh22 += h * x2 * x2;
    sh12 += h * x1 * x2;
  }
  // Both features qualified alone, on the same rows: each has at least six present
  // rows and two distinct codes.
  const double m1 = sh1 / rn.hess, m2 = sh2 / rn.hess;
  double a11 = sh11 - sh1 * m1 + rn.lambda;
  double a22 = sh22 - sh2 * m2 + rn.lambda;
  const double c = sh12 - sh1 * sh2 / rn.hess;
  const double shift = floor_shift(smallest_eigenvalue(a11, a22, c), rn.floor);
  if (shift > 0.0) {
    a11 += shift;
    a22 += shift;
  }
  if (!(a11 > 1e-12) || !(a22 > 1e-12)) return std::nullopt;
  const double det = a11 * a22 - c * c;
  if (!(det > 1e-12)) return std::nullopt;
  const double b1 = sg1 - m1 * node.node_grad, b2 = sg2 - m2 * node.node_grad;
  const double w1 = (c * b2 - a22 * b1) / det;
  const double w2 = (c * b1 - a11 * b2) / det;
  score = shrink_by_slopes(0.5 * (-b1 * w1 - b2 * w2), rn.n, 2.0);
  RampLeafModel out;
  out.features = {static_cast<std::uint32_t>(fi.feature), static_cast<std::uint32_t>(fj.feature)};
  out.slopes = {w1 / fi.n_f, w2 / fj.n_f};
  out.count = 2;
  out.value = node.value - m1 * w1 - m2 * w2;
  out.gain = score;
  return out;
}

void run_stage_r1(const RampNode& rn, const std::vector<ScoredRamp>& ranking, RunningBest& best) {
  if (ranking.empty()) return;
  // The best single ramp: first qualifying, then strictly greater.
  const ScoredRamp* one = &ranking[0];
  for (const ScoredRamp& s : ranking)
    if (s.score > one->score) one = &s;
  RampLeafModel stage;
  stage.features = {static_cast<std::uint32_t>(one->feature), NO_FEATURE};
  stage.slopes = {one->slope / one->n_f, 0.0};
  stage.count = 1;
  stage.value = rn.node.value - one->mean * one->slope;
  stage.gain = one->score;

  if (ranking.size() >= 2) {
    const std::vector<ScoredRamp> top = top_ranked(ranking);
    for (const ScoredPair<RampLeafModel>& p : fit_pairs<RampLeafModel>(rn, top, fit_ramp_pair))
      if (p.model && std::isfinite(p.score) && p.score > 0.0 && p.score > stage.gain) stage = *p.model;
  }
  if (best.beaten_by(stage.gain)) {
    const double g = stage.gain;
    best.take(std::move(stage), g);
  }
}

// Solves a w = rhs (3 x 3) by Gauss-Jordan elimination with partial pivoting over
// the rows not used yet (the upper row on equal magnitudes); nothing when a pivot is
// at most 1e-12 in magnitude.
std::optional<std::array<double, 3>> solve_3x3(std::array<std::array<double, 4>, 3> m) {
  std::array<bool, 3> used{false, false, false};
  std::array<std::size_t, 3> pivot_of{0, 0, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    std::size_t p = 3;
    for (std::size_t r = 0; r < 3; ++r) {
      if (used[r]) continue;
      if (p == 3 || std::fabs(m[r][k]) > std::fabs(m[p][k])) p = r;
    }
    const double pivot = m[p][k];
    if (!(std::fabs(pivot) > 1e-12)) return std::nullopt;
    used[p] = true;
    pivot_of[k] = p;
    for (double& v : m[p]) v /= pivot;
    for (std::size_t r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double e = m[r][k];
      if (!(std::fabs(e) > 1e-18)) continue;
      for (std::size_t c = 0; c < 4; ++c) m[r][c] -= m[p][c] * e;
    }
  }
  return std::array<double, 3>{m[pivot_of[0]][3], m[pivot_of[1]][3], m[pivot_of[2]][3]};
}

std::optional<RampPairLeafModel> fit_ramp_product(const RampNode& rn, const ScoredRamp& fi,
                                                  const ScoredRamp& fj, double& score) {
  const NodeView& node = rn.node;
  const std::span<const std::uint16_t> c1 = bin_codes(node.binned, fi.feature);
  const std::span<const std::uint16_t> c2 = bin_codes(node.binned, fj.feature);
  std::array<std::array<double, 3>, 3> shuv{};
  std::array<double, 3> shv{}, sgv{};
  std::size_t both = 0;
  double p_lo = 0.0, p_hi = 0.0;
  for (const std::uint32_t r : node.rows) {
    const std::uint16_t a = c1[r], b = c2[r];
    const double x1 = position_or_zero(a, fi.n_f), x2 = position_or_zero(b, fj.n_f);
    const std::array<double, 3> v{x1, x2, x1 * x2};
    const double g = node.grad[r], h = node.hess[r];
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) shuv[i][j] += h * v[i] * v[j];
      shv[i] += h * v[i];
      sgv[i] += g * v[i];
    }
    if (a != MISSING_BIN && b != MISSING_BIN) {
      p_lo = both == 0 ? v[2] : std::min(p_lo, v[2]);
      p_hi = both == 0 ? v[2] : std::max(p_hi, v[2]);
      ++both;
    }
  }
  if (both < R2_MIN_BOTH_PRESENT || !(p_lo < p_hi)) return std::nullopt;
  std::array<double, 3> mean{};
  for (std::size_t v = 0; v < 3; ++v) mean[v] = shv[v] / rn.hess;
  std::array<std::array<double, 4>, 3> aug{};
  std::array<double, 3> beta{};
  for (std::size_t u = 0; u < 3; ++u) {
    for (std::size_t v = 0; v < 3; ++v) aug[u][v] = shuv[u][v] - shv[u] * mean[v];
    aug[u][u] += rn.lambda;
    beta[u] = sgv[u] - mean[u] * node.node_grad;
    aug[u][3] = -beta[u];
  }
  if (const double shift = floor_shift(smallest_eigenvalue(aug), rn.floor); shift > 0.0)
    for (std::size_t u = 0; u < 3; ++u) aug[u][u] += shift;
  const std::optional<std::array<double, 3>> w = solve_3x3(aug);
  if (!w) return std::nullopt;
  const double gain = 0.5 * (-beta[0] * (*w)[0] - beta[1] * (*w)[1] - beta[2] * (*w)[2]);
  score = shrink_by_slopes(gain, rn.n, 3.0);
  RampPairLeafModel out;
  out.features = {static_cast<std::uint32_t>(fi.feature), static_cast<std::uint32_t>(fj.feature)};
  out.slopes = {(*w)[0] / fi.n_f, (*w)[1] / fj.n_f};
  out.count = 2;
  out.pair_slope = (*w)[2] / (fi.n_f * fj.n_f);
  out.value = node.value - mean[0] * (*w)[0] - mean[1] * (*w)[1] - mean[2] * (*w)[2];
  out.gain = score;
  return out;
}

void run_stage_r2(const RampNode& rn, const std::vector<ScoredRamp>& ranking, RunningBest& best) {
  if (ranking.size() < 2) return;
  const std::vector<ScoredRamp> top = top_ranked(ranking);
  std::optional<RampPairLeafModel> stage;
  for (const ScoredPair<RampPairLeafModel>& p : fit_pairs<RampPairLeafModel>(rn, top, fit_ramp_product)) {
    if (!p.model || !std::isfinite(p.score)) continue;
    if (stage ? p.score > stage->gain : p.score > 0.0) stage = *p.model;
  }
  if (stage && best.beaten_by(stage->gain)) {
    const double g = stage->gain;
    best.take(std::move(*stage), g);
  }
}

}  // namespace

void run_ramp_stages(const NodeView& node, RunningBest& best) {
  const std::size_t rows = node.rows.size();
  const double floor_weight = std::fmax(node.params.min_child_weight, 1e-10);
  if (rows < R1_MIN_ROWS || !(floor_weight < node.node_hess)) return;
  const RampNode rn{node, std::fmax(node.params.lambda, 1e-12), std::fmax(node.node_hess, 1e-12),
                    static_cast<double>(rows), NEWTON_DENOMINATOR_FLOOR * node.params.weight_unit};
  const std::vector<ScoredRamp> ranking = score_numeric_features(rn);
  run_stage_r1(rn, ranking, best);

  std::size_t numeric = 0;
  for (std::uint64_t f = 0; f < node.binned.n_features; ++f)
    numeric += numeric_for_leaf_models(node.binned, f) ? 1 : 0;
  if (rows >= R2_MIN_ROWS && numeric >= 2 && numeric <= R2_MAX_FEATURES)
    run_stage_r2(rn, ranking, best);
}

}  // namespace tarvolt::lookup_stages
