// Feature masks per tree and the feature-usage memory; the draw order is fixed so one
// seed reproduces one mask sequence.
#include "sample/feature_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

#include "model/model.hpp"
#include "platform/hash.hpp"

namespace tarvolt {
namespace {

// max(floor(rate * n), 1), at most n.
std::size_t column_count(double rate, std::size_t n) {
  // A rate of 0.25 over 10 columns gives 2.5 and keeps 2; a rate of 0.05 gives 0.5, which the
  // lower bound raises to 1. The cap at n comes last, so n = 0 yields 0 and callers never read an
  // empty list.
  std::uint64_t k = saturate_f64_to_u64(rate * static_cast<double>(n));
  if (k < 1) k = 1;
  if (k > n) k = n;
  return static_cast<std::size_t>(k);
}

// Each bit of e decides whether the current square enters the product. For e = 5, binary 101, the
// result takes base and then base^4. With e = 0 the result is 1 for any base.
double power_by_squaring(double base, std::uint64_t e) {
  double result = 1.0;
  while (e > 0) {
    if (e & 1u) result *= base;
    base *= base;
    e >>= 1;
  }
  return result;
}

}  // namespace

FeatureMask sample_columns_diverse(const TarvoltModel& model, ChaCha12Rng& rng,
                                   std::size_t n_features) {
  const double a = model.colsample_bytree;
  const double p = model.diversity_penalty;
  FeatureMask mask(n_features, 0);
  // This path draws nothing from the generator. With a full sample but a positive penalty the mask
  // is also all ones, yet the draws below still happen and advance the generator.
  if (a >= 1.0 && p <= 0.0) {
    std::fill(mask.begin(), mask.end(), 1);
    return mask;
  }
  const std::size_t k = a >= 1.0 ? n_features : column_count(a, n_features);
  const std::vector<double>& ema = model.feature_usage_ema;
  // A usage memory of another length, such as an empty one, cannot be matched to the features, so
  // the plain shuffle below is used instead.
  if (p > 0.0 && ema.size() == n_features) {
    // NaN entries are skipped when looking for the largest usage. If no entry is a number, or all
    // are zero, the scale becomes 1e-9, which also avoids a division by zero.
    double top = -INFINITY;
    for (double v : ema)
      if (!std::isnan(v) && v > top) top = v;
    const double scale = std::fmax(top, 1e-9);
    struct Keyed {
      double key;
      std::size_t feature;
    };
    std::vector<Keyed> keyed(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
      // One draw per feature, in feature order. The floor of 1e-15 keeps the inner logarithm
      // finite when u is 0. For u = 0.5 the Gumbel value is about 0.37; with p = 1 the most used
      // feature then gets a key of about -0.63.
      const double u = rng.next_f64();
      const double gumbel = -std::log(-std::log(std::fmax(u, 1e-15)));
      keyed[f] = {gumbel - (ema[f] / scale) * p, f};
    }
    // Descending keys, equal keys in feature order, NaN keys last.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
      // Putting NaN keys in a class of their own keeps this a strict weak ordering, which the sort
      // requires. A bare comparison would make NaN equivalent to every number.
      const bool xn = std::isnan(x.key), yn = std::isnan(y.key);
      if (xn != yn) return yn;
      return !xn && x.key > y.key;
    });
    for (std::size_t i = 0; i < k; ++i) mask[keyed[i].feature] = 1;
    return mask;
  }
  std::vector<std::uint32_t> order(n_features);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  if (n_features > 1) rng.shuffle(std::span<std::uint32_t>(order));
  for (std::size_t i = 0; i < k; ++i) mask[order[i]] = 1;
  return mask;
}

