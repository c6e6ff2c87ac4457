// Shared pieces of the binding layer: owned references, lock release and the
// mapping of core exceptions to Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

// Casts a fast-call function to the PyCFunction slot type of a method table.
#define TV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

namespace tarvolt::py {

// Owned (strong) reference; releases it on scope exit.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for the scope. Core code run inside must not
// touch Python objects; exceptions unwind through it and re-take the lock.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// The internal-failure exception (a BaseException subclass), built on first use.
PyObject* internal_failure_type();

// Sets the Python error matching the C++ exception being handled. Call only
// from inside a catch block.
void set_error_from_current_exception();

// Runs f (returning a new reference or nullptr with an error set) and turns any
// C++ exception escaping it into the matching Python exception.
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Sets an exception of `type` with a formatted message and returns nullptr.
PyObject* raise(PyObject* type, const char* fmt, ...);

}  // namespace tarvolt::py
