// Multi-output node preparation and the per-feature scan: per-bin K-vector sums
// from the gathered node rows, then the threshold scan (categorical features go to
// the subset search).
#include "multi_output_search/split_multi_output_feature.hpp"

#include <algorithm>

#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "multi_output_search/multi_output_gain.hpp"

namespace tarvolt {

namespace {

using namespace split_math;

// Rows per task when a large node's statistics are gathered in parallel; a pure
// copy, so the blocking never changes a result.
constexpr std::size_t GATHER_CHUNK_ROWS = 8192;
// Rows per step of a feature group's pass: their codes and gathered K-vectors (2 x K
// doubles a row) stay in the first cache levels while every feature of the group
// reads them.
constexpr std::size_t GROUP_CHUNK_ROWS = 512;
// A node with fewer rows than the matrix's over this share gathers its codes row by
// row from the row-major cache (one cache line a row for the whole list) rather than
// feature by feature from the columns (a line a row and feature once its rows are
// sparse); larger nodes walk the columns, nearly in order.
constexpr std::size_t ROW_MAJOR_SHARE = 4;
// How far ahead the code gathers prefetch.
constexpr std::size_t PREFETCH_ROWS = 16;

// Per-bin sums of a feature group: per feature (capacity + 1) K-vectors, its bins and
// then its missing sums in the slot past them; and a chunk's codes per feature.
struct GroupSums {
  std::vector<double> grad, hess;
  std::vector<std::size_t> bins;
  std::vector<std::uint16_t> codes;
};

// Rows per task of a node's code gather; a pure copy, so the blocking never changes a
// result.
constexpr std::size_t NODE_CODES_CHUNK_ROWS = 4096;

// Codes of node rows [lo, hi) for the list from a row-major cache (one-byte or two-byte
// codes, which already code a missing value as the slot past the bins).
template <class Code>
void gather_row_major(const Code* cache, std::size_t n_cols, std::span<const std::uint64_t> features,
                      std::span<const std::uint32_t> rows, std::size_t lo, std::size_t hi,
                      std::uint16_t* out) {
  const std::size_t m = rows.size();
  const Code* first = cache + (features.empty() ? 0 : features[0]);
  for (std::size_t i = lo; i < hi; ++i) {
    // The lines of later rows are requested early: each is a miss on a sparse node, and
    // the loop alone keeps too few in flight.
    if (i + PREFETCH_ROWS < m) __builtin_prefetch(first + std::size_t{rows[i + PREFETCH_ROWS]} * n_cols);
    const Code* line = cache + std::size_t{rows[i]} * n_cols;
    for (std::size_t j = 0; j < features.size(); ++j) out[j * m + i] = line[features[j]];
  }
}

// Completes one-byte codes gathered from the row-major cache with their ninth bits, for
// the features whose codes need them (256 bins and a missing slot).
void add_ninth_bits(const BinnedData& b, std::span<const std::uint64_t> features,
                    std::span<const std::uint32_t> rows, std::size_t lo, std::size_t hi,
                    std::uint16_t* out) {
  const std::size_t m = rows.size(), words = b.high_words();
  const std::uint64_t* high = b.row_major_cache_high.data();
  for (std::size_t j = 0; j < features.size(); ++j) {
    const std::uint64_t f = features[j];
    if (b.narrow_code_fits(f)) continue;
    const std::size_t word = static_cast<std::size_t>(f / 64), bit = static_cast<std::size_t>(f % 64);
    for (std::size_t i = lo; i < hi; ++i)
      out[j * m + i] |= static_cast<std::uint16_t>(((high[std::size_t{rows[i]} * words + word] >> bit) & 1U) << 8);
  }
}

// Codes of a chunk of node rows for the group's features, read from their columns.
void gather_columns(const BinnedData& b, std::span<const std::uint64_t> group,
                    std::span<const std::size_t> bins, std::span<const std::uint32_t> rows,
                    std::uint16_t* out) {
  for (std::size_t j = 0; j < group.size(); ++j) {
    if (bins[j] == 0) continue;
    const std::uint16_t* col = b.feature_codes(group[j]).data();
    std::uint16_t* dst = out + j * GROUP_CHUNK_ROWS;
    if (b.may_have_missing(group[j])) {
      const std::uint16_t miss = static_cast<std::uint16_t>(bins[j]);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + PREFETCH_ROWS < rows.size()) __builtin_prefetch(col + rows[i + PREFETCH_ROWS]);
        const std::uint16_t c = col[rows[i]];
        dst[i] = c == MISSING_BIN ? miss : c;
      }
    } else {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + PREFETCH_ROWS < rows.size()) __builtin_prefetch(col + rows[i + PREFETCH_ROWS]);
        dst[i] = col[rows[i]];
      }
    }
  }
}

