// The TarvoltModel class: constructor, method table and the model record it holds.
#include "python/model_type.hpp"

#include <memory>
#include <new>
#include <string>

#include "fit/settings_checks.hpp"
#include "model/model.hpp"
#include "predict/predict.hpp"
#include "python/args.hpp"
#include "python/module_parts.hpp"

namespace tarvolt::py {
namespace {

// Converts one constructor argument into its field; `seed` also takes None (stored as 0),
// and a parsed setting takes its text (parsed on assignment).
template <class T>
bool convert_setting(PyObject* o, const FieldInfo& info, T& ref) {
  // None is tested before convert, so for a field whose info accepts it the value 0 is stored and
  // convert is not called. None for another uint64_t field falls through to the plain conversion
  // below.
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (o == Py_None && info.accepts_none()) {
      ref = 0;
      return true;
    }
  }
  // A parsed setting can't be filled by convert directly: the text goes into a local string first,
  // and the move assignment to ref does the parsing. If convert fails, ref has not been touched.
  if constexpr (is_parsed_setting_v<T>) {
    std::string text;
    if (!convert(o, info.name.data(), text)) return false;
    ref = std::move(text);
    return true;
  } else {
    return convert(o, info.name.data(), ref);
  }
}

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One slot per keyword, in the order of kConstructorParameterNames. A null slot stands for an
  // argument the caller left out.
  PyObject* given[kKeywordCount];
  if (!match_tuple_dict({"TarvoltModel", kConstructorParameterNames, 0}, args, kwargs, given)) return nullptr;
  std::unique_ptr<TarvoltModel> record;
  try {
    // The record starts with the default settings, so an omitted argument needs no work later: its
    // field simply keeps the default.
    record = std::make_unique<TarvoltModel>(make_default_model());
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C code, so it becomes a Python error
    // here and null reports it.
    set_error_from_current_exception();
    return nullptr;
  }
  std::size_t position = 0;
  // The visitor must walk the fields in the order of kConstructorParameterNames, because position
  // is the only link between a field and its argument. It advances for omitted arguments too: if
  // just the third keyword is given, slots 0 and 1 are null and skipped, and the third field reads
  // given[2]. A failed conversion returns false and ends the walk.
  const bool ok = visit_constructor_settings_while(*record, [&](const FieldInfo& info, auto& ref) {
    PyObject* o = given[position++];
    return o == nullptr || convert_setting(o, info, ref);
  });
  if (!ok) return nullptr;
  try {
    // The checks run once all the arguments are in, so they see the complete record, and they run
    // before normalisation, on the settings as converted.
    check_constructor_settings(*record);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
  normalize_constructor_settings(*record);
  return wrap_model(type, std::move(record));
}

void model_dealloc(PyObject* self) {
  // The type is read first because self can't be used after tp_free. Instances of a type made by
  // PyType_FromSpec hold a reference to it, which is given back last, once the type's tp_free has
  // run.
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<ModelObject*>(self);
  delete obj->model;
  delete obj->plan;
  // wrap_model builds this atomic with placement new inside memory owned by Python, so its
  // destructor has to be called by hand.
  obj->borrow.~atomic();
  tp->tp_free(self);
  Py_DECREF(tp);
}

std::string& class_doc() {
  // Static storage keeps the characters alive for the pointer placed in the doc slot. The "--"
  // line after the signature is the marker by which CPython splits off __text_signature__ from the
  // help text.
  static std::string doc = constructor_text_signature() +
                           "\n--\n\n"
                           "A gradient-boosted tree model: its training settings and, after fit, its trees, "
                           "bins and validation history. Every setting is optional; docs/settings.md explains "
                           "each.\n\n"
                           "The defaults shown as ... are: task=\"regression\", grow_policy=\"depthwise\", "
                           "eval_metric=\"auto\", feature_gain_prior=[], cat_features=[], "
                           "monotone_constraints=[], phase_schedule=\"\", split_criterion=\"newton\", "
                           "residual_focus_mode=\"full\", residual_focus_hessian_mode=\"equal\", "
                           "feature_view_groups=[], class_weights=[].\n\n"
                           "Raises ValueError naming the setting for a value it cannot take (NaN, an unknown "
                           "option text, a malformed list entry); TypeError or OverflowError for a value of "
                           "the wrong Python type or range.";
  return doc;
}

}  // namespace

PyObject* wrap_model(PyTypeObject* type, std::unique_ptr<TarvoltModel> record) {
  PyObject* self = type->tp_alloc(type, 0);
  // On failure the record still belongs to the unique_ptr, which frees it on return. Ownership
  // passes to the object only at release() below, after the allocation has succeeded.
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<ModelObject*>(self);
  // tp_alloc returns zeroed memory but runs no C++ constructors, so the atomic must be constructed
  // in place before use.
  new (&obj->borrow) std::atomic<int64_t>(0);
  obj->model = record.release();
  obj->plan = nullptr;
  return self;
}

const PredictPlan& predict_plan_of(PyObject* self) {
  auto* obj = reinterpret_cast<ModelObject*>(self);
  // If building the plan throws, the pointer stays null and the next call tries again. The
  // returned reference points into the object, so it ends with drop_predict_plan or with the
  // object itself.
  if (obj->plan == nullptr) obj->plan = new PredictPlan(make_predict_plan(*obj->model));
  return *obj->plan;
}

void drop_predict_plan(PyObject* self) {
  auto* obj = reinterpret_cast<ModelObject*>(self);
  delete obj->plan;
  // Resetting to null makes the next predict_plan_of rebuild from the current trees, and keeps a
  // second drop or the deallocator from deleting the same plan twice.
  obj->plan = nullptr;
}

bool is_model(PyObject* o) {
  PyObject* type = tarvolt_model_type();
  return type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

PyObject* tarvolt_model_type() {
  static PyObject* type = nullptr;  // built once per process, under the interpreter lock
  // A failed build leaves the static null, so a later call tries again. After success the static
  // keeps the reference and callers borrow it.
  if (type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(model_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
        {Py_tp_doc, nullptr},
        {Py_tp_methods, model_methods()},
        {0, nullptr},
    };
    // The text is assembled at run time, so it is filled in here. Index 2 must stay the position
    // of the Py_tp_doc entry if slots are added or reordered.
    slots[2].pfunc = const_cast<char*>(class_doc().c_str());
    static PyType_Spec type_spec = {
        "tarvolt.TarvoltModel",
        sizeof(ModelObject),
        0,
        Py_TPFLAGS_DEFAULT,
        slots,
    };
    type = PyType_FromSpec(&type_spec);
  }
  return type;
}

}  // namespace tarvolt::py
