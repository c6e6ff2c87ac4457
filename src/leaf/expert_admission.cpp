// Leaf expert admission: eligibility, the expert fit, the calibration test with its
// shadow fits, and the write of admitted experts as ramp terms.
#include "leaf/expert_admission.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "binning/binned_data.hpp"
#include "leaf/leaf_rows.hpp"
#include "model/model.hpp"
#include "numeric/solve_spd.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "tree/decision_tree.hpp"
#include "tree/leaf_terms.hpp"

namespace tarvolt {

// Replaces the constant value of a tree's leaves with small linear models on bin codes where
// calibration rows show a clear gain. admit_leaf_experts checks eligibility and row bounds, then
// hands each leaf to try_leaf, which ranks numeric features on the fit rows, solves a ridge Newton
// fit and scales it by a bounded step. On the calibration rows the result must beat the constant
// leaf by a bar that includes the best gain reached with rotated features. The helpers share one
// read-only AdmissionContext, and the tree is written only after the last leaf has been tried.
bool is_expert_admission_eligible(const TarvoltModel& m, const std::vector<bool>& is_categorical) {
  if (!m.expert_leaf_admission) return false;
  if (m.task.kind() != TaskKind::regression && m.task.kind() != TaskKind::binary) return false;
  if (m.prob_avg || m.honest || m.ramp || m.leaf_linear || m.leaf_quadratic) return false;
  // The negated comparison also turns away a NaN cat_lookup_smooth, which a plain `> 0.0` test
  // would let through.
  if (m.leaf_correction != 0 || !(m.cat_lookup_smooth <= 0.0) || m.n_trees_per_round != 1) return false;
  // Only non-categorical features can become terms, so at least one is needed; an empty list gives
  // false.
  return std::find(is_categorical.begin(), is_categorical.end(), false) != is_categorical.end();
}

// The multiplier s of x that minimises the sum of g*s*x + h*(s*x)^2/2, held to 0..alpha_max. With
// g = {-2, -1}, h = {1, 1} and x = {1, 1} the sums are -3 and 2, so the step is about 1.5, or 1
// when alpha_max is 1. g and h may be longer than x; the excess is ignored.
double compute_expert_step(std::span<const double> g, std::span<const double> h,
                           std::span<const double> x, double alpha_max) {
  TV_CHECK(g.size() >= x.size() && h.size() >= x.size(), "expert step inputs shorter than x");
  double sgx = 0.0, shx = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sgx += g[i] * x[i];
    shx += h[i] * x[i] * x[i];
  }
  const double d = shx + 1e-6;
  // The 1e-6 above covers an all-zero x, so this is reached only when negative curvature outweighs
  // it and the quadratic has no minimum.
  if (d <= 1e-12) return 0.0;
  const double step = -sgx / d;
  // NaN is handed on rather than turned into 0, so that the callers' own comparisons reject it.
  if (std::isnan(step)) return step;
  // A bound below 0 (only a model file can hold one) leaves no room for any step.
  if (!(alpha_max >= 0.0)) return 0.0;
  return std::clamp(step, 0.0, alpha_max);
}

// A sum made robust against outliers: from 20 values on, a tenth is cut at each end and the mean
// of the rest is scaled back to n. For n = 25, q is 2, sorted positions 2 to 22 are averaged (21
// values) and the mean is multiplied by 25. NaN values sort to the top end, so up to q of them are
// cut away, while below 20 values a single NaN makes the total NaN.
double compute_trimmed_total(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  if (n < 20) {
    double s = 0.0;
    for (const double v : values) s += v;
    return s;
  }
  std::vector<double> sorted(values.begin(), values.end());
  // NaN after every number keeps the order strict and weak.
  std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const std::size_t q = std::max<std::size_t>(n / 10, 1);
  const std::size_t lo = std::min(n - 1, q);
  const std::size_t hi = std::max(n - q, lo + 1);
  double s = 0.0;
  for (std::size_t i = lo; i < hi; ++i) s += sorted[i];
  return static_cast<double>(n) * (s / static_cast<double>(hi - lo));
}

