// Module start-up: multi-phase initialisation with a single execution slot that
// registers the two classes and the three functions, in that order, then the
// internal-failure exception.
#include "python/module_parts.hpp"

namespace tarvolt::py {
namespace {

// Appends `name` to the module's __all__ (created when absent), then sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

int register_module_contents(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "register_module_contents expects a module");
    return -1;
  }
  PyObject* model_type = tarvolt_model_type();
  if (model_type == nullptr || add_public(module, "TarvoltModel", model_type) < 0) return -1;
  PyObject* dataset_type = tarvolt_dataset_type();
  if (dataset_type == nullptr || add_public(module, "TarvoltDataset", dataset_type) < 0) return -1;
  for (PyMethodDef* def = pcf_function_defs(); def->ml_name != nullptr; ++def) {
    PyRef name(PyModule_GetNameObject(module));
    if (!name) return -1;
    PyRef fn(PyCFunction_NewEx(def, module, name.get()));
    if (!fn || add_public(module, def->ml_name, fn.get()) < 0) return -1;
  }
  // The internal-failure exception, so that callers can catch it by name. An
  // attribute only: `__all__` keeps exactly the two classes and three functions.
  PyObject* failure = internal_failure_type();
  if (failure == nullptr || PyObject_SetAttrString(module, "InternalFailure", failure) < 0) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(register_module_contents)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "tarvolt",  // m_name
    // m_doc
    "Gradient-boosted decision trees. TarvoltModel trains on NumPy float64 arrays (fit, or fit_binned "
    "on a TarvoltDataset binned once for many configurations), predicts, reports, and saves to and loads "
    "from one JSON file; pcf_hash_keys, pcf_posterior_apply and pcf_posterior_oof_apply turn categorical "
    "column tuples into keys and smoothed class-posterior columns.",
    0,          // m_size: no per-module state
    nullptr,    // m_methods: functions are added by the execution slot
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarvolt::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvolt() {
  return PyModuleDef_Init(&tarvolt::py::g_module);
}
