// Tests of the worker pools and parallel loops: thread-count independence, nesting,
// exceptions, concurrent callers, and use from a forked child.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_count.hpp"
#include "platform/parallel.hpp"

namespace {

namespace par = tarvolt::par;

// Marks "no index yet" in the best-of loops. As the largest size_t it would win any plain
// comparison, so the callbacks that use it as a running index test for it first.
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// Test data is computed from the index alone, with no generator state, so it does not depend on
// which thread asks or in what order. Each step can be undone, so different inputs give different
// outputs; 0 stays 0.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Hashes the raw bytes, so 0.0 and -0.0 count as different and equal NaN bits as equal, which
// comparing floats with == would not do. T must have no padding bytes, because their content would
// enter the hash.
template <class T>
std::uint64_t fingerprint(const std::vector<T>& v) {
  std::uint64_t h = 1469598103934665603ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ bytes[i]) * 1099511628211ULL;
  return h;
}

// Linux lists one directory per live thread here. Zero means the listing could not be opened,
// since the calling thread itself is always counted otherwise.
std::size_t count_process_threads() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The thread count once it settles at `expected`: a joined thread may stay listed
// in /proc for a moment after join returns.
std::size_t settled_thread_count(std::size_t expected) {
  // After five seconds the last count is returned as it is, so the caller's comparison fails with
  // the real number instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t n = count_process_threads();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = count_process_threads();
  }
  return n;
}