namespace {

constexpr std::uint64_t MAX_EXPERT_TERMS = 4;
constexpr std::uint64_t MAX_SHADOW_TRIALS = 8;
// A calibration row counts as a win only when its improvement is above 0; ties and NaN do not. Of
// 100 rows, 54 wins are too few.
constexpr double MIN_WIN_RATE = 0.55;
constexpr std::uint64_t SHADOW_LEAF_MUL = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t SHADOW_FIT_OFFSET = 0xD1B54A32D192ED03ull;
constexpr std::uint64_t SHADOW_CAL_OFFSET = 0xA24BAED4963EE407ull;
constexpr std::uint64_t SHADOW_TRIAL_MUL = 0xBF58476D1CE4E5B9ull;

// Mean and sd come from the leaf's fit rows and are reused unchanged for its calibration rows, so
// that coefficients mean the same on both.
struct FeatureRecord {
  double score;
  std::uint64_t feature;
  double mean;
  double sd;
  std::span<const std::uint16_t> codes;  // the feature's bin codes, by training row
};

// The loss of one calibration row at margin u.
struct RowLoss {
  bool binary;
  double operator()(double u, double y) const {
    if (!binary) return 0.5 * (u - y) * (u - y);
    // The clamp keeps exp finite; margins beyond 50 in size all cost the same as 50. For y = 1 and
    // u = 2, w is -2 and the loss is log(1 + e^-2), about 0.127.
    double w = std::clamp(u, -50.0, 50.0);
    if (y > 0.5) w = -w;
    return std::log(1.0 + std::exp(w));
  }
};

// Everything the per-leaf work reads.
struct AdmissionContext {
  const TarvoltModel& model;
  const BinnedData& binned;
  std::span<const double> grad, hess, margins, labels;
  std::vector<bool> numeric;  // per feature of the matrix
  std::uint64_t k;
  double lr;
  RowLoss loss;
};

// A missing code lands on 0, the feature's mean, so it neither pulls the fit nor shifts the
// standardised output.
double z_of(std::uint16_t code, const FeatureRecord& f) {
  return code == MISSING_BIN ? 0.0 : (static_cast<double>(code) - f.mean) / f.sd;
}

// Mean and sd use the present codes only, but the gradient sums run over every row, with missing
// ones contributing 0. Gives nothing when no code is present or the feature is constant in the
// leaf.
std::optional<FeatureRecord> score_feature(const AdmissionContext& c, std::uint64_t f,
                                           std::span<const std::uint32_t> rows) {
  const std::span<const std::uint16_t> codes = c.binned.feature_codes(f);
  double sum = 0.0;
  std::size_t count = 0;
  for (const std::uint32_t r : rows)
    if (codes[r] != MISSING_BIN) {
      sum += static_cast<double>(codes[r]);
      ++count;
    }
  if (count == 0) return std::nullopt;
  const double mean = sum / static_cast<double>(count);
  double ss = 0.0;
  for (const std::uint32_t r : rows)
    if (codes[r] != MISSING_BIN) {
      const double d = static_cast<double>(codes[r]) - mean;
      ss += d * d;
    }
  const double sd = std::sqrt(ss / static_cast<double>(count));
  // z_of divides by sd, so a constant feature must stop here.
  if (!std::isfinite(sd) || !(sd > 1e-9)) return std::nullopt;
  FeatureRecord rec{0.0, f, mean, sd, codes};
  double sg = 0.0, sh = 0.0;
  for (const std::uint32_t r : rows) {
    const double z = z_of(codes[r], rec);
    sg += c.grad[r] * z;
    sh += c.hess[r] * z * z;
  }
  if (!(sh > 1e-12)) return std::nullopt;
  // The best single-feature Newton step gains sg^2 / (2 sh), so this ranks features by that gain.
  // With sg = -6 and sh = 4 the score is 3 and the gain 4.5.
  rec.score = std::fabs(sg) / std::sqrt(sh);
  return rec;
}

// Ridge Newton fit with an intercept on standardised features. Row i of `rows` keeps
// its own derivatives and takes the features of row partner(i). Nothing when a
// coefficient is not finite.
template <class Partner>
std::optional<std::vector<double>> fit_ridge(const AdmissionContext& c,
                                             std::span<const FeatureRecord> chosen,
                                             std::span<const std::uint32_t> rows,
                                             Partner&& partner) {
  const std::size_t p = chosen.size() + 1;
  std::vector<double> a(p * p, 0.0), b(p, 0.0), x(p);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    const std::uint32_t src = rows[partner(i)];
    x[0] = 1.0;
    for (std::size_t j = 0; j < chosen.size(); ++j)
      x[j + 1] = z_of(chosen[j].codes[src], chosen[j]);
    // The floor keeps the division below finite for zero curvature, and fmax also replaces a NaN
    // hessian by 1e-6.
    const double h = std::fmax(c.hess[r], 1e-6);
    const double target = -c.grad[r] / h;
    for (std::size_t u = 0; u < p; ++u) {
      // Only the upper triangle is summed here; the loop after the rows mirrors it.
      for (std::size_t v = u; v < p; ++v) a[u * p + v] += h * x[u] * x[v];
      b[u] += target * h * x[u];
    }
  }
  for (std::size_t u = 0; u < p; ++u)
    for (std::size_t v = 0; v < u; ++v) a[u * p + v] = a[v * p + u];
  // The ridge starts at index 1, so the intercept is not shrunk; it gets only the tiny term below.
  for (std::size_t j = 1; j < p; ++j) a[j * p + j] += c.model.expert_ridge_lambda;
  a[0] += 1e-8;
  std::vector<double> beta = solve_spd_or_zeros(p, a, b);
  for (const double v : beta)
    if (!std::isfinite(v)) return std::nullopt;
  return beta;
}

