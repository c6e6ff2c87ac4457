// The cancellation token: a per-thread pointer, a flag shared with the workers and a
// throttled call of the caller's check.
#include "platform/cancel.hpp"

#include <time.h>

namespace tarvolt {
namespace {

thread_local CancelToken* t_token = nullptr;

// The coarse clock is read without a system call and far cheaper than the precise
// one; its few milliseconds of resolution are plenty against the interval.
std::int64_t coarse_now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

CancelScope::CancelScope(CancelCheck check, void* context) : previous_(t_token) {
  token_.check = check;
  token_.context = context;
  token_.owner = ::pthread_self();
  token_.next_check_ms = coarse_now_ms() + CANCEL_CHECK_INTERVAL_MS;
  t_token = &token_;
}

CancelScope::~CancelScope() { t_token = previous_; }

CancelToken* current_cancel_token() { return t_token; }

CancelTokenUse::CancelTokenUse(CancelToken* token) : previous_(t_token) { t_token = token; }
CancelTokenUse::~CancelTokenUse() { t_token = previous_; }

bool cancel_requested(CancelToken* token) {
  if (token == nullptr) return false;
  if (token->stopped.load(std::memory_order_relaxed)) return true;
  if (!::pthread_equal(token->owner, ::pthread_self())) return false;
  const std::int64_t now = coarse_now_ms();
  if (now < token->next_check_ms) return false;
  token->next_check_ms = now + CANCEL_CHECK_INTERVAL_MS;
  if (token->check == nullptr || !token->check(token->context)) return false;
  token->stopped.store(true, std::memory_order_relaxed);
  return true;
}

void poll_cancel(CancelToken* token) {
  if (token == nullptr) return;
  if (token->stopped.load(std::memory_order_relaxed)) throw Cancelled{};
  if (!::pthread_equal(token->owner, ::pthread_self())) return;
  if (--token->polls_to_clock > 0) return;
  token->polls_to_clock = CANCEL_POLLS_PER_CLOCK;
  if (cancel_requested(token)) throw Cancelled{};
}

void poll_cancel_now() {
  CancelToken* token = t_token;
  if (token == nullptr) return;
  if (!token->stopped.load(std::memory_order_relaxed) && ::pthread_equal(token->owner, ::pthread_self())) {
    token->next_check_ms = 0;
    (void)cancel_requested(token);
  }
  if (token->stopped.load(std::memory_order_relaxed)) throw Cancelled{};
}

void poll_cancel() { poll_cancel(t_token); }

}  // namespace tarvolt
