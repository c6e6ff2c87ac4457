// Coupled softmax refit of a multi-output tree.
#include "multiclass/coupled_leaves.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "numeric/solve_spd.hpp"
#include "objective/class_labels.hpp"
#include "platform/errors.hpp"
#include "tree/cat_pair.hpp"

namespace tarvolt {
namespace {

std::size_t next_node(const DecisionTree& t, std::size_t n, const BinnedData& b, std::size_t row) {
  const bool miss_left = t.missing_goes_left[n];
  if (n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != NO_FEATURE) {
    const CatPairDecision d = cat_pair_goes_left_binned(t, n, b, row);
    const bool left = d == CatPairDecision::Left || (d == CatPairDecision::Unknown && miss_left);
    return left ? t.left_children[n] : t.right_children[n];
  }
  const std::size_t f = t.split_features[n];
  TV_CHECK(f < b.n_features, "split feature beyond the bins");
  const std::span<const std::uint16_t> codes = b.feature_codes(f);
  TV_CHECK(row < codes.size(), "row beyond the bins");
  const std::uint16_t code = codes[row];
  bool left;
  if (code == MISSING_BIN) {
    left = miss_left;
  } else if (t.is_cat_split[n]) {
    const auto& mask = t.cat_left_masks[n];
    const std::size_t w = code / 64;
    left = w < mask.size() && ((mask[w] >> (code % 64)) & 1u) != 0;
  } else {
    left = code <= t.split_bins[n];
  }
  return left ? t.left_children[n] : t.right_children[n];
}

}  // namespace

CoupledLeafValues refit_coupled_softmax_leaves(const TarvoltModel& model, const DecisionTree& tree,
                                               const BinnedData& binned,
                                               std::span<const double> labels, double label_smooth,
                                               std::span<const double> probs,
                                               std::span<const std::uint32_t> rows, std::size_t k) {
  const std::size_t nn = tree.values.size();
  CoupledLeafValues out;
  out.values.assign(nn * k, 0.0);
  out.row_counts.assign(nn, 0);
  if (nn == 0 || k == 0) return out;
  std::vector<double> G(nn * k, 0.0), H(nn * k * k, 0.0);
  const bool weighted = model.class_weights.size() == k;
  std::vector<double> target(k), p(k);
  for (const std::uint32_t i : rows) {
    TV_CHECK(i < labels.size(), "row beyond the labels");
    TV_CHECK((static_cast<std::size_t>(i) + 1) * k <= probs.size(), "row beyond the probabilities");
    const std::uint64_t y = label_to_class(labels[i]);
    const double w = weighted && y < k ? model.class_weights[static_cast<std::size_t>(y)] : 1.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double onehot = c == y ? 1.0 : 0.0;
      target[c] = label_smooth > 0.0
                      ? (1.0 - label_smooth) * onehot + label_smooth / static_cast<double>(k)
                      : onehot;
      p[c] = probs[static_cast<std::size_t>(i) * k + c];
    }
    std::size_t n = 0;
    while (true) {
      TV_CHECK(n < nn, "node beyond the tree");
      out.row_counts[n] += 1;
      double* g = G.data() + n * k;
      double* h = H.data() + n * k * k;
      for (std::size_t c = 0; c < k; ++c) {
        g[c] += w * (p[c] - target[c]);
        for (std::size_t d = 0; d < k; ++d)
          h[c * k + d] += c == d ? w * p[c] * (1.0 - p[c]) : w * (-p[c] * p[d]);
      }
      if (tree.split_features[n] == NO_FEATURE) break;
      n = next_node(tree, n, binned, i);
    }
  }
  const double cap = model.newton_decrement_cap > 0.0 ? model.newton_decrement_cap : 1.0;
  std::vector<double> a(k * k), r(k);
  for (std::size_t n = 0; n < nn; ++n) {
    const std::uint32_t count = out.row_counts[n];
    if (count == 0) continue;
    const double lambda = std::max(
        model.lambda_reg + model.lambda_reg / std::sqrt(static_cast<double>(std::max<std::uint32_t>(count, 1))),
        1e-6);
    std::copy(H.begin() + static_cast<std::ptrdiff_t>(n * k * k),
              H.begin() + static_cast<std::ptrdiff_t>((n + 1) * k * k), a.begin());
    for (std::size_t c = 0; c < k; ++c) {
      a[c * k + c] += lambda;
      r[c] = -G[n * k + c];
    }
    std::vector<double> v = solve_spd_or_zeros(k, a, r);
    double sum = 0.0;
    for (const double x : v) sum += x;
    for (double& x : v) x -= sum / static_cast<double>(k);
    double dec = 0.0;
    for (std::size_t c = 0; c < k; ++c) dec -= G[n * k + c] * v[c];
    if (std::isfinite(dec) && dec > cap * cap) {
      const double s = cap / std::sqrt(dec);
      for (double& x : v) x *= s;
    }
    std::copy(v.begin(), v.end(), out.values.begin() + static_cast<std::ptrdiff_t>(n * k));
  }
  return out;
}

}  // namespace tarvolt
