// Thread pool behind the parallel loops: workers claim chunk indices from an atomic
// counter, poll briefly between loops and then sleep, and a fork handler makes a
// forked child abandon every pool it inherited.
#include "platform/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/cpu_count.hpp"

namespace tarvolt::par {

namespace {

// How long an idle worker, or a caller waiting for its workers, polls before it
// sleeps. Loops dispatched within this window start without a wake-up, which costs
// tens of microseconds (more on virtual machines); past it an idle pool costs no
// CPU. A tree's loops are separated by serial steps of up to a millisecond or so
// (a partition, a split choice); a window shorter than those put the whole pool to
// sleep between them, and the wake-ups cost about a sixth of a fit's time.
constexpr auto SPIN_TIME = std::chrono::microseconds(1000);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Past this much of the window a poller yields its processor between polls: on a
// machine with more runnable threads than processors, a poller that keeps its
// processor delays the very thread it waits for (or another process), while one
// that yields costs little when nothing else wants to run.
constexpr auto PURE_SPIN_TIME = std::chrono::microseconds(50);

// Polls `done` until it holds or SPIN_TIME has passed; returns its last value.
template <class Pred>
bool spin_until(Pred done) {
  const auto start = std::chrono::steady_clock::now();
  const auto yield_from = start + PURE_SPIN_TIME;
  const auto deadline = start + SPIN_TIME;
  for (;;) {
    for (int k = 0; k < 32; ++k) {
      if (done()) return true;
      cpu_relax();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    if (now >= yield_from) sched_yield();
  }
}

// Bumped in a forked child: a pool of an older generation belongs to the parent,
// whose worker threads do not exist here and whose mutexes may be held forever.
std::atomic<unsigned> g_fork_generation{0};

// One parallel loop; lives on the dispatching thread's stack.
struct Job {
  Job(FunctionRef<void(std::size_t)> b, std::size_t n, CancelToken* t) : body(b), n_chunks(n), token(t) {}
  FunctionRef<void(std::size_t)> body;
  std::size_t n_chunks;
  CancelToken* token;  // the dispatching thread's, polled before each chunk
  alignas(64) std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`
};

}  // namespace

// One thread's scratch objects, by slot.
struct ScratchSet {
  static constexpr std::size_t CAPACITY = 32;
  struct Slot {
    void* object = nullptr;
    void (*drop)(void*) = nullptr;
  };
  std::array<Slot, CAPACITY> slots{};
  ScratchSet() = default;
  ScratchSet(const ScratchSet&) = delete;
  ScratchSet& operator=(const ScratchSet&) = delete;
  ~ScratchSet() {
    for (Slot& s : slots)
      if (s.object != nullptr) s.drop(s.object);
  }
};

struct PoolImpl {
  std::size_t n_threads = 1;
  unsigned generation = 0;
  std::vector<std::thread> workers;
  // Made here, on the thread building the pool, where running out of memory is an
  // exception: one per worker, which uses it for its whole life.
  std::vector<std::unique_ptr<ScratchSet>> worker_scratch;
  std::mutex dispatch;  // one loop at a time owns the workers

  alignas(64) std::atomic<std::uint64_t> epoch{0};  // bumped per dispatched loop and at stop
  std::atomic<Job*> job{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> sleepers{0};
  std::mutex sleep_mutex;
  std::condition_variable wake_cv;

  // Workers that may be touching `job`. The dispatcher clears `job` and then waits
  // for this to reach 0; a worker increments it before it reads `job`, so (all
  // sequentially consistent) a worker either is counted or sees no job.
  alignas(64) std::atomic<int> busy{0};
  std::atomic<bool> caller_waiting{false};
  std::mutex done_mutex;
  std::condition_variable done_cv;

  bool forked_away() const { return generation != g_fork_generation.load(std::memory_order_relaxed); }
};

namespace {

thread_local PoolImpl* t_current = nullptr;
thread_local int t_region_depth = 0;
thread_local ScratchSet* t_scratch = nullptr;

struct RegionGuard {
  RegionGuard() { ++t_region_depth; }
  ~RegionGuard() { --t_region_depth; }
  RegionGuard(const RegionGuard&) = delete;
  RegionGuard& operator=(const RegionGuard&) = delete;
};

// Claims and runs chunks until none is left or one has failed; a failure stops the
// claiming everywhere, chunks already running finish. A stop asked for the loop's
// caller fails the loop at the next chunk.
void run_claimed_chunks(Job& job) {
  const CancelTokenUse use(job.token);
  while (!job.failed.load(std::memory_order_relaxed)) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n_chunks) return;
    try {
      poll_cancel(job.token);
      job.body(i);
    } catch (...) {
      if (!job.failed.exchange(true)) job.error = std::current_exception();
    }
  }
}

// Waits until the epoch moves past `seen` and returns the value it saw.
std::uint64_t wait_for_dispatch(PoolImpl& p, std::uint64_t seen) {
  std::uint64_t now = seen;
  auto ready = [&] { return (now = p.epoch.load()) != seen; };
  if (spin_until(ready)) return now;
  std::unique_lock<std::mutex> lk(p.sleep_mutex);
  p.sleepers.fetch_add(1);
  p.wake_cv.wait(lk, ready);
  p.sleepers.fetch_sub(1);
  return now;
}

void wake_workers(PoolImpl& p, std::size_t wanted) {
  if (p.sleepers.load() == 0) return;
  // Taking the lock orders this notify after any sleeper's predicate check.
  { std::lock_guard<std::mutex> lk(p.sleep_mutex); }
  if (wanted >= p.workers.size()) {
    p.wake_cv.notify_all();
  } else {
    for (std::size_t k = 0; k < wanted; ++k) p.wake_cv.notify_one();
  }
}

void leave_job(PoolImpl& p) {
  if (p.busy.fetch_sub(1) == 1 && p.caller_waiting.load()) {
    { std::lock_guard<std::mutex> lk(p.done_mutex); }
    p.done_cv.notify_all();
  }
}

// The caller keeps running its stop check while it waits: its workers may be busy
// with long chunks for seconds, and they only learn of a stop that the caller asked.
void wait_for_workers(PoolImpl& p, CancelToken* token) {
  auto idle = [&] { return p.busy.load() == 0; };
  if (spin_until(idle)) return;
  std::unique_lock<std::mutex> lk(p.done_mutex);
  p.caller_waiting.store(true);
  if (token == nullptr) {
    p.done_cv.wait(lk, idle);
  } else {
    const auto interval = std::chrono::milliseconds(CANCEL_CHECK_INTERVAL_MS);
    while (!p.done_cv.wait_for(lk, interval, idle)) {
      // The check may wait for the interpreter lock: never while holding ours. It may
      // also run a signal handler that calls into the library: as inside a chunk, its
      // loops run inline, never waiting for the workers this caller holds.
      lk.unlock();
      {
        RegionGuard region;
        (void)cancel_requested(token);
      }
      lk.lock();
    }
  }
  p.caller_waiting.store(false);
}

void worker_main(PoolImpl* p, ScratchSet* scratch) {
  t_current = p;
  t_region_depth = 1;  // every loop met on a worker is nested and runs inline
  t_scratch = scratch;
  reserve_thread_exception_state();
  std::uint64_t seen = 0;
  for (;;) {
    // `stop` is read after the epoch: an epoch that includes the stop's bump
    // always comes with `stop` visible, so no worker sleeps through it.
    seen = wait_for_dispatch(*p, seen);
    if (p->stop.load()) return;
    p->busy.fetch_add(1);
    if (Job* job = p->job.load()) run_claimed_chunks(*job);
    leave_job(*p);
  }
}

void stop_workers(PoolImpl& p) {
  p.stop.store(true);
  p.epoch.fetch_add(1);
  { std::lock_guard<std::mutex> lk(p.sleep_mutex); }
  p.wake_cv.notify_all();
  for (auto& w : p.workers) w.join();
  p.workers.clear();
}

// The shared pool is reached through an atomic pointer rather than std::call_once or
// a function-local static: the child of a fork must be able to forget it and build a
// new one, and must not block on a guard another (vanished) thread held at the fork.
std::atomic<Pool*> g_shared{nullptr};
std::mutex g_shared_mutex;
Pool* g_inline = nullptr;  // stands in for the shared pool while it cannot start; under g_shared_mutex

void forget_pools_in_child() {
  g_fork_generation.fetch_add(1);
  // The parent's threads are gone: the old shared pool is leaked, never joined, and
  // the mutex is re-created in case a vanished thread held it.
  new (&g_shared_mutex) std::mutex();
  g_shared.store(nullptr);
}

[[maybe_unused]] const int g_atfork_registered = pthread_atfork(nullptr, nullptr, forget_pools_in_child);

}  // namespace

namespace {

// Blocks every asynchronous signal on the calling thread for the guard's lifetime, so
// that threads started meanwhile inherit the mask: a signal sent to the process
// (Ctrl-C) then reaches a thread that acts on it, never a worker. Signals raised by a
// fault on the thread itself stay open to their handlers, and so does a sampling
// profiler's timer, which must be able to land on whichever thread is busy.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPROF}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

bool run_detached(void (*run)(void*), void* arg) noexcept {
  try {
    const AsyncSignalsBlocked blocked;
    std::thread(run, arg).detach();
    return true;
  } catch (...) {
    return false;
  }
}

Pool::Pool(std::size_t n_threads) : impl_(std::make_unique<PoolImpl>()) {
  PoolImpl& p = *impl_;
  p.n_threads = n_threads == 0 ? 1 : n_threads;
  p.generation = g_fork_generation.load();
  p.workers.reserve(p.n_threads - 1);
  p.worker_scratch.reserve(p.n_threads - 1);
  for (std::size_t k = 1; k < p.n_threads; ++k) p.worker_scratch.push_back(std::make_unique<ScratchSet>());
  const AsyncSignalsBlocked blocked;
  try {
    for (std::size_t k = 1; k < p.n_threads; ++k)
      p.workers.emplace_back(worker_main, &p, p.worker_scratch[k - 1].get());
  } catch (const std::system_error& e) {
    stop_workers(p);
    throw std::runtime_error(e.what());
  } catch (...) {
    stop_workers(p);
    throw;
  }
}

Pool::~Pool() {
  if (!impl_) return;
  if (impl_->forked_away()) {
    // Inherited from the parent: its threads do not exist here, joining would hang
    // and destroying a joinable std::thread would terminate. Leak it.
    (void)impl_.release();
    return;
  }
  stop_workers(*impl_);
}

std::size_t Pool::num_threads() const { return impl_->n_threads; }

void reserve_thread_exception_state() {
  // The count is read from that state; the empty asm keeps the call, which the
  // compiler may otherwise drop as free of effects.
  const int n = std::uncaught_exceptions();
  asm volatile("" : : "r"(n));
}

Pool::InstallGuard::InstallGuard(Pool& p) : previous(t_current) {
  reserve_thread_exception_state();
  if (t_scratch == nullptr) {
    scratch = std::make_unique<ScratchSet>();
    t_scratch = scratch.get();
  }
  t_current = p.impl_.get();
}

Pool::InstallGuard::~InstallGuard() {
  t_current = previous;
  if (scratch) t_scratch = nullptr;
}

Pool& shared_pool() {
  if (Pool* p = g_shared.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lk(g_shared_mutex);
  Pool* p = g_shared.load(std::memory_order_relaxed);
  if (p == nullptr) {
    const std::size_t cpus = available_cpu_count();
    try {
      // Never deleted: its workers may still be polling while static objects are
      // destroyed at exit.
      p = new Pool(cpus == 0 ? 1 : cpus);
    } catch (const std::exception&) {
      // Its threads cannot start (an address-space or thread limit, little memory
      // left): loops run on the calling thread, with the same results, until a later
      // call can start them. A pool of one thread starts none.
      if (g_inline == nullptr) g_inline = new Pool(1);
      return *g_inline;
    }
    g_shared.store(p, std::memory_order_release);
  }
  return *p;
}

std::size_t current_num_threads() {
  return t_current != nullptr ? t_current->n_threads : shared_pool().num_threads();
}

bool in_parallel_region() { return t_region_depth > 0; }

void run_chunks(std::size_t n_chunks, FunctionRef<void(std::size_t)> body) {
  if (n_chunks == 0) return;
  CancelToken* const token = current_cancel_token();
  poll_cancel(token);
  if (n_chunks == 1) {
    body(0);
    return;
  }
  PoolImpl* p = t_current;
  if (p == nullptr && t_region_depth == 0) p = shared_pool().impl_.get();
  if (t_region_depth > 0 || p->workers.empty() || p->forked_away()) {
    RegionGuard region;
    for (std::size_t i = 0; i < n_chunks; ++i) {
      if (i > 0) poll_cancel(token);
      body(i);
    }
    return;
  }

  std::unique_lock<std::mutex> owner(p->dispatch);
  Job job(body, n_chunks, token);
  p->job.store(&job);
  p->epoch.fetch_add(1);
  wake_workers(*p, n_chunks - 1);
  {
    RegionGuard region;
    run_claimed_chunks(job);
  }
  p->job.store(nullptr);
  wait_for_workers(*p, token);
  owner.unlock();
  if (job.error) std::rethrow_exception(job.error);
  // A stop the wait asked for after the workers' last polls: the call must still end.
  if (token != nullptr && token->stopped.load(std::memory_order_relaxed)) throw Cancelled{};
}

namespace detail {

std::size_t next_scratch_slot() {
  static std::atomic<std::size_t> next{0};
  const std::size_t slot = next.fetch_add(1);
  if (slot >= ScratchSet::CAPACITY) throw std::logic_error("more kinds of thread scratch than ScratchSet holds");
  return slot;
}

void* scratch_object(std::size_t slot, void* (*make)(), void (*drop)(void*)) {
  ScratchSet* set = t_scratch;
  if (set == nullptr && make == nullptr) return nullptr;
  if (set == nullptr) {
    // A thread outside any pool and any install: its set lives as long as the thread.
    struct OwnSet {
      std::unique_ptr<ScratchSet> set;
      ~OwnSet() {
        if (t_scratch == set.get()) t_scratch = nullptr;
      }
    };
    thread_local OwnSet own;
    if (!own.set) own.set = std::make_unique<ScratchSet>();
    set = t_scratch = own.set.get();
  }
  ScratchSet::Slot& s = set->slots[slot];
  if (s.object == nullptr && make != nullptr) {
    s.object = make();
    s.drop = drop;
  }
  return s.object;
}

}  // namespace detail

std::size_t adaptive_chunk(std::size_t n) {
  const std::size_t pieces = current_num_threads() * 4;
  const std::size_t c = (n + pieces - 1) / pieces;
  return c == 0 ? 1 : c;
}

}  // namespace tarvolt::par
