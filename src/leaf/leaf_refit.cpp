// Newton and robust leaf refits.
#include "leaf/leaf_refit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "binning/binned_data.hpp"
#include "leaf/leaf_rows.hpp"
#include "model/model.hpp"
#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// Row lists below this length are routed inline.
constexpr std::size_t PARALLEL_ROUTE_ROWS = 4096;
constexpr std::size_t ROUTE_CHUNK = 1024;

// Every refit runs this before it reads a gradient or writes a leaf. Row ids index the per-row
// arrays grad and hess as well as the binned matrix, so each id must be below all three sizes. The
// node arrays may be longer than the node count, but not shorter.
void check_refit_inputs(const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> grad, std::span<const double> hess,
                        std::span<const std::uint32_t> rows) {
  const std::size_t n = tree.n_nodes();
  TV_CHECK(tree.values.size() >= n && tree.node_h_sum.size() >= n && tree.node_count.size() >= n,
           "tree statistics shorter than its node count");
  for (const std::uint32_t r : rows)
    TV_CHECK(r < grad.size() && r < hess.size() && r < binned.n_rows,
             "refit row beyond the gradients");
}

bool is_leaf(const DecisionTree& t, std::size_t i) { return t.split_features[i] == NO_FEATURE; }

// Soft threshold of a gradient sum.
double soft_threshold(double g, double l1) {
  // The negated test also sends a NaN l1 down the unpenalised path. With l1 = 1, a sum of 3
  // becomes 2, -3 becomes -2, and 0.5 becomes 0, so weak evidence gives no step at all.
  if (!(l1 > 0.0)) return g;
  if (g > l1) return g - l1;
  if (g < -l1) return g + l1;
  return 0.0;
}

