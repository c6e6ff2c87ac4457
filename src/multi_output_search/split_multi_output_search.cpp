// Multi-output node search: the feature loop (parallel in the diagonal mode on
// large nodes), the honest re-score on hashed halves, the categorical pairs, and the
// K-vector node histograms.
#include "multi_output_search/split_multi_output_search.hpp"

#include <algorithm>
#include <cmath>

#include "numeric/newton_step.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "multi_output_search/multi_output_gain.hpp"
#include "search/split_gain.hpp"
#include "multi_output_search/split_multi_output_pair.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Finds a node's best split in three ordered steps: the feature scan, the honest tempering of the
// winner's gain, and the categorical-pair search against that tempered gain. The scan reads
// grouped row passes, a stored histogram or single features, depending on the coupling and on the
// view passed in. Tempering splits the rows into two hashed halves and scores the winner both
// ways, each half once fitting and once evaluating. The histogram builder and the scan share one
// layout, so the view must carry the list and capacity the histogram was built with.
constexpr std::size_t PARALLEL_MIN_FEATURES = 4;
constexpr std::uint64_t PARALLEL_MIN_WORK = 100000;  // features x node rows
constexpr std::size_t HONEST_MIN_NODE_ROWS = 96;
// Hashing does not balance the halves: a node of 96 rows gives about 48 each, but either may be
// smaller, so each half has its own floor.
constexpr std::size_t HONEST_MIN_HALF_ROWS = 24;
// Marks a feature that is not in the histogram's build list.
constexpr std::uint32_t ABSENT = 0xFFFFFFFFu;
// Features whose sums one pass over a node's rows builds at most.
constexpr std::size_t MAX_GROUP_FEATURES = 8;

// Half of node row r for the honest re-score (true: half B).
bool in_half_b(std::uint32_t r, std::uint64_t h0) {
  // Only the row id and h0 decide the half, so neither row order nor thread count can move a row.
  // The shifts carry high bits down to the single bit tested.
  std::uint64_t x = (std::uint64_t{r} * 0xD6E8FD9D50D51735ull) ^ h0;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  return ((x ^ (x >> 33)) & 1u) != 0;
}

// Per-output sums of the gathered node rows at the listed positions.
void sum_positions(const MultiOutputNode& node, std::span<const std::size_t> positions,
                   std::vector<double>& g, std::vector<double>& h) {
  const std::size_t k = node.in.n_outputs;
  g.assign(k, 0.0);
  h.assign(k, 0.0);
  for (const std::size_t i : positions)
    for (std::size_t j = 0; j < k; ++j) {
      // The gathered sums are indexed by position in the node's row list, K values per row, and
      // not by row id.
      g[j] += node.row_grad[i * k + j];
      h[j] += node.row_hess[i * k + j];
    }
}

// Lowers a positive gain toward the honest halves' scores when they are weaker.
void temper_with_honest(const MultiOutputNode& node, std::uint64_t depth, SplitCandidate& best) {
  const BinnedData& b = *node.in.binned;
  const std::span<const std::uint32_t> rows = node.in.rows;
  const double p = b.split_pessimism;
  // Each early return in this function leaves the gain as it was. The negated test on p also stops
  // a NaN pessimism.
  if (!positive_finite(best.gain) || rows.size() < HONEST_MIN_NODE_ROWS || !(p > 0.0)) return;
  // Depth enters the hash, so a row need not stay in the same half from level to level.
  const std::uint64_t h0 = (depth * JITTER_MIX) ^ node.seed;
  std::vector<std::size_t> pos_a, pos_b;
  std::vector<std::uint32_t> rows_a, rows_b;
  // Positions and row ids are filled in step: the positions index the gathered node sums, while
  // the ids index the full gradient blocks.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool half_b = in_half_b(rows[i], h0);
    (half_b ? pos_b : pos_a).push_back(i);
    (half_b ? rows_b : rows_a).push_back(rows[i]);
  }
  if (rows_a.size() < HONEST_MIN_HALF_ROWS || rows_b.size() < HONEST_MIN_HALF_ROWS) return;
  std::vector<double> ga, ha, gb, hb;
  sum_positions(node, pos_a, ga, ha);
  sum_positions(node, pos_b, gb, hb);
  double ta = 0.0, tb = 0.0;
  for (std::size_t j = 0; j < ha.size(); ++j) {
    ta += ha[j];
    tb += hb[j];
  }
  const double mcw = node.settings.min_child_weight, lambda = node.settings.lambda_reg;
  // A half that is itself below the minimum child weight cannot give two acceptable children.
  if (ta < mcw || tb < mcw) return;
  const MultiOutputInputs& in = node.in;
  // Fits on half A and evaluates on half B; the next call swaps the roles. Each node row is thus
  // evaluated exactly once, which makes s1 + s2 comparable to a gain over the whole node.
  const double s1 = multi_output_honest_score(b, in.grad, in.hess, in.n_outputs, in.stride,
                                              lambda, mcw, rows_a, rows_b, ga, ha, gb, hb, best,
                                              node.settings.weight_unit);
  const double s2 = multi_output_honest_score(b, in.grad, in.hess, in.n_outputs, in.stride,
                                              lambda, mcw, rows_b, rows_a, gb, hb, ga, ha, best,
                                              node.settings.weight_unit);
  if (!std::isfinite(s1) || !std::isfinite(s2) || !std::isfinite(s1 + s2)) return;
  // The honest share grows with pessimism up to 0.28. With p = 0.05 it is 0.17, so a gain of 10
  // with honest scores adding to 4 becomes 0.17 x 4 + 0.83 x 10 = 8.98.
  const double w = std::min(0.28, 1.4 * p + 0.1);
  const double blended = w * (s1 + s2) + (1.0 - w) * best.gain;
  // The minimum makes this a one-way step: honest scores above the gain never raise it.
  if (!std::isnan(blended)) best.gain = std::min(best.gain, blended);
}

