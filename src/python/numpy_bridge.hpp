// NumPy access for the binding layer. NumPy's C API is imported on the first
// array conversion, never at module import; only numpy_bridge.cpp includes its headers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/py_common.hpp"

namespace tarvolt::py {

// A float64 matrix read in place through its byte strides.
struct ArrayF64_2D {
  PyRef owner;  // keeps the array alive while the view is used
  const char* data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t row_stride = 0;  // bytes
  int64_t col_stride = 0;  // bytes
  double at(int64_t r, int64_t c) const {
    return *reinterpret_cast<const double*>(data + r * row_stride + c * col_stride);
  }
};

// A 1-D array of 8-byte elements (float64 or int64) read in place.
template <class T>
struct Array1D {
  PyRef owner;
  const char* data = nullptr;
  int64_t len = 0;
  int64_t stride = 0;  // bytes
  // No elements, or aligned with unit stride: the core may read it as a plain span.
  bool contiguous = false;
  T at(int64_t i) const { return *reinterpret_cast<const T*>(data + i * stride); }
  const T* ptr() const { return reinterpret_cast<const T*>(data); }
};

// Imports NumPy's C API once; false with an ImportError set when NumPy is missing.
bool ensure_numpy();
// True once NumPy's C API has been imported by this module.
bool numpy_imported();

// Each sets TypeError naming the parameter for anything but an ndarray of the
// stated rank and dtype in native byte order.
bool to_array(PyObject* o, const char* param, ArrayF64_2D& out);
bool to_array(PyObject* o, const char* param, Array1D<double>& out);
bool to_array(PyObject* o, const char* param, Array1D<int64_t>& out);

// An optional 1-D float64 array argument checked by the caller's own rule: None
// gives an empty optional; anything but a 1-D float64 array sets ValueError
// `message`; otherwise the values are copied.
bool to_optional_vector(PyObject* o, const char* message, std::optional<std::vector<double>>& out);

// True when the matrix can be read in place as a row-major buffer.
bool is_row_major(const ArrayF64_2D& a);

// Row-major copy of a matrix, whatever its strides.
std::vector<double> copy_row_major(const ArrayF64_2D& a);
// Copy of a 1-D float64 array, whatever its stride.
std::vector<double> copy_vector(const Array1D<double>& a);

// New C-ordered arrays that take over the vector's buffer without copying; the
// buffer lives in a capsule set as the array's base object.
PyObject* new_array_1d(std::vector<double>&& v);
PyObject* new_array_1d(std::vector<int64_t>&& v);
PyObject* new_array_2d(std::vector<double>&& v, int64_t rows, int64_t cols);

}  // namespace tarvolt::py
