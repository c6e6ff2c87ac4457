// Maps core exceptions to the Python exceptions callers see.
#include <cstdarg>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/errors.hpp"
#include "python/py_common.hpp"

namespace tarvolt::py {

PyObject* internal_failure_type() {
  // Created under the interpreter lock, so the lazy initialisation is serialised.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "tarvolt.InternalFailure",
        "A broken internal invariant inside tarvolt. Derives from BaseException so that "
        "generic `except Exception` handlers do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const OSError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // The standard containers' refusal of a size beyond what they can ever hold: an
    // allocation that cannot succeed, not a broken invariant.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* t = internal_failure_type();
    if (t != nullptr) PyErr_SetString(t, e.what());
  } catch (...) {
    PyObject* t = internal_failure_type();
    if (t != nullptr) PyErr_SetString(t, "unknown internal failure");
  }
}

PyObject* raise(PyObject* type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PyErr_FormatV(type, fmt, ap);
  va_end(ap);
  return nullptr;
}

}  // namespace tarvolt::py
