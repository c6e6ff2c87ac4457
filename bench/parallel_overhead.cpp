// Cost of one empty parallel loop on our pool beside an OpenMP `parallel for` of the
// same shape: back to back, after 10 us of serial work (within the workers' polling
// window) and after 1 ms (idle workers have gone to sleep). Run by hand:
//   bench/run_parallel_overhead.sh [threads] [chunks] [repetitions]
#include <omp.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/parallel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Serial work between loops, as a busy wait so the caller's core stays busy.
void serial_gap(std::chrono::microseconds gap) {
  if (gap.count() == 0) return;
  const auto until = Clock::now() + gap;
  while (Clock::now() < until) {
  }
}

// Mean nanoseconds per loop, the gap itself not counted.
template <class Loop>
double time_loops(long reps, std::chrono::microseconds gap, Loop loop) {
  for (long r = 0; r < reps / 10 + 1; ++r) loop();  // warm up
  double total = 0;
  for (long r = 0; r < reps; ++r) {
    serial_gap(gap);
    const auto t0 = Clock::now();
    loop();
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  return total / static_cast<double>(reps);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : omp_get_max_threads();
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 8;
  const long reps = argc > 3 ? std::atol(argv[3]) : 100000;
  if (threads < 1 || chunks < 1 || reps < 1) {
    std::fprintf(stderr, "usage: %s [threads] [chunks] [repetitions]\n", argv[0]);
    return 2;
  }
  std::printf("empty parallel loop of %d chunks on %d threads, %ld repetitions\n", chunks, threads, reps);
  std::printf("%-34s %14s %14s %14s\n", "", "back to back", "after 10 us", "after 1 ms");

  const auto short_gap = std::chrono::microseconds(10);
  const auto gap = std::chrono::microseconds(1000);
  const long short_gap_reps = reps / 5 + 1;
  const long gap_reps = reps / 100 + 1;

  // Each runtime is measured alone so that the other's polling threads do not
  // compete for the cores.
  {
    tarvolt::par::Pool pool(static_cast<std::size_t>(threads));
    pool.install([&] {
      auto loop = [&] {
        tarvolt::par::run_chunks(static_cast<std::size_t>(chunks), [](std::size_t) { asm volatile("" ::: "memory"); });
      };
      const double hot = time_loops(reps, std::chrono::microseconds(0), loop);
      const double warm = time_loops(short_gap_reps, short_gap, loop);
      const double cold = time_loops(gap_reps, gap, loop);
      std::printf("%-34s %11.0f ns %11.0f ns %11.0f ns\n", "tarvolt pool (run_chunks)", hot, warm, cold);
    });
  }

  auto omp_static = [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < chunks; ++i) asm volatile("" ::: "memory");
  };
  auto omp_dynamic = [&] {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int i = 0; i < chunks; ++i) asm volatile("" ::: "memory");
  };
  const double s_hot = time_loops(reps, std::chrono::microseconds(0), omp_static);
  const double s_warm = time_loops(short_gap_reps, short_gap, omp_static);
  const double s_cold = time_loops(gap_reps, gap, omp_static);
  std::printf("%-34s %11.0f ns %11.0f ns %11.0f ns\n", "OpenMP parallel for, static", s_hot, s_warm, s_cold);
  const double d_hot = time_loops(reps, std::chrono::microseconds(0), omp_dynamic);
  const double d_warm = time_loops(short_gap_reps, short_gap, omp_dynamic);
  const double d_cold = time_loops(gap_reps, gap, omp_dynamic);
  std::printf("%-34s %11.0f ns %11.0f ns %11.0f ns\n", "OpenMP parallel for, dynamic 1", d_hot, d_warm, d_cold);
  return 0;
}
