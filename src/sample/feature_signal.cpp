// Signal scores of features and feature pairs from gradient and hessian sums.
#include "sample/feature_signal.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

// Codes above this are left out of the signal histograms.
constexpr std::size_t SIGNAL_MAX_BIN = 4096;
// Codes run from 0 to SIGNAL_MAX_BIN inclusive, hence one slot more than the largest code.
constexpr std::size_t SIGNAL_SLOTS = SIGNAL_MAX_BIN + 1;

// Gradient and hessian sums per bin, with totals that cover exactly the rows passed to add. A
// skipped row must therefore be left out of both, or the parent term would not match the bins.
struct BinSums {
  std::vector<double> g, h;
  double g_total = 0.0, h_total = 0.0;
  explicit BinSums(std::size_t slots) : g(slots, 0.0), h(slots, 0.0) {}
  void add(std::size_t b, double gv, double hv) {
    g[b] += gv;
    h[b] += hv;
    g_total += gv;
    h_total += hv;
  }
};

// Gain of splitting into every bin: sum over bins with weight of G^2 / (H + lambda)
// minus the same for the total.
double split_all_gain(const BinSums& s, std::size_t n_bins, double lambda) {
  // Two bins with G = 2 and G = -2, H = 1 each and lambda = 1 give 2 + 2 for the bins and 0 for
  // the total, so the gain is 4. Bins with next to no weight are passed over.
  double sum = 0.0;
  for (std::size_t b = 0; b < n_bins; ++b)
    if (s.h[b] > 1e-12) sum += s.g[b] * s.g[b] / (s.h[b] + lambda);
  return sum - s.g_total * s.g_total / (s.h_total + lambda);
}

// Which of two halves a row belongs to, fixed by feature and row so the halves are
// reproducible without a generator.
unsigned row_half(std::uint64_t f, std::uint64_t row) {
  // Unsigned products wrap by definition, so the result is the same everywhere. Both multipliers
  // are odd, so the low bit of z alone would merely alternate with the parity of f + row; mixing
  // in bit 33 breaks that pattern.
  const std::uint64_t z = (f * 0x9E3779B97F4A7C15ull) ^ (row * 0xD6E8FD9D50D51735ull);
  return static_cast<unsigned>(((z >> 33) ^ z) & 1u);
}

void check_row_slices(const BinnedData& binned, std::span<const double> grad,
                      std::span<const double> hess) {
  TV_CHECK(grad.size() >= binned.n_rows && hess.size() >= binned.n_rows,
           "gradients shorter than the training rows");
  // Dividing avoids the overflow that features times rows could cause, and the floor of 1 avoids
  // dividing by zero when there are no rows.
  TV_CHECK(binned.bin_indices.size() / std::max<std::uint64_t>(binned.n_rows, 1) >=
               binned.n_features,
           "bin matrix shorter than features x rows");
}

}  // namespace

// Builds one histogram over all rows and one for each half, takes the gain of the full one, and
// with pessimism shrinks it by how far the halves fall short. A result of 0 means no usable
// signal, which select_top_features filters out.
double feature_signal_score(const BinnedData& binned, std::size_t feature,
                            std::span<const double> grad, std::span<const double> hess,
                            double pessimism, double lambda) {
  const std::size_t n_rows = binned.n_rows;
  if (feature >= binned.n_features || n_rows == 0) return 0.0;
  check_row_slices(binned, grad, hess);
  // The bin matrix is stored feature by feature, so the codes of one feature are n_rows
  // consecutive entries.
  const std::uint16_t* codes = binned.bin_indices.data() + feature * n_rows;
  BinSums all(SIGNAL_SLOTS), half0(SIGNAL_SLOTS), half1(SIGNAL_SLOTS);
  std::size_t n_bins = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint16_t b = codes[r];
    // Skipped rows enter neither the bins nor the totals, so the score describes only rows with a
    // usable code. The upper bound also keeps b inside the histogram.
    if (b == MISSING_BIN || b > SIGNAL_MAX_BIN) continue;
    const double g = grad[r];
    // The floor lets rows with a zero or negative hessian still count, and fmax turns a NaN
    // hessian into 1e-12.
    const double h = std::fmax(hess[r], 1e-12);
    all.add(b, g, h);
    (row_half(feature, r) == 0 ? half0 : half1).add(b, g, h);
    // n_bins is the highest code seen plus one, not the number of distinct codes. A feature whose
    // rows all share code 5 passes the test below with 6, but its gain is then 0.
    if (b + std::size_t{1} > n_bins) n_bins = b + std::size_t{1};
  }
  if (all.h_total <= 1e-12 || n_bins < 2) return 0.0;
  const double lam = std::fmax(lambda, 1e-12);
  double s = split_all_gain(all, n_bins, lam);
  if (!std::isfinite(s) || s <= 0.0) return 0.0;

  if (pessimism > 0.0 && n_rows >= 64 && half0.h_total > 1e-12 && half1.h_total > 1e-12) {
    // A half holds about half of the gradient and hessian sums, so its gain is about half the full
    // gain; doubling the smaller one below makes it comparable with s. Unusable gains count as 0
    // so that NaN cannot slip through fmin.
    auto half_gain = [&](const BinSums& h) {
      const double v = split_all_gain(h, n_bins, lam);
      return std::isfinite(v) && v > 0.0 ? v : 0.0;
    };
    // Signal that only one half sees is likely noise: keep what both halves agree on.
    const double v = 2.0 * std::fmin(half_gain(half0), half_gain(half1));
    // The cap means that a score without any agreement between the halves still keeps at least
    // half of its value.
    const double p = std::fmin(pessimism, 0.5);
    if (v <= 0.0) {
      s = (1.0 - p) * s;
    } else {
      // The weight falls with the missing agreement and with the logarithm of the bin count. For 8
      // bins, p = 0.5, s = 10 and v = 5 it is 1 - 2.08 * 0.5 * 0.5, about 0.48, so the score
      // becomes 5 * 0.48 = 2.4.
      double w = 1.0 - std::fmax(std::log(static_cast<double>(n_bins)), 1.0) * p *
                           (1.0 - std::fmin(1.0, v / (s + 1e-12)));
      w = std::clamp(w, 0.35, 1.0);
      s = std::fmin(s, v) * w;
    }
  }
  return s;
}

