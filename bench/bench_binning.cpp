// Times the binning of a 10^6 x 50 float64 matrix at 256 bins (the per-fit cost of
// BinnedData::build, then of the row-major code cache) on all available threads;
// best of several runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "binning/binned_data.hpp"
#include "platform/parallel.hpp"

int main(int argc, char** argv) {
  const std::uint64_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const std::uint64_t num_bins = 256;
  const int repeats = 5;

  // Continuous values from a fixed 64-bit LCG, scaled per feature: every column has
  // about n_rows distinct values, the costly case for quantile edges.
  std::vector<double> x(n_rows * n_features);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < x.size(); ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) * 0x1.0p-53;
    x[i] = (u - 0.5) * static_cast<double>(1 + i % n_features);
  }
  const std::vector<bool> cat_features;

  // Also timed: the row-major code cache that training builds next, the rest of the
  // binning cost paid before the first tree.
  double best = 1e300, best_cache = 1e300;
  std::uint64_t checksum = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    tarvolt::BinnedData b =
        tarvolt::BinnedData::build(x, n_rows, n_features, num_bins, cat_features, 0);
    const auto t1 = std::chrono::steady_clock::now();
    b.build_row_major_cache();
    const auto t2 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    best_cache = std::min(best_cache, std::chrono::duration<double>(t2 - t1).count());
    checksum = 0;
    for (const auto& e : b.bin_edges) checksum += e.size();
  }
  const std::size_t threads = tarvolt::par::shared_pool().num_threads();
  std::printf("tarvolt  BinnedData::build       %llu x %llu, %llu bins, %zu threads: %.3f s (edges %llu)\n",
              static_cast<unsigned long long>(n_rows), static_cast<unsigned long long>(n_features),
              static_cast<unsigned long long>(num_bins), threads, best,
              static_cast<unsigned long long>(checksum));
  std::printf("tarvolt  build_row_major_cache   %llu x %llu, %zu threads: %.3f s\n",
              static_cast<unsigned long long>(n_rows), static_cast<unsigned long long>(n_features),
              threads, best_cache);
  return 0;
}
