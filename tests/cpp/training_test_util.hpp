// Shared fixtures of the training-loop suites: synthetic fits, bit-level model
// comparison and ensemble scores recomputed from the stored trees.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "fit/fit_driver.hpp"
#include "model/model.hpp"
#include "platform/parallel.hpp"
#include "tree/decision_tree.hpp"
#include "tree/predict_binned.hpp"

namespace training_test {

using namespace tarvolt;

// A small deterministic generator so the data never depends on the standard library.
struct Lcg {
  std::uint64_t state;
  double next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) * 0x1.0p-53;
  }
};

// Row-major n x d features in [0, 1), y = a smooth signal of the first three columns
// plus noise of the given size (binary: the signal's sign as 0/1, flipped on noise).
inline FitInputs make_fit(std::size_t n, std::size_t d, bool binary, std::uint64_t seed = 1,
                          double noise = 0.1) {
  Lcg g{seed};
  FitInputs in;
  in.n_rows = n;
  in.n_features = d;
  in.x.resize(n * d);
  for (double& v : in.x) v = g.next();
  for (std::size_t r = 0; r < n; ++r) {
    const double* x = &in.x[r * d];
    const double signal = std::sin(6.0 * x[0]) + 2.0 * x[1] * (d > 2 ? x[2] : 1.0) - 0.5;
    const double e = (g.next() - 0.5) * 2.0 * noise;
    if (binary)
      in.y.push_back(signal + e > 0.0 ? 1.0 : 0.0);
    else
      in.y.push_back(signal + e);
  }
  in.n_rounds = 10;
  return in;
}

// Evaluation rows drawn like make_fit's, with their own seed.
inline RawEvalRows make_eval(std::size_t n, std::size_t d, bool binary, std::uint64_t seed,
                             double noise = 0.1) {
  FitInputs src = make_fit(n, d, binary, seed, noise);
  return RawEvalRows{std::move(src.x), n, d, std::move(src.y)};
}

inline bool same_doubles(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline bool same_lookup(const std::optional<CatLookup>& a, const std::optional<CatLookup>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->feature == b->feature && a->feature2 == b->feature2 && a->feature3 == b->feature3 &&
         same_doubles(a->bin_values, b->bin_values) &&
         same_doubles({&a->default_value, 1}, {&b->default_value, 1}) && a->is_numeric == b->is_numeric &&
         a->n_coarse_bins == b->n_coarse_bins && a->pair_stride == b->pair_stride &&
         a->triple_stride == b->triple_stride;
}

// Every column that shapes a tree's output, compared bit for bit: splits, values,
// lookup tables, leaf terms and categorical-pair nodes.
inline bool same_tree(const DecisionTree& a, const DecisionTree& b) {
  if (a.cat_lookups.size() != b.cat_lookups.size()) return false;
  for (std::size_t i = 0; i < a.cat_lookups.size(); ++i)
    if (!same_lookup(a.cat_lookups[i], b.cat_lookups[i])) return false;
  return a.split_features == b.split_features && a.split_bins == b.split_bins &&
         same_doubles(a.values, b.values) && a.left_children == b.left_children &&
         a.right_children == b.right_children && a.missing_goes_left == b.missing_goes_left &&
         a.is_oblique_split == b.is_oblique_split && a.is_cat_split == b.is_cat_split &&
         a.cat_left_masks == b.cat_left_masks && a.oblique_features == b.oblique_features &&
         a.oblique_weights == b.oblique_weights && a.oblique_thresholds == b.oblique_thresholds &&
         same_doubles(a.node_h_sum, b.node_h_sum) && a.node_count == b.node_count &&
         a.terms().ramp_k == b.terms().ramp_k && a.terms().ramp_features == b.terms().ramp_features &&
         same_doubles(a.terms().ramp_slopes, b.terms().ramp_slopes) &&
         a.terms().leaf_pair_features == b.terms().leaf_pair_features &&
         same_doubles(a.terms().leaf_pair_slopes, b.terms().leaf_pair_slopes) &&
         a.terms().quad_n_interactions == b.terms().quad_n_interactions && a.terms().quad_pairs == b.terms().quad_pairs &&
         same_doubles(a.terms().quad_slopes, b.terms().quad_slopes) && a.cat_pair_feat2 == b.cat_pair_feat2 &&
         a.cat_pair_bucket_map_a == b.cat_pair_bucket_map_a &&
         a.cat_pair_bucket_map_b == b.cat_pair_bucket_map_b &&
         a.cat_pair_cell_mask == b.cat_pair_cell_mask &&
         a.cat_pair_k_buckets == b.cat_pair_k_buckets;
}

// Trees, DART weights, losses and best round all identical.
inline bool same_model(const TarvoltModel& a, const TarvoltModel& b, std::string* why = nullptr) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  if (a.trees.size() != b.trees.size()) return fail("tree count");
  for (std::size_t t = 0; t < a.trees.size(); ++t)
    if (!same_tree(a.trees[t], b.trees[t])) return fail("tree");
  if (!same_doubles(a.dart_tree_weights, b.dart_tree_weights)) return fail("dart weights");
  if (!same_doubles(a.val_losses, b.val_losses)) return fail("validation losses");
  if (a.best_round != b.best_round) return fail("best round");
  return true;
}

// Fits a copy of `settings` on a copy of the inputs inside a pool of the given size.
inline TarvoltModel fit_with_threads(const TarvoltModel& settings, const FitInputs& in,
                                     std::size_t threads) {
  TarvoltModel m = settings;
  FitInputs copy = in;
  par::Pool pool(threads);
  pool.install([&] { fit_core(m, std::move(copy)); });
  return m;
}

inline TarvoltModel fit(const TarvoltModel& settings, const FitInputs& in) {
  TarvoltModel m = settings;
  FitInputs copy = in;
  fit_core(m, std::move(copy));
  return m;
}

// Training margin of every row after the first `n_trees` trees: base_score plus
// learning_rate x weight x output per tree.
inline std::vector<double> ensemble_margins(const TarvoltModel& m, std::size_t n_trees) {
  const BinnedData& b = *m.binned;
  std::vector<double> out(b.n_rows, m.base_score);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    for (std::size_t r = 0; r < b.n_rows; ++r)
      out[r] += m.learning_rate * w * leaf_value_binned(m.trees[t], b, r);
  }
  return out;
}

inline double mean_squared_error(const std::vector<double>& margins, const std::vector<double>& y) {
  double s = 0.0;
  for (std::size_t r = 0; r < y.size(); ++r) s += (margins[r] - y[r]) * (margins[r] - y[r]);
  return s / double(y.size());
}

}  // namespace training_test
