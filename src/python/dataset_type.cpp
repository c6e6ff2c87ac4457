// The TarvoltDataset class: a reusable pre-binned training matrix.
#include <atomic>
#include <new>

#include "python/module_parts.hpp"

namespace tarvolt::py {
namespace {

struct DatasetObject {
  PyObject_HEAD
  std::atomic<int64_t> borrow;
};

void dataset_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<DatasetObject*>(self)->borrow.~atomic();
  tp->tp_free(self);
  Py_DECREF(tp);
}

const char DATASET_DOC[] =
    "TarvoltDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
    "split_pessimism=0.0)\n--\n\n"
    "A reusable pre-binned training matrix with an optional evaluation set, so that many model "
    "configurations can train against identical bins through TarvoltModel.fit_binned.";

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
    {Py_tp_doc, const_cast<char*>(DATASET_DOC)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "builtins.TarvoltDataset",
    sizeof(DatasetObject),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace

PyObject* tarvolt_dataset_type() {
  static PyObject* type = nullptr;  // built once per process, under the interpreter lock
  if (type == nullptr) type = PyType_FromSpec(&g_spec);
  return type;
}

}  // namespace tarvolt::py