// Standardised output beta0 + sum beta_j z_j of the features of training row `src`.
double standardised_output(std::span<const FeatureRecord> chosen, const std::vector<double>& beta,
                           std::uint32_t src) {
  double out = beta[0];
  for (std::size_t j = 0; j < chosen.size(); ++j)
    out += beta[j + 1] * z_of(chosen[j].codes[src], chosen[j]);
  return out;
}

// Loss improvement of a calibration row: the expert's step against the leaf's.
double improvement(const AdmissionContext& c, std::uint32_t r, double expert_step,
                   double leaf_step) {
  // Positive when the expert leaves the lower loss. For regression with s = 0, y = 1, an expert
  // step of 0.5 and a leaf step of 0.2, the gains are 0.375 and 0.18, so the result is 0.195.
  const double s = c.margins[r], y = c.labels[r];
  const double base = c.loss(s, y);
  return (base - c.loss(s + expert_step, y)) - (base - c.loss(s + leaf_step, y));
}

// Collects the rows' derivatives in the order of `outputs`, so outputs[i] must belong to rows[i].
// g and h are scratch buffers that callers reuse.
double gather_step(const AdmissionContext& c, std::span<const std::uint32_t> rows,
                   std::span<const double> outputs, std::vector<double>& g,
                   std::vector<double>& h) {
  g.resize(rows.size());
  h.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    g[i] = c.grad[rows[i]];
    h[i] = c.hess[rows[i]];
  }
  return compute_expert_step(g, h, outputs, c.model.expert_alpha_max);
}

