// Fit of the vertical prior by backfitting bucketed per-feature terms, and its start
// score for new rows.
#include "train/vertical_prior.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Bucket counts: at least 4 per feature, at most 64 (so a bucket index fits a byte
// with the value buckets, the above-all bucket and the missing bucket).
constexpr double MIN_BUCKETS = 4.0;
constexpr double MAX_BUCKETS = 64.0;
constexpr std::uint64_t MAX_CYCLES = 8;
// An effect this small counts as no term at all.
constexpr double EFFECT_EPS = 1e-12;
// Logistic pieces: margins are clamped to +-30 in the loss, a step per bucket to +-2.
constexpr double LOGIT_CLAMP = 30.0;
// The logistic function at LOGIT_CLAMP, 1 / (1 + exp(-30)); the two constants must change
// together.
constexpr double P_AT_CLAMP = 0.9999999999999065;
constexpr double BINARY_STEP_LIMIT = 2.0;
// Keeps a saturated row's curvature from vanishing: at a margin of 30, p * (1 - p) is only about
// 1e-13.
constexpr double HESS_FLOOR = 1e-6;
constexpr double EMPTY_BUCKET_HESS = 1e-12;
// Acceptance: a binary step must lower the loss by this much per effective bucket; a
// regression step's error shrinkage is discounted by at most this much.
constexpr double BINARY_GAIN_PER_DOF = 0.02;
// Keeps phi in regression_step at 0.05 or more, so the division by its square stays finite.
constexpr double MAX_DOF_SHARE = 0.95;

// One feature's buckets: edges and the bucket of every training row. A feature
// without buckets has an empty `rows`.
struct FeatureBuckets {
  std::vector<double> edges;
  std::vector<std::uint8_t> rows;
};

std::size_t rounded_count(double v, double lo, double hi) {
  return static_cast<std::size_t>(std::min(std::max(std::round(v), lo), hi));
}

// Cuts one feature at quantiles of its finite values, then assigns a bucket to each row.
// Categorical, constant and sparsely filled features return empty `rows`, which the fit turns into
// a one-entry effect and skips.
FeatureBuckets build_buckets(std::span<const double> x, std::uint64_t n_rows,
                             std::uint64_t n_features, std::uint64_t f, bool categorical,
                             std::size_t min_finite, std::size_t cap) {
  FeatureBuckets out;
  if (categorical) return out;
  std::vector<double> finite;
  finite.reserve(n_rows);
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    const double v = x[r * n_features + f];
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.size() < min_finite) return out;
  std::sort(finite.begin(), finite.end());
  if (finite.front() == finite.back()) return out;

  const std::size_t c = finite.size();
  const std::size_t k =
      std::min(rounded_count(std::sqrt(static_cast<double>(c)), MIN_BUCKETS, MAX_BUCKETS), cap);
  for (std::size_t t = 1; t < k; ++t) {
    // Spreads k - 1 cut positions over the sorted values: with 100 finite values k is 10, and the
    // cuts sit at indices 10, 20, 30 and so on up to 89.
    const double pos = std::round(static_cast<double>(t) * static_cast<double>(c - 1) /
                                  static_cast<double>(k));
    const std::size_t i = std::min(static_cast<std::size_t>(pos), c - 1);
    const double v = finite[i];
    // Repeated values would give equal edges. Dropping them keeps the edges strictly ascending, as
    // the binary search needs, and leaves fewer buckets than k.
    if (out.edges.empty() || v > out.edges.back()) out.edges.push_back(v);
  }
  out.rows.resize(n_rows);
  for (std::uint64_t r = 0; r < n_rows; ++r)
    out.rows[r] = static_cast<std::uint8_t>(vertical_prior_bucket(out.edges, x[r * n_features + f]));
  return out;
}

// Log loss of a 0/1 target at a raw margin; at margin 0 it is log 2 for either target. The clamp
// keeps exp finite and makes the loss flat outside +-30, so moving a row further out there earns
// no gain.
double logistic_loss(double score, double target) {
  const double z = std::clamp(score, -LOGIT_CLAMP, LOGIT_CLAMP);
  return std::log1p(std::exp(z)) - z * target;
}