// Ascending order with NaN keys after every number, so the stable sorts below always
// see a strict weak order.
bool less_nan_last(double a, double b) {
  // Testing a first makes two NaN keys equivalent, since neither is less than the other. A plain a
  // < b would make NaN equivalent to every number and break the ordering that std::stable_sort
  // requires.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// One routed row of a leaf: its gradient and hessian, plus the sort key of a mode.
struct Entry {
  double g;
  double h;
  // Set by each mode for its own sort: the row's own Newton step -g / h, the distance of that step
  // from the median, or |g| when trimming. build_leaf_lists leaves it at 0.
  double key;
};

// Per-node (g, h) lists in the order of `rows`, as one bucketed array.
struct LeafLists {
  // Node i owns entries[begin[i]] up to but not including entries[begin[i + 1]]; equal offsets
  // mean that no row reached the node.
  std::vector<std::size_t> begin;  // n_nodes + 1 offsets
  std::vector<Entry> entries;
};

LeafLists build_leaf_lists(const DecisionTree& tree, const BinnedData& binned,
                           std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows) {
  // Moving the offsets out leaves routed.rows intact, and the loop below still needs it. Gradients
  // are copied next to each other per node so that the modes can scan a leaf without going back
  // through row ids.
  NodeRowLists routed = node_row_lists(tree, binned, rows);
  LeafLists lists;
  lists.begin = std::move(routed.begin);
  lists.entries.resize(routed.rows.size());
  for (std::size_t k = 0; k < routed.rows.size(); ++k)
    lists.entries[k] = Entry{grad[routed.rows[k]], hess[routed.rows[k]], 0.0};
  return lists;
}

void sort_by_key(std::vector<Entry>& e) {
  // Stability keeps tied keys in the order of the incoming rows, so the running sums taken over
  // the sorted list come out the same on each run.
  std::stable_sort(e.begin(), e.end(),
                   [](const Entry& a, const Entry& b) { return less_nan_last(a.key, b.key); });
}

// Key of the first entry (sorted by key) whose running hessian reaches total / 2, or
// of the last entry when rounding keeps the running sum below it.
double first_reach_median(const std::vector<Entry>& sorted, double total) {
  // The list must not be empty, because the fallback reads its last entry. For hessians 1, 1, 2
  // with total 4, the running sum reaches 2 at the second entry, and that entry's key is the
  // answer.
  double run = 0.0;
  for (const Entry& e : sorted) {
    run += e.h;
    if (run >= total / 2.0) return e.key;
  }
  return sorted.back().key;
}

// Weighted median absolute deviation of the kept entries around mu.
double weighted_mad(const std::vector<Entry>& kept, double mu, double total,
                    std::vector<Entry>& scratch) {
  // The scratch list is cleared before kept is read, so the two must be different vectors. The
  // hessians are carried over unchanged, which is why the total of the kept entries also serves as
  // the total for the deviations.
  scratch.clear();
  for (const Entry& e : kept) scratch.push_back(Entry{e.g, e.h, std::fabs(e.key - mu)});
  sort_by_key(scratch);
  return first_reach_median(scratch, total);
}

// count is what the leaf reports, while used is the number of rows that shaped the value and sets
// its weight against the prior. Robust modes may pass a smaller used than count.
void write_leaf(DecisionTree& t, std::size_t i, double value, double h_sum, std::size_t count,
                double used, double prior) {
  t.node_h_sum[i] = h_sum;
  // The count saturates at the largest 32-bit value instead of wrapping round to a small one.
  t.node_count[i] = static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  if (prior > 0.0) {
    // With prior 10 and 30 rows used, w is 0.75, so a new value of 1.0 over an old 0.2 gives 0.8.
    // The old value is read from the tree, so running the same blended refit twice moves the leaf
    // twice.
    const double w = used / (prior + used);
    t.values[i] = w * value + (1.0 - w) * t.values[i];
  } else {
    t.values[i] = value;
  }
}

// Kept entries of the MAD-clip and adaptive modes: h > 0, keyed by -g / h.
struct KeptEntries {
  std::vector<Entry> kept;
  double G = 0.0;
  double H = 0.0;
};

void keep_positive_hessians(std::span<const Entry> list, double u, KeptEntries& out) {
  out.kept.clear();
  out.G = 0.0;
  out.H = 0.0;
  for (const Entry& e : list) {
    // Written as a negation so that a NaN hessian is dropped along with zero and negative ones. G
    // and H then cover the kept rows only, and the Newton bound built from them describes the same
    // rows as the robust value.
    if (!(e.h > 0.0)) continue;
    // The floor on the divisor scales with the weight unit and stops a tiny hessian from turning
    // the row's step into an overflow.
    out.kept.push_back(Entry{e.g, e.h, -e.g / std::fmax(e.h, 1e-12 * u)});
    out.G += e.g;
    out.H += e.h;
  }
}

// A robust value held between 0 and the leaf's Newton value (see newton_bound); NaN
// passes through as it did.
double bound_by_newton(double v, double newton, bool on) {
  if (!on || std::isnan(v) || std::isnan(newton)) return v;
  // With a Newton value of 0.5, a robust 0.8 is cut to 0.5 and a robust -0.2 is raised to 0. The
  // negative branch mirrors this, so -0.8 against -0.5 gives -0.5.
  return newton >= 0.0 ? std::fmin(std::fmax(v, 0.0), newton)
                       : std::fmax(std::fmin(v, 0.0), newton);
}

// newton stands both for a negative kappa and for no robust setting at all; refit_leaves_robust
// hands it on before any per-leaf lists are built.
enum class RobustMode : std::uint8_t { mad_clip, median_blend, adaptive, trim, newton };

// The shared frame of the MAD-clip and adaptive modes: for each leaf with kept entries
// of positive total hessian, hands the kept entries (sorted by key), the weighted median
// and its MAD scale (fmax drops a NaN deviation in favour of the floor) when at least 8
// are kept, and the count-scaled lambda to value(k, robust, lam); writes the result.
struct RobustCentre {
  // Hessian-weighted median of the kept rows' own steps -g / h.
  double mu;
  // Spread of those steps around mu, at least 1e-6, so callers may divide by it.
  double s;
};

template <class Value>
void refit_kept_leaves(DecisionTree& t, const LeafLists& lists, double lambda, double prior,
                       bool bound, double u, Value&& value) {
  // Both buffers live outside the loop and are refilled for each leaf, which reuses their memory.
  // This ties the loop to one thread.
  KeptEntries k;
  std::vector<Entry> scratch;
  for (std::size_t i = 0; i < t.n_nodes(); ++i) {
    const std::span<const Entry> list(lists.entries.data() + lists.begin[i],
                                      lists.begin[i + 1] - lists.begin[i]);
    if (!is_leaf(t, i) || list.empty()) continue;
    keep_positive_hessians(list, u, k);
    const std::size_t m = k.kept.size();
    // A leaf with nothing usable keeps its old value and statistics. Past this point the kept list
    // has at least one entry, as the median needs.
    if (m == 0 || !(k.H > 0.0)) continue;
    const double md = static_cast<double>(m);
    // Small leaves are shrunk harder: with lambda 1, 4 kept rows give 2.5, and from 10 rows on
    // lambda applies as it stands.
    const double lam = std::fmax(10.0 / md, 1.0) * lambda;
    sort_by_key(k.kept);
    std::optional<RobustCentre> robust;
    // Below 8 kept rows robust stays empty, and both callers then fall back to the ordinary mean
    // step of the leaf.
    if (m >= 8) {
      const double mu = first_reach_median(k.kept, k.H);
      const double mad = weighted_mad(k.kept, mu, k.H, scratch);
      // The factor 1.4826 makes a median absolute deviation comparable to a standard deviation on
      // normal data. The floor matters when at least half the weight sits on one step and the
      // deviation is 0.
      robust = RobustCentre{mu, std::fmax(1.4826 * mad, 1e-6)};
    }
    const double v =
        bound_by_newton(value(k, robust, lam), newton_leaf_value(k.G, k.H + lam, u), bound);
    // The hessian sum covers the kept rows and the count covers every routed row, while the blend
    // with the prior uses the kept count.
    write_leaf(t, i, v, k.H, list.size(), md, prior);
  }
}

void refit_mad_clip(DecisionTree& t, const LeafLists& lists, double lambda, double prior, double c,
                    bool bound, double u) {
  refit_kept_leaves(t, lists, lambda, prior, bound, u,
                    [c, u](const KeptEntries& k, const std::optional<RobustCentre>& r, double lam) {
                      // Without a robust centre, num is the plain -G and the result is the Newton
                      // value. Otherwise each step is clipped to mu plus or minus c scales and
                      // weighted by its hessian: mu 0.1, scale 0.2 and c 2.5 hold steps within
                      // -0.4 to 0.6. An unclipped row still contributes about -g.
                      double num = -k.G;
                      if (r) {
                        const double s = r->s * c;
                        num = 0.0;
                        for (const Entry& e : k.kept)
                          num += std::fmin(std::fmax(e.key, r->mu - s), r->mu + s) * e.h;
                      }
                      // newton_leaf_value negates its gradient sum, and num is already a negated
                      // one, so the outer minus restores the sign.
                      return -newton_leaf_value(num, k.H + lam, u);
                    });
}

void refit_median_blend(DecisionTree& t, const LeafLists& lists, double lambda, double prior,
                        double w, bool median, bool bound, double u) {
  std::vector<Entry> sorted;
  for (std::size_t i = 0; i < t.n_nodes(); ++i) {
    const std::span<const Entry> list(lists.entries.data() + lists.begin[i],
                                      lists.begin[i + 1] - lists.begin[i]);
    if (!is_leaf(t, i) || list.empty()) continue;
    // This mode sums the hessians of all the leaf's rows, including those that the MAD-clip and
    // adaptive modes drop.
    double H = 0.0;
    for (const Entry& e : list) H += e.h;
    if (!(H > 0.0)) continue;
    sorted.clear();
    // A row with zero hessian stays in the list with a finite key thanks to the floor. It adds
    // nothing to the running hessian, but its gradient still enters G.
    for (const Entry& e : list) sorted.push_back(Entry{e.g, e.h, -e.g / std::fmax(e.h, 1e-12 * u)});
    if (sorted.size() >= 2) sort_by_key(sorted);
    double mu = sorted.front().key;
    double run_h = 0.0, G = 0.0;
    for (const Entry& e : sorted) {
      run_h += e.h;
      G += e.g;
      // With non-negative hessians this leaves mu at the first entry whose running sum reaches H /
      // 2. For hessians 1, 2, 1 the half is 2: the first entry sets mu, the second replaces it
      // because only 1 came before it, and the third does not because 3 did.
      if (run_h < H / 2.0 || run_h - e.h < H / 2.0) mu = e.key;
    }
    const double n = static_cast<double>(list.size());
    const double D = floored_newton_denominator(std::fmax(10.0 / n, 1.0) * lambda + H, u);
    // The median step is shrunk by H / D just as the Newton step is, so the two blend on one
    // scale: w = 0.25 with 0.4 and 0.8 gives 0.7. The pure median has its own branch, so G does
    // not enter it even with weight 0, where an infinite G would give NaN.
    const double v = bound_by_newton(
        median ? mu * H / D : ((mu * H) / D) * w - (G / D) * (1.0 - w), -G / D, bound);
    write_leaf(t, i, v, H, list.size(), n, prior);
  }
}

void refit_adaptive(DecisionTree& t, const LeafLists& lists, double lambda, double prior,
                    double kappa, bool bound, double u) {
  refit_kept_leaves(t, lists, lambda, prior, bound, u,
                    [kappa, u](const KeptEntries& k, const std::optional<RobustCentre>& r, double lam) {
                      // This mean step leaves lambda out so that it can be compared with the
                      // median, which has no shrinkage either. Lambda comes in at the return.
                      const double mean = -k.G / std::fmax(k.H, 1e-12 * u);
                      double centre = mean;
                      if (r) {
                        const double z = std::fabs(mean - r->mu) / r->s;
                        // The weight of the median grows with the gap between mean and median,
                        // measured in scales. With kappa 2, a gap of 0 keeps the mean, a gap of 2
                        // gives a = 0.5, and a gap of 6 gives a = 0.9.
                        const double a = z * z / (kappa * kappa + z * z);
                        centre = (1.0 - a) * mean + a * r->mu;
                      }
                      // Multiplying by H turns the centre back into a gradient-like sum. When
                      // centre is the plain mean, this reduces to the leaf's usual Newton value
                      // with lambda.
                      return -newton_leaf_value(centre * k.H, lam + k.H, u);
                    });
}

void refit_trim(DecisionTree& t, const LeafLists& lists, double lambda, double prior, double p,
                bool bound, double u) {
  std::vector<Entry> sorted;
  for (std::size_t i = 0; i < t.n_nodes(); ++i) {
    const std::span<const Entry> list(lists.entries.data() + lists.begin[i],
                                      lists.begin[i + 1] - lists.begin[i]);
    if (!is_leaf(t, i) || list.empty()) continue;
    const std::size_t n = list.size();
    sorted.clear();
    for (const Entry& e : list) sorted.push_back(Entry{e.g, e.h, std::fabs(e.g)});
    std::size_t k = n;
    // Under 10 rows nothing is trimmed, so the sort is skipped as well. Otherwise the largest |g|
    // go to the end and the first k stay: 20 rows with p = 0.1 keep 18.
    if (n >= 10) {
      sort_by_key(sorted);
      const double want = std::round(static_cast<double>(n) * (1.0 - p));
      // A NaN or non-positive count keeps one row; the cast never sees more than n.
      k = want >= static_cast<double>(n) ? n : (want >= 1.0 ? static_cast<std::size_t>(want) : 1);
    }
    double G = 0.0, H = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      G += sorted[j].g;
      H += sorted[j].h;
    }
    // Tested after trimming, because the rows that remain can lack hessian even if the dropped
    // ones had some. Such a leaf is left as it was.
    if (!(H > 0.0)) continue;
    const double kd = static_cast<double>(k);
    // Lambda is scaled by the kept count here and by the full count in the bound below, so each
    // value is shrunk according to the rows it rests on.
    double v = newton_leaf_value(G, std::fmax(10.0 / kd, 1.0) * lambda + H, u);
    if (bound) {
      // Trimming drops the largest |g|, on a logistic loss the minority label: the
      // bound is the Newton value of every row of the leaf.
      double G_all = 0.0, H_all = 0.0;
      for (const Entry& e : sorted) {
        G_all += e.g;
        H_all += e.h;
      }
      const double nd = static_cast<double>(n);
      if (H_all > 0.0)
        v = bound_by_newton(v, newton_leaf_value(G_all, std::fmax(10.0 / nd, 1.0) * lambda + H_all, u), true);
    }
    // The leaf reports the hessian of the kept rows but the count of all its rows; the blend with
    // the old value counts only the kept ones.
    write_leaf(t, i, v, H, n, kd, prior);
  }
}

}  // namespace

