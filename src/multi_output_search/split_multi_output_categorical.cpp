// Category-subset search of a multi-output node: every two-way partition of a few
// categories, then prefix cuts of the categories' bin order, their projected
// gradient-ratio order and their value vectors projected on output-space directions.
#include <algorithm>
#include <numeric>

#include "multi_output_search/multi_output_gain.hpp"
#include "search/split_categorical.hpp"

namespace tarvolt::mo_gain {

namespace {

using split_math::key_less;

// The partition count doubles with each category: 8 categories give 2^7 - 1 = 127 partitions, each
// tried with missing values on either side, so 254 candidates.
constexpr std::size_t EXHAUSTIVE_MAX_CATEGORIES = 8;
// Above this count the bin order is skipped, while the score order is still scanned.
constexpr std::size_t BIN_ORDER_MAX_CATEGORIES = 32;

// The node's categories present in this feature and what the orders read of them.
struct Categories {
  std::vector<std::uint64_t> bins;  // ascending
  std::vector<double> weight;       // sum_k H of the category
  std::vector<double> score;        // smoothed projected gradient ratio
  std::vector<double> values;       // smoothed value vectors, K per category
};

// Keeps the categories with positive hessian sum, then derives the sort keys from sums over the
// node's non-missing rows. Index i means the same category in bins, weight and score, and its K
// values start at i * K.
Categories present_categories(const Pipeline& p, std::size_t bins) {
  const std::size_t k = p.node.in.n_outputs;
  const FeatureSums& s = p.sums;
  Categories cats;
  for (std::size_t c = 0; c < bins; ++c) {
    double h = 0.0;
    for (std::size_t j = 0; j < k; ++j) h += s.bin_hess[c * k + j];
    // Written as a negation so that a NaN sum is dropped together with zero and negative ones.
    if (!(h > 0.0)) continue;
    cats.bins.push_back(c);
    cats.weight.push_back(h);
  }
  const std::size_t d = cats.bins.size();
  // Score and values stay empty here; scan_categories returns on the same condition before reading
  // them.
  if (d < 2) return cats;
  const double sm = p.node.settings.cat_smooth, lambda = p.node.settings.lambda_reg;
  const double unit = p.node.settings.weight_unit;
  const std::span<const double> G = p.node.in.node_grad, H = p.node.in.node_hess;
  const std::vector<double>& u = p.node.direction;
  auto u_at = [&](std::size_t j) { return j < u.size() ? u[j] : 0.0; };
  double num = 0.0, den = 0.0;
  std::vector<double> v(k);
  for (std::size_t j = 0; j < k; ++j) {
    // Node total minus missing sum leaves the gradient of the rows that have a category.
    num += (G[j] - s.missing_grad[j]) * u_at(j);
    den += H[j] - s.missing_hess[j];
    v[j] = -(G[j] - s.missing_grad[j]) / std::max(H[j] - s.missing_hess[j] + lambda, 1e-12 * unit);
  }
  // The prior ratio falls back to 0 when the remaining hessian is too small to divide by.
  const double mu = den > 1e-10 * unit ? num / den : 0.0;
  cats.values.resize(d * k);
  cats.score.resize(d);
  for (std::size_t i = 0; i < d; ++i) {
    const std::size_t c = cats.bins[i];
    double proj = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double gb = s.bin_grad[c * k + j], hb = s.bin_hess[c * k + j];
      cats.values[i * k + j] = -(gb + sm * v[j]) / (hb + sm + 1e-12 * unit);
      proj += gb * u_at(j);
    }
    // Pulls the category's projected ratio towards mu, more strongly the lighter it is. With sm =
    // 10, mu = 0.2, proj = 3 and weight 5 the score is 5/15 = 1/3, between 0.2 and the raw 0.6.
    cats.score[i] = (sm * mu + proj) / (cats.weight[i] + sm);
  }
  return cats;
}

// The best accepted left set over all stages.
struct Best {
  bool found = false;
  bool missing_left = true;
  std::vector<std::uint64_t> left;
};

// Prefix cuts of one order (positions into the present categories), at the cut
// positions that select_cut_candidates admits.
void scan_order(Pipeline& p, Work& w, const Categories& cats,
                const std::vector<std::size_t>& order, Best& best) {
  const std::size_t k = p.node.in.n_outputs, a = order.size();
  std::vector<CatItem> items(a);
  for (std::size_t i = 0; i < a; ++i) {
    const std::size_t x = order[i];
    // The middle value is the smoothed score times the weight, not the raw projected gradient sum.
    items[i] = {cats.bins[x], cats.score[x] * cats.weight[x], cats.weight[x]};
  }
  const std::vector<std::uint8_t> cuts =
      select_cut_candidates(items, p.node.in.binned->cat_prototype_bins, p.node.settings.weight_unit);
  const auto admitted = static_cast<double>(std::count(cuts.begin(), cuts.end(), 1));
  // Stays at least 1 even when no cut is admitted.
  const double c = std::max(admitted, 1.0);
  w.clear_running();
  // Stops one short of the end so that the right side keeps at least one category.
  for (std::size_t pos = 0; pos + 1 < a; ++pos) {
    // The bin is added before the cut test because later prefixes must include the categories at
    // skipped positions.
    w.add_bin(p.sums, cats.bins[order[pos]], k);
    if (!cuts[pos]) continue;
    for (const bool ml : {true, false}) {
      if (!p.try_candidate(w, ml, c, admitted, 2 * pos + (ml ? 0 : 1))) continue;
      // Each acceptance replaces the whole left set, so that it stays in step with p.best, which
      // scan_categories reports as the gain.
      best = {true, ml, {}};
      for (std::size_t i = 0; i <= pos; ++i) best.left.push_back(cats.bins[order[i]]);
    }
  }
}

// Bit i of mask puts category i on the left. The last category's bit is never set, so a partition
// and its mirror image are not both visited: three categories give the masks 1, 2 and 3, meaning
// {0}, {1} and {0, 1}.
void search_partitions(Pipeline& p, Work& w, const Categories& cats, Best& best) {
  const std::size_t k = p.node.in.n_outputs, d = cats.bins.size();
  // Needs d of at least 2, which the caller ensures; d = 0 would make the shift count wrap around.
  const std::uint64_t last = (std::uint64_t{1} << (d - 1)) - 1;
  const double c = static_cast<double>(last);
  for (std::uint64_t mask = 1; mask <= last; ++mask) {
    // The running sums are rebuilt for each mask, since consecutive masks can differ in several
    // categories.
    w.clear_running();
    for (std::size_t i = 0; i < d; ++i)
      if ((mask >> i) & 1u) w.add_bin(p.sums, cats.bins[i], k);
    for (const bool ml : {true, false}) {
      if (!p.try_candidate(w, ml, c, c, 2 * mask + (ml ? 0 : 1))) continue;
      best = {true, ml, {}};
      for (std::size_t i = 0; i < d; ++i)
        if ((mask >> i) & 1u) best.left.push_back(cats.bins[i]);
    }
  }
}

}  // namespace

