// Categorical subset search: category orders, cut-position selection and the
// prefix scan.
#include "search/split_categorical.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/scratch_lease.hpp"
#include "search/split_gain.hpp"
#include "search/split_numeric.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Most positions one TopPositions list keeps.
constexpr std::size_t TOP_MAX = 8;
// Below this many keys a comparison sort beats the radix passes (whose fixed cost is
// clearing and summing 4 x 256 counts).
constexpr std::size_t RADIX_MIN_KEYS = 128;
// Longest run of tied high halves that stable_key_order puts in order by insertion.
constexpr std::size_t RUN_INSERTION_MAX = 16;

// A thread's buffers of stable_key_order, kept between its calls (each at least as
// long as the longest key list seen).
struct KeyOrderScratch {
  std::vector<std::uint64_t> words, other;
};

// An unsigned image of a key that orders as key_less does: numbers ascending, -0.0
// equal to 0.0, every NaN after every number and equal to the others.
std::uint64_t ordered_bits(double x) {
  if (std::isnan(x)) return ~std::uint64_t{0};
  const std::uint64_t u = std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

// Stable ascending order of the items by key (NaN keys last), as a new order.
template <class Key>
std::vector<CatItem> sorted_by(std::span<const CatItem> items, Key&& key) {
  std::vector<double> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys[i] = key(items[i]);
  std::vector<std::uint32_t> idx;
  stable_key_order(keys, idx);
  std::vector<CatItem> out;
  out.reserve(items.size());
  for (const std::uint32_t i : idx) out.push_back(items[i]);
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

// The positions of the `count` highest scores offered (equal scores: the lower
// position first), as a stable sort by descending score would list them. Positions
// are offered in ascending order; count is small (at most TOP_MAX), so the best are
// kept in a short list rather than sorting every score.
class TopPositions {
 public:
  explicit TopPositions(std::size_t count) : count_(count) {
    TV_CHECK(count <= TOP_MAX, "too many top positions asked for");
  }
  void offer(double score, std::size_t pos) {
    if (count_ == 0) return;
    // A later position with a score equal to the last kept one ranks after it.
    if (kept_ == count_ && !(score > top_[kept_ - 1].first)) return;
    std::size_t at = kept_ < count_ ? kept_++ : count_ - 1;
    while (at > 0 && score > top_[at - 1].first) {
      top_[at] = top_[at - 1];
      --at;
    }
    top_[at] = {score, pos};
  }
  void mark(std::vector<std::uint8_t>& mask) const {
    for (std::size_t i = 0; i < kept_; ++i) mask[top_[i].second] = 1;
  }

 private:
  std::size_t count_ = 0, kept_ = 0;
  std::array<std::pair<double, std::size_t>, TOP_MAX> top_{};
};

// The admitted cut positions of an order and its prefix sums: grad[i] and hess[i]
// sum items 0..i in order, as a scan adding one item after the other does.
struct OrderCuts {
  std::vector<std::uint8_t> admitted;  // n - 1 entries, none for n < 2
  std::vector<double> grad, hess;      // n entries
  // Scratch of the scores: each item's hessian and gradient ratio, and per cut its
  // jump and gain scores.
  std::vector<double> item_hess, ratio, jump, gain;
};

// A thread's buffers of the categorical search, kept between its calls: the node's
// non-empty bins and the cut plan of an order. A search holds them from its first
// write to its result (ScratchLease): a search nested in it on the same thread gets
// buffers of its own.
struct CategoryScratch {
  std::vector<CatItem> slots;
  OrderCuts plan;
};

// Fills `out` for the order `items` under cat_prototype_bins b (see
// select_cut_candidates). Every total is the last prefix sum, which is the sum taken
// item by item from the start, and every running sum a prefix. `tiny` is the hessian
// below which an item or side counts as empty, in the fit's weights.
void plan_cuts(std::span<const CatItem> items, std::uint64_t b, double tiny, OrderCuts& out) {
  const std::size_t n = items.size();
  out.grad.resize(n);
  out.hess.resize(n);
  double gs = 0.0, hs = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    gs += items[i].grad;
    hs += items[i].hess;
    out.grad[i] = gs;
    out.hess[i] = hs;
  }
  std::vector<std::uint8_t>& mask = out.admitted;
  mask.clear();
  if (n < 2) return;
  const std::size_t cap = b == 1 ? 2
                          : b > 1 ? static_cast<std::size_t>(std::min<std::uint64_t>(b, n))
                                  : std::min<std::size_t>(n, 64);
  mask.assign(n - 1, 0);
  const double e = out.hess[n - 1];
  if (n < 33 || b >= n || !std::isfinite(e) || e <= tiny) {
    std::fill(mask.begin(), mask.end(), 1);
    return;
  }
  // Hessian quantiles: a position may pass several of them.
  std::size_t j = 1;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    while (j < cap && out.hess[i] >= static_cast<double>(j) * e / static_cast<double>(cap)) {
      mask[i] = 1;
      ++j;
    }
  }
  mask[0] = 1;
  mask[n - 2] = 1;
  // The largest jumps of the gradient ratio between neighbours, and the best single
  // cuts by plain gain.
  const std::size_t jump_count = cap / 3 >= 3 ? cap / 3 : 2;
  const std::size_t gain_count = cap >= 12 ? cap / 4 : 2;
  TopPositions jumps(std::min({std::size_t{8}, n - 1, jump_count}));
  TopPositions gains(std::min({std::size_t{6}, n - 1, gain_count}));
  out.item_hess.resize(n);
  out.ratio.resize(n);
  out.jump.resize(n - 1);
  out.gain.resize(n - 1);
  double* const ih = out.item_hess.data();
  double* const ratio = out.ratio.data();
  for (std::size_t i = 0; i < n; ++i) {
    ih[i] = items[i].hess;
    ratio[i] = items[i].grad / (items[i].hess + tiny);
  }
  const double* const pg = out.grad.data();
  const double* const ph = out.hess.data();
  double* const jump = out.jump.data();
  double* const gain = out.gain.data();
  const double gt = pg[n - 1];
  // The scores first, in a loop of arithmetic alone that the compiler runs several cuts
  // at a time; then each is offered in order.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double hx = ih[i], hy = ih[i + 1];
    const double w = hx * hy / (hx + hy + tiny);
    jump[i] = std::abs(ratio[i + 1] - ratio[i]) * std::sqrt(w > 0.0 ? w : 0.0);
    const double gc = pg[i], hc = ph[i];
    gain[i] = unhalved_gain(gc, hc, gt - gc, e - hc, gt, e, tiny);
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (std::isfinite(jump[i])) jumps.offer(jump[i], i);
    const double hc = ph[i];
    if (hc > tiny && e - hc > tiny && std::isfinite(gain[i])) gains.offer(gain[i], i);
  }
  jumps.mark(mask);
  gains.mark(mask);
}

}  // namespace

