// Categorical subset search: category orders, cut-position selection and the
// prefix scan.
#include "search/split_categorical.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/errors.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Stable ascending order of the items by key (NaN keys last), as a new order.
template <class Key>
std::vector<CatItem> sorted_by(std::span<const CatItem> items, Key&& key) {
  std::vector<double> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys[i] = key(items[i]);
  std::vector<std::size_t> idx(items.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  std::vector<CatItem> out;
  out.reserve(items.size());
  for (const std::size_t i : idx) out.push_back(items[i]);
  return out;
}

bool same_bins(const std::vector<CatItem>& a, const std::vector<CatItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].bin != b[i].bin) return false;
  return true;
}

void keep_if_new(std::vector<std::vector<CatItem>>& orders, std::vector<CatItem>&& order) {
  for (const auto& o : orders)
    if (same_bins(o, order)) return;
  orders.push_back(std::move(order));
}

// Marks the first `count` positions of the finite scores, highest first (equal
// scores keep the lower position first).
void mark_top(std::vector<std::pair<double, std::size_t>>& scored, std::size_t count,
              std::vector<std::uint8_t>& mask) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < scored.size() && i < count; ++i) mask[scored[i].second] = 1;
}

}  // namespace

std::vector<std::uint64_t> bins_to_mask(std::span<const CatItem> left_items) {
  std::vector<std::uint64_t> mask;
  for (const CatItem& it : left_items) {
    const std::size_t word = static_cast<std::size_t>(it.bin >> 6);
    if (mask.size() <= word) mask.resize(word + 1, 0);
    mask[word] |= std::uint64_t{1} << (it.bin & 63);
  }
  return mask;
}

std::vector<std::vector<CatItem>> order_categories(std::span<const CatItem> items,
                                                   std::uint64_t b, double m, double c) {
  const std::size_t n = items.size();
  std::vector<std::vector<CatItem>> orders;
  if (n <= 32) orders.emplace_back(items.begin(), items.end());
  keep_if_new(orders, sorted_by(items, [&](const CatItem& it) {
                return (it.grad + c * m) / (it.hess + c);
              }));
  if (n > 2) {
    // Spread of the item means around m beyond what their own noise explains.
    double total = 0.0;
    for (const CatItem& it : items) total += it.hess;
    const double tot = std::max(total, 1e-12);
    double a = 0.0, bsum = 0.0;
    for (const CatItem& it : items) {
      const double hp = std::max(it.hess, 0.0), hn = std::max(it.hess, 1e-12);
      const double d = it.grad / hn - m;
      a += hp * d * d / tot;
      bsum += (hp / hn) / tot;
    }
    const double tau2 = std::max(0.0, a - bsum);
    if (std::isfinite(tau2) && tau2 > 1e-12) {
      keep_if_new(orders, sorted_by(items, [&](const CatItem& it) {
                    const double nn = std::max(it.hess, 1e-12);
                    const double w = nn * tau2 / (nn * tau2 + 1.0);
                    return m + w * (it.grad / nn - m);
                  }));
    }
  }
  if (b != 0 && n > std::max<std::uint64_t>(32, b)) {
    keep_if_new(orders,
                sorted_by(items, [](const CatItem& it) { return it.grad / (it.hess + 1e-12); }));
    keep_if_new(orders, sorted_by(items, [&](const CatItem& it) {
                  return (it.grad - it.hess * m) / std::sqrt(it.hess + std::max(c, 1.0));
                }));
  }
  return orders;
}

std::vector<std::uint8_t> select_cut_candidates(std::span<const CatItem> items, std::uint64_t b) {
  const std::size_t n = items.size();
  if (n < 2) return {};
  const std::size_t cap = b == 1 ? 2
                          : b > 1 ? static_cast<std::size_t>(std::min<std::uint64_t>(b, n))
                                  : std::min<std::size_t>(n, 64);
  std::vector<std::uint8_t> mask(n - 1, 0);
  if (n < 33 || b >= n) {
    std::fill(mask.begin(), mask.end(), 1);
    return mask;
  }
  double e = 0.0;
  for (const CatItem& it : items) e += it.hess;
  if (!std::isfinite(e) || e <= 1e-12) {
    std::fill(mask.begin(), mask.end(), 1);
    return mask;
  }
  // Hessian quantiles: a position may pass several of them.
  double s = 0.0;
  std::size_t j = 1;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    s += items[i].hess;
    while (j < cap && s >= static_cast<double>(j) * e / static_cast<double>(cap)) {
      mask[i] = 1;
      ++j;
    }
  }
  mask[0] = 1;
  mask[n - 2] = 1;
  // The largest jumps of the gradient ratio between neighbours.
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const CatItem &x = items[i], &y = items[i + 1];
    const double jump = std::abs(y.grad / (y.hess + 1e-12) - x.grad / (x.hess + 1e-12));
    const double score =
        jump * std::sqrt(std::max(0.0, x.hess * y.hess / (x.hess + y.hess + 1e-12)));
    if (std::isfinite(score)) scored.emplace_back(score, i);
  }
  const std::size_t jumps = cap / 3 >= 3 ? cap / 3 : 2;
  mark_top(scored, std::min({std::size_t{8}, n - 1, jumps}), mask);
  // The best single cuts by plain gain.
  scored.clear();
  double gt = 0.0;
  for (const CatItem& it : items) gt += it.grad;
  double gc = 0.0, hc = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    gc += items[i].grad;
    hc += items[i].hess;
    if (!(hc > 1e-12 && e - hc > 1e-12)) continue;
    const double score = unhalved_gain(gc, hc, gt - gc, e - hc, gt, e, 1e-12);
    if (std::isfinite(score)) scored.emplace_back(score, i);
  }
  const std::size_t gains = cap >= 12 ? cap / 4 : 2;
  mark_top(scored, std::min({std::size_t{6}, n - 1, gains}), mask);
  return mask;
}

