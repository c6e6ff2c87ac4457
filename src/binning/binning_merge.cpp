// Supervised bin merging: regroups a numeric feature's fine bins into at most K runs
// of consecutive bins that separate the training targets best, by dynamic programming.
#include <cmath>
#include <limits>
#include <utility>

#include "binning/binned_data.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {

namespace {

// Bounds the programme's cost (about K x B^2 / 2 score evaluations).
constexpr std::uint64_t MERGE_WORK_LIMIT = 80'000'000;
// Features with this many bins or fewer are not worth regrouping.
constexpr std::size_t MERGE_MIN_BINS = 7;

}  // namespace

std::optional<BinMerge> merge_bins_supervised(const BinnedData& binned, std::size_t f,
                                              std::size_t k, std::span<const double> y,
                                              std::size_t t, double lambda, double penalty) {
  TV_CHECK(f < binned.bin_edges.size(), "feature index beyond bin_edges");
  if (f < binned.is_categorical.size() && binned.is_categorical[f]) return std::nullopt;
  const std::vector<double>& old_edges = binned.bin_edges[f];
  const std::size_t nb = old_edges.size();
  if (nb <= MERGE_MIN_BINS || k >= nb) return std::nullopt;
  // k < nb <= 65535 here, so the product cannot overflow.
  if (static_cast<std::uint64_t>(nb) * nb * k > MERGE_WORK_LIMIT) return std::nullopt;

  const std::size_t nr = static_cast<std::size_t>(binned.n_rows);
  TV_CHECK(y.size() >= nr * t, "targets shorter than n_rows x T");
  std::span<const std::uint16_t> codes = binned.feature_codes(f);

  // Prefix counts and component-wise prefix sums over bins; missing rows take no part.
  std::vector<std::uint64_t> count(nb + 1, 0);
  std::vector<double> prefix((nb + 1) * t, 0.0);
  for (std::size_t r = 0; r < nr; ++r) {
    const std::uint16_t c = codes[r];
    if (c == MISSING_BIN || c >= nb) continue;
    count[c + 1] += 1;
    double* dst = prefix.data() + (c + 1) * t;
    const double* src = y.data() + r * t;
    for (std::size_t j = 0; j < t; ++j) dst[j] += src[j];
  }
  for (std::size_t i = 0; i < nb; ++i) {
    count[i + 1] += count[i];
    double* cur = prefix.data() + (i + 1) * t;
    const double* prev = prefix.data() + i * t;
    for (std::size_t j = 0; j < t; ++j) cur[j] += prev[j];
  }

  auto score = [&](std::size_t h, std::size_t e) {
    const std::uint64_t n = count[e] - count[h];
    if (n == 0) return 0.0;
    const double* pe = prefix.data() + e * t;
    const double* ph = prefix.data() + h * t;
    double s2 = 0.0;
    for (std::size_t j = 0; j < t; ++j) {
      const double s = pe[j] - ph[j];
      s2 += s * s;
    }
    const double nd = static_cast<double>(n);
    // Two quotients, not (s2 - n * penalty) / (lambda + n): the rounding decides
    // between groupings whose totals tie algebraically.
    return s2 / (lambda + nd) - nd * penalty / (lambda + nd);
  };

  constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
  std::vector<double> prev(nb + 1, NEG_INF), cur(nb + 1, NEG_INF);
  prev[0] = 0.0;
  std::vector<std::uint32_t> back(k * (nb + 1), 0);
  bool have_best = false;
  double best_total = 0.0;
  std::size_t best_layer = 0;
  for (std::size_t layer = 0; layer < k; ++layer) {
    poll_cancel();  // a layer is up to nb^2 steps
    std::uint32_t* back_row = back.data() + layer * (nb + 1);
    cur[0] = NEG_INF;
    for (std::size_t e = 1; e <= nb; ++e) {
      double best = NEG_INF;
      std::size_t arg = 0;
      for (std::size_t h = 0; h < e; ++h) {
        if (!std::isfinite(prev[h])) continue;
        const double v = prev[h] + score(h, e);
        // Strictly larger only, so ties keep the smallest start and a NaN (overflowing
        // targets) never becomes the best.
        if (v > best) {
          best = v;
          arg = h;
        }
      }
      cur[e] = best;
      back_row[e] = static_cast<std::uint32_t>(arg);
    }
    const double total = cur[nb];
    // Ties keep the fewer groups.
    if (std::isfinite(total) && (!have_best || total > best_total)) {
      have_best = true;
      best_total = total;
      best_layer = layer;
    }
    std::swap(prev, cur);
  }
  if (!have_best) return std::nullopt;

  std::vector<std::size_t> ends;
  std::size_t layer = best_layer;
  std::size_t e = nb;
  for (;;) {
    ends.push_back(e);
    const std::size_t h = back[layer * (nb + 1) + e];
    if (h == 0) break;
    TV_CHECK(layer > 0 && h < e, "merge back pointers out of order");
    e = h;
    --layer;
  }

  BinMerge merge;
  merge.new_edges.reserve(ends.size());
  merge.remap.resize(nb);
  std::size_t start = 0;
  for (std::size_t g = 0; g < ends.size(); ++g) {
    const std::size_t end = ends[ends.size() - 1 - g];
    merge.new_edges.push_back(old_edges[end - 1]);
    for (std::size_t c = start; c < end; ++c) merge.remap[c] = static_cast<std::uint16_t>(g);
    start = end;
  }
  return merge;
}

void apply_bin_merge(BinnedData& binned, std::size_t f, const BinMerge& merge) {
  const std::size_t nr = static_cast<std::size_t>(binned.n_rows);
  TV_CHECK(f < binned.n_features && (f + 1) * nr <= binned.bin_indices.size() &&
               f < binned.bin_edges.size(),
           "merged feature beyond the record");
  const std::vector<std::uint16_t>& remap = merge.remap;
  auto apply = [&](std::uint16_t& c) {
    if (c != MISSING_BIN && c < remap.size()) c = remap[c];
  };
  std::uint16_t* codes = binned.bin_indices.mut().data() + f * nr;
  for (std::size_t r = 0; r < nr; ++r) apply(codes[r]);
  if (f + 1 < binned.non_missing_offsets.size()) {
    const std::uint64_t lo = binned.non_missing_offsets[f];
    const std::uint64_t hi = binned.non_missing_offsets[f + 1];
    TV_CHECK(lo <= hi && hi <= binned.non_missing_bin_values.size(),
             "non-missing offsets beyond the entry lists");
    if (lo < hi) {
      std::vector<std::uint16_t>& values = binned.non_missing_bin_values.mut();
      for (std::uint64_t i = lo; i < hi; ++i) apply(values[i]);
    }
  }
  binned.bin_edges[f] = merge.new_edges;
  // The codes changed at the same size, so a cached transpose would be stale.
  binned.release_row_major_cache();
}

void merge_all_bins_supervised(BinnedData& binned, std::size_t k, std::span<const double> y,
                               std::size_t t, double lambda, double penalty) {
  const std::size_t nf = binned.bin_edges.size();
  std::vector<std::optional<BinMerge>> merges(nf);
  par::parallel_for(nf, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f)
      merges[f] = merge_bins_supervised(binned, f, k, y, t, lambda, penalty);
  });
  for (std::size_t f = 0; f < nf; ++f)
    if (merges[f]) apply_bin_merge(binned, f, *merges[f]);
}

}  // namespace tarvolt
