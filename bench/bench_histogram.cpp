// Histogram-building throughput (rows x features per second) on a 10^6 x 50 matrix
// of 256 bins: the row-major fast path and the per-feature general path, for a root
// node and for a half-size child, on 1 thread and on all threads; best of several runs.
// The fast path again with 10% of the codes missing: the missing slot takes code 256,
// so the one-byte codes come with their ninth bits, and every slot sums its rows in
// row order (no row chunks).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "binning/binned_data.hpp"
#include "platform/parallel.hpp"
#include "search/histogram.hpp"

namespace {

using namespace tarvolt;

// Codes drawn uniformly; with missing_percent > 0 that share of them is MISSING_BIN.
BinnedData make_matrix(std::uint64_t n_rows, std::uint64_t n_features, std::uint64_t bins,
                       std::uint64_t missing_percent = 0) {
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  std::vector<std::uint16_t> codes(n_rows * n_features);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& c : codes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<std::uint16_t>((state >> 33) % bins);
    if (((state >> 13) & 0xFFFFF) % 100 < missing_percent) c = MISSING_BIN;
  }
  b.bin_indices = std::move(codes);
  b.bin_edges.assign(n_features, std::vector<double>(bins, 0.0));
  b.is_categorical.assign(n_features, false);
  b.feature_has_missing.assign(n_features, false);
  b.feature_non_missing_count.assign(n_features, static_cast<std::uint32_t>(n_rows));
  for (std::uint64_t f = 0; f < n_features; ++f) {
    const auto column = b.feature_codes(f);
    const auto missing = std::count(column.begin(), column.end(), MISSING_BIN);
    b.feature_has_missing[f] = missing > 0;
    b.feature_non_missing_count[f] = static_cast<std::uint32_t>(n_rows - missing);
  }
  b.non_missing_offsets.assign(n_features + 1, 0);
  b.n_raw_features = n_features;
  return b;
}

double best_seconds(int repeats, const BinnedData& b, const std::vector<double>& g,
                    const std::vector<double>& h, const std::vector<std::uint32_t>& rows,
                    const std::vector<std::uint64_t>& features, NodeHistogram& hist) {
  double best = 1e300;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    build_node_histograms_with_flag(b, g, h, rows, features, false, hist);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const std::uint64_t bins = 256;
  const int repeats = 5;

  BinnedData cached = make_matrix(n_rows, n_features, bins);
  BinnedData plain = cached.clone();
  cached.build_row_major_cache();
  BinnedData missing = make_matrix(n_rows, n_features, bins, 10);
  missing.build_row_major_cache();
  std::vector<double> g(n_rows), h(n_rows);
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    g[r] = static_cast<double>(r % 97) / 97.0 - 0.5;
    h[r] = 1.0 + static_cast<double>(r % 13) / 13.0;
  }
  std::vector<std::uint32_t> root(n_rows), child;
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    root[r] = static_cast<std::uint32_t>(r);
    // A child holding about half the rows, scattered as a split leaves them.
    if (((r * 0x9E3779B97F4A7C15ull) >> 63) == 0) child.push_back(static_cast<std::uint32_t>(r));
  }
  std::vector<std::uint64_t> features(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) features[f] = f;
  HistogramPool pool;
  pool.n_features = n_features;
  pool.stride = bins;
  NodeHistogram hist = pool.take();

  par::Pool one(1);
  const std::size_t all = par::shared_pool().num_threads();
  std::printf("histogram build, %llu rows x %llu features x %llu bins (rows x features / s)\n",
              static_cast<unsigned long long>(n_rows), static_cast<unsigned long long>(n_features),
              static_cast<unsigned long long>(bins));
  struct Case {
    const char* name;
    const BinnedData* b;
    const std::vector<std::uint32_t>* rows;
  };
  const Case cases[] = {{"row-major fast path, root ", &cached, &root},
                        {"row-major fast path, child", &cached, &child},
                        {"per-feature path,    root ", &plain, &root},
                        {"per-feature path,    child", &plain, &child},
                        {"fast path, 10% missing, root ", &missing, &root},
                        {"fast path, 10% missing, child", &missing, &child}};
  for (const Case& c : cases) {
    const double work = static_cast<double>(c.rows->size()) * static_cast<double>(n_features);
    const double s1 = one.install([&] { return best_seconds(repeats, *c.b, g, h, *c.rows, features, hist); });
    const double sn = best_seconds(repeats, *c.b, g, h, *c.rows, features, hist);
    std::printf("  %s  1 thread: %8.3e /s (%.4f s)   %zu threads: %8.3e /s (%.4f s)\n", c.name,
                work / s1, s1, all, work / sn, sn);
  }
  return 0;
}