// One backfitting step of a "binary" feature; the feature's term has already been
// taken out of `score`. Returns the accepted effects, or none.
std::optional<std::vector<double>> binary_step(const FeatureBuckets& fb,
                                               std::span<const double> score,
                                               std::span<const double> w,
                                               std::span<const double> t, double lambda) {
  // Value buckets run from 0 to edges.size(), the last of them above all edges; one more holds the
  // non-finite values.
  const std::size_t nb = fb.edges.size() + 2;
  const std::size_t n = score.size();
  double l0 = 0.0;
  for (std::size_t r = 0; r < n; ++r) l0 += w[r] * logistic_loss(score[r], t[r]);
  std::vector<double> g(nb, 0.0), h(nb, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const double u = std::max(score[r], -LOGIT_CLAMP);
    const double p = u > LOGIT_CLAMP ? P_AT_CLAMP : 1.0 / (1.0 + std::exp(-u));
    const std::size_t b = fb.rows[r];
    g[b] += (p - t[r]) * w[r];
    h[b] += std::max(p * (1.0 - p), HESS_FLOOR) * w[r];
  }
  std::vector<double> d(nb, 0.0);
  double a = 0.0, s = 0.0, e = 0.0;
  for (std::size_t b = 0; b < nb; ++b) {
    // Skips buckets without rows or whose rows carry zero weight; their step stays 0 until the
    // centring below.
    if (h[b] <= EMPTY_BUCKET_HESS) continue;
    // A damped Newton step: a gradient sum of -30, a hessian sum of 20 and a lambda of 10 give 30
    // / 30 = 1.
    d[b] = std::clamp(-g[b] / (lambda + h[b]), -BINARY_STEP_LIMIT, BINARY_STEP_LIMIT);
    a += d[b] * h[b];
    s += h[b];
    e += h[b] / (lambda + h[b]);
  }
  // Removes the hessian-weighted mean so the term does not act as a second intercept. Steps 1 and
  // -1 with hessians 30 and 10 have mean 0.5 and become 0.5 and -1.5. Skipped buckets receive the
  // shift too, and since it follows the clamp, an effect can end up beyond +-2.
  if (s > 0.0) {
    const double shift = a / s;
    for (double& v : d) v -= shift;
  }
  double l1 = 0.0;
  for (std::size_t r = 0; r < n; ++r) l1 += w[r] * logistic_loss(score[r] + d[fb.rows[r]], t[r]);
  // l0 was taken without this feature's term, so the step competes with dropping the feature, not
  // with its previous effects. Five buckets whose hessians equal lambda count as 2.5 effective
  // buckets, so the loss must fall by more than 0.05. A NaN loss fails the test.
  if (l0 > BINARY_GAIN_PER_DOF * std::max(e, 1.0) + l1) return d;
  return std::nullopt;
}

// One backfitting step of a "regression" feature (term already out of `score`).
std::optional<std::vector<double>> regression_step(const FeatureBuckets& fb,
                                                   std::span<const double> score,
                                                   std::span<const double> w,
                                                   std::span<const double> y, double lambda) {
  const std::size_t nb = fb.edges.size() + 2;
  const std::size_t n = score.size();
  std::vector<double> wsum(nb, 0.0), rsum(nb, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t b = fb.rows[r];
    wsum[b] += w[r];
    rsum[b] += w[r] * (y[r] - score[r]);
  }
  std::vector<double> e(nb, 0.0);
  double ws = 0.0, ew = 0.0;
  for (std::size_t b = 0; b < nb; ++b) {
    // A mean residual shrunk towards 0: ten rows of weight 1 with residuals summing to 30 give 1
    // under a lambda of 20, not 3. An empty bucket gives 0, as the caller's lambda is at least 1.
    e[b] = rsum[b] / (wsum[b] + lambda);
    ws += wsum[b];
  }
  if (ws > 0.0) {
    for (std::size_t b = 0; b < nb; ++b) ew += e[b] * wsum[b];
    const double shift = ew / ws;
    for (double& v : e) v -= shift;
  }
  double sse_old = 0.0, sse_new = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double rho = y[r] - score[r];
    const double moved = rho - e[fb.rows[r]];
    sse_old += w[r] * rho * rho;
    sse_new += w[r] * moved * moved;
  }
  double dof = 0.0;
  for (std::size_t b = 0; b < nb; ++b)
    if (wsum[b] > 0.0) dof += wsum[b] / (lambda + wsum[b]);
  dof /= std::max(ws, 1.0);
  // A penalty in the manner of generalised cross-validation. Four buckets of weight 100 with
  // lambda 20 give dof 3.33, or 0.0083 per unit of weight, so phi is 0.9917 and the new error must
  // be below about 98.3 percent of the old.
  const double phi = 1.0 - std::min(std::max(dof, 0.0), MAX_DOF_SHARE);
  if (sse_old > sse_new / (phi * phi)) return e;
  return std::nullopt;
}