std::optional<std::size_t> select_top_features(std::vector<std::pair<std::size_t, double>> scored,
                                               bool exclude, std::size_t excluded_feature,
                                               double min_score) {
  // Removing these entries first means that the count, the total and the runner-up below refer
  // only to features with a positive finite score.
  std::erase_if(scored, [&](const std::pair<std::size_t, double>& e) {
    return !(std::isfinite(e.second) && e.second > 0.0) ||
           (exclude && e.first == excluded_feature);
  });
  if (scored.empty()) return std::nullopt;
  // Equal scores are ordered by feature index, so the outcome does not depend on the order of the
  // input.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  double total = 0.0;
  for (const auto& e : scored) total += e.second;
  // Finite scores can still add up to infinity, which would make every share 0.
  if (!(total > 1e-12) || !std::isfinite(total)) return std::nullopt;
  const double n = static_cast<double>(scored.size());
  const double top = scored[0].second;
  const double runner_up = scored.size() > 1 ? scored[1].second : 0.0;
  // A feature holding a fair share of the signal needs only a small lead; a minor
  // one must clearly beat the runner-up.
  const double share_needed = std::fmin(0.22, std::fmax(0.045, 2.0 / n));
  // The needed share is 0.22 for up to 9 features, 0.1 for 20 and 0.045 from 45 on. Two features
  // scoring 10 and 9 give a share of 0.53 and a ratio of 1.11, so the first is chosen; below the
  // needed share that lead would not be enough.
  const double ratio_needed = top / total >= share_needed ? 1.03 : 1.75;
  if (top > std::fmax(min_score, 0.0) + 1e-12 && top / (runner_up + 1e-12) >= ratio_needed)
    return scored[0].first;
  return std::nullopt;
}

std::optional<std::size_t> rank_features_by_signal(const BinnedData& binned,
                                                   std::span<const double> grad,
                                                   std::span<const double> hess, bool exclude,
                                                   double min_score, double pessimism,
                                                   double lambda, std::size_t excluded_feature) {
  const std::size_t n_features = binned.n_features;
  // Each feature is scored alone, so the scores do not depend on the thread count.
  const std::vector<double> scores = par::parallel_map<double>(n_features, [&](std::size_t f) {
    return feature_signal_score(binned, f, grad, hess, pessimism, lambda);
  });
  // Each score is paired with its feature index because the selection drops and reorders entries
  // before it returns an index.
  std::vector<std::pair<std::size_t, double>> scored(n_features);
  for (std::size_t f = 0; f < n_features; ++f) scored[f] = {f, scores[f]};
  return select_top_features(std::move(scored), exclude, excluded_feature, min_score);
}

