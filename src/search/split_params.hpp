// What the single-output split searches read: the settings of a tree's searches with
// the matrix and gradient slices (built once per tree, passed by const reference),
// the node a search is asked about, and one feature's sums at a node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"

namespace tarvolt {

// The gains' unit a search prices in. It has no default, so no search can be built
// without saying which unit it prices in: a forgotten one would price a regression's
// missing-value side and its category noise as if the labels had unit variance.
struct GainUnit {
  GainUnit(double v) : value(v) {}  // implicit: a site writes the number it means
  operator double() const { return value; }
  double value;
};

// A grower builds one per tree and hands it to every search by const reference; a
// node's search that draws its own seed, jitter strength or band switch uses a copy
// made by with_draw. Every search reads the matrix's own penalty settings
// (split_pessimism, split_contrast_penalty, cat_audit_strength) from `binned`.
struct SplitParams {
  const BinnedData* binned = nullptr;  // read only
  std::span<const double> grad = {};   // per training row
  std::span<const double> hess = {};
  double lambda_reg = 0.0;        // added to every hessian sum in gains and child values
  double l1_reg = 0.0;            // soft threshold of gradient sums in gains when > 0
  double gamma = 0.0;             // subtracted from every gain
  double min_child_weight = 0.0;  // minimum hessian sum of each child
  double random_strength = 0.0;   // strength of the hashed gain jitter; 0 disables
  double cat_smooth = 0.0;        // prior weight of the ratio that orders categories
  std::uint64_t seed = 0;         // seed of all hashed randomness of the search
  std::span<const std::int8_t> monotone_constraints = {};  // -1/0/+1; beyond the table: 0
  double gain_penalty = 0.0;      // child-variance penalty; <= 0 disables
  bool interval_splits = false;   // also try band splits on unconstrained numeric features
  // Per-feature gain multipliers of the cached driver's comparisons; a feature
  // beyond the table (an empty table included) weighs 1.0.
  std::span<const double> feature_gain_prior = {};
  // Decided once per tree by settle_scan_switches: no L1, gain penalty, pessimism,
  // contrast or categorical-audit term. Then the cached search of a node without
  // jitter or bands takes the plain threshold scan for an unconstrained numeric
  // feature without missing rows. False (the full scan, same result) until settled.
  bool plain_scan = false;
  // The fit's mean row weight (1 without weights): the unit of the leaf-denominator floor.
  double weight_unit = 1.0;
  // sum g^2 / sum h over the tree's rows (gradient_dispersion): the unit of the
  // missing-value charge and of the noise the orders of categories shrink against.
  GainUnit dispersion;

  // A copy with another seed, jitter strength and band switch.
  SplitParams with_draw(std::uint64_t draw_seed, double draw_random_strength,
                        bool draw_interval_splits) const;
};

// Sets `plain_scan` from the matrix and the settings; call it again after changing
// l1_reg, gain_penalty or the matrix.
void settle_scan_switches(SplitParams& params);

// sum g^2 / sum h over `rows` in each of `n_outputs` output-major blocks of `stride`
// values (one block: stride unused), summed in row order, outputs pooled: the
// dispersion of the loss at these gradients. 1 when the matrix has neither a missing
// value nor a categorical feature (it is then never read), or when the sums give no
// finite ratio >= 0.
// A row whose gradient and hessian a sampler multiplied by f (factor[row], when the
// span reaches it) counts g^2 / f: its multiplier enters both sums once, as a weight.
double gradient_dispersion(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const std::uint32_t> rows,
                           std::size_t n_outputs = 1, std::size_t stride = 0,
                           std::span<const double> factor = {});

// The same sums whatever the matrix holds (1 when they give no finite ratio >= 0).
double loss_dispersion(std::span<const double> grad, std::span<const double> hess,
                       std::span<const std::uint32_t> rows, std::size_t n_outputs = 1,
                       std::size_t stride = 0, std::span<const double> factor = {});

// A node as a split search sees it: its rows (any order, a repeated row counts each
// time) and their gradient and hessian sums, missing rows included. Under a split on
// a monotone-constrained feature the node's values are held in [lower, upper]: the
// threshold scans judge children by their values clamped into it.
struct SplitNode {
  std::span<const std::uint32_t> rows;
  double grad = 0.0;
  double hess = 0.0;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  bool bounded() const { return lower > -std::numeric_limits<double>::infinity() ||
                                upper < std::numeric_limits<double>::infinity(); }
};

// Monotone sign of feature f: -1, 0 or +1.
inline int monotone_sign(std::span<const std::int8_t> signs, std::uint64_t f) {
  if (f >= signs.size()) return 0;
  const std::int8_t s = signs[static_cast<std::size_t>(f)];
  return s > 0 ? 1 : (s < 0 ? -1 : 0);
}

// Whether any feature carries a monotone sign.
inline bool any_monotone_sign(std::span<const std::int8_t> signs) {
  for (const std::int8_t s : signs)
    if (s != 0) return true;
  return false;
}

}  // namespace tarvolt