void route_rows_to_leaves(const DecisionTree& tree, const BinnedData& binned,
                          std::span<const std::uint32_t> rows, std::vector<std::uint32_t>& ids) {
  // Every slot is overwritten below, so the caller may pass in a used vector.
  ids.resize(rows.size());
  const std::size_t n_nodes = tree.n_nodes();
  // Each call writes only the slots of its own range, so ranges can run at the same time without
  // locks. The check ensures that later code can index per-node arrays with these ids.
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::uint32_t id = leaf_index_binned(tree, binned, rows[k]);
      TV_CHECK(id < n_nodes, "leaf id beyond the tree");
      ids[k] = id;
    }
  };
  if (rows.size() < PARALLEL_ROUTE_ROWS)
    body(0, rows.size());
  else
    par::parallel_for(rows.size(), ROUTE_CHUNK, body);
}

void refit_leaves_newton(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, double lambda, double blend_prior,
                         WeightlessLeaf weightless, double l1, std::span<const std::uint32_t> rows,
                         double weight_unit) {
  check_refit_inputs(tree, binned, grad, hess, rows);
  // The inputs are checked even when there are no rows; after that, an empty list leaves the tree
  // untouched.
  if (rows.empty()) return;
  std::vector<std::uint32_t> ids;
  route_rows_to_leaves(tree, binned, rows, ids);
  refit_leaves_newton_routed(tree, binned, grad, hess, lambda, blend_prior, weightless, l1, rows, ids,
                             weight_unit);
}

