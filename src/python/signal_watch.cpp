// Signal handlers run from inside long core calls.
#include "python/signal_watch.hpp"

#include <algorithm>

namespace tarvolt::py {
namespace {

// False only when the calling thread is known not to be the main thread, where
// Python never runs signal handlers. Without the threading module loaded, no other
// thread is likely to have called in.
bool may_run_handlers() {
  PyRef name(PyUnicode_FromString("threading"));
  PyRef threading(name ? PyImport_GetModule(name.get()) : nullptr);
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred() || !ident) {
    PyErr_Clear();
    return true;
  }
  return id == PyThread_get_thread_ident();
}

}  // namespace

SignalWatch::SignalWatch(bool wanted) {
  if (wanted && may_run_handlers()) scope_.emplace(&SignalWatch::check, this);
}

bool is_long_prediction(std::uint64_t rows, std::size_t trees) {
  // Tree walks of a row: some nanoseconds each, more for the raw walks of the variants.
  constexpr std::uint64_t LONG_PREDICTION_WALKS = std::uint64_t{1} << 16;
  const std::uint64_t walks_per_row = std::max<std::uint64_t>(trees, 1);
  // rows x walks_per_row >= LONG_PREDICTION_WALKS, without the product's overflow.
  return rows >= (LONG_PREDICTION_WALKS + walks_per_row - 1) / walks_per_row;
}

SignalWatch::~SignalWatch() {
  scope_.reset();
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool SignalWatch::check(void* self) {
  auto* watch = static_cast<SignalWatch*>(self);
  // Retakes the lock when the core released it; a no-op when it is held.
  const PyGILState_STATE lock = PyGILState_Ensure();
  const bool stop = PyErr_CheckSignals() != 0;
  if (stop) PyErr_Fetch(&watch->type_, &watch->value_, &watch->traceback_);
  PyGILState_Release(lock);
  return stop;
}

PyObject* SignalWatch::raise() {
  if (type_ == nullptr) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  return nullptr;
}

}  // namespace tarvolt::py
