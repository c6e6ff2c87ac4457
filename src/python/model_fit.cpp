// fit and fit_binned: argument checks in their fixed order, a worker pool sized
// for the call, and the training core run with the interpreter lock released.
#include <array>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fit/dataset.hpp"
#include "fit/fit_binned.hpp"
#include "fit/fit_checks.hpp"
#include "fit/fit_driver.hpp"
#include "fit/fit_notes.hpp"
#include "model/model.hpp"
#include "platform/cpu_count.hpp"
#include "platform/parallel.hpp"
#include "python/args.hpp"
#include "python/borrow.hpp"
#include "python/dataset_type.hpp"
#include "python/method_call.hpp"
#include "python/numpy_bridge.hpp"
#include "python/signal_watch.hpp"
#include "train/trees_per_round.hpp"

namespace tarvolt::py {
namespace {

// Builds the call's own pool and runs `train` inside it without the interpreter lock.
// A signal handler that raises meanwhile stops the training; the call then raises
// the handler's exception, the model as it was before.
template <class F>
PyObject* run_in_fit_pool(const TarvoltModel& model, uint64_t n_features, uint64_t n_rows, uint64_t n_rounds,
                          std::span<const double> y, F&& train) {
  // The one place where y is read. It must come before train runs, because the callers' train
  // moves the inputs that hold the labels into the core.
  const uint64_t work = fit_work_units(model.task.kind(), n_features, n_rows, n_rounds,
                                       trees_per_round(model, static_cast<std::size_t>(n_features)), y);
  const std::size_t threads = fit_thread_count(work, available_cpu_count());
  // Handled here rather than left to guarded: set_error_from_current_exception reports a plain
  // std::exception as tarvolt.InternalFailure, while a pool that cannot be built should reach the
  // caller as an ordinary RuntimeError. bad_alloc derives from std::exception, so its handler has
  // to stand first.
  std::unique_ptr<par::Pool> pool;
  try {
    pool = std::make_unique<par::Pool>(threads);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "failed to build the worker pool: %s", e.what());
    return nullptr;
  }
  SignalWatch watch;
  try {
    AllowThreads unlocked;
    // Only Cancelled is caught around this call. Any other exception from the training passes
    // through to the caller's guarded, after unwinding has ended the unlocked scope.
    pool->install(train);
  } catch (const Cancelled&) {
    return watch.raise();
  }
  Py_RETURN_NONE;
}

// Ends a fit call: `result` (a new reference, or nullptr with an error set), after the
// warning owed by a fit whose trees all stayed single leaves for want of weight. When
// the caller's filters make the warning an error, the call raises it; the model keeps
// its training.
PyObject* finish_fit(PyObject* result, const TarvoltModel& model, const FitRowFacts& facts) {
  // Takes ownership of the reference, so the None result is released when the warning turns into
  // an exception.
  PyRef done(result);
  // A failed training already has its Python error set; issuing a warning on top of it could
  // replace or disturb that error.
  if (!done) return nullptr;
  // The model is read after training, but facts was computed before it, since the labels and
  // weights it sums up have been moved away by now.
  const std::optional<std::string> note = single_leaf_warning(model, facts);
  if (note && PyErr_WarnEx(PyExc_UserWarning, note->c_str(), 1) < 0) return nullptr;
  return done.release();
}

// The order fixes the indices used on a[] in fit: 0 to 2 are the required x, y and n_rounds, 3 and
// 4 the evaluation pair, 5 and 6 the starting scores, 7 the weights. Inserting a name means
// renumbering those uses.
constexpr std::array<const char*, 8> FIT_PARAMS = {"x",          "y",          "n_rounds",        "eval_x",
                                                   "eval_y",     "init_score", "eval_init_score", "sample_weight"};

// Collects everything into one FitInputs, checks it, then moves it into fit_core. Conversions
// report failure by returning false with a Python error set, while the check functions are called
// for their exceptions, so they all stand inside guarded. The first problem met is the one
// reported, so the order of the steps decides which error a caller sees.
PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[FIT_PARAMS.size()];
  Borrow borrow;
  if (!begin_call({"fit", FIT_PARAMS, 3}, self, args, nargs, kwnames, a, Access::exclusive, borrow)) return nullptr;
  FitInputs in;
  // Converted ahead of the arrays: a call with both a bad n_rounds and a bad x reports n_rounds.
  if (!convert(a[2], "n_rounds", in.n_rounds)) return nullptr;
  // Only the optional arrays count as absent when None; a None x or y is a type error.
  for (std::size_t i = 3; i < FIT_PARAMS.size(); ++i)
    if (a[i] == Py_None) a[i] = nullptr;
  // These views sit outside the lambda because in.x_in_place and in.y_in_place may point at their
  // data until fit_core has finished.
  ArrayF64_2D x;
  Array1D<double> y;
  if (!to_array(a[0], "x", x) || !to_array(a[1], "y", y)) return nullptr;
  return guarded([&]() -> PyObject* {
    TarvoltModel& model = record_of(self);
    in.n_rows = static_cast<uint64_t>(x.rows);
    in.n_features = static_cast<uint64_t>(x.cols);
    // A row-major x is read in place: the call holds it until the core returns.
    if (is_row_major(x))
      in.x_in_place = {reinterpret_cast<const double*>(x.data), static_cast<std::size_t>(x.rows * x.cols)};
    else
      in.x = copy_row_major(x);
    // So is a contiguous y.
    if (y.contiguous)
      in.y_in_place = {y.ptr(), static_cast<std::size_t>(y.len)};
    else
      in.y = copy_vector(y);
    // Has to precede the starting-score check, whose expected length is computed from both the row
    // count and the labels.
    check_y_length(in.labels().size(), in.n_rows);
    if (!to_optional_vector(a[5], "init_score must be a 1-D float64 numpy array", in.init_score)) return nullptr;
    // An omitted init_score leaves the optional empty and skips the check. For multiclass the
    // length is K per row: 100 rows with 3 classes take 300 margins.
    if (in.init_score)
      check_init_score_length(in.init_score->size(),
                              expected_score_length(model.task.kind(), in.n_rows, in.labels()));
    if (!to_optional_vector(a[7], "sample_weight must be a 1-D float64 numpy array", in.sample_weight))
      return nullptr;
    if (in.sample_weight) check_sample_weight_length(in.sample_weight->size(), in.n_rows);
    // Runs before either array is converted. Once it has passed, a non-null a[3] means a[4] is
    // present too, which the block below relies on when it converts both.
    check_eval_pair(a[3] != nullptr, a[4] != nullptr);
    if (a[3] != nullptr) {
      ArrayF64_2D ex;
      Array1D<double> ey;
      if (!to_array(a[3], "eval_x", ex) || !to_array(a[4], "eval_y", ey)) return nullptr;
      // Copied even when already row-major, unlike x and y: ex and ey end with this block, while
      // in.eval is used until training is over.
      RawEvalRows eval{copy_row_major(ex), static_cast<uint64_t>(ex.rows), static_cast<uint64_t>(ex.cols),
                       copy_vector(ey)};
      // Compares the width with the training columns and the label count with the evaluation rows,
      // while eval still holds its data; the next line moves it away.
      check_eval_shapes(eval.n_features, in.n_features, eval.y.size(), eval.n_rows);
      in.eval = std::move(eval);
    }
    if (a[6] != nullptr) {
      // Throws when there is no evaluation set, which makes the in.eval-> access in the length
      // check below valid.
      check_eval_init_score_has_eval(in.eval.has_value());
      if (!to_optional_vector(a[6], "eval_init_score must be a 1-D float64 numpy array", in.eval_init_score))
        return nullptr;
      // Combines the evaluation row count with the training labels, so for multiclass K comes from
      // the data the model learns. With 50 evaluation rows and 3 classes the array needs 150
      // entries.
      check_eval_init_score_length(in.eval_init_score->size(),
                                   expected_score_length(model.task.kind(), in.eval->n_rows, in.labels()));
    }
    // Must be taken before the training call: the lambda below moves in, and finish_fit needs
    // these facts afterwards.
    const FitRowFacts facts = fit_row_facts(model, in.labels(), in.sample_weight, in.init_score.has_value());
    // The lambda captures in by reference and moves it only when the pool runs it, so the sizes
    // and the label span passed alongside are still valid while the pool is being sized.
    return finish_fit(run_in_fit_pool(model, in.n_features, in.n_rows, in.n_rounds, in.labels(),
                                      [&] { fit_core(model, std::move(in)); }),
                      model, facts);
  });
}

