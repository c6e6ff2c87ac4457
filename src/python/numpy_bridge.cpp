// The only translation unit that includes NumPy's headers: lazy import of the
// C API, array checks and zero-copy result arrays.
#define PY_ARRAY_UNIQUE_SYMBOL tarvolt_ARRAY_API
#include "python/numpy_bridge.hpp"

#include <numpy/arrayobject.h>

#include <new>
#include <utility>

namespace tarvolt::py {
namespace {

// Set only after a successful import, so a failed attempt is repeated at the next conversion.
bool g_imported = false;

const char* type_description(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Shared dtype/rank check; on failure names the parameter and what it got.
PyArrayObject* checked_array(PyObject* o, const char* param, int ndim, bool want_float, const char* expected) {
  // This must come before PyArray_Check, which reads NumPy's function table, and that table is not
  // filled until the import has run.
  if (!ensure_numpy()) return nullptr;
  if (!PyArray_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s: expected %s, got %.200s", param, expected, type_description(o));
    return nullptr;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  const int t = PyArray_TYPE(arr);
  // A 64-bit integer may be reported as NPY_LONG or NPY_LONGLONG, depending on the platform and on
  // how the array was made, so both are accepted. The item size then rules out a 4-byte long, as
  // on Windows.
  const bool dtype_ok = want_float ? t == NPY_DOUBLE
                                   : ((t == NPY_LONG || t == NPY_LONGLONG) && PyArray_ITEMSIZE(arr) == 8);
  // Byte-swapped data is refused because at() reads the raw bytes as native values. Alignment and
  // strides are not tested here: fill_1d records them in its contiguous flag, and is_row_major
  // tests them for matrices.
  if (!dtype_ok || PyArray_NDIM(arr) != ndim || !PyArray_ISNOTSWAPPED(arr)) {
    PyRef dtype(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    PyErr_Format(PyExc_TypeError, "%s: expected %s, got a %d-D array of dtype %s", param, expected,
                 PyArray_NDIM(arr), dtype ? PyUnicode_AsUTF8(dtype.get()) : "?");
    return nullptr;
  }
  // This is the same object as o with no new reference, so a caller that keeps it must take its
  // own.
  return arr;
}

template <class T>
bool fill_1d(PyObject* o, const char* param, bool want_float, const char* expected, Array1D<T>& out) {
  PyArrayObject* arr = checked_array(o, param, 1, want_float, expected);
  if (arr == nullptr) return false;
  // PyRef takes over a reference instead of adding one, so the count is raised first. Without
  // this, dropping the view would release the caller's reference.
  Py_INCREF(o);
  out.owner = PyRef(o);
  out.data = static_cast<const char*>(PyArray_DATA(arr));
  out.len = PyArray_DIM(arr, 0);
  out.stride = PyArray_STRIDE(arr, 0);
  // The stride doesn't matter with zero or one element, but a single element must still be
  // aligned. For float64, a plain array has stride 8 and passes; a slice such as a[::2] has stride
  // 16 and a reversed one -8, so both are marked not contiguous.
  out.contiguous = out.len == 0 || (PyArray_ISALIGNED(arr) &&
                                    (out.len == 1 || out.stride == static_cast<int64_t>(sizeof(T))));
  return true;
}

template <class T>
void free_vector_capsule(PyObject* capsule) {
  // The name must match the one given to PyCapsule_New, or PyCapsule_GetPointer returns null and
  // the vector is not freed.
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "tarvolt.buffer"));
}

template <class T>
PyObject* wrap_vector(std::vector<T>&& v, int nd, npy_intp* dims, int type_num) {
  if (!ensure_numpy()) return nullptr;
  // The vector object moves to the heap so that its buffer outlives this call. The move hands over
  // the buffer itself, so no elements are copied.
  auto* owned = new std::vector<T>(std::move(v));
  PyRef capsule(PyCapsule_New(owned, "tarvolt.buffer", free_vector_capsule<T>));
  if (!capsule) {
    // No capsule exists to run the destructor, so the vector is deleted by hand. From here on the
    // capsule owns it, and an early return frees it through PyRef.
    delete owned;
    return nullptr;
  }
  // NumPy doesn't own memory passed this way, so the array is valid only while the capsule lives;
  // making the capsule its base object ties the two together. The product of dims must match the
  // vector's size.
  PyRef arr(PyArray_SimpleNewFromData(nd, dims, type_num, owned->data()));
  if (!arr) return nullptr;
  // SetBaseObject steals the capsule reference, even on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0) return nullptr;
  return arr.release();
}

}  // namespace

bool ensure_numpy() {
  if (g_imported) return true;
  // Called with the interpreter lock held, which serialises the first import.
  if (PyArray_ImportNumPyAPI() < 0) return false;
  g_imported = true;
  return true;
}

bool numpy_imported() { return g_imported; }

bool to_array(PyObject* o, const char* param, ArrayF64_2D& out) {
  PyArrayObject* arr = checked_array(o, param, 2, true, "a 2-D float64 numpy array");
  if (arr == nullptr) return false;
  Py_INCREF(o);
  out.owner = PyRef(o);
  out.data = static_cast<const char*>(PyArray_DATA(arr));
  out.rows = PyArray_DIM(arr, 0);
  out.cols = PyArray_DIM(arr, 1);
  // Strides are kept in bytes and any layout is accepted, including slices and transposes. A plain
  // 3 by 4 matrix has strides 32 and 8, so at(1, 2) reads at byte 1*32 + 2*8 = 48.
  out.row_stride = PyArray_STRIDE(arr, 0);
  out.col_stride = PyArray_STRIDE(arr, 1);
  return true;
}

bool to_array(PyObject* o, const char* param, Array1D<double>& out) {
  return fill_1d(o, param, true, "a 1-D float64 numpy array", out);
}

bool to_array(PyObject* o, const char* param, Array1D<int64_t>& out) {
  return fill_1d(o, param, false, "a 1-D int64 numpy array", out);
}

bool to_optional_vector(PyObject* o, const char* message, std::optional<std::vector<double>>& out) {
  out.reset();
  if (o == nullptr || o == Py_None) return true;
  if (!ensure_numpy()) return false;
  // checked_array isn't used here because it raises TypeError with its own wording, while this
  // argument reports ValueError with the caller's message.
  if (!PyArray_Check(o)) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_TYPE(arr) != NPY_DOUBLE || PyArray_NDIM(arr) != 1 || !PyArray_ISNOTSWAPPED(arr)) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  // The view lives just long enough for copy_vector to step through the strides. The result owns
  // its values, so the array need not outlive this call.
  Array1D<double> view;
  Py_INCREF(o);
  view.owner = PyRef(o);
  view.data = static_cast<const char*>(PyArray_DATA(arr));
  view.len = PyArray_DIM(arr, 0);
  view.stride = PyArray_STRIDE(arr, 0);
  out = copy_vector(view);
  return true;
}

bool is_row_major(const ArrayF64_2D& a) {
  const auto item = static_cast<int64_t>(sizeof(double));
  const bool aligned = reinterpret_cast<std::uintptr_t>(a.data) % alignof(double) == 0;
  // The stride of a dimension of size 0 or 1 is ignored, since no step is taken along it. A 3 by 4
  // matrix needs strides 32 and 8; its transpose, 4 by 3 with strides 8 and 32, fails and has to
  // go through copy_row_major.
  return aligned && (a.cols <= 1 || a.col_stride == item) && (a.rows <= 1 || a.row_stride == a.cols * item);
}

std::vector<double> copy_row_major(const ArrayF64_2D& a) {
  std::vector<double> out(static_cast<std::size_t>(a.rows * a.cols));
  std::size_t k = 0;
  // The column index runs fastest, so element (r, c) lands at r * cols + c: in a matrix with 4
  // columns, (2, 1) goes to index 9.
  for (int64_t r = 0; r < a.rows; ++r)
    for (int64_t c = 0; c < a.cols; ++c) out[k++] = a.at(r, c);
  return out;
}

std::vector<double> copy_vector(const Array1D<double>& a) {
  std::vector<double> out(static_cast<std::size_t>(a.len));
  for (int64_t i = 0; i < a.len; ++i) out[static_cast<std::size_t>(i)] = a.at(i);
  return out;
}

PyObject* new_array_1d(std::vector<double>&& v) {
  // The size is read before wrap_vector moves the contents out, after which v no longer holds
  // them.
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  return wrap_vector(std::move(v), 1, dims, NPY_DOUBLE);
}

PyObject* new_array_1d(std::vector<int64_t>&& v) {
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  return wrap_vector(std::move(v), 1, dims, NPY_INT64);
}

PyObject* new_array_2d(std::vector<double>&& v, int64_t rows, int64_t cols) {
  // The caller must supply rows * cols values in row-major order, as the shape is laid over the
  // buffer without a check.
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return wrap_vector(std::move(v), 2, dims, NPY_DOUBLE);
}

}  // namespace tarvolt::py
