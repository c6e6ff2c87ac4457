// Argument matching and scalar conversions of the binding layer.
#include "python/args.hpp"

#include <cstring>
#include <limits>

namespace tarvolt::py {
namespace {

// Turns the arguments of a Python call into C++ values and C++ results back into Python objects. A
// matcher first clears one slot per parameter, then fills the slots with borrowed references from
// positional and keyword arguments, and finally looks for missing required ones. The entry point
// then passes each filled slot to a convert overload, and sequences go element by element through
// convert_element. Integer conversions funnel into to_unsigned or to_signed, whose element flag
// picks between a message naming the parameter and the fixed text below. That text also serves as
// a marker: locate_element_error compares against it to decide whether an index still has to be
// added.
const char* const OUT_OF_RANGE = "out of range integral type conversion attempted";

// A key that cannot be encoded as UTF-8 matches no parameter, so its encoding error is dropped and
// the caller reports an unexpected keyword instead.
Py_ssize_t find_param(const Signature& sig, PyObject* key) {
  const char* k = PyUnicode_AsUTF8(key);
  if (k == nullptr) {
    PyErr_Clear();
    return -1;
  }
  for (std::size_t i = 0; i < sig.names.size(); ++i)
    if (std::strcmp(sig.names[i], k) == 0) return static_cast<Py_ssize_t>(i);
  return -1;
}

bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  const Py_ssize_t i = find_param(sig, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.func, key);
    return false;
  }
  // A filled slot means the parameter was already given, by position or by keyword. This works
  // because place_positional has set the slots to nullptr beforehand.
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.func, sig.names[i]);
    return false;
  }
  out[i] = value;
  return true;
}

bool place_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
  const auto n_params = static_cast<Py_ssize_t>(sig.names.size());
  // Must precede the writes below: out has one slot per parameter, so surplus arguments would run
  // past its end.
  if (nargs > n_params) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)", sig.func, n_params,
                 n_params == 1 ? "" : "s", nargs);
    return false;
  }
  for (std::size_t i = 0; i < sig.names.size(); ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

bool check_required(const Signature& sig, PyObject** out) {
  // Required parameters come first in names, so a prefix scan is enough. The reported position
  // counts from 1: a missing names[1] is shown as pos 2.
  for (std::size_t i = 0; i < sig.n_required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.func, sig.names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

// Re-raises the pending exception with the same class, its message prefixed by
// the parameter name, so every conversion failure names its argument.
bool prefix_error(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching takes ownership of the exception and clears the indicator, so PyObject_Str below runs
  // with no error pending. Normalizing makes value a real exception instance whose str() is the
  // message.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), trace(tb);
  PyRef text(v ? PyObject_Str(v.get()) : nullptr);
  if (!text) {
    PyErr_Clear();
    PyErr_Format(t ? t.get() : PyExc_TypeError, "%s: invalid value", param);
  } else {
    PyErr_Format(t ? t.get() : PyExc_TypeError, "%s: %U", param, text.get());
  }
  return false;
}

bool type_error(const char* param, const char* expected, PyObject* o) {
  PyErr_Format(PyExc_TypeError, "%s: expected %s, got %.200s", param, expected, Py_TYPE(o)->tp_name);
  return false;
}

bool is_numpy_bool(PyObject* o) {
  // Checked by type name so that converting a bool never imports NumPy.
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// Index conversion to a Python int; floats and other non-integers fail with TypeError.
PyRef as_index(PyObject* o, const char* param) {
  // Floats, including subclasses such as numpy.float64, are refused here so that the message has
  // the same form as other type errors. A bool does pass PyNumber_Index, so True converts to 1.
  if (PyFloat_Check(o)) {
    type_error(param, "int", o);
    return PyRef();
  }
  PyRef idx(PyNumber_Index(o));
  if (!idx) prefix_error(param);
  return idx;
}

// Unsigned conversion shared by scalars and list elements; `element` picks the
// list element's fixed OverflowError text.
bool to_unsigned(PyObject* o, const char* param, uint64_t max, bool element, uint64_t& out) {
  PyRef idx = as_index(o, param);
  if (!idx) return false;
  int overflow = 0;
  const long long sv = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  // -1 is both a legal result and the error marker, so only a pending exception tells them apart.
  // A genuine -1 goes on to the negative check below.
  if (sv == -1 && PyErr_Occurred()) return prefix_error(param);
  // overflow < 0 means below the int64 range, where sv carries no usable value, so both forms of
  // negative input are tested.
  if (overflow < 0 || (overflow == 0 && sv < 0)) {
    if (element) PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    else PyErr_Format(PyExc_OverflowError, "%s: can't convert negative int to unsigned", param);
    return false;
  }
  uint64_t v = 0;
  // Values from 2^63 up do not fit a long long but may still fit uint64_t, so they are read again
  // as unsigned. 2^63 succeeds here, while 2^64 fails and its error is replaced by one in this
  // layer's wording.
  if (overflow > 0) {
    v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      if (element) PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
      else PyErr_Format(PyExc_OverflowError, "%s: int too big to convert", param);
      return false;
    }
  } else {
    v = static_cast<uint64_t>(sv);
  }
  // Narrower targets are limited here, before the caller's cast could wrap the value. For uint8_t
  // max is 255, so 300 is rejected rather than becoming 44.
  if (v > max) {
    if (element) PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    else PyErr_Format(PyExc_OverflowError, "%s: int too big to convert", param);
    return false;
  }
  out = v;
  return true;
}

bool to_signed(PyObject* o, const char* param, bool element, int64_t& out) {
  PyRef idx = as_index(o, param);
  if (!idx) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return prefix_error(param);
  // Either direction of overflow is an error here, since a signed target has no wider range to
  // try.
  if (overflow != 0) {
    if (element) PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    else PyErr_Format(PyExc_OverflowError, "%s: int too big to convert", param);
    return false;
  }
  out = v;
  return true;
}

}  // namespace

bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  // The vectorcall count may carry a flag in its top bit. It has to be stripped before nargs is
  // compared with the parameter count or used to find the keyword values.
  nargs = PyVectorcall_NARGS(nargs);
  if (!place_positional(sig, args, nargs, out)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the positional ones in args, in the order of kwnames. For f(1, 2, c=3)
    // nargs is 2 and the value of c is args[2].
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_required(sig, out);
}

bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  // With no positional tuple nargs is 0, so the null pointer is not read, but the call still has
  // to clear the slots.
  if (!place_positional(sig, args ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, out)) return false;
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(sig, key, value, out)) return false;
  }
  return check_required(sig, out);
}

