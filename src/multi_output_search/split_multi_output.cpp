// Multi-output search support: the feature reduction and the three sort orders.
#include "multi_output_search/split_multi_output.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "search/split_gain.hpp"
#include "search/split_reduce.hpp"

namespace tarvolt {

using split_math::key_less;

// Buffers that are not needed stay empty, and multi_output_feature_split reads their sizes to
// decide whether it can score a feature in the coupled mode. For K = 3 and 4 bins, bin_prob_outer
// holds 36 values.
MultiOutputBinScratch make_multi_output_scratch(std::size_t k, std::size_t capacity, bool coupled) {
  MultiOutputBinScratch s;
  s.bin_grad.assign(k * capacity, 0.0);
  s.bin_hess.assign(k * capacity, 0.0);
  s.missing_grad.assign(k, 0.0);
  s.missing_hess.assign(k, 0.0);
  if (coupled) {
    s.bin_prob.assign(capacity * k, 0.0);
    s.bin_prob_outer.assign(capacity * k * k, 0.0);
    s.missing_prob.assign(k, 0.0);
    s.missing_prob_outer.assign(k * k, 0.0);
  }
  return s;
}

SplitCandidate par_best_multi_output_split(std::span<const std::uint64_t> features,
                                           std::size_t n_outputs, std::size_t capacity,
                                           MultiOutputFeatureScan scan) {
  // Runs once per worker block. The scan must clear what it uses, as multi_output_feature_split
  // does, because sums of the previous feature are still in the buffers.
  auto make_scratch = [&] {
    MultiOutputBinScratch s;
    s.bin_grad.assign(n_outputs * capacity, 0.0);
    s.bin_hess.assign(n_outputs * capacity, 0.0);
    s.missing_grad.assign(n_outputs, 0.0);
    s.missing_hess.assign(n_outputs, 0.0);
    return s;
  };
  return split_reduce::best_over_blocks(
      features.size(), make_scratch,
      [&](MultiOutputBinScratch& s, std::size_t i) { return scan(features[i], s); },
      split_reduce::larger_gain);
}

// With one output, weight 1, prior mean 0.5 and strength 2, a category with numerator 3 and
// denominator 4 gets the key (1 + 3) / (2 + 4) = 2/3.
bool less_by_weighted_ratio(const WeightedRatioOrder& o, std::size_t i, std::size_t j) {
  const std::size_t k_out = o.n_outputs;
  auto key = [&](std::size_t x) {
    TV_CHECK((x + 1) * k_out <= o.numerators.size() && (x + 1) * k_out <= o.denominators.size(),
             "category beyond the ratio matrices");
    double num = o.prior_mean * o.prior_strength, den = o.prior_strength;
    for (std::size_t k = 0; k < k_out; ++k) {
      // A missing weight drops only the numerator term; the output's denominator still counts.
      const double w = k < o.weights.size() ? o.weights[k] : 0.0;
      num += w * o.numerators[x * k_out + k];
      den += o.denominators[x * k_out + k];
    }
    // With zero strength and zero sums this is 0/0, a NaN key that sorts last.
    return num / den;
  };
  return key_less(key(i), key(j));
}

// Unlike less_by_weighted_ratio, this rejects a weight list shorter than the output count.
bool less_by_smoothed_ratio(const SmoothedRatioOrder& o, const RatioSums& a,
                            const RatioSums& b) {
  auto key = [&](const RatioSums& r) {
    TV_CHECK(r.numerators.size() >= o.n_outputs && o.weights.size() >= o.n_outputs,
             "ratio record shorter than the output count");
    double num = o.prior_mean * o.prior_weight, den = o.prior_weight;
    for (std::size_t k = 0; k < o.n_outputs; ++k) num += o.weights[k] * r.numerators[k];
    // Runs over the whole span, which may hold more or fewer entries than n_outputs.
    for (const double d : r.denominators) den += d;
    return num / den;
  };
  return key_less(key(a), key(b));
}

bool less_by_projection(const ProjectionOrder& o, std::size_t i, std::size_t j) {
  const std::size_t c = o.n_columns, used = std::min(o.weights.size(), c);
  auto projection = [&](std::size_t x) {
    // With no usable column each projection is 0, so the matrix may be empty and the second key
    // alone decides.
    TV_CHECK(used == 0 || (x + 1) * c <= o.matrix.size(), "element beyond the projection matrix");
    double p = 0.0;
    for (std::size_t t = 0; t < used; ++t) p += o.weights[t] * o.matrix[x * c + t];
    return p;
  };
  TV_CHECK(i < o.second.size() && j < o.second.size(), "element beyond the second key");
  const double pi = projection(i), pj = projection(j);
  // Testing both directions detects a tie, two NaN projections included; only then is the second
  // key read.
  if (key_less(pi, pj)) return true;
  if (key_less(pj, pi)) return false;
  return key_less(o.second[i], o.second[j]);
}

}  // namespace tarvolt
