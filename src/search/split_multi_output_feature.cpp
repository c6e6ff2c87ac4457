// Multi-output node preparation and the per-feature scan: per-bin K-vector sums
// from the gathered node rows, then the threshold scan (categorical features go to
// the subset search).
#include "search/split_multi_output_feature.hpp"

#include <algorithm>

#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/multi_output_gain.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Rows per task when a large node's statistics are gathered in parallel; a pure
// copy, so the blocking never changes a result.
constexpr std::size_t GATHER_CHUNK_ROWS = 8192;

// A feature beyond the is_categorical table counts as numeric.
bool categorical(const BinnedData& b, std::uint64_t f) {
  return f < b.is_categorical.size() && b.is_categorical[f];
}

// Probability sums and outer products per bin, for the coupled scores.
void accumulate_probabilities(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                              std::span<const double> probs, std::size_t k, std::size_t bins,
                              double* bin_prob, double* bin_outer, double* miss_prob,
                              double* miss_outer) {
  // Rows index codes and probs directly, without a check here; prepare_multi_output_node has
  // already verified them against the matrix's row count. Probabilities are stored row by row, k
  // per row, unlike the gradient blocks, which are stored output by output.
  for (const std::uint32_t r : rows) {
    const std::uint16_t c = codes[r];
    const double* p = probs.data() + std::size_t{r} * k;
    double *dp, *ds;
    if (c == MISSING_BIN) {
      dp = miss_prob;
      ds = miss_outer;
    } else {
      // Has to precede the pointer arithmetic, since a larger code would write outside the bin's
      // slots. The missing code is handled first because it has totals of its own.
      TV_CHECK(c < bins, "bin code beyond the feature's bins");
      dp = bin_prob + std::size_t{c} * k;
      ds = bin_outer + std::size_t{c} * k * k;
    }
    // Adds p to the k sums and p times its transpose to the k x k block. For p = (0.5, 0.3, 0.2)
    // the block's first row grows by 0.25, 0.15, 0.10.
    for (std::size_t i = 0; i < k; ++i) {
      dp[i] += p[i];
      for (std::size_t j = 0; j < k; ++j) ds[i * k + j] += p[i] * p[j];
    }
  }
}

// Tries the cut after each bin but the last, which would leave no bins on the right. Bins are
// added to the running sums in ascending order, so at step b the sums cover bins 0..b. Callers
// pass at least 2 bins.
SplitCandidate scan_thresholds(mo_gain::Pipeline& p, mo_gain::Work& w, std::size_t bins) {
  const std::size_t k = p.node.in.n_outputs;
  const double c = static_cast<double>(bins - 1);
  SplitCandidate best = SplitCandidate::empty(p.feature);
  // The work area is reused by later features on the same thread, so totals from an earlier scan
  // must be dropped first.
  w.clear_running();
  for (std::size_t b = 0; b + 1 < bins; ++b) {
    w.add_bin(p.sums, b, k);
    // Missing rows are tried left, then right. The last argument differs for every candidate: bin
    // 3 passes 6 and 7.
    for (const bool ml : {true, false}) {
      if (!p.try_candidate(w, ml, c, 0.0, 2 * b + (ml ? 0 : 1))) continue;
      // A true return means p.best now holds this candidate's score, so gain, bin and missing side
      // are recorded together and stay consistent.
      best.gain = p.best;
      best.split_bin = static_cast<std::uint16_t>(b);
      best.missing_goes_left = ml;
    }
  }
  return best;
}

// Shared end of both public feature searches, whether the sums were built from rows or handed in.
// It picks the parent score and sends the feature to the subset or the threshold scan.
SplitCandidate score_feature(std::uint64_t f, const MultiOutputNode& node,
                             const mo_gain::FeatureSums& sums, std::size_t bins) {
  const std::size_t k = node.in.n_outputs;
  double h_total = 0.0, h_missing = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    h_total += node.in.node_hess[j];
    h_missing += sums.missing_hess[j];
  }
  const double penalty = missing_penalty(h_missing, h_total - h_missing, h_total);
  const bool cat = categorical(*node.in.binned, f);
  // The parent score must come from the same formula as the children's. A coupled node can still
  // arrive with uncoupled sums, so the choice follows sums.coupled and not node.coupled.
  mo_gain::Pipeline pipeline{node, sums, f, cat, penalty,
                             sums.coupled ? node.parent_score : node.diagonal_parent};
  // One work area per thread avoids an allocation per feature and keeps parallel feature searches
  // apart. It is sized for k before use, since its last user may have had another output count.
  mo_gain::Work& work = par::thread_scratch<mo_gain::Work>();
  work.size_for(k, sums.coupled);
  return cat ? mo_gain::scan_categories(pipeline, work, bins) : scan_thresholds(pipeline, work, bins);
}

