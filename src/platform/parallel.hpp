// Worker pools and the data-parallel loops every subsystem uses.
//
// A pool is "current" on a thread while `Pool::install` runs there; outside any
// install the process-wide shared pool is current. A loop started on a pool worker
// or inside a running chunk (a nested loop) runs inline on that thread. No loop
// result depends on the thread count: map results are stored by index, for-each
// chunk boundaries come from the caller's chunk size, and best-of reductions keep
// the earlier candidate unless a later one is strictly better.
//
// Several threads may run loops on one pool at once; they take its workers one loop
// at a time. After fork() the child never touches pools that existed in the parent:
// such a pool runs its loops inline there and its destructor does not join, and the
// shared pool is built anew on first use in the child.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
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
struct ScratchSet;

// A pool of worker threads. The thread that installs the pool takes part in its
// loops, so a pool of n threads starts n - 1 workers (Pool(0) is Pool(1)). A pool
// must not be destroyed while a loop runs on it.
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
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;
    PoolImpl* previous;
    std::unique_ptr<ScratchSet> scratch;  // the installing thread's, when it had none
  };
  friend void run_chunks(std::size_t, FunctionRef<void(std::size_t)>);
  std::unique_ptr<PoolImpl> impl_;
};

namespace detail {
std::size_t next_scratch_slot();
void* scratch_object(std::size_t slot, void* (*make)(), void (*drop)(void*));
template <class T>
std::size_t scratch_slot() {
  static const std::size_t slot = next_scratch_slot();
  return slot;
}
}  // namespace detail

// The calling thread's own T, default-constructed on its first use there and kept for
// its next (each type is one object per thread: give each use its own type). Used for
// buffers that hot loops reuse between calls instead of `thread_local`: a pool worker's
// objects belong to its pool and go with it, those of a thread running
// Pool::install to the outermost install, and any other thread's live until it ends.
// Creating one only ever fails with std::bad_alloc, never by ending the process, as
// the runtime's lazily allocated thread-local storage of a loaded module would.
template <class T>
T& thread_scratch() {
  return *static_cast<T*>(detail::scratch_object(
      detail::scratch_slot<T>(), []() -> void* { return new T(); }, [](void* p) { delete static_cast<T*>(p); }));
}

// The calling thread's T if it has one, else nullptr; never allocates (for releasing
// buffers from destructors).
template <class T>
T* existing_thread_scratch() {
  return static_cast<T*>(detail::scratch_object(detail::scratch_slot<T>(), nullptr, nullptr));
}

// Makes the C++ runtime allocate the calling thread's exception state now. That
// storage comes from the C library on the thread's first exception, and when it
// cannot be had the process ends. Done while a thread starts a long call (memory is
// still plentiful), running out of memory later ends in std::bad_alloc instead.
// Pool workers and every thread entering Pool::install do this themselves.
void reserve_thread_exception_state();

// Runs run(arg) on a new detached thread that no asynchronous signal reaches; false
// when the thread cannot start (run is then not called).
bool run_detached(void (*run)(void*), void* arg) noexcept;

// Moves `victim` away and destroys it on a thread of its own. For a call that is
// being cancelled: tables of millions of separately allocated entries take seconds
// to free, and the caller asked for the call to end now. Without a thread, or the
// memory to move it, `victim` is left to be destroyed where it is.
template <class T>
void destroy_in_background(T& victim) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  T* moved = new (std::nothrow) T(std::move(victim));
  if (moved == nullptr) return;
  if (!run_detached([](void* p) { delete static_cast<T*>(p); }, moved)) delete moved;
}

// The process-wide pool: one thread per available CPU, built on first use, rebuilt
// in a child process after fork.
Pool& shared_pool();

// Thread count of the pool current on the calling thread. This is the pool's size,
// also on a worker or inside a chunk where nested loops run inline.
std::size_t current_num_threads();

// True while the calling thread is running a chunk of a parallel loop.
bool in_parallel_region();

// Runs body(i) for every i in [0, n_chunks) on the current pool and returns once
// all have finished. Once a body throws, no further chunk starts; the first
// exception is rethrown here after the chunks already running have finished. A
// single chunk runs as a plain call on the calling thread.
void run_chunks(std::size_t n_chunks, FunctionRef<void(std::size_t)> body);

// body(begin, end) over consecutive ranges of `chunk` indices (the last may be
// shorter). Chunk boundaries depend only on n and chunk.
template <class F>
void parallel_for(std::size_t n, std::size_t chunk, F&& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const std::size_t n_chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  run_chunks(n_chunks, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    const std::size_t end = chunk < n - begin ? begin + chunk : n;
    body(begin, end);
  });
}