// Position of each listed feature in the histogram's build list.
std::vector<std::uint32_t> histogram_rows(const BinnedData& b, const MultiOutputHistogramView& v) {
  // An empty map sends each feature to the row scan.
  if (v.hist == nullptr) return {};
  std::vector<std::uint32_t> at(static_cast<std::size_t>(b.n_features), ABSENT);
  // List entries beyond the feature count are skipped, and a feature listed twice maps to its last
  // position.
  for (std::size_t i = 0; i < v.build_list.size(); ++i)
    if (v.build_list[i] < at.size()) at[v.build_list[i]] = static_cast<std::uint32_t>(i);
  return at;
}

// Best split over the features in groups (each built in one pass over the node rows),
// the groups side by side when `parallel`; their bests combine in list order, so the
// group shape and the thread count never change the result.
SplitCandidate best_over_feature_groups(const MultiOutputNode& node,
                                        std::span<const std::uint64_t> features,
                                        std::size_t capacity, bool parallel) {
  const std::size_t n = features.size();
  if (n == 0) return SplitCandidate::empty(0);
  const std::size_t threads = parallel ? std::max<std::size_t>(par::current_num_threads(), 1) : 1;
  // As many groups as whole rounds of the workers need at up to MAX_GROUP_FEATURES each.
  const std::size_t rounds = (n + threads * MAX_GROUP_FEATURES - 1) / (threads * MAX_GROUP_FEATURES);
  // For 40 features and 4 threads, rounds is (40 + 31) / 32 = 2, size is (40 + 7) / 8 = 5 and
  // there are 8 groups, two for each worker. Rounding up keeps size at least 1 and no larger than
  // the group limit.
  const std::size_t size = (n + threads * rounds - 1) / (threads * rounds);
  const std::size_t groups = (n + size - 1) / size;
  // The buffer belongs to the calling thread and the groups only read it, so gathering must finish
  // before the first group runs.
  MultiOutputNodeCodes& gathered = par::thread_scratch<MultiOutputNodeCodes>();
  const bool have_codes = gather_multi_output_node_codes(node, features, gathered);
  std::vector<SplitCandidate> partial(groups);
  auto run = [&](std::size_t g) {
    const std::size_t lo = g * size;
    // Codes lie feature after feature, n_rows apiece, so a group's codes begin at its first
    // feature's block.
    const std::uint16_t* codes = have_codes ? gathered.codes.data() + lo * gathered.n_rows : nullptr;
    // Each group writes only its own slot, so the groups need no lock. The last group may be
    // shorter than the others.
    partial[g] = best_multi_output_split_of_group(features.subspan(lo, std::min(size, n - lo)), node,
                                                  capacity, codes);
  };
  if (parallel) par::run_chunks(groups, run);
  else
    for (std::size_t g = 0; g < groups; ++g) run(g);
  // The list is not empty here, so there is at least one group. The strict comparison below lets
  // the earlier group win a tie.
  SplitCandidate best = std::move(partial[0]);
  for (std::size_t g = 1; g < groups; ++g)
    if (partial[g].gain > best.gain) best = std::move(partial[g]);
  return best;
}

}  // namespace