// Runs n chunks that each wait until all n have started: succeeds only if n threads
// of the current pool really run at once. Returns the distinct threads seen.
std::size_t threads_running_together(std::size_t n) {
  std::atomic<std::size_t> arrived{0};
  std::atomic<bool> timed_out{false};
  std::mutex m;
  std::set<std::thread::id> ids;
  // A thread that has started a chunk stays in it until all n have arrived. With fewer than n
  // threads the remaining chunks can't start, and the count stays short until the deadline.
  par::run_chunks(n, [&](std::size_t) {
    {
      // The lock is released before the wait below. Holding it there would keep the other threads
      // from registering, and nobody would ever see n arrivals.
      std::lock_guard<std::mutex> lk(m);
      ids.insert(std::this_thread::get_id());
    }
    arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  // Zero can't equal the positive thread count a caller expects, so a timeout shows up as a failed
  // comparison.
  return timed_out ? 0 : ids.size();
}

// ---- Thread-count independence -------------------------------------------------

struct Candidate {
  float gain;
  std::size_t index;
};

// Everything one run of the loops produces, kept so that runs on different thread counts can be
// compared bit by bit.
struct LoopResults {
  std::vector<float> mapped;
  std::vector<float> zipped_out;
  std::vector<float> chunk_sums;
  float total;
  // How often each index was visited. A plain int is enough while each index belongs to a single
  // chunk.
  std::vector<int> visits;
  Candidate best;
  Candidate best_all_nan;
};

// SetUp fills the inputs once per test and run_all only reads them, so all thread counts work on
// the same data.
class Determinism : public ::testing::Test {
 protected:
  static constexpr std::size_t N = 1000000;
  // 1000000 over 4096 gives 244 full chunks and a last one of 576 elements.
  static constexpr std::size_t CHUNK = 4096;  // does not divide N: the last chunk is short
  static constexpr std::size_t GRAIN = 1000;

  void SetUp() override {
    a.resize(N);
    b.resize(N);
    gains.resize(N);
    for (std::size_t i = 0; i < N; ++i) {
      // Offsets of 0, N, 2N and 3N into mix keep the four sets of numbers apart.
      a[i] = static_cast<float>(mix(i) % 100003) / 7.0f;
      b[i] = static_cast<float>(mix(i + N) % 997) * 0.013f - 3.0f;
      // 1000 distinct values: every gain is tied with about a thousand others.
      gains[i] = static_cast<float>(mix(2 * N + i) % 1000);
      // Roughly one gain in thirteen becomes NaN, so NaN also turns up in the middle of pieces.
      if (mix(3 * N + i) % 13 == 0) gains[i] = std::nanf("");
    }
    // A run of NaN across whole pieces, before the first maximum.
    for (std::size_t i = 5 * GRAIN; i < 8 * GRAIN; ++i) gains[i] = std::nanf("");
  }

  // The loops use whichever pool is current, so the thread count is chosen by calling this inside
  // Pool::install.
  LoopResults run_all() const {
    LoopResults r;
    r.mapped = par::parallel_map<float>(N, [&](std::size_t i) { return a[i] * b[i] + a[i]; });

    r.zipped_out.assign(N, 0.0f);
    r.visits.assign(N, 0);
    // Rounded up: (1000000 + 4095) / 4096 is 245 slots, one for each chunk.
    r.chunk_sums.assign((N + CHUNK - 1) / CHUNK, -1.0f);
    par::parallel_for_each_chunk(N, CHUNK, [&](std::size_t begin, std::size_t end) {
      float s = 0.0f;
      for (std::size_t i = begin; i < end; ++i) {
        r.zipped_out[i] = a[i] - b[i];
        s += a[i] * b[i];
        ++r.visits[i];
      }
      // Chunks begin at multiples of CHUNK, so the division gives each its own slot, for example
      // 8192 goes to slot 2, and no lock is needed.
      r.chunk_sums[begin / CHUNK] = s;
    });
    r.total = 0.0f;
    // Added serially in chunk order. Float addition depends on order, so summing chunks as they
    // finish could change the last bits from run to run.
    for (float s : r.chunk_sums) r.total += s;

    // The strict comparison keeps the first of several equal gains and skips NaN, because any
    // comparison with NaN is false.
    auto fold = [&](Candidate acc, std::size_t i) {
      return gains[i] > acc.gain ? Candidate{gains[i], i} : acc;
    };
    // Joins the results of two pieces. A tie keeps the earlier piece, which together with the
    // strict fold gives the lowest index of the maximum, wherever the pieces are cut.
    auto better = [](const Candidate& later, const Candidate& earlier) { return later.gain > earlier.gain; };
    // Every gain that is a number beats minus infinity. A piece with nothing but NaN hands this
    // value back unchanged and then loses to any real candidate.
    const Candidate empty{-std::numeric_limits<float>::infinity(), NONE};
    r.best = par::parallel_best_of(N, GRAIN, empty, fold, better);

    auto fold_nan = [&](Candidate acc, std::size_t i) {
      const float g = std::nanf("");
      return g > acc.gain ? Candidate{g, i} : acc;
    };
    r.best_all_nan = par::parallel_best_of(N, GRAIN, empty, fold_nan, better);
    return r;
  }

  std::vector<float> a, b, gains;
};

TEST_F(Determinism, LoopsGiveBitIdenticalResultsFor1_2And8Threads) {
  // Serial references: the per-chunk float sums fix the rounding, and the best is
  // the first index of the largest non-NaN gain.
  std::size_t ref_best = NONE;
  for (std::size_t i = 0; i < N; ++i)
    if (!std::isnan(gains[i]) && (ref_best == NONE || gains[i] > gains[ref_best])) ref_best = i;
  // Gains are taken modulo 1000, so 999 is the highest possible; this confirms that the data
  // reaches it.
  ASSERT_EQ(gains[ref_best], 999.0f);
  std::vector<float> ref_chunk_sums;
  // The same boundaries and the same order inside a chunk as the parallel loop; another grouping
  // would round differently and the fingerprints would not match.
  for (std::size_t begin = 0; begin < N; begin += CHUNK) {
    float s = 0.0f;
    for (std::size_t i = begin; i < std::min(N, begin + CHUNK); ++i) s += a[i] * b[i];
    ref_chunk_sums.push_back(s);
  }

  std::vector<LoopResults> results;
  for (std::size_t threads : {1, 2, 8}) {
    par::Pool pool(threads);
    results.push_back(pool.install([&] { return run_all(); }));
    // This reference is valid only until the next push_back, which may move the vector's storage.
    const LoopResults& r = results.back();
    SCOPED_TRACE("threads " + std::to_string(threads));
    EXPECT_EQ(r.best.index, ref_best);
    EXPECT_EQ(r.best.gain, 999.0f);
    EXPECT_EQ(r.best_all_nan.index, NONE);
    EXPECT_TRUE(std::isinf(r.best_all_nan.gain));
    EXPECT_TRUE(std::all_of(r.visits.begin(), r.visits.end(), [](int v) { return v == 1; }));
    EXPECT_EQ(fingerprint(r.chunk_sums), fingerprint(ref_chunk_sums));
    // A sample of 101 indices ties the output to the formula. The fingerprints further down
    // compare the full vectors, but only between thread counts.
    for (std::size_t i = 0; i < N; i += 9973) {
      EXPECT_EQ(r.mapped[i], a[i] * b[i] + a[i]);
      EXPECT_EQ(r.zipped_out[i], a[i] - b[i]);
    }
  }
  for (std::size_t k = 1; k < results.size(); ++k) {
    EXPECT_EQ(fingerprint(results[k].mapped), fingerprint(results[0].mapped));
    EXPECT_EQ(fingerprint(results[k].zipped_out), fingerprint(results[0].zipped_out));
    // Compares the bits of the totals, which is stricter than float equality.
    EXPECT_EQ(std::memcmp(&results[k].total, &results[0].total, sizeof(float)), 0);
    EXPECT_EQ(results[k].best.index, results[0].best.index);
  }
}

// A chunk size of 0 acts as 1, a size above n gives one range, and n of 0 gives no call. In the
// NONE row the usual n + chunk - 1 would wrap to 8 and come out as zero chunks, losing the whole
// loop.
TEST(ParallelFor, ChunkBoundariesComeFromNAndChunkOnly) {
  struct Case {
    std::size_t n, chunk;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  const Case cases[] = {
      {0, 5, {}},
      {10, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}}},
      {10, 3, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {10, 10, {{0, 10}}},
      {10, 11, {{0, 10}}},
      {10, NONE, {{0, 10}}},  // no overflow in the chunk count
  };
  for (std::size_t threads : {1, 3}) {
    par::Pool pool(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE("n " + std::to_string(c.n) + " chunk " + std::to_string(c.chunk));
      std::mutex m;
      std::vector<std::pair<std::size_t, std::size_t>> seen;
      pool.install([&] {
        par::parallel_for(c.n, c.chunk, [&](std::size_t b, std::size_t e) {
          std::lock_guard<std::mutex> lk(m);
          seen.emplace_back(b, e);
        });
      });
      // Threads report in any order. Sorting removes that difference but keeps duplicates, so a
      // range run twice still fails.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, c.ranges);
      // The best-of cuts its pieces the same way: the last maximum of a rising
      // sequence is found whatever the grain.
      const std::size_t best = pool.install([&] {
        // The test for NONE on the later side matters because NONE is the largest value and would
        // otherwise replace a real index.
        return par::parallel_best_of(
            c.n, c.chunk, NONE, [](std::size_t acc, std::size_t i) { return acc == NONE || i > acc ? i : acc; },
            [](std::size_t later, std::size_t earlier) { return earlier == NONE || (later != NONE && later > earlier); });
      });
      EXPECT_EQ(best, c.n == 0 ? NONE : c.n - 1);
    }
  }
}

// assign_written leaves exactly the written elements, each written by one call,
// whether it writes inline (short, one thread, inside a loop) or across the pool,
// into a vector with room already or one of n elements already.
TEST(ParallelFor, AssignWrittenWritesEveryElementOnce) {
  // About three times the byte threshold for going parallel, with 17 extra elements for an uneven
  // end.
  const std::size_t big = par::WRITTEN_PARALLEL_MIN_BYTES / sizeof(std::uint32_t) * 3 + 17;
  for (const std::size_t threads : {1, 4}) {
    par::Pool pool(threads);
    for (const std::size_t n : {std::size_t{0}, std::size_t{5}, big}) {
      // Old content: some room, or n elements already.
      for (const std::size_t start : {big / 2, n}) {
        for (const bool inside_loop : {false, true}) {
          SCOPED_TRACE("threads " + std::to_string(threads) + " n " + std::to_string(n) +
                       " from " + std::to_string(start) + (inside_loop ? " inside a loop" : ""));
          // Old elements hold 7. Index 2 expects 7 as well (2 * 3 + 1), so there only the count in
          // writes proves that the element was written.
          std::vector<std::uint32_t> v(start, 7);
          std::vector<std::atomic<std::uint32_t>> writes(n);
          auto run = [&] {
            par::assign_written(v, n, [&](std::size_t b, std::size_t e) {
              for (std::size_t i = b; i < e; ++i) {
                v[i] = static_cast<std::uint32_t>(i * 3 + 1);
                writes[i].fetch_add(1);
              }
            });
          };
          pool.install([&] {
            if (inside_loop)
              par::parallel_for(2, 1, [&](std::size_t b, std::size_t) {
                // Only one of the two chunks makes the call, since both would be writing to the
                // same vector.
                if (b == 0) run();
              });
            else
              run();
          });
          // Must hold before the loop below may index v up to n.
          ASSERT_EQ(v.size(), n);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(v[i], i * 3 + 1) << i;
            ASSERT_EQ(writes[i].load(), 1u) << i;
          }
        }
      }
    }
  }
}

// ---- Pool sizes, install, nesting ---------------------------------------------

TEST(Pool, StartsNMinusOneWorkersAndJoinsThem) {
  par::shared_pool();  // its threads must not be counted below
  // Threads of pools from earlier tests may still be leaving: wait for a steady count.
  std::size_t before = count_process_threads();
  // Two equal counts 20 ms apart are taken as steady; after 100 rounds, about two seconds, the
  // last count is used anyway.
  for (int k = 0; k < 100; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = count_process_threads();
    if (now == before) break;
    before = now;
  }
  ASSERT_GT(before, 0u);
  for (std::size_t n : {0, 1, 2, 4, 8}) {
    SCOPED_TRACE("pool of " + std::to_string(n));
    // A request for zero threads gives a pool of one.
    const std::size_t expected = n == 0 ? 1 : n;
    {
      par::Pool pool(n);
      EXPECT_EQ(pool.num_threads(), expected);
      // The calling thread is one of the pool's threads, so a pool of 4 adds only 3 to the process
      // and a pool of 1 adds none.
      EXPECT_EQ(settled_thread_count(before + expected - 1), before + expected - 1);
      if (expected > 1) {
        // Seeing all the expected threads at once, with one fewer started, shows that the caller
        // runs chunks too.
        EXPECT_EQ(pool.install([&] { return threads_running_together(expected); }), expected);
      }
    }
    // The pool was destroyed at the end of the block above, so its workers must have left by now.
    EXPECT_EQ(settled_thread_count(before), before);
  }
}

TEST(Pool, InstallMakesThePoolCurrentAndRestoresThePrevious) {
  const std::size_t cpus = tarvolt::available_cpu_count();
  // An unknown CPU count of 0 still gives the shared pool one thread.
  EXPECT_EQ(par::shared_pool().num_threads(), cpus == 0 ? 1 : cpus);
  EXPECT_EQ(par::current_num_threads(), par::shared_pool().num_threads());
  par::Pool outer(3), inner(5);
  const int r = outer.install([&] {
    EXPECT_EQ(par::current_num_threads(), 3u);
    // Installs nest like a stack: 3, then 5 inside, then 3 again. The outer call also passes back
    // its callback's return value.
    inner.install([&] { EXPECT_EQ(par::current_num_threads(), 5u); });
    EXPECT_EQ(par::current_num_threads(), 3u);
    return 42;
  });
  EXPECT_EQ(r, 42);
  EXPECT_EQ(par::current_num_threads(), par::shared_pool().num_threads());
  // An exception leaving install also restores the previous pool.
  EXPECT_THROW(outer.install([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(par::current_num_threads(), par::shared_pool().num_threads());
}

TEST(Pool, AdaptiveChunkGivesAFewPiecesPerThread) {
  par::Pool pool(4);
  pool.install([] {
    // Even an empty loop gets a chunk of 1, so the result can be used as a divisor.
    EXPECT_EQ(par::adaptive_chunk(0), 1u);
    EXPECT_EQ(par::adaptive_chunk(3), 1u);
    const std::size_t c = par::adaptive_chunk(1000000);
    // Rounded up. The bounds of 4 and 64 allow one to sixteen pieces per thread, so any chunk from
    // 15625 to 333333 passes.
    const std::size_t pieces = (1000000 + c - 1) / c;
    EXPECT_GE(pieces, 4u);
    EXPECT_LE(pieces, 64u);
  });
}

TEST(Pool, NestedLoopsRunInlineOnTheThreadThatMeetsThem) {
  par::Pool pool(4);
  par::Pool other(3);
  std::atomic<int> wrong_thread{0}, not_in_region{0};
  std::vector<std::uint64_t> sums(16, 0);
  pool.install([&] {
    par::run_chunks(16, [&](std::size_t c) {
      if (!par::in_parallel_region()) ++not_in_region;
      const auto me = std::this_thread::get_id();
      std::uint64_t s = 0;
      par::parallel_for(1000, 7, [&](std::size_t b, std::size_t e) {
        if (std::this_thread::get_id() != me) ++wrong_thread;
        // s is a plain local with no lock, which is correct only because the nested loop stays on
        // this thread.
        for (std::size_t i = b; i < e; ++i) s += i * (c + 1);
      });
      // A loop on another pool installed inside a chunk is nested too.
      const auto mapped = other.install([&] {
        return par::parallel_map<std::size_t>(100, [&](std::size_t i) {
          if (std::this_thread::get_id() != me) ++wrong_thread;
          return i;
        });
      });
      for (std::size_t v : mapped) s += v;
      sums[c] = s;
    });
  });
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(not_in_region.load(), 0);
  // The first loop adds 0 to 999, which is 499500, times c + 1, and the second adds 0 to 99, which
  // is 4950. For c = 2 that makes 1503450.
  for (std::size_t c = 0; c < 16; ++c) EXPECT_EQ(sums[c], 499500u * (c + 1) + 4950u);
  EXPECT_FALSE(par::in_parallel_region());
}

// ---- Exceptions ---------------------------------------------------------------

TEST(Pool, FirstExceptionIsRethrownAfterRunningChunksFinish) {
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    par::Pool pool(threads);
    pool.install([&] {
      std::atomic<int> started{0}, finished{0};
      std::string message;
      try {
        par::run_chunks(64, [&](std::size_t c) {
          ++started;
          if (c == 10 || c == 20 || c == 30) {
            // Counted before the throw, so a failed chunk is also finished and the two counters
            // can be compared.
            ++finished;
            throw std::runtime_error("chunk " + std::to_string(c));
          }
          // The delay leaves chunks not yet taken when the first one throws; without it all 64
          // could have started by then.
          std::this_thread::sleep_for(std::chrono::microseconds(500));
          ++finished;
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
      EXPECT_EQ(started.load(), finished.load());  // nothing still running
      EXPECT_LT(started.load(), 64);               // chunks stopped starting
      if (threads == 1) {
        EXPECT_EQ(message, "chunk 10");
        // One thread takes the chunks in order, so 0 to 10 have started when chunk 10 throws.
        EXPECT_EQ(started.load(), 11);
      } else {
        // With four threads more than one chunk may throw, and timing decides which exception
        // reaches the caller.
        EXPECT_TRUE(message == "chunk 10" || message == "chunk 20" || message == "chunk 30") << message;
      }
      // A single chunk is a plain call; its exception propagates too.
      EXPECT_THROW(par::run_chunks(1, [](std::size_t) { throw std::logic_error("one"); }), std::logic_error);

      // The pool is still usable and runs every chunk exactly once.
      std::vector<int> seen(1000, 0);
      par::run_chunks(1000, [&](std::size_t c) { ++seen[c]; });
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
    });
  }
}

// ---- Several callers on one pool ----------------------------------------------

TEST(Pool, ConcurrentCallersOnOnePoolGetCorrectResults) {
  par::Pool pool(4);
  std::atomic<int> failures{0};
  // Each caller repeats its loop 200 times and checks the total against a serial sum, while the
  // others do the same on the same two pools.
  auto caller = [&](bool use_shared, std::uint64_t salt) {
    auto work = [&] {
      for (int round = 0; round < 200; ++round) {
        std::vector<std::uint64_t> part(50, 0);
        par::parallel_for(5000, 100, [&](std::size_t b, std::size_t e) {
          std::uint64_t s = 0;
          for (std::size_t i = b; i < e; ++i) s += i ^ salt;
          // 5000 items in chunks of 100 fill the 50 slots, one chunk to a slot.
          part[b / 100] = s;
        });
        std::uint64_t total = 0, expected = 0;
        for (auto s : part) total += s;
        for (std::size_t i = 0; i < 5000; ++i) expected += i ^ salt;
        if (total != expected) ++failures;
      }
    };
    if (use_shared) work();
    else pool.install(work);
  };
  std::vector<std::thread> threads;
  // Even callers use the shared pool and odd ones the pool of 4, three on each. A separate salt
  // gives each caller its own total, so a chunk run with another caller's data would show.
  for (int t = 0; t < 6; ++t) threads.emplace_back(caller, t % 2 == 0, std::uint64_t(t) * 7919);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Fork ---------------------------------------------------------------------

// Runs f in a forked child and returns its exit code; a signal gives 1000 + signal,
// and a child still running after `timeout_s` is killed and gives -1.
int run_in_child(const std::function<int()>& f, int timeout_s = 60) {
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    // SIGALRM normally ends a hung child first, which the parent reports as 1014. The parent's own
    // limit is ten seconds longer and gives -1 only if the child is still alive then.
    alarm(static_cast<unsigned>(timeout_s));  // a hang ends the child
    int code = 99;
    // An exception must not leave this function in the child, or it would unwind into the child's
    // copy of the test runner.
    try {
      code = f();
    } catch (...) {
      code = 98;
    }
    // Leaves without running exit handlers or static destructors, which belong to the parent's
    // state, and without flushing output buffers copied at the fork, which would print twice.
    _exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s + 10);
  int status = 0;
  for (;;) {
    // Polls rather than blocks, so that the deadline below gets checked.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -3;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that it doesn't remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -4;
}

// Parallel work whose result is a fingerprint: map, chunked sums and a best-of.
std::uint64_t fork_workload() {
  const std::size_t n = 300000;
  auto v = par::parallel_map<double>(n, [](std::size_t i) { return std::sqrt(double(mix(i) % 1000003)); });
  std::vector<double> sums((n + 999) / 1000);
  par::parallel_for(n, 1000, [&](std::size_t b, std::size_t e) {
    double s = 0;
    for (std::size_t i = b; i < e; ++i) s += v[i];
    sums[b / 1000] = s;
  });
  const auto best = par::parallel_best_of(
      n, 512, std::size_t(NONE),
      [&](std::size_t acc, std::size_t i) { return acc == NONE || v[i] > v[acc] ? i : acc; },
      [&](std::size_t later, std::size_t earlier) { return earlier == NONE || (later != NONE && v[later] > v[earlier]); });
  // The three results are scaled differently before the xor, so equal changes in two of them don't
  // simply cancel. The value doesn't depend on the thread count, so any pool, in parent or child,
  // must give the same one.
  return fingerprint(v) ^ (fingerprint(sums) * 3) ^ (best * 0x9E3779B97F4A7C15ULL);
}

TEST(Fork, ChildBuildsFreshPoolsAndMatchesTheParent) {
  // Runs before the fork, so the shared pool already exists in the parent. Fork copies its memory
  // but not its worker threads, and the child has to cope with that.
  const std::uint64_t on_shared = fork_workload();
  // Held by pointer so that the child can destroy the pool at a chosen moment.
  auto per_call = std::make_unique<par::Pool>(4);
  const std::uint64_t on_per_call = per_call->install(fork_workload);
  ASSERT_EQ(on_shared, on_per_call);
  const std::size_t shared_size = par::shared_pool().num_threads();

  // Each check has its own exit code, because a gtest failure recorded in the child would never
  // reach the parent.
  const int code = run_in_child([&]() -> int {
    if (fork_workload() != on_shared) return 1;                   // rebuilt shared pool
    if (par::shared_pool().num_threads() != shared_size) return 2;
    if (shared_size > 1 && threads_running_together(shared_size) != shared_size) return 3;
    par::Pool fresh(4);
    if (fresh.install(fork_workload) != on_shared) return 4;
    if (fresh.install([] { return threads_running_together(4); }) != 4) return 5;
    // The parent's per-call pool still exists here: it works (inline) and its
    // destructor returns.
    if (per_call->install(fork_workload) != on_shared) return 6;
    // Destroys only the child's copy of the object; the parent uses its own again below.
    per_call.reset();
    return 0;
  });
  EXPECT_EQ(code, 0);
  // The parent's pools are unaffected.
  EXPECT_EQ(per_call->install(fork_workload), on_shared);
  EXPECT_EQ(fork_workload(), on_shared);
}

TEST(Fork, ChildForkedWhileOtherThreadsRunLoopsCanUseTheLibrary) {
  const std::uint64_t expected = fork_workload();
  std::atomic<bool> stop{false};
  std::atomic<long> loops{0};
  // Busy callers: the child inherits pools whose locks may be held mid-loop.
  std::thread on_shared([&] {
    while (!stop) {
      par::parallel_for(100000, 1000, [](std::size_t, std::size_t) {});
      ++loops;
    }
  });
  std::thread on_own([&] {
    par::Pool own(3);
    own.install([&] {
      while (!stop) {
        par::run_chunks(12, [](std::size_t) {});
        ++loops;
      }
    });
  });
  while (loops.load() < 100) std::this_thread::yield();
  std::vector<int> codes;
  // Whether a lock is held at the moment of the fork is a matter of timing, so five tries raise
  // the chance of meeting that case.
  for (int k = 0; k < 5; ++k) {
    codes.push_back(run_in_child([&]() -> int {
      if (fork_workload() != expected) return 1;
      par::Pool fresh(3);
      if (fresh.install(fork_workload) != expected) return 2;
      return 0;
    }));
  }
  // Has to come before the joins, since both threads loop until they see it.
  stop = true;
  on_shared.join();
  on_own.join();
  for (int c : codes) EXPECT_EQ(c, 0);
}

// The limit applies to the whole process and would affect later tests, which is why this runs in a
// child.
TEST(Pool, ThreadStartFailureIsARuntimeError) {
  // In a child whose address space cannot take another thread stack.
  const int code = run_in_child([]() -> int {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0) return 10;
    long pages = 0;
    // The first number in statm is the total size of the address space, in pages.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) return 11;
    // Leaves 1 MiB above the current size, less than the usual thread stack. With 50000 pages of
    // 4096 bytes the cap is 204800000 + 1048576 = 205848576 bytes.
    lim.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 12;
    try {
      // Needs 63 new threads, so the constructor has to throw; reaching the next line gives code
      // 13.
      par::Pool pool(64);
      return 13;
    } catch (const std::runtime_error& e) {
      // std::system_error, which std::thread throws when it can't start, is a runtime_error too
      // and would be accepted here.
      return std::strlen(e.what()) > 0 ? 0 : 14;
    }
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