// Per-row factor of the sample weights. A zero weight removes the row, as it does
// from the base score; negative or non-finite weights count 1. If every row would
// be removed, every row counts 1 (the base score then falls back to the plain mean).
std::vector<double> sample_factors(std::uint64_t n_rows,
                                   std::optional<std::span<const double>> sample_weight) {
  std::vector<double> s(n_rows, 1.0);
  // A weight span shorter than the rows is ignored as a whole, not applied to the rows it covers.
  if (!sample_weight || sample_weight->size() < n_rows) return s;
  bool any = false;
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    const double w = (*sample_weight)[r];
    s[r] = w == 0.0 ? 0.0 : (std::isfinite(w) && w > 0.0 ? w : 1.0);
    any |= s[r] > 0.0;
  }
  if (!any) std::fill(s.begin(), s.end(), 1.0);
  return s;
}

}  // namespace

// Bucket b holds values above edges[b - 1] and up to and including edges[b]. With edges 1 and 2,
// the value 1 goes to bucket 0, 2 to bucket 1, 3 to bucket 2, and NaN or an infinity to bucket 3.
// Fitting and scoring share this rule, so stored effects depend on it.
std::size_t vertical_prior_bucket(std::span<const double> edges, double v) {
  if (!std::isfinite(v)) return edges.size() + 1;
  return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
}

double vertical_prior_row_score(const VerticalPrior& prior, std::span<const double> row) {
  double s = prior.mean;
  // Features beyond the shortest of the three are left out, so a prior without edges or effects
  // scores a row at its mean.
  const std::size_t nf = std::min({prior.edges.size(), prior.effects.size(), row.size()});
  for (std::size_t f = 0; f < nf; ++f) {
    const std::vector<double>& eff = prior.effects[f];
    if (eff.size() <= 1) continue;
    const std::size_t b = vertical_prior_bucket(prior.edges[f], row[f]);
    if (b < eff.size()) s += eff[b];
  }
  return s;
}

std::vector<double> vertical_prior_start_scores(const VerticalPrior& prior,
                                                std::span<const double> rows,
                                                std::uint64_t n_rows, std::uint64_t width) {
  std::uint64_t cells = 0;
  // The product is checked for overflow first, since a wrapped value could pass the size test and
  // let subspan run past the data.
  TV_CHECK(!__builtin_mul_overflow(n_rows, width, &cells) && rows.size() >= cells,
           "raw rows shorter than n_rows x width");
  std::vector<double> out(n_rows);
  for (std::uint64_t r = 0; r < n_rows; ++r)
    out[r] = vertical_prior_row_score(prior, rows.subspan(r * width, width));
  return out;
}