void refit_leaves_newton_mapped(DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                double lambda, double blend_prior, WeightlessLeaf weightless,
                                double l1, std::span<const std::uint32_t> rows,
                                std::span<const std::uint32_t> leaf_map, double weight_unit) {
  // A map of the wrong length cannot be indexed by row id, so the rows are routed through the tree
  // instead. Empty row lists take the same path and return there without a change.
  if (leaf_map.size() != binned.n_rows || rows.empty()) {
    refit_leaves_newton(tree, binned, grad, hess, lambda, blend_prior, weightless, l1, rows, weight_unit);
    return;
  }
  std::vector<std::uint32_t> ids(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t r = rows[k];
    TV_CHECK(r < leaf_map.size(), "refit row beyond the leaf map");
    // One row without a cached leaf discards the ids gathered so far and routes the whole list.
    // Nothing has been written to the tree yet, so starting over is harmless.
    if (leaf_map[r] == NO_CACHED_LEAF) {
      refit_leaves_newton(tree, binned, grad, hess, lambda, blend_prior, weightless, l1, rows, weight_unit);
      return;
    }
    ids[k] = leaf_map[r];
  }
  refit_leaves_newton_routed(tree, binned, grad, hess, lambda, blend_prior, weightless, l1, rows, ids,
                             weight_unit);
}

