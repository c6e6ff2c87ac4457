// TarvoltModel's methods, in the order of the class's method table.
#include <array>
#include <optional>
#include <vector>

#include "model/model.hpp"
#include "model/predict.hpp"
#include "python/args.hpp"
#include "python/borrow.hpp"
#include "python/model_type.hpp"
#include "python/numpy_bridge.hpp"

namespace tarvolt::py {
namespace {

enum class Access { shared, exclusive };

// The common start of a method call: match the arguments, check the receiver,
// then take the borrow, so a borrow conflict is reported before any conversion.
bool begin_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out, Access access, Borrow& borrow) {
  if (!match_fastcall(sig, args, nargs, kwnames, out)) return false;
  if (!is_model(self)) {
    PyErr_Format(PyExc_TypeError, "%s() must be called on a TarvoltModel", sig.func);
    return false;
  }
  auto& counter = reinterpret_cast<ModelObject*>(self)->borrow;
  return access == Access::exclusive ? Borrow::exclusive(counter, borrow) : Borrow::shared(counter, borrow);
}

TarvoltModel& record_of(PyObject* self) { return *reinterpret_cast<ModelObject*>(self)->model; }

// A matrix argument as the row-major buffer the core reads: in place when it
// already is one, else a copy.
struct RowMajor {
  ArrayF64_2D view;
  std::vector<double> copy;
  std::span<const double> values() const {
    if (!copy.empty() || view.rows * view.cols == 0) return copy;
    return {reinterpret_cast<const double*>(view.data), static_cast<std::size_t>(view.rows * view.cols)};
  }
};

bool to_row_major(PyObject* o, const char* param, RowMajor& out) {
  if (!to_array(o, param, out.view)) return false;
  if (!is_row_major(out.view)) out.copy = copy_row_major(out.view);
  return true;
}

constexpr std::array<const char*, 2> PREDICT_PARAMS = {"x", "init_score"};

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[PREDICT_PARAMS.size()];
  Borrow borrow;
  if (!begin_call({"predict", PREDICT_PARAMS, 1}, self, args, nargs, kwnames, a, Access::shared, borrow))
    return nullptr;
  RowMajor x;
  std::optional<std::vector<double>> init_score;
  if (!to_row_major(a[0], "x", x) ||
      !to_optional_vector(a[1], "predict: init_score must be a 1-D float64 numpy array", init_score))
    return nullptr;
  return guarded([&]() -> PyObject* {
    const TarvoltModel& model = record_of(self);
    const auto rows = static_cast<uint64_t>(x.view.rows), width = static_cast<uint64_t>(x.view.cols);
    std::optional<std::span<const double>> start;
    if (init_score) start = std::span<const double>(*init_score);
    check_predict_call(model, rows, width, init_score ? std::optional<std::size_t>(init_score->size()) : std::nullopt);
    std::vector<double> out;
    {
      AllowThreads unlocked;
      out = predict_core(model, x.values(), rows, width, start);
    }
    return new_array_1d(std::move(out));
  });
}

PyMethodDef g_methods[] = {
    {"predict", TV_FASTCALL(predict), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, x, init_score=None)\n--\n\n"
     "Raw scores of the rows of x: one per row, or n_classes per row for multiclass; exp of the "
     "margin for poisson."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* model_methods() { return g_methods; }

}  // namespace tarvolt::py