void stable_key_order(std::span<const double> keys, std::vector<std::uint32_t>& order) {
  const std::size_t n = keys.size();
  TV_CHECK(n <= std::numeric_limits<std::uint32_t>::max(), "too many keys to order");
  order.resize(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  auto by_key = [&](std::uint32_t a, std::uint32_t b) { return key_less(keys[a], keys[b]); };
  if (n < RADIX_MIN_KEYS) {
    std::stable_sort(order.begin(), order.end(), by_key);
    return;
  }
  // Each key's position rides in the low half of a word whose high half is the top
  // 32 bits of its image; byte passes over the high half (least significant first,
  // each stable, a byte every key shares skipped) order the words by it, equal high
  // halves by position.
  KeyOrderScratch& scratch = par::thread_scratch<KeyOrderScratch>();
  std::vector<std::uint64_t>& words = scratch.words;
  std::vector<std::uint64_t>& other = scratch.other;
  if (words.size() < n) words.resize(n);
  if (other.size() < n) other.resize(n);
  std::array<std::array<std::uint32_t, 256>, 4> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t high = ordered_bits(keys[i]) >> 32;
    words[i] = high << 32 | i;
    for (std::size_t d = 0; d < 4; ++d) ++counts[d][(high >> (8 * d)) & 255];
  }
  for (std::size_t d = 0; d < 4; ++d) {
    const unsigned shift = static_cast<unsigned>(32 + 8 * d);
    std::array<std::uint32_t, 256>& start = counts[d];
    if (start[(words[0] >> shift) & 255] == n) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& c : start) {
      const std::uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t w = words[i];
      other[start[(w >> shift) & 255]++] = w;
    }
    words.swap(other);
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(words[i]);
  // Keys whose high halves tie are put in order by the whole key, stably: a short run
  // by insertion, a long one by the library's sort.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && (words[j] >> 32) == (words[i] >> 32)) ++j;
    if (j - i > RUN_INSERTION_MAX) {
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                       order.begin() + static_cast<std::ptrdiff_t>(j), by_key);
    } else {
      for (std::size_t k = i + 1; k < j; ++k) {
        const std::uint32_t x = order[k];
        std::size_t at = k;
        for (; at > i && by_key(x, order[at - 1]); --at) order[at] = order[at - 1];
        order[at] = x;
      }
    }
    i = j;
  }
}

std::vector<std::uint64_t> bins_to_mask(std::span<const CatItem> left_items) {
  std::vector<std::uint64_t> mask;
  for (const CatItem& it : left_items) {
    const std::size_t word = static_cast<std::size_t>(it.bin >> 6);
    if (mask.size() <= word) mask.resize(word + 1, 0);
    mask[word] |= std::uint64_t{1} << (it.bin & 63);
  }
  return mask;
}

double row_hessian_unit(double hess, std::size_t rows) {
  const double u = hess / static_cast<double>(rows);
  return rows > 0 && std::isfinite(u) && u > 0.0 ? u : 1.0;
}