// The first two names are required, and the order gives the indices used on a[] in fit_binned.
constexpr std::array<const char*, 4> FIT_BINNED_PARAMS = {"dataset", "n_rounds", "init_score", "sample_weight"};

PyObject* fit_binned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[FIT_BINNED_PARAMS.size()];
  Borrow borrow;
  if (!begin_call({"fit_binned", FIT_BINNED_PARAMS, 2}, self, args, nargs, kwnames, a, Access::exclusive, borrow))
    return nullptr;
  // Guards the reinterpret_cast below, which would otherwise read a foreign object's memory as a
  // DatasetObject.
  if (!is_dataset(a[0])) {
    PyErr_Format(PyExc_TypeError, "dataset: expected TarvoltDataset, got %.200s", Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  auto* ds_obj = reinterpret_cast<DatasetObject*>(a[0]);
  Borrow ds_borrow;
  // A second borrow, on the dataset, held like the model's until the call returns. When it cannot
  // be taken, leaving the function also gives up the model's borrow.
  if (!Borrow::shared(ds_obj->borrow, ds_borrow)) return nullptr;
  uint64_t n_rounds = 0;
  if (!convert(a[1], "n_rounds", n_rounds)) return nullptr;
  return guarded([&]() -> PyObject* {
    TarvoltModel& model = record_of(self);
    const TarvoltDataset& ds = *ds_obj->dataset;
    // Checked before the copy, so that a model whose settings do not match the dataset is refused
    // without duplicating its bins.
    check_fit_binned_settings(model, ds);
    // The core consumes its inputs by move, while the dataset is const here and stays usable for
    // further fits, so each call works on its own copy.
    FitBinnedInputs in = copy_dataset_for_fit(model, ds, n_rounds);
    if (!to_optional_vector(a[2], "init_score must be a 1-D float64 numpy array", in.init_score)) return nullptr;
    if (in.init_score)
      check_init_score_length(in.init_score->size(),
                              expected_score_length(model.task.kind(), in.n_rows, in.y));
    if (!to_optional_vector(a[3], "sample_weight must be a 1-D float64 numpy array", in.sample_weight))
      return nullptr;
    if (in.sample_weight) check_sample_weight_length(in.sample_weight->size(), in.n_rows);
    // The sizing reads the labels before the core takes ownership of them.
    const FitRowFacts facts = fit_row_facts(model, in.y, in.sample_weight, in.init_score.has_value());
    // n_features, n_rows and the label span are read from in before the lambda moves it, as in
    // fit; n_rounds goes in for the sizing, having already been given to the inputs by
    // copy_dataset_for_fit.
    return finish_fit(run_in_fit_pool(model, in.bins.n_features, in.n_rows, n_rounds, in.y,
                                      [&] { fit_binned_core(model, std::move(in)); }),
                      model, facts);
  });
}

}  // namespace

