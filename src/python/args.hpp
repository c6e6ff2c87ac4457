// Argument matching and conversion for every entry point: positional-or-keyword
// matching with TypeErrors naming the function and argument, and typed
// conversions whose errors begin by naming the parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/py_common.hpp"

namespace tarvolt::py {

struct Signature {
  const char* func;                     // function name used in messages
  std::span<const char* const> names;   // parameters in positional order
  std::size_t n_required;               // the first n_required have no default
};

// Matches fast-call arguments (borrowed references) to parameters. out[i] is
// the argument for names[i] or nullptr when absent. Returns false with a
// TypeError set on an unknown keyword, a parameter given twice, too many
// positional arguments or a missing required argument.
bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);
// The same for a tuple of positional arguments and an optional dict of keywords.
bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions. Each returns false with a Python error set.
bool convert(PyObject* o, const char* param, double& out);
bool convert(PyObject* o, const char* param, uint64_t& out);
bool convert(PyObject* o, const char* param, uint32_t& out);
bool convert(PyObject* o, const char* param, uint8_t& out);
bool convert(PyObject* o, const char* param, int64_t& out);
bool convert(PyObject* o, const char* param, bool& out);
bool convert(PyObject* o, const char* param, std::string& out);

// None gives an empty optional; anything else converts as T.
template <class T>
bool convert(PyObject* o, const char* param, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!convert(o, param, v)) return false;
  out = std::move(v);
  return true;
}

// Element conversions inside lists: integers out of range raise OverflowError
// "out of range integral type conversion attempted".
bool convert_element(PyObject* o, const char* param, double& out);
bool convert_element(PyObject* o, const char* param, uint64_t& out);
bool convert_element(PyObject* o, const char* param, uint32_t& out);
bool convert_element(PyObject* o, const char* param, uint8_t& out);
bool convert_element(PyObject* o, const char* param, int8_t& out);
bool convert_element(PyObject* o, const char* param, int64_t& out);
bool convert_element(PyObject* o, const char* param, bool& out);
bool convert_element(PyObject* o, const char* param, std::string& out);

// Checks that `o` is a sequence and not a str; sets TypeError otherwise.
bool check_sequence(PyObject* o, const char* param);

// After an element conversion failed: an OverflowError that names neither argument
// nor position (the fixed range text) is raised again as "{param}[{index}]: " and
// that text, so the caller sees which list and which entry. Returns false.
bool locate_element_error(const char* param, Py_ssize_t index);

template <class T>
bool convert_element(PyObject* o, const char* param, std::vector<T>& out);

// Any sequence except str, converted element by element.
template <class T>
bool convert(PyObject* o, const char* param, std::vector<T>& out) {
  if (!check_sequence(o, param)) return false;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  std::vector<T> result;
  result.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(o, i));
    if (!item) return false;
    T v{};
    if (!convert_element(item.get(), param, v)) return locate_element_error(param, i);
    result.push_back(std::move(v));
  }
  out = std::move(result);
  return true;
}

// Nested lists (e.g. groups of feature ids) convert their inner sequences alike.
template <class T>
bool convert_element(PyObject* o, const char* param, std::vector<T>& out) {
  return convert(o, param, out);
}

// std::vector<bool> has no addressable elements; convert through a temporary.
template <>
inline bool convert(PyObject* o, const char* param, std::vector<bool>& out) {
  if (!check_sequence(o, param)) return false;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  std::vector<bool> result(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(o, i));
    if (!item) return false;
    bool v = false;
    if (!convert_element(item.get(), param, v)) return locate_element_error(param, i);
    result[static_cast<std::size_t>(i)] = v;
  }
  out = std::move(result);
  return true;
}

// Python objects for results.
PyObject* to_python(double v);
PyObject* to_python(uint64_t v);
PyObject* to_python(int64_t v);
PyObject* to_python(uint32_t v);
PyObject* to_python(uint8_t v);
PyObject* to_python(int8_t v);
PyObject* to_python(bool v);
PyObject* to_python(const std::string& v);
template <class T>
PyObject* to_python(const std::vector<T>& v) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_python(static_cast<T>(v[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace tarvolt::py
