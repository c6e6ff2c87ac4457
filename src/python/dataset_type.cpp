// The TarvoltDataset class: a reusable pre-binned training matrix.
#include "python/dataset_type.hpp"

#include <array>
#include <memory>
#include <new>

#include "fit/dataset.hpp"
#include "platform/parallel.hpp"
#include "python/args.hpp"
#include "python/borrow.hpp"
#include "python/module_parts.hpp"
#include "python/numpy_bridge.hpp"
#include "python/signal_watch.hpp"

namespace tarvolt::py {
namespace {

// Defines the Python type that holds a binned training matrix. The constructor matches and
// converts its arguments under the interpreter lock, releases the lock for the binning, and wraps
// the result in a Python object only once all of that has succeeded. When the dataset reads the
// rows of x in place, the object also owns a reference to the array, so destruction must follow a
// fixed order. Property getters reach the dataset through a shared borrow. The order of the names
// below is fixed, because dataset_new addresses its arguments by index.
constexpr std::array<const char*, 8> PARAMS = {"x",      "y",      "cat_features", "num_bins", "max_cat_bins",
                                               "eval_x", "eval_y", "split_pessimism"};

PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[PARAMS.size()];
  // The 2 makes x and y required; the other slots stay nullptr when not given.
  if (!match_tuple_dict({"TarvoltDataset", PARAMS, 2}, args, kwargs, a)) return nullptr;
  std::vector<bool> cat_features;
  uint64_t num_bins = 256, max_cat_bins = 0;
  double split_pessimism = 0.0;
  // An absent argument keeps its default. None is not a substitute for absence here: it reaches
  // convert and fails with a TypeError, unlike for eval_x and eval_y below.
  if ((a[2] && !convert(a[2], "cat_features", cat_features)) || (a[3] && !convert(a[3], "num_bins", num_bins)) ||
      (a[4] && !convert(a[4], "max_cat_bins", max_cat_bins)) ||
      (a[7] && !convert(a[7], "split_pessimism", split_pessimism)))
    return nullptr;
  ArrayF64_2D x;
  Array1D<double> y;
  if (!to_array(a[0], "x", x) || !to_array(a[1], "y", y)) return nullptr;
  PyObject* eval_x_arg = a[5] == Py_None ? nullptr : a[5];
  PyObject* eval_y_arg = a[6] == Py_None ? nullptr : a[6];

  return guarded([&]() -> PyObject* {
    // The binning runs on the shared pool without the interpreter lock: a call on
    // another thread that holds the pool (a prediction) may need the lock to run its
    // signal handlers. Signal handlers still run meanwhile, and one that raises
    // stops the binning.
    par::reserve_thread_exception_state();
    std::unique_ptr<TarvoltDataset> ds;
    // Declared outside the try block so that the Cancelled handler can still use it to raise the
    // Python error.
    SignalWatch watch;
    try {
      const auto rows = static_cast<uint64_t>(x.rows), cols = static_cast<uint64_t>(x.cols);
      // A row-major x is read in place, not copied: the dataset keeps the array alive,
      // and a fit that reads the rows checks first that they were not changed since.
      DatasetRows x_rows = is_row_major(x) ? DatasetRows::in_place({reinterpret_cast<const double*>(x.data),
                                                                     static_cast<std::size_t>(rows * cols)})
                                           : DatasetRows(copy_row_major(x));
      // Copied while the interpreter lock is held, because other Python threads may run, and write
      // to the array, once it is released below.
      std::vector<double> y_values = copy_vector(y);
      {
        AllowThreads unlocked;
        ds = std::make_unique<TarvoltDataset>(bin_dataset(std::move(x_rows), rows, cols, std::move(y_values),
                                                          std::move(cat_features), num_bins, max_cat_bins,
                                                          split_pessimism));
      }
      // Runs after the binning, so a problem with x or y is reported before a problem with the
      // evaluation pair.
      check_dataset_eval_pair(eval_x_arg != nullptr, eval_y_arg != nullptr);
      if (eval_x_arg != nullptr) {
        ArrayF64_2D ex;
        Array1D<double> ey;
        if (!to_array(eval_x_arg, "eval_x", ex) || !to_array(eval_y_arg, "eval_y", ey)) return nullptr;
        std::vector<double> ex_rows = copy_row_major(ex);
        std::vector<double> ey_values = copy_vector(ey);
        // Declared after ex and ey, so it is destroyed first and the lock is held again when those
        // two drop their array references.
        AllowThreads unlocked;
        attach_dataset_eval(*ds, std::move(ex_rows), static_cast<uint64_t>(ex.rows),
                            static_cast<uint64_t>(ex.cols), std::move(ey_values));
      }
    } catch (const Cancelled&) {
      return watch.raise();
    }
    // Allocated last, so dataset_dealloc does not meet a half-filled object. If allocation fails,
    // ds and x still own their resources and free them on return.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* obj = reinterpret_cast<DatasetObject*>(self);
    // tp_alloc returns raw zeroed memory and runs no C++ constructor, so the atomic is constructed
    // in place. dataset_dealloc destroys it explicitly to match.
    new (&obj->borrow) std::atomic<int64_t>(0);
    // Must be read before ds.release() empties the pointer. A borrowed matrix moves the array
    // reference into the object; otherwise the rows were copied and x drops its reference on
    // return.
    obj->x_array = ds->x.is_borrowed ? x.owner.release() : nullptr;
    obj->dataset = ds.release();
    return self;
  });
}

void dataset_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<DatasetObject*>(self);
  delete obj->dataset;  // before the array its rows may point into
  Py_XDECREF(obj->x_array);
  obj->borrow.~atomic();
  tp->tp_free(self);
  // An instance of a heap type holds a reference to that type. It is given back last, because
  // tp_free is read from the type.
  Py_DECREF(tp);
}