PyMethodDef fit_method_def() {
  // CPython takes the docstring's first line, up to the -- separator, as the signature shown by
  // inspect. It is written by hand, so it has to follow FIT_PARAMS and the count of three required
  // arguments.
  return {"fit", TV_FASTCALL(fit), METH_FASTCALL | METH_KEYWORDS,
          "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, eval_init_score=None, "
          "sample_weight=None)\n--\n\n"
          "Trains the model from raw rows; the trees of an earlier fit are replaced.\n\n"
          "x: 2-D float64 array, n_rows x n_features; NaN is a missing value, and the columns flagged in "
          "cat_features hold category codes.\n"
          "y: 1-D float64 array of n_rows finite labels: within [0, 1] for \"binary\" and \"rank\", "
          "non-negative for \"poisson\", class indices 0 .. K-1 for \"multiclass\".\n"
          "n_rounds: number of boosting rounds (an upper bound when early stopping applies).\n"
          "eval_x, eval_y: optional evaluation rows and their labels: scored every round "
          "(val_loss_history) and used by early_stopping_rounds; both or neither.\n"
          "init_score, eval_init_score: optional starting margins, one per row (K per row, row-major, for "
          "\"multiclass\").\n"
          "sample_weight: optional finite, non-negative weight per training row (not used by "
          "\"multiclass\").\n\n"
          "Returns None. Raises TypeError naming the argument when x, y, eval_x or eval_y is not a float64 "
          "numpy array of its rank (2-D rows, 1-D labels; float32 included), and ValueError naming it when "
          "init_score, eval_init_score or sample_weight is not a 1-D float64 numpy array. Raises ValueError "
          "naming the argument when an array has the wrong shape or length or holds a value outside its "
          "range (a label, weight or starting score), or naming the setting when a setting does not fit the "
          "data, or naming the missing one when only one of eval_x and eval_y is given; TypeError or "
          "OverflowError for n_rounds of the wrong Python type or range; RuntimeError when another call is "
          "using the model. Warns (UserWarning) when every tree stayed a single leaf while the rows' total "
          "weight is below twice min_child_weight: weights normalised to sum 1 need min_child_weight and "
          "lambda_reg scaled alike."};
}

PyMethodDef fit_binned_method_def() {
  // The signature line has to agree with FIT_BINNED_PARAMS, of which the first two are required.
  return {"fit_binned", TV_FASTCALL(fit_binned), METH_FASTCALL | METH_KEYWORDS,
          "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None)\n--\n\n"
          "Trains the model on a TarvoltDataset's bins, so that many configurations share one binning; "
          "the trees of an earlier fit are replaced.\n\n"
          "dataset: a TarvoltDataset; its evaluation rows, when it has them, are the evaluation set.\n"
          "n_rounds: number of boosting rounds.\n"
          "init_score: optional starting margins, one per dataset row (K per row, row-major, for "
          "\"multiclass\").\n"
          "sample_weight: optional finite, non-negative weight per dataset row.\n\n"
          "Returns None. The model's num_bins, max_cat_bins and (when set) cat_features must equal the "
          "dataset's, and the derived-feature searches (auto_interactions, auto_cat_interactions, "
          "jit_ltso_enabled) cannot run on cached bins: both raise ValueError. A dataset that is not a "
          "TarvoltDataset raises TypeError; init_score and sample_weight raise ValueError as for fit (not a "
          "1-D float64 numpy array, a wrong length or value). Other errors, and the warning on a fit whose "
          "trees all stayed single leaves, as for fit."};
}

}  // namespace tarvolt::py