// Folds the codes of both features into a grid of cells, then compares the gain of the cells with
// the gains of the row and column sums. The grid size must be at least 1; pick_partner_features
// passes 2 to 32.
double feature_interaction_gain(const BinnedData& binned, std::size_t f, std::size_t i,
                                std::span<const double> grad, std::span<const double> hess,
                                std::size_t grid, double lambda) {
  // A feature beyond the end of the flag list counts as numeric. Categorical features are turned
  // away because folding neighbouring codes together presumes an order.
  auto categorical = [&](std::size_t x) {
    return x < binned.is_categorical.size() && binned.is_categorical[x];
  };
  if (f >= binned.n_features || i >= binned.n_features || categorical(f) || categorical(i))
    return 0.0;
  const std::size_t e_f = f < binned.bin_edges.size() ? binned.bin_edges[f].size() : 0;
  const std::size_t e_i = i < binned.bin_edges.size() ? binned.bin_edges[i].size() : 0;
  if (e_f < 2 || e_i < 2) return 0.0;
  check_row_slices(binned, grad, hess);
  const std::size_t n_rows = binned.n_rows;
  const std::uint16_t* cf = binned.bin_indices.data() + f * n_rows;
  const std::uint16_t* ci = binned.bin_indices.data() + i * n_rows;
  std::vector<double> cell_g(grid * grid, 0.0), cell_h(grid * grid, 0.0);
  double g_total = 0.0, h_total = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t bf = cf[r], bi = ci[r];
    if (bf == MISSING_BIN || bi == MISSING_BIN || bf >= e_f || bi >= e_i) continue;
    const std::size_t x = std::min(grid * bf / e_f, grid - 1);
    const std::size_t y = std::min(grid * bi / e_i, grid - 1);
    const double g = grad[r], h = std::fmax(hess[r], 1e-12);
    cell_g[x * grid + y] += g;
    cell_h[x * grid + y] += h;
    g_total += g;
    h_total += h;
  }
  if (h_total <= 1e-12) return 0.0;
  const double lam = std::fmax(lambda, 1e-12);
  double cells = 0.0;
  std::size_t n_cells = 0;
  std::vector<double> row_g(grid, 0.0), row_h(grid, 0.0), col_g(grid, 0.0), col_h(grid, 0.0);
  for (std::size_t x = 0; x < grid; ++x) {
    for (std::size_t y = 0; y < grid; ++y) {
      const double g = cell_g[x * grid + y], h = cell_h[x * grid + y];
      row_g[x] += g;
      row_h[x] += h;
      col_g[y] += g;
      col_h[y] += h;
      if (h > 1e-12) {
        cells += g * g / (h + lam);
        ++n_cells;
      }
    }
  }
  // A single occupied cell offers nothing to compare, so there is no interaction to measure.
  if (n_cells < 2) return 0.0;
  auto margin_gain = [&](const std::vector<double>& g, const std::vector<double>& h) {
    double s = 0.0;
    for (std::size_t k = 0; k < grid; ++k)
      if (h[k] > 1e-12) s += g[k] * g[k] / (h[k] + lam);
    return s;
  };
  // For cells of G = 2, -2, -2, 2 with H = 1 and lambda = 1 the cells give 8 while row sums,
  // column sums and parent are all 0, so the whole 8 is interaction. Main effects below zero,
  // which lambda can cause, are clamped so they do not add to the result.
  const double parent = g_total * g_total / (h_total + lam);
  const double rows = margin_gain(row_g, row_h);
  const double cols = margin_gain(col_g, col_h);
  // What the grid explains beyond the two features' own main effects.
  const double t = cells - parent - std::fmax(rows - parent, 0.0) - std::fmax(cols - parent, 0.0);
  return std::isfinite(t) && t > 0.0 ? t : 0.0;
}

std::optional<std::size_t> pick_partner_features(const TarvoltModel& model,
                                                 const BinnedData& binned, std::size_t focus,
                                                 std::span<const double> grad,
                                                 std::span<const double> hess, double lambda) {
  const std::size_t n_features = binned.n_features;
  if (n_features < 2 || focus >= n_features) return std::nullopt;
  // The bar starts at a share of the focus feature's own score and then rises to the best gain
  // found. With a ratio of 0.5 and a score of 10 a partner needs a gain above 5; with a ratio of 0
  // any positive gain qualifies. If nothing clears the bar the result is empty.
  double threshold = std::fmax(model.cyclic_partner_min_pressure_ratio, 0.0) *
                     feature_signal_score(binned, focus, grad, hess, model.split_pessimism, lambda);
  const std::size_t grid =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(model.cyclic_partner_bins, 2, 32));
  std::optional<std::size_t> partner;
  for (std::size_t i = 0; i < n_features; ++i) {
    if (i == focus) continue;
    const double t = feature_interaction_gain(binned, focus, i, grad, hess, grid, lambda);
    if (t > threshold) {  // strictly greater: the earliest of equal gains stays
      partner = i;
      threshold = t;
    }
  }
  return partner;
}

}  // namespace tarvolt

