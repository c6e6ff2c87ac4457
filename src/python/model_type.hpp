// The Python object behind TarvoltModel and what its methods share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "python/py_common.hpp"

namespace tarvolt {
struct TarvoltModel;
}

namespace tarvolt::py {

struct ModelObject {
  PyObject_HEAD
  TarvoltModel* model;  // owned
  std::atomic<int64_t> borrow;
};

// A new instance of `type` holding `record`, its borrow counter free.
PyObject* wrap_model(PyTypeObject* type, std::unique_ptr<TarvoltModel> record);
bool is_model(PyObject* o);
// The class's method table, terminated by an entry with a null name.
PyMethodDef* model_methods();

}  // namespace tarvolt::py