SplitCandidate find_categorical_split(std::uint64_t f, const SplitParams& prm,
                                      const FeatureHistogram& hist, const SplitNode& node,
                                      double mp) {
  const BinnedData& binned = *prm.binned;
  const std::span<const double> grad_slots = hist.grad, hess_slots = hist.hess;
  TV_CHECK(grad_slots.size() == hess_slots.size(), "histogram slices of different lengths");
  std::vector<CatItem> items;
  for (std::size_t bin = 0; bin < grad_slots.size(); ++bin)
    if (hess_slots[bin] > 0.0) items.push_back({bin, grad_slots[bin], hess_slots[bin]});
  if (items.size() < 2) return SplitCandidate::empty(f);

  const double lambda = prm.lambda_reg, mcw = prm.min_child_weight;
  const double gm = hist.missing_grad, hm = hist.missing_hess, gp = node.grad, hp = node.hess;
  const double g_nm = gp - gm, h_nm = hp - hm;
  const double prior = h_nm > 1e-10 ? g_nm / h_nm : 0.0;
  const double p = binned.split_pessimism, audit = binned.cat_audit_strength;
  const std::uint64_t x0 = jitter_base(prm.seed, f);
  const auto orders = order_categories(items, binned.cat_prototype_bins, prior, prm.cat_smooth);

  double best = NEG_INF;
  std::size_t best_order = 0, best_pos = 0;
  bool best_ml = true;
  double best_gl = NaN, best_hl = NaN;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const std::vector<CatItem>& order = orders[o];
    const std::vector<std::uint8_t> cuts = select_cut_candidates(order, binned.cat_prototype_bins);
    const std::uint64_t k = static_cast<std::uint64_t>(std::count(cuts.begin(), cuts.end(), 1));
    const std::uint64_t k1 = std::max<std::uint64_t>(k, 1);
    const GainRule rule{lambda, prm.l1_reg, prm.gamma, prm.gain_penalty, p,
                        pessimism_weight(p, binned.n_features, k1)};
    const double w2 = audit * std::log(std::max(2.0, static_cast<double>(k)));
    double gl_run = 0.0, hl_run = 0.0;
    for (std::size_t pos = 0; pos + 1 < order.size(); ++pos) {
      gl_run += order[pos].grad;
      hl_run += order[pos].hess;
      if (!cuts[pos]) continue;
      const double gr_run = g_nm - gl_run, hr_run = h_nm - hl_run;
      for (int v = 0; v < 2; ++v) {
        const bool ml = v == 0;
        const double gl = ml ? gl_run + gm : gl_run, hl = ml ? hl_run + hm : hl_run;
        const double gr = ml ? gr_run : gr_run + gm, hr = ml ? hr_run : hr_run + hm;
        if (!(hr >= mcw && hl >= mcw)) continue;
        double gain = penalised_gain(rule, gl, hl, gr, hr, gp, hp);
        if (audit > 0.0 && std::isfinite(gain) && gain > 0.0)
          gain = pessimism_shrink(gain, w2, hl, hr, hp, lambda);
        gain = finish_cut_score(gain, prm, f, k1, {gl, hl, gr, hr}, mp,
                                x0 + 2 * pos + (ml ? 0 : 1));
        if (std::isfinite(gain) && gain > best) {
          best = gain;
          best_order = o;
          best_pos = pos;
          best_ml = ml;
          best_gl = gl;
          best_hl = hl;
        }
      }
    }
  }
  if (best == NEG_INF) return SplitCandidate::empty(f);
  return bitset_candidate(
      f, best, bins_to_mask(std::span<const CatItem>(orders[best_order].data(), best_pos + 1)),
      best_ml, best_gl, best_hl);
}

}  // namespace tarvolt