namespace {

// Gradient and hessian sums and row counts of the rows landing on each node, in row order.
struct NodeSums {
  std::vector<double> grad, hess;
  std::vector<std::uint64_t> count;
};

// The ids must already be known to be below n_nodes, since they index the sums unchecked; both
// callers see to that. Adding in one serial pass keeps the rounding the same whatever the thread
// count.
NodeSums sum_rows_by_node(std::size_t n_nodes, std::span<const double> grad,
                          std::span<const double> hess, std::span<const std::uint32_t> rows,
                          std::span<const std::uint32_t> ids) {
  NodeSums s{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
             std::vector<std::uint64_t>(n_nodes, 0)};
  for (std::size_t k = 0; k < rows.size(); ++k) {
    s.grad[ids[k]] += grad[rows[k]];
    s.hess[ids[k]] += hess[rows[k]];
    ++s.count[ids[k]];
  }
  return s;
}

// A node's refit value from its rows' sums, or none where they give no value: no rows,
// or a hessian sum that is not positive. Rows that all weigh 0 (no gradient, no
// hessian) give 0 under WeightlessLeaf::zero.
std::optional<double> node_refit_value(double G, double H, std::uint64_t n, double lambda,
                                       double l1, WeightlessLeaf weightless, double weight_unit) {
  if (n == 0) return std::nullopt;
  // For G = -6, l1 = 1, H = 4, lambda = 1 and 5 rows, the numerator shrinks to -5 and the
  // denominator is 4 + 2, so the value is about 0.83 unless the denominator floor takes hold.
  if (H > 0.0)
    return newton_leaf_value(soft_threshold(G, l1),
                             H + std::fmax(10.0 / static_cast<double>(n), 1.0) * lambda, weight_unit);
  if (weightless == WeightlessLeaf::zero && H == 0.0 && G == 0.0) return 0.0;
  return std::nullopt;
}

}  // namespace