bool convert(PyObject* o, const char* param, double& out) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 doubles as the error marker, so a pending exception must confirm the failure. out is
  // written only on success, which lets callers preset a default.
  if (v == -1.0 && PyErr_Occurred()) return prefix_error(param);
  out = v;
  return true;
}

bool convert(PyObject* o, const char* param, uint64_t& out) {
  return to_unsigned(o, param, std::numeric_limits<uint64_t>::max(), false, out);
}

bool convert(PyObject* o, const char* param, uint32_t& out) {
  uint64_t v = 0;
  if (!to_unsigned(o, param, std::numeric_limits<uint32_t>::max(), false, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool convert(PyObject* o, const char* param, uint8_t& out) {
  uint64_t v = 0;
  if (!to_unsigned(o, param, std::numeric_limits<uint8_t>::max(), false, v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool convert(PyObject* o, const char* param, int64_t& out) { return to_signed(o, param, false, out); }

// Takes Python and NumPy bools only. The integers 0 and 1 give a TypeError, so a misplaced number
// is not read as a flag.
bool convert(PyObject* o, const char* param, bool& out) {
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  if (is_numpy_bool(o)) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) return prefix_error(param);
    out = t != 0;
    return true;
  }
  return type_error(param, "bool", o);
}

bool convert(PyObject* o, const char* param, std::string& out) {
  if (!PyUnicode_Check(o)) return type_error(param, "str", o);
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) {
    // Unpaired surrogates cannot be encoded; report it as a type problem of the argument.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s: str is not valid Unicode", param);
    return false;
  }
  // The explicit length keeps embedded null characters, which a C-string copy would cut off.
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

bool convert_element(PyObject* o, const char* param, double& out) { return convert(o, param, out); }
bool convert_element(PyObject* o, const char* param, uint64_t& out) {
  return to_unsigned(o, param, std::numeric_limits<uint64_t>::max(), true, out);
}
bool convert_element(PyObject* o, const char* param, uint32_t& out) {
  uint64_t v = 0;
  if (!to_unsigned(o, param, std::numeric_limits<uint32_t>::max(), true, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}
bool convert_element(PyObject* o, const char* param, uint8_t& out) {
  uint64_t v = 0;
  if (!to_unsigned(o, param, std::numeric_limits<uint8_t>::max(), true, v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}
bool convert_element(PyObject* o, const char* param, int64_t& out) { return to_signed(o, param, true, out); }
bool convert_element(PyObject* o, const char* param, int8_t& out) {
  int64_t v = 0;
  if (!to_signed(o, param, true, v)) return false;
  // The value was read as int64_t, so the int8_t range is tested before the cast: 127 passes, 128
  // raises OverflowError.
  if (v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    return false;
  }
  out = static_cast<int8_t>(v);
  return true;
}
bool convert_element(PyObject* o, const char* param, bool& out) { return convert(o, param, out); }
bool convert_element(PyObject* o, const char* param, std::string& out) { return convert(o, param, out); }

bool check_sequence(PyObject* o, const char* param) {
  // A str satisfies PySequence_Check, so without this test "ab" would be read as the two strings
  // "a" and "b".
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s: can't extract a sequence from str", param);
    return false;
  }
  if (!PySequence_Check(o)) return type_error(param, "a sequence", o);
  return true;
}

// Adds the index by reading the pending exception's text. Other exception classes stay pending
// untouched. An OverflowError with different text is put back as it was, so for a nested list the
// innermost index is the one reported.
bool locate_element_error(const char* param, Py_ssize_t index) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), trace(tb);
  PyRef text(v ? PyObject_Str(v.get()) : nullptr);
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // Only the bare text is located: an inner list of a nested one already was.
  if (s == nullptr || std::strcmp(s, OUT_OF_RANGE) != 0) {
    // PyErr_Restore takes over the three references, hence release(). Any error raised while
    // reading the text is cleared first.
    PyErr_Clear();
    PyErr_Restore(t.release(), v.release(), trace.release());
    return false;
  }
  PyErr_Format(PyExc_OverflowError, "%s[%zd]: %s", param, index, OUT_OF_RANGE);
  return false;
}

// These overloads return a new reference, or nullptr with a Python error set. Distinct C++ types
// keep bool results as True or False instead of integers.
PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
PyObject* to_python(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_python(int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_python(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_python(uint8_t v) { return PyLong_FromLong(v); }
PyObject* to_python(int8_t v) { return PyLong_FromLong(v); }
PyObject* to_python(bool v) { return PyBool_FromLong(v ? 1 : 0); }
// The bytes are decoded as UTF-8 by length, so embedded nulls survive and invalid UTF-8 yields
// nullptr with an error set.
PyObject* to_python(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

}  // namespace tarvolt::py