// Best trimmed total of the shadow fits: features decoupled from their gradients by a
// seeded rotation of the rows.
double best_shadow_total(const AdmissionContext& c, std::size_t leaf,
                         std::span<const FeatureRecord> chosen,
                         std::span<const std::uint32_t> fit, std::span<const std::uint32_t> cal,
                         double leaf_step) {
  const std::size_t nf = fit.size(), nc = cal.size();
  const std::uint64_t trials = std::min(c.model.expert_shadow_trials, MAX_SHADOW_TRIALS);
  // Starting at 0 means the shadow fits can raise the admission bar but never lower it.
  double best = 0.0;
  // With a single row there is no other row to rotate to, and the offsets below would take a
  // remainder by zero.
  if (nc < 2 || nf < 2 || trials == 0) return best;
  // Unsigned arithmetic wraps by design here. Offsets follow from the seed, leaf index, trial and
  // row count alone, so a repeated run draws the same rotations.
  const std::uint64_t s0 = c.model.seed + static_cast<std::uint64_t>(leaf) * SHADOW_LEAF_MUL;
  std::vector<double> out(nf), g, h, d(nc);
  for (std::uint64_t t = 0; t < trials; ++t) {
    // The offset lies in 1..nf-1, so no row is paired with its own features. With nf = 5 and an
    // offset of 2, row 4 takes the features of row 1.
    const std::uint64_t of =
        splitmix64_finalize(s0 + SHADOW_FIT_OFFSET + t * SHADOW_TRIAL_MUL) % (nf - 1) + 1;
    auto fit_partner = [&](std::size_t i) { return (i + of) % nf; };
    const std::optional<std::vector<double>> beta = fit_ridge(c, chosen, fit, fit_partner);
    if (!beta) continue;
    for (std::size_t i = 0; i < nf; ++i)
      out[i] = c.lr * standardised_output(chosen, *beta, fit[fit_partner(i)]);
    const double alpha = gather_step(c, fit, out, g, h);
    if (!(alpha > 1e-9)) continue;
    const std::uint64_t oc =
        splitmix64_finalize(s0 + SHADOW_CAL_OFFSET + t * SHADOW_TRIAL_MUL) % (nc - 1) + 1;
    for (std::size_t i = 0; i < nc; ++i) {
      const double e = standardised_output(chosen, *beta, cal[(i + oc) % nc]);
      d[i] = improvement(c, cal[i], c.lr * alpha * e, leaf_step);
    }
    const double total = compute_trimmed_total(d);
    // A NaN total fails this comparison and is passed over.
    if (total > best) best = total;
  }
  return best;
}

// An admitted expert in raw form, scaled by its step.
struct Expert {
  double value;
  std::vector<std::uint64_t> features;
  std::vector<double> slopes;
};