void refit_leaves_newton_routed(DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                double lambda, double blend_prior, WeightlessLeaf weightless,
                                double l1, std::span<const std::uint32_t> rows,
                                std::span<const std::uint32_t> ids, double weight_unit) {
  check_refit_inputs(tree, binned, grad, hess, rows);
  TV_CHECK(ids.size() == rows.size(), "leaf ids do not match the rows");
  const std::size_t n_nodes = tree.n_nodes();
  // Ids can come from a caller or a cached map, not only from routing, so they are checked here
  // before they index the sums.
  for (const std::uint32_t id : ids) TV_CHECK(id < n_nodes, "leaf id beyond the tree");
  NodeSums sums = sum_rows_by_node(n_nodes, grad, hess, rows, ids);
  std::vector<double>& G = sums.grad;
  std::vector<double>& H = sums.hess;
  std::vector<std::uint64_t>& n = sums.count;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (!is_leaf(tree, i)) continue;
    const std::optional<double> v = node_refit_value(G[i], H[i], n[i], lambda, l1, weightless, weight_unit);
    // No value means that the leaf keeps its old value, hessian sum and count together.
    if (!v) continue;
    write_leaf(tree, i, *v, H[i], static_cast<std::size_t>(n[i]), static_cast<double>(n[i]), blend_prior);
  }
}

void refit_internal_nodes_newton(DecisionTree& tree, const BinnedData& binned,
                                 std::span<const double> grad, std::span<const double> hess,
                                 double lambda, double l1, std::span<const std::uint32_t> rows,
                                 double weight_unit) {
  check_refit_inputs(tree, binned, grad, hess, rows);
  if (rows.empty()) return;
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<std::uint32_t> ids;
  route_rows_to_leaves(tree, binned, rows, ids);
  NodeSums sums = sum_rows_by_node(n_nodes, grad, hess, rows, ids);
  std::vector<double>& G = sums.grad;
  std::vector<double>& H = sums.hess;
  std::vector<std::uint64_t>& n = sums.count;
  // Post-order from the root with an explicit stack: children's sums before their parent's.
  std::vector<std::pair<std::size_t, bool>> stack{{0, false}};
  while (!stack.empty()) {
    const auto [i, expanded] = stack.back();
    stack.pop_back();
    // Leaves need no work because their sums are complete from the rows alone, and their values
    // stay as they are. A tree that is a single leaf therefore does not change.
    if (i >= n_nodes || is_leaf(tree, i)) continue;
    const std::size_t l = tree.left_children[i], r = tree.right_children[i];
    if (!expanded) {
      // The node goes back on the stack beneath its children and comes up again only after both
      // subtrees are done. Right is pushed before left so that left is handled first.
      stack.push_back({i, true});
      stack.push_back({r, false});
      stack.push_back({l, false});
      continue;
    }
    for (const std::size_t c : {l, r}) {
      if (c >= n_nodes) continue;
      // Adding to the node's own entry makes the sums usable by its parent later, which is why
      // this happens even when the node itself ends up with no new value.
      G[i] += G[c];
      H[i] += H[c];
      n[i] += n[c];
    }
    // Internal values are the grower's, on the scale of its split gradients.
    const std::optional<double> v =
        node_refit_value(G[i], H[i], n[i], lambda, l1, WeightlessLeaf::zero, weight_unit);
    if (!v) continue;
    // The prior is 0, so the new value replaces the old one outright instead of blending with it.
    write_leaf(tree, i, *v, H[i], static_cast<std::size_t>(n[i]), static_cast<double>(n[i]), 0.0);
  }
}

