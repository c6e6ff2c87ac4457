// The TarvoltModel class: constructor, method table and the model record it holds.
#include <atomic>
#include <new>

#include "python/module_parts.hpp"

namespace tarvolt::py {
namespace {

struct ModelObject {
  PyObject_HEAD
  std::atomic<int64_t> borrow;
};

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)args;
  (void)kwargs;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<ModelObject*>(self)->borrow) std::atomic<int64_t>(0);
  return self;
}

void model_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<ModelObject*>(self)->borrow.~atomic();
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "builtins.TarvoltModel",
    sizeof(ModelObject),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace

PyObject* tarvolt_model_type() {
  static PyObject* type = nullptr;  // built once per process, under the interpreter lock
  if (type == nullptr) type = PyType_FromSpec(&g_spec);
  return type;
}

}  // namespace tarvolt::py
