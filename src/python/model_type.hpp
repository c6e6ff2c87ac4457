// The Python object behind TarvoltModel and what its methods share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "python/py_common.hpp"

namespace tarvolt {
struct TarvoltModel;
struct PredictPlan;
}

namespace tarvolt::py {

struct ModelObject {
  PyObject_HEAD
  TarvoltModel* model;  // owned
  std::atomic<int64_t> borrow;
  PredictPlan* plan;    // owned; predict's plan of the trees, null until a predict needs it
};

// The object's prediction plan, made on first use (with the interpreter lock held).
// The model must be trained.
const PredictPlan& predict_plan_of(PyObject* self);
// Drops the plan: every call that takes the model exclusively may change its trees.
void drop_predict_plan(PyObject* self);

// A new instance of `type` holding `record`, its borrow counter free.
PyObject* wrap_model(PyTypeObject* type, std::unique_ptr<TarvoltModel> record);
bool is_model(PyObject* o);
// The class's method table, terminated by an entry with a null name.
PyMethodDef* model_methods();

}  // namespace tarvolt::py
