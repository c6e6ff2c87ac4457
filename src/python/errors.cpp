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

namespace {

// Sets `type` with the whole text, NUL bytes included.
void set_error_text(PyObject* type, const std::string& text) {
  PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
}

}  // namespace

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const ValueError& e) {
    set_error_text(PyExc_ValueError, e.text());
  } catch (const TypeError& e) {
    set_error_text(PyExc_TypeError, e.text());
  } catch (const RuntimeError& e) {
    set_error_text(PyExc_RuntimeError, e.text());
  } catch (const OSError& e) {
    // The whole message is the only argument: a plain OSError, never a subclass
    // chosen by an error number.
    set_error_text(PyExc_OSError, e.text());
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
