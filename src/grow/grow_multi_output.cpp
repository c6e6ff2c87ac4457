// Multi-output depthwise grower: node K-vectors, per-node feature sampling, the
// multi-output search with its permutation gate and complexity penalty, partition.
#include "grow/grow_multi_output.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "grow/grow_params.hpp"
#include "numeric/newton_step.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "multi_output_search/multi_output_newton.hpp"
#include "multi_output_search/split_multi_output_random.hpp"
#include "multi_output_search/split_multi_output_search.hpp"
#include "search/partition.hpp"

namespace tarvolt {
namespace {

// Per-node sample generator: depth * this + seed * SAMPLE_SEED_MUL + node.
constexpr std::uint64_t SAMPLE_DEPTH_MUL = 1000003;
constexpr std::uint64_t SAMPLE_SEED_MUL = 0x9e3779b1u;
// Permutation gate hash mixers, and the fewest rows it judges.
constexpr std::uint64_t GATE_NODE_MIX = 0x517cc1b727220a95ull;
constexpr std::uint64_t GATE_DEPTH_MIX = 0x2545f4914f6cdd1dull;
constexpr std::uint64_t GATE_MIN_ROWS = 16;
// From this many row x output terms a node's per-output sums run as one task per
// output.
constexpr std::size_t OUTPUT_SUMS_PARALLEL_TERMS = 32768;

// One pending node: the half-open slice [start, end) of the tree's shared row array, the depth
// counted from 0 at the root, and the builder's node id, which times the output count also gives
// the node's offset in the sum arrays.
struct NodeTask {
  std::uint64_t start, end, depth, node;
};

// Sizes the one scratch buffer used for the whole tree by its widest feature, with one slot more
// than the edges for a categorical feature and never less than 1.
std::size_t widest_bins(const BinnedData& b) {
  std::size_t w = 1;
  for (std::size_t f = 0; f < b.n_features; ++f)
    w = std::max(w, b.bin_edges[f].size() + (b.is_categorical[f] ? 1 : 0));
  return w;
}

// Features sampled for one node: the allowed list shuffled by a generator of its own.
std::vector<std::uint64_t> node_features(const std::vector<std::uint64_t>& allowed,
                                         std::uint64_t k_sample, std::uint64_t seed,
                                         std::uint64_t depth, std::uint64_t node) {
  // Zero means that sampling is off, not that no feature is wanted; sample_count returns at least
  // 1 whenever sampling is on.
  if (k_sample == 0) return allowed;
  std::vector<std::uint64_t> list = allowed;
  if (list.size() >= 2) {
    // The generator is rebuilt from depth, seed and node id, so a node's list does not depend on
    // how many draws earlier nodes made. The unsigned arithmetic may wrap, which is harmless for a
    // seed.
    ChaCha12Rng rng(depth * SAMPLE_DEPTH_MUL + seed * SAMPLE_SEED_MUL + node);
    rng.shuffle(std::span<std::uint64_t>(list));
  }
  // Without the minimum, a sample larger than the list would make resize pad it with zeros, that
  // is, with repeated entries of feature 0.
  list.resize(static_cast<std::size_t>(std::min<std::uint64_t>(k_sample, list.size())));
  return list;
}

// Returns 0, read as no sampling, for a NaN share or one of 1 and above. Otherwise the product is
// rounded down but kept at 1 or more: 0.5 of 7 features gives 3, and 0.1 of 7 gives 1 rather than
// 0.
std::uint64_t sample_count(double colsample, std::size_t allowed) {
  if (std::isnan(colsample) || !(colsample < 1.0)) return 0;
  const double want = std::floor(colsample * static_cast<double>(allowed));
  std::uint64_t k = 0;
  // As a double the literal rounds to 2^64, and converting a value that large to 64 bits is
  // undefined, so it saturates before the cast.
  if (want >= 18446744073709551615.0) k = std::numeric_limits<std::uint64_t>::max();
  else if (want > 0.0) k = static_cast<std::uint64_t>(want);
  return std::max<std::uint64_t>(k, 1);
}

// Share of the complexity charge by split kind; a larger weight demands more gain. The tests run
// from the dearest kind down, so a candidate carrying several flags pays the highest rate.
double split_kind_weight(const SplitCandidate& c) {
  if (c.is_cat_pair_split) return 0.044;
  if (c.is_oblique_split) return 0.036;
  if (c.is_cat_split) return 0.027;
  return 0.02;
}

// Complexity charge of the adaptive policy, counted in the gains' unit `gain_unit`; the
// split stays when the gain beats it.
bool penalty_rejects(const SplitCandidate& c, std::uint64_t n, double h_total, double root_total,
                     std::uint64_t depth, std::uint64_t max_depth, std::size_t n_candidates,
                     double hl, double hr, double gain_unit) {
  double penalty = 0.0;
  if (n >= 3 && std::isfinite(h_total) && h_total > 0.0) {
    // The depth factor grows with the square of u: at depth 2 with a limit of 6, u is 0.5 and the
    // charge is multiplied by 1.375. The caller turns nodes at the depth limit into leaves first,
    // so max_depth is not zero here.
    const double u = std::min(1.0, static_cast<double>(depth + 1) / static_cast<double>(max_depth));
    const double cand = static_cast<double>(std::max<std::size_t>(n_candidates, 2));
    double top = std::max(root_total, h_total);
    if (std::isnan(top)) top = root_total;
    // The node's share of the root's hessian, held between 1e-9 and 1. The charge is divided by
    // its square root, so a node with a quarter of the root's weight pays double.
    const double f = std::min(1.0, std::max(1e-9, h_total / std::max(top, 1e-12)));
    penalty = (1.0 + 1.5 * u * u) *
              (0.35 * std::log(cand) + 0.5 * std::log(static_cast<double>(std::max<std::uint64_t>(n, 2)))) *
              split_kind_weight(c) / std::sqrt(f) * gain_unit;
  }
  // A child without positive weight keeps this infinite factor, so any positive penalty then
  // rejects the split.
  double factor = std::numeric_limits<double>::infinity();
  if (!(hr <= 0.0 || h_total <= 0.0 || hl <= 0.0)) {
    const double a = std::max(1e-9, hr / h_total), b = std::max(1e-9, hl / h_total);
    // Balance score: an even split gives 0.5 x 2 = 1 and a factor of 1. With 10% of the weight on
    // the left it is 0.9 x 0.4 = 0.36, so the factor is 1 + 0.25 x (1/0.6 - 1), about 1.17. The
    // floor of 1e-4 below caps the factor at 25.75.
    const double s = (a > 1.0 ? 1.0 : a) * (b > 1.0 ? 4.0 : 4.0 * b);
    const double pr = std::min(1.0, std::max(1e-4, s));
    factor = 1.0 + 0.25 * (1.0 / std::sqrt(pr) - 1.0);
  }
  return penalty * factor >= c.gain;  // NaN (0 x inf) keeps the split
}

// Permutation gate: the same search on gradients (and probabilities) shuffled among
// the node's rows must fall short of the found gain by the gate factor.
bool fails_permutation_gate(const MultiOutputGrowParams& p, const MultiOutputInputs& in,
                            const MultiOutputSettings& settings,
                            std::span<const std::uint64_t> features, MultiOutputBinScratch& scratch,
                            const NodeTask& t, double gain) {
  const std::size_t k = p.n_outputs, n_rows = in.stride;
  const std::uint64_t hash = t.node * GATE_NODE_MIX ^ t.depth * GATE_DEPTH_MIX ^ p.seed;
  ChaCha12Rng rng(hash);
  std::vector<std::uint32_t> shuffled(in.rows.begin(), in.rows.end());
  rng.shuffle(std::span<std::uint32_t>(shuffled));
  // Full copies, because the search addresses gradients and probabilities by training row id; only
  // the entries of this node's rows are overwritten below. Each gated node therefore pays for a
  // copy of the whole arrays.
  std::vector<double> g2(p.grad.begin(), p.grad.end());
  std::vector<double> p2(p.probs.begin(), p.probs.end());
  const bool permute_probs = p.probs.size() / k >= n_rows;
  for (std::size_t i = 0; i < in.rows.size(); ++i) {
    const std::size_t to = in.rows[i], from = shuffled[i];
    // All outputs of a row move together from the same source row, which keeps the link between
    // outputs and breaks only the one with the features. Gradients are laid out output by output,
    // probabilities row by row. Reading from p rather than the copies keeps overwritten entries
    // from being used as sources.
    for (std::size_t j = 0; j < k; ++j) {
      g2[j * n_rows + to] = p.grad[j * n_rows + from];
      if (permute_probs) p2[to * k + j] = p.probs[from * k + j];
    }
  }
  MultiOutputSettings null_settings = settings;
  null_settings.gamma = 0.0;
  null_settings.random_strength = 0.0;
  // The node's gradient and hessian totals carry over unchanged, since shuffling within the node
  // reorders the terms of each sum without changing the set. Hessians stay with their own rows.
  MultiOutputInputs null_in = in;
  null_in.grad = g2;
  null_in.probs = p2;
  const SplitCandidate null = multi_output_split_search(null_in, null_settings, features, scratch, hash,
                                                        p.coupled, p.cat_pairs, t.depth);
  // A shuffled search that finds nothing usable counts as zero, so it cannot reject a positive
  // gain.
  const double null_gain = std::isfinite(null.gain) ? std::max(null.gain, 0.0) : 0.0;
  // With a gate of 1.5 and a shuffled gain of 4, a found gain of 5 fails, while one of exactly 6
  // passes.
  return p.binned->signal_gate * null_gain > gain;
}

// Each output's gradient and hessian summed over `rows` in row order into g[j], h[j].
// The sums are apart, so a large node hands them to the pool, one task per output's
// gradients and one per its hessians (2K tasks fill four workers better than K); every
// sum adds the same values in the same order either way.
void sum_outputs_in_row_order(const MultiOutputGrowParams& p, std::size_t n_rows,
                              std::span<const std::uint32_t> rows, double* g, double* h) {
  // Even tasks sum gradients and odd ones hessians, so task 5 is the hessian of output 2. Each
  // task writes one slot of its own and needs no lock.
  auto one = [&](std::size_t t) {
    const std::size_t j = t / 2;
    const double* v = (t % 2 == 0 ? p.grad.data() : p.hess.data()) + j * n_rows;
    double sum = 0.0;
    for (const std::uint32_t r : rows) sum += v[r];
    (t % 2 == 0 ? g : h)[j] = sum;
  };
  if (rows.size() * p.n_outputs < OUTPUT_SUMS_PARALLEL_TERMS) {
    for (std::size_t t = 0; t < 2 * p.n_outputs; ++t) one(t);
    return;
  }
  par::run_chunks(2 * p.n_outputs, one);
}

}  // namespace

void check_multi_output_grow_inputs(const MultiOutputGrowParams& p) {
  TV_CHECK(p.binned != nullptr, "multi-output growth without bins");
  const std::size_t k = p.n_outputs, n_rows = static_cast<std::size_t>(p.binned->n_rows);
  TV_CHECK(k >= 1, "multi-output growth without outputs");
  // Dividing by k relies on the check above having excluded zero, and avoids the overflow that k x
  // n_rows could reach.
  TV_CHECK(p.grad.size() / k >= n_rows && p.hess.size() / k >= n_rows,
           "multi-output gradients shorter than outputs x rows");
  TV_CHECK(p.feature_mask.size() >= p.binned->n_features, "feature mask shorter than the features");
  for (const std::uint32_t r : p.rows) TV_CHECK(r < n_rows, "sample row beyond the training rows");
}

// Lambda counts for more in small nodes: one row gives h + 2 lambda, 100 rows give h + 1.1 lambda.
// An empty node is treated as having one row.
double multi_output_node_value(double g, double h, double lambda, std::uint64_t n, double weight_unit) {
  return newton_leaf_value(
      g, h + lambda + lambda / std::sqrt(static_cast<double>(std::max<std::uint64_t>(n, 1))), weight_unit);
}

DecisionTree grow_multi_output_tree(const MultiOutputGrowParams& p) {
  check_multi_output_grow_inputs(p);
  const BinnedData& b = *p.binned;
  const std::size_t k = p.n_outputs;
  const std::size_t n_rows = static_cast<std::size_t>(b.n_rows);

  const std::uint64_t cap = row_bounded_capacity(depthwise_node_capacity(p.max_depth), p.rows.size());
  TreeBuilder builder = TreeBuilder::with_capacity(static_cast<std::size_t>(cap));
  std::vector<std::uint32_t> rows(p.rows.begin(), p.rows.end());
  // Sums are stored per node id, output j of a node at node x k + j; the root, node 0, fills the
  // first k entries.
  std::vector<double> gsum(static_cast<std::size_t>(cap) * k, 0.0), hsum(gsum.size(), 0.0);
  sum_outputs_in_row_order(p, n_rows, rows, gsum.data(), hsum.data());
  double root_total = 0.0;
  for (std::size_t j = 0; j < k; ++j) root_total += hsum[j];

  builder.push_leaf();
  std::vector<NodeTask> stack;
  stack.reserve(static_cast<std::size_t>(cap));
  stack.push_back({0, rows.size(), 0, 0});
  const double mcw = floored_min_child_weight(p.min_child_weight, p.weight_unit);
  std::vector<std::uint64_t> allowed;
  for (std::uint64_t f = 0; f < b.n_features; ++f)
    if (p.feature_mask[f] == 1) allowed.push_back(f);
  // The count is fixed for the tree, but the features themselves are drawn afresh at each node.
  const std::uint64_t k_sample = sample_count(p.colsample_bylevel, allowed.size());
  MultiOutputBinScratch scratch = make_multi_output_scratch(k, widest_bins(b), p.coupled);
  // The adaptive charge counts in this unit too, so it is read whenever that runs.
  const double dispersion = p.adaptive ? loss_dispersion(p.grad, p.hess, rows, k, n_rows)
                                       : gradient_dispersion(b, p.grad, p.hess, rows, k, n_rows);
  const MultiOutputSettings settings{p.lambda, p.gamma, mcw, p.random_strength, p.cat_smooth,
                                     p.gain_penalty, dispersion, p.weight_unit};
  PartitionScratch part;

  while (!stack.empty()) {
    const NodeTask t = stack.back();
    stack.pop_back();
    const std::uint64_t n = t.end - t.start;
    const std::size_t at = static_cast<std::size_t>(t.node) * k;
    double h_total = 0.0;
    for (std::size_t j = 0; j < k; ++j) h_total += hsum[at + j];
    builder.node_h_sum[t.node] = h_total;
    builder.node_count[t.node] = static_cast<std::uint32_t>(n);
    const double value = multi_output_node_value(gsum[at], hsum[at], p.lambda, n, p.weight_unit);
    builder.values[t.node] = value;
    // Weight, count and value are already stored, so this and every later continue leaves a
    // finished leaf behind.
    if (t.depth >= p.max_depth || n < 2 || h_total < mcw) continue;

    const std::vector<std::uint64_t> features = node_features(allowed, k_sample, p.seed, t.depth, t.node);
    const std::span<const std::uint32_t> node_rows(rows.data() + t.start, static_cast<std::size_t>(n));
    const std::span<const double> ng(gsum.data() + at, k), nh(hsum.data() + at, k);
    MultiOutputInputs in{&b, p.grad, p.hess, p.probs, k, n_rows, node_rows, ng, nh};
    SplitCandidate best;
    // Random splits apply only without coupling, and this branch does not run the permutation
    // gate.
    if (p.extra_trees && !p.coupled) {
      const std::vector<double> direction = newton_direction_diag(ng, nh, p.lambda, p.weight_unit);
      const RandomMultiOutputNode node{node_rows, ng,         nh,         direction,
                                       t.depth,   t.node,     dispersion, p.weight_unit};
      best = find_random_multi_output_split(b, p.grad, p.hess, node, features, p.lambda, p.gamma, mcw,
                                            p.cat_smooth, p.seed, scratch);
      if (!(std::isfinite(best.gain) && best.gain > 0.0)) continue;
    } else {
      best = multi_output_split_search(in, settings, features, scratch, p.seed + t.depth, p.coupled,
                                       p.cat_pairs, t.depth);
      if (!(std::isfinite(best.gain) && best.gain > 0.0)) continue;
      // The gate costs a second full search, so it runs last, after the cheap tests.
      if (b.signal_gate > 0.0 && n >= GATE_MIN_ROWS &&
          fails_permutation_gate(p, in, settings, features, scratch, t, best.gain))
        continue;
    }

    const std::span<std::uint32_t> range(rows.data() + t.start, static_cast<std::size_t>(n));
    // Reorders the shared row array in place, left rows first. Pending tasks hold disjoint slices,
    // so no other node is disturbed, and the children need only the boundary mid.
    const std::size_t n_left = partition_rows(best, b, range, part);
    if (n_left == 0 || n_left == n) continue;
    const std::uint64_t mid = t.start + n_left;
    std::vector<double> gl(k, 0.0), hl(k, 0.0);
    sum_outputs_in_row_order(p, n_rows, std::span<const std::uint32_t>(range.data(), n_left),
                             gl.data(), hl.data());
    double hl_total = 0.0, hr_total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      hl_total += hl[j];
      hr_total += hsum[at + j] - hl[j];
    }
    // Judged after the partition because it needs the children's weights. A rejected node stays a
    // leaf, with rows reordered only inside its own slice.
    if (p.adaptive && penalty_rejects(best, n, h_total, root_total, t.depth, p.max_depth,
                                      features.size(), hl_total, hr_total, dispersion))
      continue;

    const auto [left, right] = builder.apply_split_candidate(static_cast<std::uint32_t>(t.node),
                                                              std::move(best), value);
    // Sized by the right child's id, which relies on the left id being no larger. Growing may
    // reallocate and invalidate the spans ng and nh, so they must not be read from here on.
    const std::size_t need = (static_cast<std::size_t>(right) + 1) * k;
    if (gsum.size() < need) {
      gsum.resize(need, 0.0);
      hsum.resize(need, 0.0);
    }
    for (std::size_t j = 0; j < k; ++j) {
      const double pg = gsum[at + j], ph = hsum[at + j];
      gsum[left * k + j] = gl[j];
      hsum[left * k + j] = hl[j];
      // The right child is the parent minus the left, which saves a second pass over the rows.
      gsum[right * k + j] = pg - gl[j];
      hsum[right * k + j] = ph - hl[j];
    }
    // The stack is last in, first out, so pushing the right child first makes the whole left
    // subtree grow before it. Node ids, and the draws seeded by them, depend on this order.
    stack.push_back({mid, t.end, t.depth + 1, right});
    stack.push_back({t.start, mid, t.depth + 1, left});
  }
  return DecisionTree::from_builder(std::move(builder));
}

}  // namespace tarvolt