// The extra row of K values holds the missing sums: capacity 256 with 3 outputs gives 257 x 3 =
// 771. An overflowing product saturates instead of wrapping to a small stride that might pass a
// size check.
std::uint64_t multi_output_histogram_stride(std::size_t n_outputs, std::size_t capacity) {
  return saturating_mul(capacity + 1, n_outputs);
}

// Each feature owns one stride-long slice of the histogram, so the tasks never write to the same
// place.
void build_multi_output_histogram(const MultiOutputNode& node,
                                  std::span<const std::uint64_t> features, std::size_t capacity,
                                  NodeHistogram& hist) {
  const std::size_t k = node.in.n_outputs;
  const std::size_t stride = static_cast<std::size_t>(multi_output_histogram_stride(k, capacity));
  TV_CHECK(hist.stride == stride && hist.grad.size() >= features.size() * stride &&
               hist.hess.size() >= features.size() * stride,
           "node histogram not shaped for the list");
  const BinnedData& b = *node.in.binned;
  auto build = [&](std::size_t i) {
    const std::uint64_t f = features[i];
    const std::size_t bins = multi_output_bin_count(b, f);
    TV_CHECK(bins <= capacity, "feature with more bins than the histogram holds");
    double* g = hist.grad.data() + i * stride;
    double* h = hist.hess.data() + i * stride;
    // The whole slice is cleared, including bins this feature does not have, so sums left from an
    // earlier use of the buffer cannot remain.
    std::fill_n(g, stride, 0.0);
    std::fill_n(h, stride, 0.0);
    // Missing sums go to the fixed offset capacity x K however few bins the feature has. The
    // search reads them from the same offset.
    mo_gain::accumulate_rows<true>(b.feature_codes(f).data(), node.in.rows, node.row_grad.get(),
                                   node.row_hess.get(), k, bins, g, h, g + capacity * k,
                                   h + capacity * k);
  };
  // Below this much work the features are built on the calling thread.
  if (saturating_mul(features.size(), node.in.rows.size()) < PARALLEL_MIN_WORK) {
    for (std::size_t i = 0; i < features.size(); ++i) build(i);
    return;
  }
  par::parallel_for(features.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) build(i);
  });
}

// Runs the scan, the tempering and the pair search on a prepared node. The view matters only in
// the diagonal mode and may cover part of the features; the others are summed from the rows.
SplitCandidate search_multi_output_node(const MultiOutputNode& node,
                                        std::span<const std::uint64_t> features,
                                        MultiOutputBinScratch& scratch,
                                        const JitCatPairSettings& pairs, std::uint64_t depth,
                                        const MultiOutputHistogramView& view) {
  const std::size_t k = node.in.n_outputs;
  // A coupled node gets an empty map, so its scan never reads the histogram.
  const std::vector<std::uint32_t> hist_row =
      node.coupled ? std::vector<std::uint32_t>{} : histogram_rows(*node.in.binned, view);
  auto scan = [&](std::uint64_t f, MultiOutputBinScratch& s) {
    // The bound check comes first because the map may be empty.
    if (f < hist_row.size() && hist_row[f] != ABSENT) {
      const std::size_t stride = static_cast<std::size_t>(view.hist->stride);
      const double* g = view.hist->grad.data() + hist_row[f] * stride;
      const double* h = view.hist->hess.data() + hist_row[f] * stride;
      const std::size_t at = view.capacity * k;
      TV_CHECK(at + k <= stride, "histogram rows shorter than their capacity");
      // These are views into the histogram, so it must stay alive and unchanged during the scan.
      const MultiOutputFeatureSums sums{{g, at}, {h, at}, {g + at, k}, {h + at, k}};
      return multi_output_feature_split_from_sums(f, node, sums);
    }
    return multi_output_feature_split(f, node, s);
  };
  SplitCandidate best = SplitCandidate::empty(0);
  const bool parallel = !node.coupled && features.size() >= PARALLEL_MIN_FEATURES &&
                        saturating_mul(features.size(), node.in.rows.size()) >= PARALLEL_MIN_WORK;
  // The grouped pass always sums from the rows, so it is taken only without a histogram. With one,
  // features go singly through scan, which can read the stored sums.
  if (!node.coupled && view.hist == nullptr) {
    best = best_over_feature_groups(node, features, scratch.bin_grad.size() / k, parallel);
  } else if (parallel) {
    best = par_best_multi_output_split(features, k, scratch.bin_grad.size() / k, scan);
  } else {
    for (const std::uint64_t f : features) {
      SplitCandidate c = scan(f, scratch);
      if (c.gain > best.gain) best = std::move(c);
    }
  }
  // Must run before the pair search, whose bar is the tempered gain; with the raw gain, a pair
  // would have to beat a score not yet checked on the halves.
  temper_with_honest(node, depth, best);
  if (pairs.enabled) {
    SplitCandidate cp = multi_output_cat_pair_split_search(node, best.gain, features, depth, pairs);
    if (cp.gain > best.gain) best = std::move(cp);
  }
  return best;
}