// Read-only properties, each under a shared borrow.
template <class F>
PyObject* read_property(PyObject* self, F&& read) {
  auto* obj = reinterpret_cast<DatasetObject*>(self);
  Borrow borrow;
  if (!Borrow::shared(obj->borrow, borrow)) return nullptr;
  // The shared borrow lasts until read has built its result, and the destructor of borrow then
  // gives it back.
  return read(*obj->dataset);
}

PyObject* get_n_rows(PyObject* self, void*) {
  return read_property(self, [](const TarvoltDataset& d) { return to_python(d.n_rows); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return read_property(self, [](const TarvoltDataset& d) { return to_python(d.n_features()); });
}
PyObject* get_n_features_raw(PyObject* self, void*) {
  return read_property(self, [](const TarvoltDataset& d) { return to_python(d.n_features_raw); });
}
PyObject* get_has_eval(PyObject* self, void*) {
  return read_property(self, [](const TarvoltDataset& d) { return to_python(d.has_eval()); });
}

// The null setters make the attributes read-only from Python, and the all-null row ends the table.
PyGetSetDef g_getset[] = {
    {"n_rows", get_n_rows, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"n_features_raw", get_n_features_raw, nullptr, nullptr, nullptr},
    {"has_eval", get_has_eval, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython splits the part before the "--" line off as the type's text signature, and the rest
// becomes its __doc__. The defaults shown repeat those in dataset_new and must be kept in step
// with them.
const char DATASET_DOC[] =
    "TarvoltDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
    "split_pessimism=0.0)\n--\n\n"
    "A reusable pre-binned training matrix with an optional evaluation set, so that many model "
    "configurations can train against identical bins through TarvoltModel.fit_binned. Raises "
    "TypeError naming x, y, eval_x or eval_y when it is not a float64 numpy array of its rank (2-D "
    "rows, 1-D labels; float32 included).";

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(dataset_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>(DATASET_DOC)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type. The instance size covers the
// whole DatasetObject, whose fields dataset_new fills in.
PyType_Spec g_spec = {
    "tarvolt.TarvoltDataset",
    sizeof(DatasetObject),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace

bool is_dataset(PyObject* o) {
  // Goes through the accessor rather than the static, so the check also works before the type has
  // first been built.
  PyObject* type = tarvolt_dataset_type();
  return type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

// The static keeps the type's reference, and callers receive the pointer without a new one. A
// failed build leaves it null, so the next call tries again.
PyObject* tarvolt_dataset_type() {
  static PyObject* type = nullptr;  // built once per process, under the interpreter lock
  if (type == nullptr) type = PyType_FromSpec(&g_spec);
  return type;
}

}  // namespace tarvolt::py
