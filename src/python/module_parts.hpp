// What the module's execution slot registers, each built once per process.
#pragma once

#include "python/py_common.hpp"

namespace tarvolt::py {

PyObject* tarvolt_model_type();    // borrowed; nullptr with an error set on failure
PyObject* tarvolt_dataset_type();  // borrowed; nullptr with an error set on failure
PyMethodDef* pcf_function_defs();  // terminated by an entry with a null name

}  // namespace tarvolt::py