// Two doubles added lane by lane: the same two IEEE sums as two scalar adds.
using DoublePair = double __attribute__((vector_size(16)));

// to[0 .. kK) += from[0 .. kK), in pairs where they fit.
template <std::size_t kK>
inline void add_vector(double* to, const double* from) {
  for (std::size_t j = 0; j + 1 < kK; j += 2) {
    DoublePair a, b;
    __builtin_memcpy(&a, to + j, sizeof a);
    __builtin_memcpy(&b, from + j, sizeof b);
    a += b;
    __builtin_memcpy(to + j, &a, sizeof a);
  }
  if constexpr (kK % 2 == 1) to[kK - 1] += from[kK - 1];
}

// Adds row i's K-vectors to slot codes[i] (fewer than `slots`), i in [0, n): every
// slot sums its rows in order. kK > 0 fixes K at compile time.
template <std::size_t kK>
void accumulate_codes(const std::uint16_t* codes, std::size_t n, const double* row_grad,
                      const double* row_hess, std::size_t k, std::size_t slots, double* grad,
                      double* hess) {
  const std::size_t kk = kK > 0 ? kK : k;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = codes[i];
    TV_CHECK(c < slots, "bin code beyond the feature's bins");
    const double* g = row_grad + i * kk;
    const double* h = row_hess + i * kk;
    double* dg = grad + c * kk;
    double* dh = hess + c * kk;
    if constexpr (kK > 0) {
      add_vector<kK>(dg, g);
      add_vector<kK>(dh, h);
    } else {
      for (std::size_t j = 0; j < kk; ++j) {
        dg[j] += g[j];
        dh[j] += h[j];
      }
    }
  }
}

using AccumulateCodes = void (*)(const std::uint16_t*, std::size_t, const double*, const double*,
                                 std::size_t, std::size_t, double*, double*);

AccumulateCodes accumulate_codes_for(std::size_t k) {
  switch (k) {
    case 2: return accumulate_codes<2>;
    case 3: return accumulate_codes<3>;
    case 4: return accumulate_codes<4>;
    case 5: return accumulate_codes<5>;
    case 6: return accumulate_codes<6>;
    case 7: return accumulate_codes<7>;
    case 8: return accumulate_codes<8>;
    default: return accumulate_codes<0>;
  }
}

bool categorical(const BinnedData& b, std::uint64_t f) {
  return f < b.is_categorical.size() && b.is_categorical[f];
}

// Probability sums and outer products per bin, for the coupled scores.
void accumulate_probabilities(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                              std::span<const double> probs, std::size_t k, std::size_t bins,
                              double* bin_prob, double* bin_outer, double* miss_prob,
                              double* miss_outer) {
  for (const std::uint32_t r : rows) {
    const std::uint16_t c = codes[r];
    const double* p = probs.data() + std::size_t{r} * k;
    double *dp, *ds;
    if (c == MISSING_BIN) {
      dp = miss_prob;
      ds = miss_outer;
    } else {
      TV_CHECK(c < bins, "bin code beyond the feature's bins");
      dp = bin_prob + std::size_t{c} * k;
      ds = bin_outer + std::size_t{c} * k * k;
    }
    for (std::size_t i = 0; i < k; ++i) {
      dp[i] += p[i];
      for (std::size_t j = 0; j < k; ++j) ds[i * k + j] += p[i] * p[j];
    }
  }
}

SplitCandidate scan_thresholds(mo_gain::Pipeline& p, mo_gain::Work& w, std::size_t bins) {
  const std::size_t k = p.node.in.n_outputs;
  const double c = static_cast<double>(bins - 1);
  SplitCandidate best = SplitCandidate::empty(p.feature);
  w.clear_running();
  for (std::size_t b = 0; b + 1 < bins; ++b) {
    w.add_bin(p.sums, b, k);
    for (const bool ml : {true, false}) {
      if (!p.try_candidate(w, ml, c, 0.0, 2 * b + (ml ? 0 : 1))) continue;
      best.gain = p.best;
      best.split_bin = static_cast<std::uint16_t>(b);
      best.missing_goes_left = ml;
    }
  }
  return best;
}

SplitCandidate score_feature(std::uint64_t f, const MultiOutputNode& node,
                             const mo_gain::FeatureSums& sums, std::size_t bins) {
  const std::size_t k = node.in.n_outputs;
  double h_total = 0.0, h_missing = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    h_total += node.in.node_hess[j];
    h_missing += sums.missing_hess[j];
  }
  const double penalty = missing_penalty(h_missing, h_total - h_missing, node.settings.dispersion);
  const bool cat = categorical(*node.in.binned, f);
  mo_gain::Pipeline pipeline{node, sums, f, cat, penalty,
                             sums.coupled ? node.parent_score : node.diagonal_parent};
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

