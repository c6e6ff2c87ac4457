// Worker pools and the data-parallel loops every subsystem uses.
//
// A pool is "current" on a thread while `Pool::install` runs there; outside any
// install the process-wide shared pool is current. A loop started on a pool worker
// (a nested loop) runs inline on that worker. No loop result depends on the
// thread count: map results are stored by index, for-each chunk boundaries come
// from the caller's chunk size, and best-of reductions keep the earlier candidate
// unless a later one is strictly better.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvolt::par {

// Non-owning reference to a callable, so the dispatch path never allocates.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

struct PoolImpl;

// A pool of worker threads. The thread that installs the pool takes part in its
// loops, so a pool of n threads starts n - 1 workers.
class Pool {
 public:
  explicit Pool(std::size_t n_threads);  // throws std::runtime_error when threads cannot start
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t num_threads() const;

  // Runs f on the calling thread with this pool current, and returns its result.
  template <class F>
  decltype(auto) install(F&& f) {
    InstallGuard guard(*this);
    return std::forward<F>(f)();
  }

 private:
  struct InstallGuard {
    explicit InstallGuard(Pool& p);
    ~InstallGuard();
    Pool* previous;
  };
  friend void run_chunks(std::size_t, FunctionRef<void(std::size_t)>);
  std::unique_ptr<PoolImpl> impl_;
};

// The process-wide pool: one thread per available CPU, built on first use, rebuilt
// in a child process after fork.
Pool& shared_pool();

// Thread count of the pool current on the calling thread (1 inside a nested loop's
// inline run is not reported: this is the pool's size).
std::size_t current_num_threads();

// True while the calling thread is running a chunk of a parallel loop.
bool in_parallel_region();

// Runs body(i) for every i in [0, n_chunks) on the current pool and returns once
// all have finished. The first exception thrown by a body is rethrown here after
// the others have stopped.
void run_chunks(std::size_t n_chunks, FunctionRef<void(std::size_t)> body);

// body(begin, end) over consecutive ranges of `chunk` indices (the last may be
// shorter). Chunk boundaries depend only on n and chunk.
template <class F>
void parallel_for(std::size_t n, std::size_t chunk, F&& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  run_chunks(n_chunks, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    const std::size_t end = begin + chunk < n ? begin + chunk : n;
    body(begin, end);
  });
}

// Chunk size that splits n items into a few pieces per thread of the current pool.
std::size_t adaptive_chunk(std::size_t n);

// f(i) for i in [0, n), results in index order. Blocks are sized adaptively; the
// result does not depend on the blocking since each index is computed alone.
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f) {
  std::vector<T> out(n);
  parallel_for(n, adaptive_chunk(n), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = f(i);
  });
  return out;
}

// Zipped chunked for-each over several slices of equal length: body(begin, end)
// sees the same index range of every slice, so the caller indexes each slice.
// Kept as a thin name for readability at call sites.
template <class F>
void parallel_for_each_chunk(std::size_t len, std::size_t chunk, F&& body) {
  parallel_for(len, chunk, std::forward<F>(body));
}

// Order-preserving best-of reduce over [0, n): the list is split recursively into
// halves down to `grain` items; each piece folds its items in order starting from
// `empty` with fold(acc, i); two partial results combine as
// better(later, earlier) ? later : earlier, so the earlier candidate wins ties and
// a candidate that never compares better (NaN gain) never wins.
template <class C, class Fold, class Better>
C parallel_best_of(std::size_t n, std::size_t grain, const C& empty, Fold&& fold, Better&& better) {
  if (grain == 0) grain = 1;
  const std::size_t n_pieces = (n + grain - 1) / grain;
  if (n_pieces <= 1 || current_num_threads() <= 1 || in_parallel_region()) {
    C acc = empty;
    for (std::size_t i = 0; i < n; ++i) acc = fold(std::move(acc), i);
    return acc;
  }
  std::vector<C> partial(n_pieces, empty);
  parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
    C acc = empty;
    for (std::size_t i = b; i < e; ++i) acc = fold(std::move(acc), i);
    partial[b / grain] = std::move(acc);
  });
  C best = std::move(partial[0]);
  for (std::size_t p = 1; p < n_pieces; ++p)
    if (better(partial[p], best)) best = std::move(partial[p]);
  return best;
}

}  // namespace tarvolt::par
