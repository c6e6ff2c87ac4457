// The per-object borrow counter: 0 free, -1 held exclusively, n > 0 held by n
// shared borrows. Conflicts fail at once with RuntimeError; calls never wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/py_common.hpp"

namespace tarvolt::py {

class Borrow {
 public:
  // Takes the counter exclusively; on conflict sets RuntimeError "Already borrowed"
// followed by what it means. Only models are ever held exclusively, so the texts
// speak of the model.
  static bool exclusive(std::atomic<int64_t>& c, Borrow& out) {
    int64_t expected = 0;
    if (!c.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      PyErr_SetString(PyExc_RuntimeError,
                      "Already borrowed: the model is in use by another call (for example a fit or a predict "
                      "running in another thread); calls never wait, retry once that call has returned");
      return false;
    }
    out.reset(&c, true);
    return true;
  }

  // Takes a shared borrow; while held exclusively sets RuntimeError "Already mutably
// borrowed" followed by what it means.
  static bool shared(std::atomic<int64_t>& c, Borrow& out) {
    int64_t cur = c.load(std::memory_order_relaxed);
    do {
      if (cur == -1) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Already mutably borrowed: the model is being changed by another call (for example a "
                        "fit running in another thread); calls never wait, retry once that call has returned");
        return false;
      }
    } while (!c.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    out.reset(&c, false);
    return true;
  }

  Borrow() = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }

 private:
  void reset(std::atomic<int64_t>* c, bool excl) {
    release();
    counter_ = c;
    exclusive_ = excl;
  }
  void release() {
    if (counter_ == nullptr) return;
    if (exclusive_) counter_->store(0, std::memory_order_release);
    else counter_->fetch_sub(1, std::memory_order_release);
    counter_ = nullptr;
  }
  std::atomic<int64_t>* counter_ = nullptr;
  bool exclusive_ = false;
};

}  // namespace tarvolt::py