std::size_t multi_output_bin_count(const BinnedData& b, std::uint64_t f) {
  TV_CHECK(f < b.bin_edges.size() && f < b.n_features, "feature beyond the bin matrix");
  return b.bin_edges[f].size() + (categorical(b, f) ? 1 : 0);
}

MultiOutputNode prepare_multi_output_node(const MultiOutputInputs& in,
                                          const MultiOutputSettings& settings,
                                          std::uint64_t seed, bool coupled_hessian) {
  TV_CHECK(in.binned != nullptr, "multi-output search without a bin matrix");
  const std::size_t k = in.n_outputs, n = in.stride;
  const std::uint64_t block = saturating_mul(k, n);
  TV_CHECK(k >= 1 && in.node_grad.size() >= k && in.node_hess.size() >= k,
           "node sums shorter than the output count");
  TV_CHECK(in.grad.size() >= block && in.hess.size() >= block,
           "gradient blocks shorter than outputs x stride");
  const std::size_t limit = std::min<std::size_t>(n, static_cast<std::size_t>(in.binned->n_rows));
  MultiOutputNode node;
  node.in = in;
  node.in.node_grad = in.node_grad.first(k);
  node.in.node_hess = in.node_hess.first(k);
  node.settings = settings;
  node.seed = seed;
  node.coupled = coupled_hessian && k >= 3 && in.probs.size() >= block;
  node.prob_sum.assign(k, 0.0);
  node.prob_outer.assign(k * k, 0.0);
  const double lambda = settings.lambda_reg;
  const std::span<const double> G = node.in.node_grad, H = node.in.node_hess;
  for (std::size_t j = 0; j < k; ++j) node.diagonal_parent += G[j] * G[j] / (H[j] + lambda);

  const std::size_t m = in.rows.size();
  node.row_grad = std::make_unique_for_overwrite<double[]>(m * k);
  node.row_hess = std::make_unique_for_overwrite<double[]>(m * k);
  par::parallel_for(m, GATHER_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) TV_CHECK(in.rows[i] < limit, "node row beyond the matrix");
    // Row by row: a node's rows come nearly in order (a partition keeps its left rows'
    // order and moves right rows only a little), so the 2K reads of neighbouring rows
    // share cache lines and the writes run in order.
    const double* grad = in.grad.data();
    const double* hess = in.hess.data();
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t r = in.rows[i];
      double* row_g = node.row_grad.get() + i * k;
      double* row_h = node.row_hess.get() + i * k;
      for (std::size_t j = 0; j < k; ++j) {
        row_g[j] = grad[j * n + r];
        row_h[j] = hess[j * n + r];
      }
    }
  });

  if (node.coupled) {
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
    node.direction = newton_direction_diag(G, H, lambda, settings.weight_unit);
  }
  return node;
}