SplitCandidate multi_output_split_search(const MultiOutputInputs& in,
                                         const MultiOutputSettings& settings,
                                         std::span<const std::uint64_t> features,
                                         MultiOutputBinScratch& scratch, std::uint64_t seed,
                                         bool coupled_hessian, const JitCatPairSettings& pairs,
                                         std::uint64_t depth) {
  // No view is passed on, so the sums of each feature come from the rows.
  const MultiOutputNode node = prepare_multi_output_node(in, settings, seed, coupled_hessian);
  return search_multi_output_node(node, features, scratch, pairs, depth);
}

// Routes each row with goes_left and adds up its gradients, K at a time. The honest score calls it
// once for the fitting rows and once for the evaluation rows.
std::pair<std::vector<double>, std::vector<double>> multi_output_left_sums(
    const SplitCandidate& candidate, const BinnedData& binned, std::span<const double> grad,
    std::span<const double> hess, std::size_t n_outputs, std::size_t stride,
    std::span<const std::uint32_t> rows) {
  std::vector<double> gl(n_outputs, 0.0), hl(n_outputs, 0.0);
  // A product that overflows saturates, so it fails the size check instead of passing as a small
  // number. Together with the row check below, this keeps j * stride + r inside the blocks.
  const std::uint64_t block = saturating_mul(n_outputs, stride);
  TV_CHECK(grad.size() >= block && hess.size() >= block, "gradient blocks shorter than outputs x stride");
  for (const std::uint32_t r : rows) {
    TV_CHECK(r < stride, "row beyond the gradient stride");
    if (!goes_left(candidate, binned, r)) continue;
    for (std::size_t j = 0; j < n_outputs; ++j) {
      gl[j] += grad[j * stride + r];
      hl[j] += hess[j * stride + r];
    }
  }
  return {std::move(gl), std::move(hl)};
}

// Fits node, left and right values on one row set and measures the loss they leave on the other.
// The right side is the total minus the left, so the four sums must belong to the same row lists.
double multi_output_honest_score(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::size_t k, std::size_t stride,
                                 double lambda, double mcw,
                                 std::span<const std::uint32_t> fit_rows,
                                 std::span<const std::uint32_t> eval_rows,
                                 std::span<const double> fg, std::span<const double> fh,
                                 std::span<const double> eg, std::span<const double> eh,
                                 const SplitCandidate& c, double weight_unit) {
  TV_CHECK(fg.size() >= k && fh.size() >= k && eg.size() >= k && eh.size() >= k,
           "honest sums shorter than the output count");
  const auto [gl, hl] = multi_output_left_sums(c, binned, grad, hess, k, stride, fit_rows);
  std::vector<double> wp(k), wl(k), wr(k);
  double left_total = 0.0, right_total = 0.0;
  bool finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    wp[j] = newton_leaf_value(fg[j], lambda + fh[j], weight_unit);
    wl[j] = newton_leaf_value(gl[j], hl[j] + lambda, weight_unit);
    wr[j] = newton_leaf_value(fg[j] - gl[j], fh[j] - hl[j] + lambda, weight_unit);
    left_total += hl[j];
    right_total += fh[j] - hl[j];
    finite = finite && std::isfinite(wp[j]) && std::isfinite(wl[j]) && std::isfinite(wr[j]);
  }
  // The child weights are tested on the fitting rows only. Tempering sees the infinite score as
  // not finite and leaves the gain alone.
  if (mcw > left_total || mcw > right_total || !finite) return NEG_INF;
  const auto [egl, ehl] = multi_output_left_sums(c, binned, grad, hess, k, stride, eval_rows);
  // Second-order loss of giving value w to rows with sums g and h: g = -4, h = 2 and w = 2 give -8
  // + 4 = -4, so lower is better.
  auto loss = [](double g, double h, double w) { return g * w + 0.5 * h * w * w; };
  double parent = 0.0, left = 0.0, right = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    parent += loss(eg[j], eh[j], wp[j]);
    left += loss(egl[j], ehl[j], wl[j]);
    right += loss(eg[j] - egl[j], eh[j] - ehl[j], wr[j]);
  }
  // Positive when the split's values fit the evaluation rows better than the single node value; it
  // can be negative.
  return parent - (left + right);
}

}  // namespace tarvolt