// Bins of f when it can split at all: 0 for a numeric feature with fewer than two
// edges or a categorical one without edges.
std::size_t splittable_bins(const BinnedData& b, std::uint64_t f) {
  const std::size_t bins = multi_output_bin_count(b, f);
  return bins < 2 ? 0 : bins;
}

}  // namespace

// A categorical feature has one slot more than its edges: 5 edges mean 6 bins, against 5 for a
// numeric feature. Sums and scratch must be sized with this count, not with the number of edges.
std::size_t multi_output_bin_count(const BinnedData& b, std::uint64_t f) {
  TV_CHECK(f < b.bin_edges.size() && f < b.n_features, "feature beyond the bin matrix");
  return b.bin_edges[f].size() + (categorical(b, f) ? 1 : 0);
}

// Does the per-node work once, so that the feature searches can share the result: checks the
// inputs, gathers the rows' gradients, and computes the parent scores and the Newton direction.
// The node's gradient and hessian totals are kept as views, so the caller's arrays must outlive
// the returned node.
MultiOutputNode prepare_multi_output_node(const MultiOutputInputs& in,
                                          const MultiOutputSettings& settings,
                                          std::uint64_t seed, bool coupled_hessian) {
  TV_CHECK(in.binned != nullptr, "multi-output search without a bin matrix");
  const std::size_t k = in.n_outputs, n = in.stride;
  // A plain product could wrap for huge sizes and let blocks that are too short pass the checks
  // below.
  const std::uint64_t block = saturating_mul(k, n);
  TV_CHECK(k >= 1 && in.node_grad.size() >= k && in.node_hess.size() >= k,
           "node sums shorter than the output count");
  TV_CHECK(in.grad.size() >= block && in.hess.size() >= block,
           "gradient blocks shorter than outputs x stride");
  // A row index must fit both the gradient stride and the bin matrix, so the smaller of the two is
  // the bound.
  const std::size_t limit = std::min<std::size_t>(n, static_cast<std::size_t>(in.binned->n_rows));
  MultiOutputNode node;
  node.in = in;
  node.in.node_grad = in.node_grad.first(k);
  node.in.node_hess = in.node_hess.first(k);
  node.settings = settings;
  node.seed = seed;
  // Coupling needs at least 3 outputs and probabilities for the whole block; otherwise the node
  // quietly uses the diagonal scores.
  node.coupled = coupled_hessian && k >= 3 && in.probs.size() >= block;
  node.prob_sum.assign(k, 0.0);
  node.prob_outer.assign(k * k, 0.0);
  const double lambda = settings.lambda_reg;
  const std::span<const double> G = node.in.node_grad, H = node.in.node_hess;
  // Sum of per-output terms: G = (2, -4), H = (3, 7) and lambda 1 give 4/4 + 16/8 = 3.
  for (std::size_t j = 0; j < k; ++j) node.diagonal_parent += G[j] * G[j] / (H[j] + lambda);

  const std::size_t m = in.rows.size();
  // Turns output-by-output blocks into row-by-row storage, so the k values of a row lie together
  // for the bin accumulation. With k = 3 and stride 100, output 2 of row 7 is read from index 207;
  // if that row is third in the list, it lands at 8.
  node.row_grad.resize(m * k);
  node.row_hess.resize(m * k);
  par::parallel_for(m, GATHER_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
    // The chunk's rows are all checked before its copies read them. Later passes over the codes
    // depend on this check as well.
    for (std::size_t i = lo; i < hi; ++i) TV_CHECK(in.rows[i] < limit, "node row beyond the matrix");
    for (std::size_t j = 0; j < k; ++j) {
      const double* g = in.grad.data() + j * n;
      const double* h = in.hess.data() + j * n;
      for (std::size_t i = lo; i < hi; ++i) {
        node.row_grad[i * k + j] = g[in.rows[i]];
        node.row_hess[i * k + j] = h[in.rows[i]];
      }
    }
  });

  if (node.coupled) {
    // A serial pass in row order, so these floating-point totals don't depend on the thread count.
    for (const std::uint32_t r : in.rows) {
      const double* p = in.probs.data() + std::size_t{r} * k;
      for (std::size_t i = 0; i < k; ++i) {
        node.prob_sum[i] += p[i];
        for (std::size_t j = 0; j < k; ++j) node.prob_outer[i * k + j] += p[i] * p[j];
      }
    }
    std::vector<double> matrix(k * k), vector(k);
    node.parent_score = newton_score(G, node.prob_sum, node.prob_outer, lambda, matrix, vector);
    node.direction = newton_direction_full(G, node.prob_sum, node.prob_outer, lambda);
  } else {
    node.direction = newton_direction_diag(G, H, lambda);
  }
  return node;
}