FeatureMask sample_features_for_round(const TarvoltModel& model, ChaCha12Rng& rng,
                                      std::size_t n_features, std::uint64_t round,
                                      std::uint64_t tree) {
  const std::vector<std::uint32_t>& groups = model.feature_view_groups;
  // The test for zero features comes first because max_element on an empty range has nothing to
  // dereference.
  if (n_features == 0 || groups.size() != n_features)
    return sample_columns_diverse(model, rng, n_features);
  const std::uint32_t n_views = *std::max_element(groups.begin(), groups.end());
  if (n_views == 0) return sample_columns_diverse(model, rng, n_features);

  const std::uint64_t per_round = std::max<std::uint64_t>(model.n_trees_per_round, 1);
  // Views are numbered from 1 and taken in turn over all trees. With 3 views and 2 trees per
  // round, tree 1 of round 2 has index 5 and sees view 5 % 3 + 1 = 3.
  const std::uint64_t view = (round * per_round + tree) % n_views + 1;
  std::vector<std::uint32_t> shared, viewed;
  for (std::size_t f = 0; f < n_features; ++f) {
    if (groups[f] == 0) shared.push_back(static_cast<std::uint32_t>(f));
    else if (groups[f] == view) viewed.push_back(static_cast<std::uint32_t>(f));
  }
  // Group ids may have gaps, so the chosen view can be empty; such a tree samples from all
  // features instead.
  if (shared.empty() || viewed.empty()) return sample_columns_diverse(model, rng, n_features);

  std::vector<std::uint32_t> eligible = shared;
  eligible.insert(eligible.end(), viewed.begin(), viewed.end());
  FeatureMask mask(n_features, 0);
  if (model.colsample_bytree >= 1.0) {
    for (std::uint32_t f : eligible) mask[f] = 1;
    return mask;
  }
  // The rate applies to the eligible features, not to all of them. The usage memory and the
  // diversity penalty play no part on this path.
  const std::size_t k = column_count(model.colsample_bytree, eligible.size());
  if (eligible.size() > 1) rng.shuffle(std::span<std::uint32_t>(eligible));
  // Since k is at least 1, one of the two flags is set by the loop, so at most one feature is
  // added afterwards and the mask holds at most k + 1.
  bool has_shared = false, has_view = false;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t f = eligible[i];
    mask[f] = 1;
    (groups[f] == 0 ? has_shared : has_view) = true;
  }
  // Every tree keeps at least one shared and one view feature.
  if (!has_shared) mask[shared[rng.gen_range(0, shared.size())]] = 1;
  if (!has_view) mask[viewed[rng.gen_range(0, viewed.size())]] = 1;
  return mask;
}

void update_feature_usage_ema(TarvoltModel& model, std::size_t n_features) {
  if (model.diversity_penalty <= 0.0) return;
  std::vector<double>& ema = model.feature_usage_ema;
  // The memory is rebuilt from zero on each call, not updated in place. Clearing it before the
  // tree count is tested leaves zeros for a model without trees.
  ema.assign(n_features, 0.0);
  const std::size_t n_trees = model.trees.size();
  if (n_trees == 0) return;
  const double a = model.diversity_decay;
  // Oldest tree first: c_0 = (1 - a) a^(T-1), each newer tree c_i / a. A decay that
  // small can only come from a model file; every tree then weighs c_0, keeping the
  // memory finite.
  double c = (1.0 - a) * power_by_squaring(a, n_trees - 1);
  // With a = 0.5 and three trees the weights are 0.125, 0.25 and 0.5, so the newest tree weighs 1
  // - a.
  const bool age_weighted = a > 1e-9;
  // last_tree[f] = 1 + the last tree that counted f, so a feature counts once per tree.
  std::vector<std::size_t> last_tree(n_features, 0);
  for (std::size_t t = 0; t < n_trees; ++t) {
    for (std::uint32_t f : model.trees[t].split_features) {
      // Leaves and score splits carry marker ids instead of a feature. The range test keeps the
      // indexing of last_tree and ema within n_features.
      if (f == NO_FEATURE || f == SCORE_FEATURE || f >= n_features) continue;
      if (last_tree[f] == t + 1) continue;
      last_tree[f] = t + 1;
      ema[f] += c;
    }
    if (age_weighted) c /= a;
  }
}

}  // namespace tarvolt