std::vector<std::vector<CatItem>> order_categories(std::span<const CatItem> items,
                                                   std::uint64_t b, double m, double c,
                                                   CatOrderScales scales) {
  const std::size_t n = items.size();
  const double noise = std::isfinite(scales.noise) && scales.noise > 0.0 ? scales.noise : 1.0;
  const double row_hess =
      std::isfinite(scales.row_hess) && scales.row_hess > 0.0 ? scales.row_hess : 1.0;
  std::vector<std::vector<CatItem>> orders;
  if (n <= 32) orders.emplace_back(items.begin(), items.end());
  keep_if_new(orders, sorted_by(items, [&](const CatItem& it) {
                return (it.grad + c * m) / (it.hess + c);
              }));
  if (n > 2) {
    // Spread of the item means around m beyond what their own noise (noise / hessian)
    // explains. The items hold positive hessians; sums below the total's relative
    // precision count as that, so no constant of the hessians' units enters.
    double total = 0.0;
    for (const CatItem& it : items) total += it.hess;
    const double floor = total * 1e-15;
    double a = 0.0, bsum = 0.0;
    for (const CatItem& it : items) {
      const double hp = std::max(it.hess, 0.0), hn = std::max(it.hess, floor);
      const double d = it.grad / hn - m;
      a += hp * d * d / total;
      bsum += (hp / hn) / total;
    }
    const double tau2 = std::max(0.0, a - noise * bsum);
    if (std::isfinite(tau2) && tau2 > 0.0) {
      keep_if_new(orders, sorted_by(items, [&](const CatItem& it) {
                    const double nn = std::max(it.hess, floor);
                    const double w = nn * tau2 / (nn * tau2 + noise);
                    return m + w * (it.grad / nn - m);
                  }));
    }
  }
  if (b != 0 && n > std::max<std::uint64_t>(32, b)) {
    keep_if_new(orders, sorted_by(items, [](const CatItem& it) { return it.grad / it.hess; }));
    keep_if_new(orders, sorted_by(items, [&](const CatItem& it) {
                  return (it.grad - it.hess * m) / std::sqrt(it.hess + std::max(c, row_hess));
                }));
  }
  return orders;
}

std::vector<std::uint8_t> select_cut_candidates(std::span<const CatItem> items, std::uint64_t b,
                                                double weight_unit) {
  OrderCuts cuts;
  plan_cuts(items, b, EMPTY_HESSIAN * weight_unit, cuts);
  return std::move(cuts.admitted);
}

SplitCandidate find_categorical_split(std::uint64_t f, const SplitParams& prm,
                                      const FeatureHistogram& hist, const SplitNode& node,
                                      double mp) {
  const BinnedData& binned = *prm.binned;
  const std::span<const double> grad_slots = hist.grad, hess_slots = hist.hess;
  TV_CHECK(grad_slots.size() == hess_slots.size(), "histogram slices of different lengths");
  // The non-empty bins, written without a branch per bin (deep nodes leave most of a
  // wide feature's bins empty, in no predictable pattern) into the thread's buffer,
  // which is not cleared for each node.
  const par::ScratchLease<CategoryScratch> lease;
  CategoryScratch& scratch = *lease;
  if (scratch.slots.size() < grad_slots.size()) scratch.slots.resize(grad_slots.size());
  std::size_t present = 0;
  for (std::size_t bin = 0; bin < grad_slots.size(); ++bin) {
    scratch.slots[present] = {bin, grad_slots[bin], hess_slots[bin]};
    present += hess_slots[bin] > 0.0 ? 1 : 0;
  }
  const std::span<const CatItem> items(scratch.slots.data(), present);
  if (items.size() < 2) return SplitCandidate::empty(f);

  const double lambda = prm.lambda_reg, mcw = prm.min_child_weight;
  const double gm = hist.missing_grad, hm = hist.missing_hess, gp = node.grad, hp = node.hess;
  const double g_nm = gp - gm, h_nm = hp - hm;
  const double prior = h_nm > PRIOR_MIN_HESSIAN * prm.weight_unit ? g_nm / h_nm : 0.0;
  const double p = binned.split_pessimism, audit = binned.cat_audit_strength;
  const std::uint64_t x0 = jitter_base(prm.seed, f);
  const auto orders =
      order_categories(items, binned.cat_prototype_bins, prior, prm.cat_smooth,
                       {row_hessian_unit(hp, node.rows.size()), prm.dispersion});

  double best = NEG_INF;
  std::size_t best_order = 0, best_pos = 0;
  bool best_ml = true;
  double best_gl = NaN, best_hl = NaN;
  OrderCuts& plan = scratch.plan;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const std::vector<CatItem>& order = orders[o];
    plan_cuts(order, binned.cat_prototype_bins, EMPTY_HESSIAN * prm.weight_unit, plan);
    const std::vector<std::uint8_t>& cuts = plan.admitted;
    const std::uint64_t k = static_cast<std::uint64_t>(std::count(cuts.begin(), cuts.end(), 1));
    const std::uint64_t k1 = std::max<std::uint64_t>(k, 1);
    const GainRule rule{lambda, prm.l1_reg, prm.gamma, prm.gain_penalty, p,
                        pessimism_weight(p, binned.n_features, k1)};
    const double w2 = audit * std::log(std::max(2.0, static_cast<double>(k)));
    for (std::size_t pos = 0; pos + 1 < order.size(); ++pos) {
      if (!cuts[pos]) continue;
      const double gl_run = plan.grad[pos], hl_run = plan.hess[pos];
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
