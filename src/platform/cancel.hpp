// Stopping a long call early. The caller installs a check (a CancelScope) on its
// thread; the core polls at safe points (poll_cancel, and every parallel loop as it
// starts and as each chunk starts). On the caller's thread every CANCEL_POLLS_PER_CLOCK
// -th poll reads the clock, and runs the check once CANCEL_CHECK_INTERVAL_MS have
// passed since it last ran; once the check asks to stop, every later poll, on that
// thread and on the workers running its loops, throws Cancelled, which unwinds like
// any other failure of the call (a fit leaves its model as it was). Without a scope a
// poll costs a thread-local read and does nothing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvolt {

// Thrown by a poll once a stop was asked for. Deliberately not a std::exception, so
// that no handler of ordinary failures mistakes it for one.
struct Cancelled {};

// How often the caller's check runs at most. Short enough for a prompt stop, long
// enough that the check (which may wait for the interpreter lock) costs nothing
// measurable.
inline constexpr std::int64_t CANCEL_CHECK_INTERVAL_MS = 50;

// Even the coarse clock costs tens of nanoseconds on a virtual machine, and a small
// fit polls half a million times a second; a fraction of the polls reading it keeps
// the polls' cost out of sight while loops still poll far more often than the
// interval needs.
inline constexpr int CANCEL_POLLS_PER_CLOCK = 16;

// Returns true when the call must stop. Runs on the thread that installed the scope.
using CancelCheck = bool (*)(void* context);

struct CancelToken {
  CancelCheck check = nullptr;
  void* context = nullptr;
  pthread_t owner{};
  std::int64_t next_check_ms = 0;  // owner only
  int polls_to_clock = CANCEL_POLLS_PER_CLOCK;  // owner only
  std::atomic<bool> stopped{false};
};

// Installs `check` for the calling thread for the scope's lifetime (the previous
// scope, if any, comes back afterwards). A check that throws is not allowed.
class CancelScope {
 public:
  CancelScope(CancelCheck check, void* context);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken token_;
  CancelToken* previous_;
};

// The token the calling thread polls (nullptr outside any scope and any loop started
// inside one).
CancelToken* current_cancel_token();

// Makes `token` the calling thread's token for the guard's lifetime: a pool worker
// polls the token of the loop whose chunks it runs.
class CancelTokenUse {
 public:
  explicit CancelTokenUse(CancelToken* token);
  ~CancelTokenUse();
  CancelTokenUse(const CancelTokenUse&) = delete;
  CancelTokenUse& operator=(const CancelTokenUse&) = delete;

 private:
  CancelToken* previous_;
};

// Throws Cancelled when the token asks to stop (see the top of this file).
void poll_cancel(CancelToken* token);

// Whether the call must stop, without throwing: on the owner's thread this runs the
// check when CANCEL_CHECK_INTERVAL_MS have passed, however few polls came meanwhile.
// For an owner that waits (for its workers, say) rather than polls.
bool cancel_requested(CancelToken* token);

// Runs the calling thread's check at once and throws Cancelled when it asks to stop:
// for a system call that a signal interrupted, whose handler must run before the call
// is retried.
void poll_cancel_now();

// poll_cancel on the calling thread's token.
void poll_cancel();

// Rows a long row loop handles between two polls, for rows that cost tens of
// nanoseconds each (a key, a sum): a poll per row would cost more than the row's
// own work, while this many take tens of microseconds.
inline constexpr std::size_t CANCEL_POLL_ROWS = 4096;

// The same for rows that walk trees: a row of a large model costs microseconds, one
// of a single stump tens of nanoseconds. Polls much rarer than the interval would
// delay the check: only every CANCEL_POLLS_PER_CLOCK-th poll reads the clock.
inline constexpr std::size_t CANCEL_POLL_WALKED_ROWS = 64;

// poll_cancel() at every `every`-th row (row 0 included) of a row loop.
inline void poll_cancel_at_row(std::size_t row, std::size_t every = CANCEL_POLL_ROWS) {
  if (row % every == 0) poll_cancel();
}

}  // namespace tarvolt
