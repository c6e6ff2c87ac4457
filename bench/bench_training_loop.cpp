// Wall time of a default "binary" fit and of a default
// "regression" fit with one thread and with every thread, and of one plain
// update alone. Run by hand: bench/run_bench_training_loop.sh [rows] [features] [rounds]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "binning/binned_data.hpp"
#include "fit/fit_driver.hpp"
#include "model/model.hpp"
#include "platform/parallel.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"

using namespace tarvolt;
using Clock = std::chrono::steady_clock;

namespace {

// Deterministic for given sizes: the seed is fixed, so both thread counts fit identical data. d
// must be at least 3, because the target reads x[0], x[1] and x[2].
FitInputs make_inputs(std::size_t n, std::size_t d, bool binary, std::size_t rounds) {
  FitInputs in;
  in.n_rows = n;
  in.n_features = d;
  in.n_rounds = rounds;
  in.x.resize(n * d);
  std::uint64_t s = 12345;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits fill a double's mantissa exactly, so draws lie in [0, 1) and never round up
    // to 1.
    return double(s >> 11) * 0x1.0p-53;
  };
  // All features are drawn before any noise, so the binary and regression runs share the same
  // matrix and differ only in y.
  for (double& v : in.x) v = next();
  for (std::size_t r = 0; r < n; ++r) {
    const double* x = &in.x[r * d];
    const double f = std::sin(6.0 * x[0]) + 2.0 * x[1] * x[2] - 0.5 + 0.3 * (next() - 0.5);
    in.y.push_back(binary ? (f > 0.0 ? 1.0 : 0.0) : f);
  }
  return in;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double time_fit(const char* task, const FitInputs& in, std::size_t threads) {
  TarvoltModel m = make_default_model();
  m.task = task;
  // fit_core consumes its inputs, so each run gets a copy; copying and starting the pool happen
  // before the clock starts.
  FitInputs copy = in;
  par::Pool pool(threads);
  const auto t0 = Clock::now();
  pool.install([&] { fit_core(m, std::move(copy)); });
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  const std::size_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
  const std::size_t all = par::shared_pool().num_threads();
  std::printf("%zu rows, %zu features, %zu rounds, %zu threads\n", n, d, rounds, all);
  for (const char* task : {"binary", "regression"}) {
    const FitInputs in = make_inputs(n, d, std::string_view(task) == "binary", rounds);
    const double one = time_fit(task, in, 1);
    const double many = time_fit(task, in, all);
    std::printf("%-10s fit: %8.3f s on 1 thread, %8.3f s on %zu (x%.2f)\n", task, one, many, all,
                one / many);
  }

  // One margin update of a depth-6 tree over every row.
  const FitInputs in = make_inputs(n, d, true, 1);
  TarvoltModel m = make_default_model();
  m.task = "binary";
  FitInputs copy = in;
  // Untimed one-round fit, needed only for a real tree and the binned matrix it reads; m must
  // outlive the reference b.
  fit_core(m, std::move(copy));
  const BinnedData& b = *m.binned;
  // Never reset between calls: the values keep accumulating, which is harmless as only the time is
  // reported.
  std::vector<double> margin(n, 0.0);
  for (std::size_t threads : {std::size_t{1}, all}) {
    par::Pool pool(threads);
    const auto t0 = Clock::now();
    pool.install([&] {
      for (int rep = 0; rep < 10; ++rep)
        add_tree_to_margin(m.trees[0], b, margin, 0.3);
    });
    // Ten calls were timed, so seconds * 1000 / 10 gives ms per call: 0.25 s prints as 25 ms.
    std::printf("margin update: %8.2f ms per call on %zu threads\n",
                seconds_since(t0) * 100.0, threads);
  }
  return 0;
}