// Buckets the features, then refits one feature's term at a time against the others, over several
// cycles. It returns the training rows' start scores and stores the terms in the model, or returns
// none and leaves the prior as reset on entry, so terms of an earlier fit do not linger.
std::optional<std::vector<double>> fit_vertical_prior(
    TarvoltModel& m, std::span<const double> x, std::span<const double> y, std::uint64_t n_rows,
    std::uint64_t n_features, std::optional<std::span<const double>> sample_weight) {
  m.vertical_prior = VerticalPrior{};
  const bool binary = m.task.kind() == TaskKind::binary;
  const bool regression = m.task.kind() == TaskKind::regression;
  std::uint64_t cells = 0;
  if (n_features == 0 || n_rows == 0 || !m.vertical_init || !(binary || regression) ||
      __builtin_mul_overflow(n_rows, n_features, &cells) || x.size() < cells || y.size() != n_rows)
    return std::nullopt;

  const double sqrt_rows = std::sqrt(static_cast<double>(n_rows));
  const std::size_t cap = rounded_count(sqrt_rows, MIN_BUCKETS, MAX_BUCKETS);
  // Categorical flags count only when there is one per feature; otherwise all features are
  // bucketed as numeric.
  const bool use_cat = m.cat_features.size() == n_features;
  const double nf = static_cast<double>(n_features);
  // Shrinkage grows with the square root of the rows or with the feature count, whichever is
  // larger: 10000 rows and 20 features give 35 for binary and 100 for regression.
  const double lambda = binary ? std::max(1.0, 0.35 * std::max(sqrt_rows, nf))
                               : std::max({1.0, sqrt_rows, nf});
  const std::uint64_t cycles = std::min(std::max<std::uint64_t>(m.vertical_init_cycles, 1), MAX_CYCLES);
  const std::vector<double> s = sample_factors(n_rows, sample_weight);

  std::vector<FeatureBuckets> buckets(n_features);
  std::vector<std::vector<double>> effects(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) {
    buckets[f] = build_buckets(x, n_rows, n_features, f, use_cat && m.cat_features[f],
                               binary ? 8 : 4, cap);
    // A single zero marks a feature without buckets; the cycles below and vertical_prior_row_score
    // skip effects of size 1 or less.
    effects[f].assign(buckets[f].rows.empty() ? 1 : buckets[f].edges.size() + 2, 0.0);
  }

  std::vector<double> score(n_rows), w(n_rows), target(n_rows);
  double mean = 0.0;
  if (binary) {
    // The binary fit starts from the model's base score, which must therefore be set before this
    // call; regression computes its own weighted mean.
    mean = m.base_score;
    const bool weighted = m.class_weights.size() >= 2;
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      const bool pos = y[r] > 0.5;
      double c = 1.0;
      if (weighted) {
        c = m.class_weights[pos ? 1 : 0];
        // The negated test also catches NaN, so such a class weight removes the class's rows from
        // the fit.
        if (!(c > 0.0)) c = 0.0;
      }
      w[r] = s[r] * c;
      target[r] = pos ? 1.0 : 0.0;
    }
  } else {
    double sw = 0.0, swy = 0.0;
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      sw += s[r];
      swy += s[r] * y[r];
    }
    // sample_factors leaves at least one positive factor and n_rows is not 0, so the divisor is
    // positive.
    mean = swy / sw;
    w = s;
  }
  std::fill(score.begin(), score.end(), mean);

  for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
    for (std::uint64_t f = 0; f < n_features; ++f) {
      std::vector<double>& eff = effects[f];
      if (eff.size() <= 1) continue;
      const FeatureBuckets& fb = buckets[f];
      // Takes the feature's old term out, so the step is fitted to what the mean and the other
      // features leave over.
      for (std::uint64_t r = 0; r < n_rows; ++r) score[r] -= eff[fb.rows[r]];
      std::optional<std::vector<double>> step =
          binary ? binary_step(fb, score, w, target, lambda) : regression_step(fb, score, w, y, lambda);
      if (step) {
        eff = std::move(*step);
        for (std::uint64_t r = 0; r < n_rows; ++r) score[r] += eff[fb.rows[r]];
      } else {
        // A rejected term is zeroed and not added back, which keeps `score` equal to the mean plus
        // the current effects. A later cycle may accept the feature again.
        std::fill(eff.begin(), eff.end(), 0.0);
      }
    }
  }

  bool any = false;
  for (const auto& eff : effects)
    for (double v : eff) any |= std::abs(v) > EFFECT_EPS;
  if (!any) return std::nullopt;
  VerticalPrior& p = m.vertical_prior;
  p.mean = mean;
  p.edges.resize(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) p.edges[f] = std::move(buckets[f].edges);
  p.effects = std::move(effects);
  // Up to rounding, these are the scores vertical_prior_row_score gives for the same rows with the
  // stored prior.
  return score;
}

}  // namespace tarvolt
