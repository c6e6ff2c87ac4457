// Coupled softmax refit of a multi-output tree.
#include "multiclass/coupled_leaves.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "numeric/newton_step.hpp"
#include "numeric/solve_spd.hpp"
#include "objective/class_labels.hpp"
#include "platform/errors.hpp"
#include "tree/cat_pair.hpp"

namespace tarvolt {
namespace {

// Refits the node values of a multi-output tree for all classes together. Each listed row walks
// down from the root by its bin codes, adding its gradient and K x K Hessian to the nodes it
// passes, inner ones included, until a node without a split feature ends the walk. Each reached
// node then gets a ridge from its row count and one centred, capped Newton step. Routing tries a
// categorical pair split first, then a missing code, then the category mask, where a code past the
// mask's end goes right, and last the threshold, where a code equal to the split bin goes left.
std::size_t next_node(const DecisionTree& t, std::size_t n, const BinnedData& b, std::size_t row) {
  const bool miss_left = t.missing_goes_left[n];
  if (n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != NO_FEATURE) {
    const bool left = cat_pair_goes_left(cat_pair_goes_left_binned(t, n, b, row), miss_left);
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

// The labels, probabilities and class weights are held as views, so their storage must outlive
// this object. The buffers are sized once here and reused by each read.
SoftmaxRowTerms::SoftmaxRowTerms(const TarvoltModel& model, std::span<const double> labels,
                                 double label_smooth, std::span<const double> probs, std::size_t k)
    : grad(k), hess(k * k), labels_(labels), probs_(probs),
      weights_(model.class_weights.size() == k ? std::span<const double>(model.class_weights)
                                               : std::span<const double>()),
      label_smooth_(label_smooth), k_(k), target_(k) {}

// Each call overwrites grad and hess, so a caller has to add them up before reading the next row.
// With k = 2, p = (0.8, 0.2), label 1, weight 1 and no smoothing, the gradient is (0.8, -0.8), the
// Hessian has 0.16 on the diagonal and -0.16 off it, and the trace is 0.32.
double SoftmaxRowTerms::read(std::uint32_t i) {
  const std::size_t k = k_;
  TV_CHECK(i < labels_.size(), "row beyond the labels");
  TV_CHECK((static_cast<std::size_t>(i) + 1) * k <= probs_.size(), "row beyond the probabilities");
  const std::uint64_t y = label_to_class(labels_[i]);
  // A class of k or above has no weight entry to read; it also matches no c below, so its one-hot
  // part stays 0 throughout.
  const double w = !weights_.empty() && y < k ? weights_[static_cast<std::size_t>(y)] : 1.0;
  const double* p = probs_.data() + static_cast<std::size_t>(i) * k;
  for (std::size_t c = 0; c < k; ++c) {
    const double onehot = c == y ? 1.0 : 0.0;
    // Smoothing of 0.1 over 4 classes gives the row's own class 0.925 and the others 0.025 each,
    // which still sum to 1.
    target_[c] = label_smooth_ > 0.0
                     ? (1.0 - label_smooth_) * onehot + label_smooth_ / static_cast<double>(k)
                     : onehot;
  }
  double trace = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    grad[c] = w * (p[c] - target_[c]);
    for (std::size_t d = 0; d < k; ++d)
      hess[c * k + d] = c == d ? w * p[c] * (1.0 - p[c]) : w * (-p[c] * p[d]);
    trace += hess[c * k + c];
  }
  return trace;
}

// The ridge shrinks towards lambda as rows are added: with lambda 1 it is 2 for one row, 1.5 for 4
// and 1.1 for 100, so thinly filled nodes are held closer to 0.
double coupled_ridge(double lambda, std::uint64_t count) {
  return std::max(lambda + lambda / std::sqrt(static_cast<double>(std::max<std::uint64_t>(count, 1))),
                  1e-6);
}

std::vector<double> coupled_newton_step(std::size_t k, std::span<const double> hess,
                                        std::span<const double> grad, double lambda, double cap) {
  TV_CHECK(hess.size() >= k * k && grad.size() >= k, "coupled system shorter than its classes");
  std::vector<double> a(hess.begin(), hess.begin() + static_cast<std::ptrdiff_t>(k * k)), r(k);
  for (std::size_t c = 0; c < k; ++c) {
    // Only the diagonal takes the ridge and the floor. The softmax Hessian alone is singular,
    // since adding one constant to all class scores changes no probability.
    a[c * k + c] = floored_newton_denominator(a[c * k + c] + lambda);
    r[c] = -grad[c];
  }
  std::vector<double> v = solve_spd_or_zeros(k, a, r);
  double sum = 0.0;
  for (const double x : v) sum += x;
  // A shift common to all classes leaves the softmax unchanged, so removing the mean costs no fit
  // and keeps the values from drifting together.
  for (double& x : v) x -= sum / static_cast<double>(k);
  double dec = 0.0;
  // Measured after centring, on the step that will be returned. With dec = 4 and cap = 1 the
  // factor is 1 / 2, so the whole vector is halved and its direction across classes is kept.
  for (std::size_t c = 0; c < k; ++c) dec -= grad[c] * v[c];
  if (std::isfinite(dec) && dec > cap * cap) {
    const double s = cap / std::sqrt(dec);
    for (double& x : v) x *= s;
  }
  return v;
}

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
  SoftmaxRowTerms terms(model, labels, label_smooth, probs, k);
  for (const std::uint32_t i : rows) {
    terms.read(i);
    std::size_t n = 0;
    while (true) {
      TV_CHECK(n < nn, "node beyond the tree");
      out.row_counts[n] += 1;
      double* g = G.data() + n * k;
      double* h = H.data() + n * k * k;
      for (std::size_t c = 0; c < k; ++c) g[c] += terms.grad[c];
      for (std::size_t c = 0; c < k * k; ++c) h[c] += terms.hess[c];
      if (tree.split_features[n] == NO_FEATURE) break;
      n = next_node(tree, n, binned, i);
    }
  }
  const double cap = model.newton_decrement_cap > 0.0 ? model.newton_decrement_cap : 1.0;
  for (std::size_t n = 0; n < nn; ++n) {
    const std::uint32_t count = out.row_counts[n];
    // Unreached nodes keep the zeros assigned above and need no solve.
    if (count == 0) continue;
    const std::vector<double> v =
        coupled_newton_step(k, std::span<const double>(H).subspan(n * k * k, k * k),
                            std::span<const double>(G).subspan(n * k, k),
                            coupled_ridge(model.lambda_reg, count), cap);
    std::copy(v.begin(), v.end(), out.values.begin() + static_cast<std::ptrdiff_t>(n * k));
  }
  return out;
}

}  // namespace tarvolt