RobustLeafSettings robust_leaf_settings(const TarvoltModel& m, double weight_unit) {
  const TaskKind task = m.task.kind();
  // The initialisers are matched by position. Several neighbouring fields are doubles, so
  // reordering the struct without this line would swap settings without a compile error.
  return RobustLeafSettings{m.leaf_trim_pct, m.leaf_median_blend, m.leaf_mad_clip,
                            m.leaf_adaptive_blend_kappa, m.leaf_median,
                            task == TaskKind::binary || task == TaskKind::rank ||
                                task == TaskKind::multiclass || task == TaskKind::poisson,
                            weight_unit};
}

bool any_robust_leaf_mode(const RobustLeafSettings& s) {
  return s.trim_pct > 0.0 || s.median || s.median_blend > 0.0 || s.mad_clip > 0.0 ||
         s.kappa != 0.0;
}

void refit_leaves_robust(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, double lambda, double blend_prior,
                         WeightlessLeaf weightless, const RobustLeafSettings& s,
                         std::span<const std::uint32_t> rows) {
  // The median switch overrides the blend weight, so it selects the median blend even when
  // median_blend is 0.
  const double w = s.median ? 1.0 : s.median_blend;
  RobustMode mode = RobustMode::newton;
  // Order decides when several settings are on: a positive MAD clip wins over everything, and a
  // negative kappa chooses Newton even with trimming set.
  if (s.mad_clip > 0.0) mode = RobustMode::mad_clip;
  else if (w > 0.0) mode = RobustMode::median_blend;
  else if (s.kappa > 0.0) mode = RobustMode::adaptive;
  else if (s.kappa < 0.0) mode = RobustMode::newton;
  else if (s.trim_pct > 0.0) mode = RobustMode::trim;
  if (mode == RobustMode::newton) {
    // L1 is passed as 0, and this is the only path on which weightless has an effect.
    refit_leaves_newton(tree, binned, grad, hess, lambda, blend_prior, weightless, 0.0, rows,
                        s.weight_unit);
    return;
  }
  check_refit_inputs(tree, binned, grad, hess, rows);
  if (rows.empty()) return;
  const LeafLists lists = build_leaf_lists(tree, binned, grad, hess, rows);
  switch (mode) {
    case RobustMode::mad_clip:
      refit_mad_clip(tree, lists, lambda, blend_prior, s.mad_clip, s.newton_bound, s.weight_unit);
      break;
    case RobustMode::median_blend:
      // A configured weight above 1 is capped, since it would give the Newton part a negative
      // share.
      refit_median_blend(tree, lists, lambda, blend_prior, std::fmin(w, 1.0), s.median,
                         s.newton_bound, s.weight_unit);
      break;
    case RobustMode::adaptive:
      refit_adaptive(tree, lists, lambda, blend_prior, s.kappa, s.newton_bound, s.weight_unit);
      break;
    case RobustMode::trim:
      refit_trim(tree, lists, lambda, blend_prior, s.trim_pct, s.newton_bound, s.weight_unit);
      break;
    // Newton has already returned above; the case is here so that the switch names every mode.
    case RobustMode::newton:
      break;
  }
}

}  // namespace tarvolt
