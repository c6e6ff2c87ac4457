// Lets Python's signal handlers run while a long core call works, and stops the call
// when one of them raises (Ctrl-C: KeyboardInterrupt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/cancel.hpp"
#include "python/py_common.hpp"

namespace tarvolt::py {

// Created, with the interpreter lock held, on the thread that then runs the core
// call; the call may release the lock. Every CANCEL_CHECK_INTERVAL_MS or so the core's
// polls take the lock and run the pending handlers. When one raises, its exception
// is kept, the core stops with Cancelled, and raise() sets that exception again.
// Handlers run only on the main thread: elsewhere the watch installs nothing.
class SignalWatch {
 public:
  // `wanted` false installs nothing: for calls too short to need it, which should not
  // pay for finding out whether this is the main thread.
  explicit SignalWatch(bool wanted = true);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // After the core threw Cancelled, with the lock held: sets the handler's exception
  // and returns nullptr.
  PyObject* raise();

 private:
  static bool check(void* self);
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  std::optional<CancelScope> scope_;
};

// Whether a prediction of `rows` rows through `trees` trees lasts long enough (a
// millisecond or more) to be watched for signals.
bool is_long_prediction(std::uint64_t rows, std::size_t trees);

}  // namespace tarvolt::py