std::optional<Expert> try_leaf(const AdmissionContext& c, std::size_t leaf, double leaf_value,
                               std::span<const std::uint32_t> fit,
                               std::span<const std::uint32_t> cal,
                               std::span<const std::int32_t> path) {
  const TarvoltModel& m = c.model;
  // Both lists must be large enough before any fitting work is spent on the leaf.
  if (fit.size() < m.expert_min_leaf || cal.size() < m.expert_min_cal) return std::nullopt;
  const std::uint64_t nfeat = c.binned.n_features;
  std::vector<std::uint64_t> candidates;
  for (const std::int32_t entry : path) {
    // A negative entry turns into a very large unsigned index, which the range check below skips.
    const std::uint32_t f = static_cast<std::uint32_t>(entry);
    if (f >= nfeat || !c.numeric[f]) continue;
    if (std::find(candidates.begin(), candidates.end(), f) == candidates.end())
      candidates.push_back(f);
  }
  std::vector<FeatureRecord> records;
  // Every numeric feature competes, not just those on the path; the path candidates only affect
  // the size of the search penalty further down.
  for (std::uint64_t f = 0; f < nfeat; ++f)
    if (c.numeric[f])
      if (std::optional<FeatureRecord> rec = score_feature(c, f, fit)) records.push_back(*rec);
  if (records.empty()) return std::nullopt;
  // Records arrive in feature order, so a stable sort on the score alone (NaN after
  // every number) leaves equal or unordered scores by ascending feature.
  std::stable_sort(records.begin(), records.end(), [](const FeatureRecord& a, const FeatureRecord& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
  records.resize(std::min<std::size_t>(c.k, records.size()));
  const std::span<const FeatureRecord> chosen(records);

  const std::optional<std::vector<double>> beta =
      fit_ridge(c, chosen, fit, [](std::size_t i) { return i; });
  if (!beta) return std::nullopt;
  Expert raw;
  std::vector<std::span<const std::uint16_t>> raw_codes;
  // Expands beta * (code - mean) / sd into a slope and a shift of the intercept. With beta = 2,
  // mean = 10 and sd = 4 the slope is 0.5 and the value drops by 5; code 14 then gives 7 - 5 = 2,
  // the same as 2 * z with z = 1.
  raw.value = (*beta)[0];
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    raw.features.push_back(chosen[j].feature);
    raw_codes.push_back(chosen[j].codes);
    raw.slopes.push_back((*beta)[j + 1] / chosen[j].sd);
    raw.value -= (*beta)[j + 1] * chosen[j].mean / chosen[j].sd;
  }
  // Raw form on bin codes, a missing code adding nothing: what the stored terms give.
  auto expert_output = [&](std::uint32_t r) {
    double e = raw.value;
    for (std::size_t j = 0; j < raw.features.size(); ++j) {
      const std::uint16_t code = raw_codes[j][r];
      if (code != MISSING_BIN) e += raw.slopes[j] * static_cast<double>(code);
    }
    return e;
  };

  std::vector<double> g, h, x(fit.size());
  // The constant leaf gets its own best step under the same bound, so the expert is compared with
  // a tuned rival and not merely with a badly scaled one.
  std::fill(x.begin(), x.end(), c.lr * leaf_value);
  const double alpha_v = gather_step(c, fit, x, g, h);
  for (std::size_t i = 0; i < fit.size(); ++i) x[i] = c.lr * expert_output(fit[i]);
  const double alpha_e = gather_step(c, fit, x, g, h);
  // Written as a negation so that a NaN step is rejected too.
  if (!(alpha_e > 1e-9)) return std::nullopt;

  const std::size_t nc = cal.size();
  const double leaf_step = c.lr * alpha_v * leaf_value;
  std::vector<double> d(nc);
  std::size_t wins = 0;
  for (std::size_t i = 0; i < nc; ++i) {
    d[i] = improvement(c, cal[i], c.lr * alpha_e * expert_output(cal[i]), leaf_step);
    wins += d[i] > 0.0 ? 1 : 0;
  }
  const double total = compute_trimmed_total(d);
  double sd = 0.0;
  // The sample deviation needs two rows; with one it stays 0.
  if (nc > 1) {
    double mean = 0.0;
    for (const double v : d) mean += v;
    mean /= static_cast<double>(nc);
    double ss = 0.0;
    for (const double v : d) ss += (v - mean) * (v - mean);
    sd = std::sqrt(ss / static_cast<double>(nc - 1));
  }
  // When all chosen features lie on the leaf's path, the penalty counts just the path candidates
  // as searched; otherwise it counts every numeric feature, which raises the bar.
  bool on_path = !candidates.empty();
  for (const FeatureRecord& f : chosen)
    on_path = on_path && std::find(candidates.begin(), candidates.end(), f.feature) != candidates.end();
  std::size_t n_numeric = 0;
  for (std::uint64_t f = 0; f < nfeat; ++f) n_numeric += c.numeric[f] ? 1 : 0;
  const double searched = static_cast<double>(on_path ? candidates.size() : n_numeric);
  const double shadow = best_shadow_total(c, leaf, chosen, fit, cal, leaf_step);
  // The total is a sum over nc rows, so its noise scale is sd * sqrt(nc): sd = 0.2 over 100 rows
  // gives 2 before the multiplier. The penalty grows with the terms and with the log of the
  // features searched: 2 terms out of 3 give (ln 4 + 1) * 2, about 4.77 times
  // expert_param_penalty.
  const double bar = m.expert_se_multiplier * sd * std::sqrt(static_cast<double>(nc)) +
                     (std::log(searched + 1.0) + 1.0) * static_cast<double>(chosen.size()) *
                         m.expert_param_penalty +
                     m.expert_epsilon + shadow;
  // Without calibration rows this is 0 / 0, a NaN, and the leaf is rejected below.
  const double rate = static_cast<double>(wins) / static_cast<double>(nc);
  // Comparisons with NaN fail, so any NaN rejects the leaf.
  if (!(rate >= MIN_WIN_RATE) || !(total > bar)) return std::nullopt;
  // The step is folded into value and slopes, but the learning rate is not: the test above
  // multiplied it in separately, as it did for the leaf value.
  Expert out{alpha_e * raw.value, raw.features, raw.slopes};
  for (double& s : out.slopes) s *= alpha_e;
  return out;
}

}  // namespace

