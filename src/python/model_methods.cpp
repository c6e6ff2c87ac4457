// TarvoltModel's methods, in the order of the class's method table.
#include <array>
#include <optional>
#include <vector>

#include "model/model.hpp"
#include "predict/predict.hpp"
#include "python/args.hpp"
#include "python/borrow.hpp"
#include "python/method_call.hpp"
#include "python/model_type.hpp"
#include "python/numpy_bridge.hpp"
#include "python/signal_watch.hpp"

namespace tarvolt::py {
namespace {

// Scores rows with the whole model and assembles the class's method table. predict takes a shared
// borrow, brings x into row-major form, checks the shapes, fetches the predict plan while it still
// holds the interpreter lock, and only then runs predict_core unlocked. The result vector is moved
// into a 1-D numpy array once the lock is back. The remaining entries of the table come from
// functions defined beside their methods, and model_methods gives access to the finished table.
constexpr std::array<const char*, 2> PREDICT_PARAMS = {"x", "init_score"};

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[PREDICT_PARAMS.size()];
  Borrow borrow;
  if (!begin_call({"predict", PREDICT_PARAMS, 1}, self, args, nargs, kwnames, a, Access::shared, borrow))
    return nullptr;
  RowMajor x;
  std::optional<std::vector<double>> init_score;
  // The chain stops at the first failure, so just one Python error is set, and a wrong x is
  // reported ahead of a wrong init_score.
  if (!to_row_major(a[0], "x", x) ||
      !to_optional_vector(a[1], "predict: init_score must be a 1-D float64 numpy array", init_score))
    return nullptr;
  return guarded([&]() -> PyObject* {
    const TarvoltModel& model = record_of(self);
    const auto rows = static_cast<uint64_t>(x.view.rows), width = static_cast<uint64_t>(x.view.cols);
    // A view of init_score's storage, not a copy, so the vector has to live until predict_core
    // returns. Left empty, it means that the trained starting score applies.
    std::optional<std::span<const double>> start;
    if (init_score) start = std::span<const double>(*init_score);
    check_predict_call(model, rows, width, init_score ? std::optional<std::size_t>(init_score->size()) : std::nullopt);
    // Made under the interpreter lock: calls sharing the model read it at once.
    const PredictPlan& plan = predict_plan_of(self);
    // Declared outside the try block: it is filled without the lock and turned into an array after
    // the lock has been taken again.
    std::vector<double> out;
    // A signal handler that raises while the rows are scored (Ctrl-C) stops the call.
    SignalWatch watch(is_long_prediction(rows, model.trees.size()));
    // The plan is used unlocked through a pointer. That holds because begin_call drops a plan only
    // after gaining an exclusive borrow, which this call's shared borrow rules out until it
    // returns.
    try {
      AllowThreads unlocked;
      out = predict_core(model, x.values(), rows, width, start, &plan);
    } catch (const Cancelled&) {
      return watch.raise();
    }
    return new_array_1d(std::move(out));
  });
}

// In the order of the class's method table.
PyMethodDef g_methods[] = {
    fit_method_def(),
    fit_binned_method_def(),
    {"predict", TV_FASTCALL(predict), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, x, init_score=None)\n--\n\n"
     "Predicts new rows with every tree of the model.\n\n"
     "x: 2-D float64 array, one row per prediction, with the training columns (NaN is a missing value).\n"
     "init_score: optional starting margins, one per row (K per row, row-major, for \"multiclass\"), used "
     "instead of the trained starting score.\n\n"
     "Returns a 1-D float64 array: one value per row (the log-odds for \"binary\" and \"rank\", the "
     "expected count for \"poisson\"), or K margins per row, row-major, for \"multiclass\" (their "
     "softmax gives the class probabilities). Raises RuntimeError when the model is not trained, "
     "TypeError naming x when it is not a 2-D float64 numpy array (float32 included), and ValueError "
     "naming the argument when init_score is not a 1-D float64 numpy array or an array has the wrong "
     "width or length."},
    set_soft_predict_bandwidth_def(),
    predict_pruned_def(),
    predict_with_tree_mask_def(),
    tree_info_def(),
    tree_weights_def(),
    set_tree_weights_def(),
    task_name_def(),
    n_classes_def(),
    split_op_counts_def(),
    save_model_def(),
    load_model_def(),
    lookup_op_counts_def(),
    val_loss_history_def(),
    best_tree_count_def(),
    add_leaf_corrections_def(),
    leaf_indices_def(),
    predict_truncated_def(),
    n_trees_def(),
    feature_split_counts_def(),
    predict_checkpoints_def(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table is static storage that ends with an all-null entry, the end marker CPython looks for.
// Its entries come from function calls, so it may be filled during dynamic initialisation and must
// not be read from another file's static initialiser.
PyMethodDef* model_methods() { return g_methods; }

}  // namespace tarvolt::py
