// What every TarvoltModel method shares: the start of a call (matching, receiver
// check, borrow) and access to the record.
#pragma once

#include "model/model.hpp"
#include "python/args.hpp"
#include "python/borrow.hpp"
#include "python/model_type.hpp"
#include "python/numpy_bridge.hpp"

#include <span>
#include <vector>

namespace tarvolt::py {

enum class Access { shared, exclusive };

// Matches the arguments, checks the receiver, then takes the borrow, so that a
// borrow conflict is reported before any conversion error.
inline bool begin_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** out, Access access, Borrow& borrow) {
  if (!match_fastcall(sig, args, nargs, kwnames, out)) return false;
  if (!is_model(self)) {
    PyErr_Format(PyExc_TypeError, "%s() must be called on a TarvoltModel", sig.func);
    return false;
  }
  auto& counter = reinterpret_cast<ModelObject*>(self)->borrow;
  if (access == Access::shared) return Borrow::shared(counter, borrow);
  if (!Borrow::exclusive(counter, borrow)) return false;
  drop_predict_plan(self);
  return true;
}

inline TarvoltModel& record_of(PyObject* self) { return *reinterpret_cast<ModelObject*>(self)->model; }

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

inline bool to_row_major(PyObject* o, const char* param, RowMajor& out) {
  if (!to_array(o, param, out.view)) return false;
  if (!is_row_major(out.view)) out.copy = copy_row_major(out.view);
  return true;
}

// Method table entries defined beside their methods.
PyMethodDef fit_method_def();
PyMethodDef fit_binned_method_def();
PyMethodDef set_soft_predict_bandwidth_def();
PyMethodDef predict_pruned_def();
PyMethodDef predict_with_tree_mask_def();
PyMethodDef tree_info_def();
PyMethodDef tree_weights_def();
PyMethodDef set_tree_weights_def();
PyMethodDef task_name_def();
PyMethodDef n_classes_def();
PyMethodDef split_op_counts_def();
PyMethodDef save_model_def();
PyMethodDef load_model_def();
PyMethodDef lookup_op_counts_def();
PyMethodDef val_loss_history_def();
PyMethodDef best_tree_count_def();
PyMethodDef add_leaf_corrections_def();
PyMethodDef leaf_indices_def();
PyMethodDef predict_truncated_def();
PyMethodDef n_trees_def();
PyMethodDef feature_split_counts_def();
PyMethodDef predict_checkpoints_def();

}  // namespace tarvolt::py