void admit_leaf_experts(const TarvoltModel& model, DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> grad, std::span<const double> hess,
                        std::span<const double> margins, std::span<const double> labels,
                        std::span<const std::uint32_t> fit_rows,
                        std::span<const std::uint32_t> calibration_rows,
                        std::uint64_t unreadable) {
  if (fit_rows.empty() || !is_expert_admission_eligible(model, binned.is_categorical)) return;
  const std::size_t n = tree.n_nodes();
  TV_CHECK(tree.values.size() >= n, "tree values shorter than its node count");
  // The helpers index by row without checks of their own, so each row must be verified before the
  // context is used.
  for (const std::span<const std::uint32_t> rows : {fit_rows, calibration_rows})
    for (const std::uint32_t r : rows)
      TV_CHECK(r < grad.size() && r < hess.size() && r < margins.size() && r < labels.size() &&
                   r < binned.n_rows,
               "admission row beyond the training rows");

  AdmissionContext c{model, binned, grad, hess, margins, labels, {}, 0, model.learning_rate,
                     RowLoss{model.task.kind() == TaskKind::binary}};
  // At least one and at most four terms. This k is also the stride of the path, feature and slope
  // tables, so slot j of node i is at i * k + j.
  c.k = model.expert_max_terms == 0 ? 1 : std::min(model.expert_max_terms, MAX_EXPERT_TERMS);
  c.numeric.resize(binned.n_features);
  for (std::uint64_t f = 0; f < binned.n_features; ++f)
    c.numeric[f] = !(f < binned.is_categorical.size() && binned.is_categorical[f]) && f != unreadable;

  const NodeRowLists fit_lists = node_row_lists(tree, binned, fit_rows);
  const NodeRowLists cal_lists = node_row_lists(tree, binned, calibration_rows);
  const std::vector<std::int32_t> path = path_feature_table(tree, c.k);
  // Results gather in copies, so leaves without an expert keep their value and have NO_FEATURE in
  // all slots.
  std::vector<double> values(tree.values.begin(), tree.values.begin() + n);
  std::vector<std::uint32_t> features(c.k * n, NO_FEATURE);
  std::vector<double> slopes(c.k * n, 0.0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != NO_FEATURE) continue;
    const std::span<const std::int32_t> leaf_path(path.data() + i * c.k, c.k);
    const std::optional<Expert> e =
        try_leaf(c, i, tree.values[i], fit_lists.of(i), cal_lists.of(i), leaf_path);
    if (!e) continue;
    any = true;
    values[i] = e->value;
    // An expert may have fewer than k terms; its remaining slots keep NO_FEATURE and slope 0.
    for (std::size_t j = 0; j < e->features.size(); ++j) {
      features[i * c.k + j] = static_cast<std::uint32_t>(e->features[j]);
      slopes[i * c.k + j] = e->slopes[j];
    }
  }
  // With no admitted expert the tree stays untouched, without ramp tables.
  if (!any) return;
  // Values and ramp tables must change together, since an expert's value is the intercept that
  // belongs to its slopes.
  std::copy(values.begin(), values.end(), tree.values.begin());
  tree.edit_terms().ramp_k = c.k;
  tree.edit_terms().ramp_features = std::move(features);
  tree.edit_terms().ramp_slopes = std::move(slopes);
}

}  // namespace tarvolt