// Builds the feature's bin sums from the node's rows, then scores them. The scratch is
// overwritten, so two searches running at once need separate ones.
SplitCandidate multi_output_feature_split(std::uint64_t f, const MultiOutputNode& node,
                                          MultiOutputBinScratch& s) {
  const BinnedData& b = *node.in.binned;
  const std::size_t bins = splittable_bins(b, f);
  if (bins == 0) return SplitCandidate::empty(f);
  const std::size_t k = node.in.n_outputs;
  TV_CHECK(s.bin_grad.size() / k >= bins && s.bin_hess.size() >= bins * k &&
               s.missing_grad.size() >= k && s.missing_hess.size() >= k,
           "multi-output scratch smaller than the feature's bins");
  // Scratch without room for the probability sums does not fail: this feature falls back to the
  // diagonal scores, even on a coupled node.
  const bool coupled = node.coupled && s.bin_prob.size() >= bins * k &&
                       s.bin_prob_outer.size() >= bins * k * k && s.missing_prob.size() >= k &&
                       s.missing_prob_outer.size() >= k * k;
  // Clears just the part this feature uses. Entries beyond bins * k may still hold another
  // feature's sums, so readers must stay within bins.
  std::fill_n(s.bin_grad.begin(), bins * k, 0.0);
  std::fill_n(s.bin_hess.begin(), bins * k, 0.0);
  std::fill_n(s.missing_grad.begin(), k, 0.0);
  std::fill_n(s.missing_hess.begin(), k, 0.0);
  const std::uint16_t* codes = b.feature_codes(f).data();
  // Without an entry in the table the feature is assumed to have missing values, which selects the
  // variant built for them.
  const bool may_miss = f >= b.feature_has_missing.size() || b.feature_has_missing[f];
  auto accumulate = may_miss ? mo_gain::accumulate_rows<true> : mo_gain::accumulate_rows<false>;
  // row_grad and row_hess follow the order of node.in.rows, so the row list must not be reordered
  // after preparation.
  accumulate(codes, node.in.rows, node.row_grad.data(), node.row_hess.data(), k, bins,
             s.bin_grad.data(), s.bin_hess.data(), s.missing_grad.data(), s.missing_hess.data());
  mo_gain::FeatureSums sums;
  sums.bin_grad = s.bin_grad;
  sums.bin_hess = s.bin_hess;
  sums.missing_grad = s.missing_grad;
  sums.missing_hess = s.missing_hess;
  if (coupled) {
    std::fill_n(s.bin_prob.begin(), bins * k, 0.0);
    std::fill_n(s.bin_prob_outer.begin(), bins * k * k, 0.0);
    std::fill_n(s.missing_prob.begin(), k, 0.0);
    std::fill_n(s.missing_prob_outer.begin(), k * k, 0.0);
    accumulate_probabilities(codes, node.in.rows, node.in.probs, k, bins, s.bin_prob.data(),
                             s.bin_prob_outer.data(), s.missing_prob.data(),
                             s.missing_prob_outer.data());
    sums.coupled = true;
    sums.bin_prob = s.bin_prob;
    sums.bin_outer = s.bin_prob_outer;
    sums.missing_prob = s.missing_prob;
    sums.missing_outer = s.missing_prob_outer;
  }
  return score_feature(f, node, sums, bins);
}

// Same scoring for sums the caller already has, without touching the rows. The input carries no
// probability sums, so the scan uses the diagonal scores and diagonal_parent even when the node is
// coupled.
SplitCandidate multi_output_feature_split_from_sums(std::uint64_t f, const MultiOutputNode& node,
                                                    const MultiOutputFeatureSums& in) {
  const std::size_t bins = splittable_bins(*node.in.binned, f);
  if (bins == 0) return SplitCandidate::empty(f);
  const std::size_t k = node.in.n_outputs;
  TV_CHECK(in.bin_grad.size() >= bins * k && in.bin_hess.size() >= bins * k &&
               in.missing_grad.size() >= k && in.missing_hess.size() >= k,
           "feature sums shorter than the feature's bins");
  mo_gain::FeatureSums sums;
  sums.bin_grad = in.bin_grad;
  sums.bin_hess = in.bin_hess;
  sums.missing_grad = in.missing_grad;
  sums.missing_hess = in.missing_hess;
  return score_feature(f, node, sums, bins);
}

}  // namespace tarvolt