// Runs the stages one after another on the same p, w and best, so a later stage changes the left
// set only when try_candidate accepts one of its cuts. The orders hold positions into cats, not
// bin numbers.
SplitCandidate scan_categories(Pipeline& p, Work& w, std::size_t bins) {
  const Categories cats = present_categories(p, bins);
  const std::size_t d = cats.bins.size(), k = p.node.in.n_outputs;
  SplitCandidate result = SplitCandidate::empty(p.feature);
  if (d < 2) return result;
  Best best;
  if (d <= EXHAUSTIVE_MAX_CATEGORIES) search_partitions(p, w, cats, best);
  std::vector<std::size_t> ascending(d);
  std::iota(ascending.begin(), ascending.end(), std::size_t{0});
  if (d <= BIN_ORDER_MAX_CATEGORIES) scan_order(p, w, cats, ascending, best);
  std::vector<std::size_t> order = ascending;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(cats.score[a], cats.score[b]); });
  scan_order(p, w, cats, order, best);
  if (k >= 3) {
    const auto directions = projection_directions(p.node.direction, p.node.in.node_grad);
    for (const std::vector<double>& dir : directions) {
      // Holds spans over dir and cats, so both must outlive the sort. Equal projections are
      // ordered by score.
      const ProjectionOrder by{k, dir, cats.values, cats.score};
      // Restarting from ascending positions makes full ties fall back to bin order instead of the
      // previous direction's order.
      order = ascending;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return less_by_projection(by, a, b); });
      scan_order(p, w, cats, order, best);
    }
  }
  if (!best.found) return result;
  result.gain = p.best;
  result.is_cat_split = true;
  result.missing_goes_left = best.missing_left;
  for (const std::uint64_t c : best.left) {
    // Bin 70 sets bit 6 of word 1. The mask grows only to the highest word in use, so a bin beyond
    // its end is not in the left set.
    const std::size_t word = static_cast<std::size_t>(c >> 6);
    if (result.cat_left_mask.size() <= word) result.cat_left_mask.resize(word + 1, 0);
    result.cat_left_mask[word] |= std::uint64_t{1} << (c & 63);
  }
  return result;
}

}  // namespace tarvolt::mo_gain