SplitCandidate multi_output_feature_split(std::uint64_t f, const MultiOutputNode& node,
                                          MultiOutputBinScratch& s) {
  const BinnedData& b = *node.in.binned;
  const std::size_t bins = splittable_bins(b, f);
  if (bins == 0) return SplitCandidate::empty(f);
  const std::size_t k = node.in.n_outputs;
  TV_CHECK(s.bin_grad.size() / k >= bins && s.bin_hess.size() >= bins * k &&
               s.missing_grad.size() >= k && s.missing_hess.size() >= k,
           "multi-output scratch smaller than the feature's bins");
  const bool coupled = node.coupled && s.bin_prob.size() >= bins * k &&
                       s.bin_prob_outer.size() >= bins * k * k && s.missing_prob.size() >= k &&
                       s.missing_prob_outer.size() >= k * k;
  std::fill_n(s.bin_grad.begin(), bins * k, 0.0);
  std::fill_n(s.bin_hess.begin(), bins * k, 0.0);
  std::fill_n(s.missing_grad.begin(), k, 0.0);
  std::fill_n(s.missing_hess.begin(), k, 0.0);
  const std::uint16_t* codes = b.feature_codes(f).data();
  const bool may_miss = f >= b.feature_has_missing.size() || b.feature_has_missing[f];
  auto accumulate = may_miss ? mo_gain::accumulate_rows<true> : mo_gain::accumulate_rows<false>;
  accumulate(codes, node.in.rows, node.row_grad.get(), node.row_hess.get(), k, bins,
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

bool gather_multi_output_node_codes(const MultiOutputNode& node,
                                    std::span<const std::uint64_t> features,
                                    MultiOutputNodeCodes& out) {
  const BinnedData& b = *node.in.binned;
  const std::span<const std::uint32_t> rows = node.in.rows;
  const std::size_t total = static_cast<std::size_t>(b.n_features * b.n_rows);
  if (rows.size() >= b.n_rows / ROW_MAJOR_SHARE || features.empty()) return false;
  const bool wide = b.row_major_cache.size() == total;
  if (!wide && !(b.row_major_cache_narrow.size() == total && b.has_row_major_cache())) return false;
  for (const std::uint64_t f : features) TV_CHECK(f < b.n_features, "listed feature beyond the matrix");
  const std::size_t m = rows.size(), n_cols = static_cast<std::size_t>(b.n_features);
  out.n_rows = m;
  out.codes.resize(features.size() * m);
  std::uint16_t* dst = out.codes.data();
  par::parallel_for(m, NODE_CODES_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
    if (wide) gather_row_major(b.row_major_cache.data(), n_cols, features, rows, lo, hi, dst);
    else gather_row_major(b.row_major_cache_narrow.data(), n_cols, features, rows, lo, hi, dst);
    if (!wide && !b.row_major_cache_high.empty()) add_ninth_bits(b, features, rows, lo, hi, dst);
  });
  return true;
}

SplitCandidate best_multi_output_split_of_group(std::span<const std::uint64_t> group,
                                                const MultiOutputNode& node,
                                                std::size_t capacity,
                                                const std::uint16_t* codes) {
  TV_CHECK(!node.coupled, "grouped multi-output sums in the coupled mode");
  const BinnedData& b = *node.in.binned;
  const std::size_t k = node.in.n_outputs, slot = (capacity + 1) * k, n = group.size();
  GroupSums& s = par::thread_scratch<GroupSums>();
  s.grad.resize(n * slot);
  s.hess.resize(n * slot);
  if (codes == nullptr) s.codes.resize(n * GROUP_CHUNK_ROWS);
  s.bins.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    TV_CHECK(group[i] < b.n_features, "listed feature beyond the matrix");
    s.bins[i] = splittable_bins(b, group[i]);
    TV_CHECK(s.bins[i] <= capacity, "feature with more bins than the group sums hold");
    std::fill_n(s.grad.begin() + static_cast<std::ptrdiff_t>(i * slot), (s.bins[i] + 1) * k, 0.0);
    std::fill_n(s.hess.begin() + static_cast<std::ptrdiff_t>(i * slot), (s.bins[i] + 1) * k, 0.0);
  }
  const std::span<const std::uint32_t> rows = node.in.rows;
  const std::size_t m = rows.size();
  const AccumulateCodes accumulate = accumulate_codes_for(k);
  for (std::size_t lo = 0; lo < m; lo += GROUP_CHUNK_ROWS) {
    const std::span<const std::uint32_t> part = rows.subspan(lo, std::min(GROUP_CHUNK_ROWS, m - lo));
    // Entry i's codes of the chunk at chunk + i * step.
    const std::uint16_t* chunk = codes != nullptr ? codes + lo : s.codes.data();
    const std::size_t step = codes != nullptr ? m : GROUP_CHUNK_ROWS;
    if (codes == nullptr) gather_columns(b, group, s.bins, part, s.codes.data());
    const double* g = node.row_grad.get() + lo * k;
    const double* h = node.row_hess.get() + lo * k;
    for (std::size_t i = 0; i < n; ++i) {
      if (s.bins[i] == 0) continue;
      const std::size_t slots = s.bins[i] + (b.may_have_missing(group[i]) ? 1 : 0);
      accumulate(chunk + i * step, part.size(), g, h, k, slots, s.grad.data() + i * slot,
                 s.hess.data() + i * slot);
    }
  }
  SplitCandidate best = SplitCandidate::empty(0);
  for (std::size_t i = 0; i < n; ++i) {
    SplitCandidate c = SplitCandidate::empty(group[i]);
    if (s.bins[i] != 0) {
      const std::size_t bins = s.bins[i];
      const std::span<const double> g = std::span<const double>(s.grad).subspan(i * slot, (bins + 1) * k);
      const std::span<const double> h = std::span<const double>(s.hess).subspan(i * slot, (bins + 1) * k);
      mo_gain::FeatureSums sums;
      sums.bin_grad = g.first(bins * k);
      sums.bin_hess = h.first(bins * k);
      sums.missing_grad = g.subspan(bins * k, k);
      sums.missing_hess = h.subspan(bins * k, k);
      c = score_feature(group[i], node, sums, bins);
    }
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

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