// body(begin, end) over [0, n): one inline call below `parallel_from` items, else
// chunks of `chunk` items on the current pool. For loops whose items are computed
// alone, so the choice never changes a result.
template <class F>
void parallel_for_from(std::size_t n, std::size_t parallel_from, std::size_t chunk, F&& body) {
  if (n == 0) return;
  if (n < parallel_from) {
    body(std::size_t{0}, n);
    return;
  }
  parallel_for(n, chunk, std::forward<F>(body));
}

// body(i) for every i in [0, n), in chunks of `chunk` indices as parallel_for_from
// shares them out.
template <class F>
void for_each_index(std::size_t n, std::size_t parallel_from, std::size_t chunk, F&& body) {
  parallel_for_from(n, parallel_from, chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) body(i);
  });
}

// Chunk size that splits n items into a few pieces per thread of the current pool.
std::size_t adaptive_chunk(std::size_t n);

// From this many bytes assign_written shares the writing over the pool.
inline constexpr std::size_t WRITTEN_PARALLEL_MIN_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t WRITTEN_CHUNK_BYTES = std::size_t{1} << 18;

// Empties v and gives it room for n elements; storage it has to allocate is touched
// (zeroed) across the pool first, so that the faults of its fresh pages are not all
// taken on this thread. resize() then creates the elements on pages already present.
template <class T>
void reserve_touched(std::vector<T>& v, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  v.clear();
  if (v.capacity() >= n) return;
  std::vector<T>().swap(v);
  v.reserve(n);
  unsigned char* raw = reinterpret_cast<unsigned char*>(v.data());
  parallel_for(n * sizeof(T), WRITTEN_CHUNK_BYTES,
               [raw](std::size_t b, std::size_t e) { std::memset(raw + b, 0, e - b); });
}

// Makes v n elements, then write(begin, end) writes elements [begin, end) of it, each
// element by one call and independently of the others. A long vector is written in
// chunks over the pool, its fresh pages touched there first: the buffers training
// refills for every tree (row lists, leaf maps) would otherwise take their page
// faults and their writing on this thread alone while the workers wait. Elements v
// already has are only written over; only those it gains are created first.
template <class T, class Write>
void assign_written(std::vector<T>& v, std::size_t n, Write&& write) {
  const bool across = n * sizeof(T) >= WRITTEN_PARALLEL_MIN_BYTES &&
                      current_num_threads() > 1 && !in_parallel_region();
  if (v.size() != n) {
    if (across && v.capacity() < n) reserve_touched(v, n);
    v.resize(n);
  }
  if (!across) {
    if (n > 0) write(std::size_t{0}, n);
    return;
  }
  parallel_for(n, std::max<std::size_t>(1, WRITTEN_CHUNK_BYTES / sizeof(T)), write);
}

// v = src, written as assign_written writes.
template <class T>
void assign_copy(std::vector<T>& v, std::span<const T> src) {
  assign_written(v, src.size(), [&v, src](std::size_t b, std::size_t e) {
    std::copy(src.begin() + static_cast<std::ptrdiff_t>(b),
              src.begin() + static_cast<std::ptrdiff_t>(e),
              v.begin() + static_cast<std::ptrdiff_t>(b));
  });
}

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

// Order-preserving best-of reduce over [0, n): the range is cut into consecutive
// pieces of `grain` items; each piece folds its items in order starting from `empty`
// with fold(acc, i); the partial results combine in piece order as
// better(later, earlier) ? later : earlier, so the earlier candidate wins ties and a
// candidate that never compares better (NaN gain) never wins. The pieces and their
// combination are the same whether they run on one thread or many, so the result
// never depends on the thread count. (Combining in piece order gives the same winner
// as a recursive split into halves with the same pairwise rule.)
template <class C, class Fold, class Better>
C parallel_best_of(std::size_t n, std::size_t grain, const C& empty, Fold&& fold, Better&& better) {
  if (grain == 0) grain = 1;
  if (n == 0) return empty;
  const std::size_t n_pieces = n / grain + (n % grain != 0 ? 1 : 0);
  auto fold_piece = [&](std::size_t p) {
    const std::size_t b = p * grain;
    const std::size_t e = grain < n - b ? b + grain : n;
    C acc = empty;
    for (std::size_t i = b; i < e; ++i) acc = fold(std::move(acc), i);
    return acc;
  };
  if (n_pieces == 1 || in_parallel_region() || current_num_threads() <= 1) {
    C best = fold_piece(0);
    for (std::size_t p = 1; p < n_pieces; ++p) {
      C cand = fold_piece(p);
      if (better(cand, best)) best = std::move(cand);
    }
    return best;
  }
  std::vector<C> partial(n_pieces, empty);
  run_chunks(n_pieces, [&](std::size_t p) { partial[p] = fold_piece(p); });
  C best = std::move(partial[0]);
  for (std::size_t p = 1; p < n_pieces; ++p)
    if (better(partial[p], best)) best = std::move(partial[p]);
  return best;
}

}  // namespace tarvolt::par
