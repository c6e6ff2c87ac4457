// Tests of stopping a call early (the cancel scope and the polls of the parallel
// loops), of the signal mask of pool workers, and of per-thread scratch objects.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/parallel.hpp"
#include "platform/scratch_lease.hpp"

namespace {

namespace par = tarvolt::par;
using tarvolt::CancelScope;
using tarvolt::Cancelled;
using tarvolt::poll_cancel;

struct CountingCheck {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  static bool check(void* self) {
    auto* c = static_cast<CountingCheck*>(self);
    c->calls.fetch_add(1);
    return c->stop.load();
  }
};

void sleep_past_the_interval() {
  std::this_thread::sleep_for(std::chrono::milliseconds(tarvolt::CANCEL_CHECK_INTERVAL_MS + 20));
}

// Enough polls in a row for one of them to read the clock.
void poll_a_clock_read() {
  for (int k = 0; k < tarvolt::CANCEL_POLLS_PER_CLOCK; ++k) poll_cancel();
}

TEST(Cancel, PollsOutsideAScopeDoNothing) {
  EXPECT_EQ(tarvolt::current_cancel_token(), nullptr);
  for (int k = 0; k < 1000; ++k) EXPECT_NO_THROW(poll_cancel());
  std::atomic<int> chunks{0};
  par::Pool pool(3);
  pool.install([&] { par::parallel_for(64, 1, [&](std::size_t, std::size_t) { chunks.fetch_add(1); }); });
  EXPECT_EQ(chunks.load(), 64);
}

TEST(Cancel, CheckRunsOnlyAfterTheIntervalAndAStopIsFinal) {
  CountingCheck c;
  {
    CancelScope scope(&CountingCheck::check, &c);
    poll_a_clock_read();  // right after the scope starts: too early to ask
    EXPECT_EQ(c.calls.load(), 0);
    sleep_past_the_interval();
    EXPECT_NO_THROW(poll_a_clock_read());
    EXPECT_EQ(c.calls.load(), 1);
    c.stop = true;
    sleep_past_the_interval();
    EXPECT_THROW(poll_a_clock_read(), Cancelled);
    EXPECT_EQ(c.calls.load(), 2);
    // Once stopped, every poll throws at once without asking again.
    sleep_past_the_interval();
    EXPECT_THROW(poll_cancel(), Cancelled);
    EXPECT_EQ(c.calls.load(), 2);
  }
  EXPECT_EQ(tarvolt::current_cancel_token(), nullptr);
  EXPECT_NO_THROW(poll_cancel());
}

TEST(Cancel, ScopesNestAndRestoreTheOuterOne) {
  CountingCheck outer_check, inner_check;
  CancelScope outer(&CountingCheck::check, &outer_check);
  tarvolt::CancelToken* const outer_token = tarvolt::current_cancel_token();
  {
    CancelScope inner(&CountingCheck::check, &inner_check);
    EXPECT_NE(tarvolt::current_cancel_token(), outer_token);
    inner_check.stop = true;
    sleep_past_the_interval();
    EXPECT_THROW(poll_a_clock_read(), Cancelled);
  }
  EXPECT_EQ(tarvolt::current_cancel_token(), outer_token);
  sleep_past_the_interval();
  EXPECT_NO_THROW(poll_a_clock_read());
  EXPECT_EQ(outer_check.calls.load(), 1);
}

// A loop of many slow chunks, stopped by its caller's check: the loop throws
// Cancelled long before its chunks are done, and the pool still works afterwards.
TEST(Cancel, AStopEndsARunningLoop) {
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    CountingCheck c;
    c.stop = true;
    std::atomic<int> chunks{0};
    par::Pool pool(threads);
    constexpr int N_CHUNKS = 4000;
    EXPECT_THROW(pool.install([&] {
      CancelScope scope(&CountingCheck::check, &c);
      par::parallel_for(N_CHUNKS, 1, [&](std::size_t, std::size_t) {
        chunks.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }),
                 Cancelled);
    EXPECT_GE(chunks.load(), 1);
    EXPECT_LT(chunks.load(), N_CHUNKS);
    EXPECT_EQ(c.calls.load(), 1);
    std::atomic<int> later{0};
    pool.install([&] { par::parallel_for(100, 1, [&](std::size_t, std::size_t) { later.fetch_add(1); }); });
    EXPECT_EQ(later.load(), 100);
  }
}

// A worker polls the token of the loop whose chunks it runs: once the caller's token
// is stopped, a poll inside a chunk on a worker throws, the workers take no further
// chunk, and afterwards the workers poll no token.
TEST(Cancel, WorkersPollTheTokenOfTheLoopTheyRun) {
  CountingCheck c;
  par::Pool pool(4);
  std::atomic<int> on_workers{0}, wrong_token{0}, worker_polls_threw{0};
  constexpr int N_CHUNKS = 400;
  EXPECT_THROW(pool.install([&] {
    CancelScope scope(&CountingCheck::check, &c);
    tarvolt::CancelToken* const token = tarvolt::current_cancel_token();
    const std::thread::id caller = std::this_thread::get_id();
    par::run_chunks(N_CHUNKS, [&](std::size_t) {
      if (std::this_thread::get_id() == caller) {
        while (on_workers.load() == 0) std::this_thread::yield();
        token->stopped = true;  // as when the caller's check asks to stop
        return;
      }
      on_workers.fetch_add(1);
      if (tarvolt::current_cancel_token() != token) wrong_token.fetch_add(1);
      while (!token->stopped.load()) std::this_thread::yield();
      try {
        poll_cancel();
      } catch (const Cancelled&) {
        worker_polls_threw.fetch_add(1);
      }
    });
  }),
               Cancelled);
  EXPECT_GE(on_workers.load(), 1);
  EXPECT_LT(on_workers.load(), N_CHUNKS);
  EXPECT_EQ(wrong_token.load(), 0);
  EXPECT_EQ(worker_polls_threw.load(), on_workers.load());
  std::atomic<int> with_token{0};
  pool.install([&] {
    par::run_chunks(64, [&](std::size_t) {
      if (tarvolt::current_cancel_token() != nullptr) with_token.fetch_add(1);
      poll_cancel();
    });
  });
  EXPECT_EQ(with_token.load(), 0);
}

// A caller whose own chunks are done keeps running its check while a worker is busy
// with a long chunk: the worker's polls, which never run the check themselves, learn
// of the stop within an interval or so.
TEST(Cancel, ACallerWaitingForItsWorkersKeepsChecking) {
  CountingCheck c;
  c.stop = true;
  par::Pool pool(2);
  std::atomic<bool> worker_started{false};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(pool.install([&] {
    CancelScope scope(&CountingCheck::check, &c);
    const std::thread::id caller = std::this_thread::get_id();
    par::run_chunks(2, [&](std::size_t) {
      if (std::this_thread::get_id() == caller) {
        while (!worker_started.load()) std::this_thread::yield();
        return;
      }
      worker_started = true;
      // Ten seconds of work that polls now and then.
      for (int k = 0; k < 10000; ++k) {
        poll_cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }),
               Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_GE(c.calls.load(), 1);
}

// The check asks to stop while the caller waits, and the workers finish without
// polling again: the loop still ends the call.
TEST(Cancel, AStopAskedWhileWaitingEndsTheLoop) {
  CountingCheck c;
  c.stop = true;
  par::Pool pool(2);
  std::atomic<bool> worker_started{false};
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.install([&] {
    CancelScope scope(&CountingCheck::check, &c);
    const std::thread::id caller = std::this_thread::get_id();
    par::run_chunks(2, [&](std::size_t) {
      if (std::this_thread::get_id() == caller) {
        while (!worker_started.load()) std::this_thread::yield();
      } else {
        worker_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * tarvolt::CANCEL_CHECK_INTERVAL_MS));
      }
      finished.fetch_add(1);
    });
  }),
               Cancelled);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(c.calls.load(), 1);
}

struct Doomed {
  std::atomic<std::thread::id>* destroyed_on = nullptr;
  Doomed() = default;
  explicit Doomed(std::atomic<std::thread::id>* d) : destroyed_on(d) {}
  Doomed(Doomed&& o) noexcept : destroyed_on(std::exchange(o.destroyed_on, nullptr)) {}
  Doomed& operator=(Doomed&&) = delete;
  ~Doomed() {
    if (destroyed_on != nullptr) destroyed_on->store(std::this_thread::get_id());
  }
};

TEST(Pool, DestroyInBackgroundFreesOnAnotherThread) {
  std::atomic<std::thread::id> destroyed_on{};
  Doomed victim(&destroyed_on);
  par::destroy_in_background(victim);
  EXPECT_EQ(victim.destroyed_on, nullptr);  // moved away at once
  for (int k = 0; k < 5000 && destroyed_on.load() == std::thread::id{}; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(destroyed_on.load(), std::thread::id{});
  EXPECT_NE(destroyed_on.load(), std::this_thread::get_id());
}

TEST(Pool, WorkersBlockAsynchronousSignalsAndTheCallerKeepsItsMask) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  ASSERT_FALSE(sigismember(&before, SIGINT));
  par::Pool pool(4);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  EXPECT_FALSE(sigismember(&after, SIGINT));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> workers_seen{0}, faults{0};
  pool.install([&] {
    par::run_chunks(256, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (std::this_thread::get_id() == caller) return;
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      workers_seen.fetch_add(1);
      const bool ok = sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) &&
                      sigismember(&mask, SIGALRM) && !sigismember(&mask, SIGSEGV) &&
                      !sigismember(&mask, SIGFPE) && !sigismember(&mask, SIGPROF);
      if (!ok) faults.fetch_add(1);
    });
  });
  EXPECT_GT(workers_seen.load(), 0);
  EXPECT_EQ(faults.load(), 0);
}

struct Tally {
  int n = 0;
};

TEST(ThreadScratch, OneObjectPerThreadKeptBetweenUses) {
  Tally* const mine = &par::thread_scratch<Tally>();
  EXPECT_EQ(&par::thread_scratch<Tally>(), mine);
  mine->n = 0;
  par::Pool pool(4);
  std::mutex m;
  std::set<Tally*> seen;
  std::atomic<int> mismatches{0};
  pool.install([&] {
    par::run_chunks(400, [&](std::size_t) {
      Tally& t = par::thread_scratch<Tally>();
      if (&t != &par::thread_scratch<Tally>()) mismatches.fetch_add(1);
      ++t.n;  // each thread's own: no race
      std::lock_guard<std::mutex> lk(m);
      seen.insert(&t);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  });
  EXPECT_EQ(mismatches.load(), 0);
  // Every thread counted into its own object: together they count every chunk.
  int total = 0;
  for (Tally* t : seen) total += t->n;
  EXPECT_EQ(total, 400);
  EXPECT_GT(seen.size(), 1u);
  EXPECT_LE(seen.size(), 4u);
  EXPECT_EQ(&par::thread_scratch<Tally>(), mine);
}

// A thread without scratch of its own gets one for an install and loses it after.
TEST(ThreadScratch, AnInstallOnAFreshThreadOwnsThatThreadsScratch) {
  std::thread([] {
    par::Pool pool(1);
    Tally* inside = nullptr;
    pool.install([&] {
      inside = &par::thread_scratch<Tally>();
      inside->n = 7;
    });
    Tally& after = par::thread_scratch<Tally>();
    EXPECT_EQ(after.n, 0);
  }).join();
}

// A lease taken while another is held on the thread gets an object of its own, also
// after a nested lease ended; once released, the thread's object serves the next lease
// with what was left in it.
TEST(ThreadScratch, ANestedLeaseNeverSharesTheHeldObject) {
  Tally* held_object = nullptr;
  {
    const par::ScratchLease<Tally> outer;
    held_object = &*outer;
    outer->n = 5;
    {
      const par::ScratchLease<Tally> inner;
      EXPECT_NE(&*inner, held_object);
      EXPECT_EQ(inner->n, 0);
      inner->n = 9;
      const par::ScratchLease<Tally> innermost;
      EXPECT_NE(&*innermost, &*inner);
      EXPECT_NE(&*innermost, held_object);
    }
    EXPECT_EQ(outer->n, 5);
    // The nested leases that ended gave back nothing the outer one still holds.
    const par::ScratchLease<Tally> after_nested;
    EXPECT_NE(&*after_nested, held_object);
    EXPECT_EQ(after_nested->n, 0);
  }
  const par::ScratchLease<Tally> again;
  EXPECT_EQ(&*again, held_object);
  EXPECT_EQ(again->n, 5);
  // Another thread leases its own object, whatever this one holds.
  std::thread([&] {
    const par::ScratchLease<Tally> there;
    EXPECT_NE(&*there, held_object);
  }).join();
}

}  // namespace
