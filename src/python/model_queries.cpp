// TarvoltModel's prediction variants, reports and post-fit edits: argument
// conversion in parameter order around the core functions.
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "predict/model_reports.hpp"
#include "predict/predict_variants.hpp"
#include "python/method_call.hpp"
#include "python/numpy_bridge.hpp"
#include "python/signal_watch.hpp"

namespace tarvolt::py {
namespace {

// Adapts the core's prediction variants, reports and model edits to Python calls. Prediction
// methods take a shared borrow, convert their arguments, check them against the record and pass a
// callable to unlocked_to_python, which runs it without the interpreter lock and converts the
// result afterwards. Reports go through report, which keeps the lock for one read of the record.
// Edits take an exclusive borrow, so begin_call has dropped the predict plan before the record
// changes. The functions at the end build the method table entries.
std::optional<std::span<const double>> span_of(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}
// Keeps an omitted init_score (nullopt) apart from an empty array (0), so that the call checks can
// accept the first and still judge the length of the second.
std::optional<std::size_t> size_of(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return v->size();
}

uint64_t rows_of(const RowMajor& x) { return static_cast<uint64_t>(x.view.rows); }
uint64_t width_of(const RowMajor& x) { return static_cast<uint64_t>(x.view.cols); }

// Runs the long part without the interpreter lock and hands back its result as a
// Python object. A signal handler that raises meanwhile (Ctrl-C) stops it, and the
// call raises the handler's exception.
template <class F>
PyObject* unlocked_to_python(const TarvoltModel& m, const RowMajor& x, F&& f) {
  // Judged by all trees of the model, whatever part of them f reads: predict_truncated with 10
  // trees on a model of 1000 is rated as 1000.
  SignalWatch watch(is_long_prediction(rows_of(x), m.trees.size()));
  // Holds f's result across the end of the unlocked scope, because to_python creates Python
  // objects and needs the lock. The optional also spares the result type a default constructor;
  // decltype only inspects the call and does not run it.
  std::optional<decltype(f())> result;
  try {
    AllowThreads released;
    // f runs without the lock, so the callables given here may read C++ data and array memory but
    // must not create, release or call Python objects.
    result.emplace(f());
  } catch (const Cancelled&) {
    return watch.raise();
  }
  return to_python(*result);
}

constexpr std::array<const char*, 1> X_PARAM = {"x"};
// Lets report use the same Signature form as the methods that take arguments.
constexpr std::array<const char*, 0> NO_PARAMS = {};

// Needs x and n_trees, with init_score optional. The conversions run before guarded, the call
// check inside it.
PyObject* predict_truncated_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> P = {"x", "n_trees", "init_score"};
  PyObject* a[P.size()];
  Borrow borrow;
  if (!begin_call({"predict_truncated", P, 2}, self, args, nargs, kwnames, a, Access::shared, borrow)) return nullptr;
  uint64_t n = 0;
  RowMajor x;
  std::optional<std::vector<double>> init;
  // n_trees is converted before x although it comes second in the signature, so a call with both
  // wrong reports n_trees. The chain stops at the first failure.
  if (!convert(a[1], "n_trees", n) || !to_row_major(a[0], "x", x) ||
      !to_optional_vector(a[2], "predict_truncated: init_score must be a 1-D float64 numpy array", init))
    return nullptr;
  return guarded([&]() -> PyObject* {
    const TarvoltModel& m = record_of(self);
    check_predict_truncated_call(m, rows_of(x), width_of(x), size_of(init));
    // Capturing by reference is fine here: unlocked_to_python has run the callable and converted
    // its result before any of these locals end.
    return unlocked_to_python(m, x, [&] { return predict_truncated(m, x.values(), rows_of(x), width_of(x), n, span_of(init)); });
  });
}

// Differs from its siblings in converting x and init_score inside guarded, between the checks. The
// resulting order of errors is: checkpoints, the task, x, init_score, then the shapes.
PyObject* predict_checkpoints_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> P = {"x", "checkpoints", "init_score"};
  PyObject* a[P.size()];
  Borrow borrow;
  if (!begin_call({"predict_checkpoints", P, 2}, self, args, nargs, kwnames, a, Access::shared, borrow))
    return nullptr;
  std::vector<uint64_t> checkpoints;
  if (!convert(a[1], "checkpoints", checkpoints)) return nullptr;
  return guarded([&]() -> PyObject* {
    const TarvoltModel& m = record_of(self);
    // Comes before x is looked at, so a model of an unsupported task is refused for that reason
    // even when x is wrong too.
    check_predict_checkpoints_task(m);
    // x is converted even for no checkpoints: a wrong x is refused as by every other
    // prediction method.
    RowMajor x;
    if (!to_row_major(a[0], "x", x)) return nullptr;
    // Returns before init_score is converted and before the shape check, so with no checkpoints
    // neither of them can raise.
    if (checkpoints.empty()) return PyList_New(0);
    std::optional<std::vector<double>> init;
    if (!to_optional_vector(a[2], "predict_checkpoints: init_score must be a 1-D float64 numpy array", init))
      return nullptr;
    check_predict_checkpoints_call(m, rows_of(x), width_of(x), size_of(init));
    // The flat result is checkpoint-major: with 100 rows, the value of row 5 at the checkpoint of
    // index 2 stands at 2 * 100 + 5 = 205.
    return unlocked_to_python(
        m, x, [&] { return predict_checkpoints(m, x.values(), rows_of(x), width_of(x), checkpoints, span_of(init)); });
  });
}

// tau and x are both required; there is no init_score to convert or check.
PyObject* predict_pruned_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> P = {"x", "tau"};
  PyObject* a[P.size()];
  Borrow borrow;
  if (!begin_call({"predict_pruned", P, 2}, self, args, nargs, kwnames, a, Access::shared, borrow)) return nullptr;
  double tau = 0.0;
  RowMajor x;
  // tau first, then x: the cheap scalar is settled before a possible copy of the matrix.
  if (!convert(a[1], "tau", tau) || !to_row_major(a[0], "x", x)) return nullptr;
  return guarded([&]() -> PyObject* {
    const TarvoltModel& m = record_of(self);
    // The same check serves predict_with_tree_mask; the name tells it which method is calling.
    check_raw_predict_call(m, width_of(x), "predict_pruned");
    // Follows the model check, so when both would fail, the error about the model or the width of
    // x is the one raised.
    check_pruning_tau(tau);
    return unlocked_to_python(m, x, [&] { return predict_pruned(m, x.values(), rows_of(x), width_of(x), tau); });
  });
}

// Follows the same steps as predict_pruned, with a mask list in place of tau.
PyObject* predict_with_tree_mask_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> P = {"x", "mask"};
  PyObject* a[P.size()];
  Borrow borrow;
  if (!begin_call({"predict_with_tree_mask", P, 2}, self, args, nargs, kwnames, a, Access::shared, borrow))
    return nullptr;
  std::vector<uint8_t> mask;
  RowMajor x;
  // The mask becomes a vector of its own here, so changes another thread makes to the caller's
  // list during the unlocked scoring have no effect.
  if (!convert(a[1], "mask", mask) || !to_row_major(a[0], "x", x)) return nullptr;
  return guarded([&]() -> PyObject* {
    const TarvoltModel& m = record_of(self);
    check_raw_predict_call(m, width_of(x), "predict_with_tree_mask");
    // Needs the record, so it stands inside the lambda, and it runs before the lock is released: a
    // bad mask is refused before any row is scored.
    check_tree_mask(m, mask);
    return unlocked_to_python(m, x, [&] { return predict_with_tree_mask(m, x.values(), rows_of(x), width_of(x), mask); });
  });
}

// Returns node ids rather than scores, but uses the same unlocked path, so a long call can be
// interrupted like a prediction.
PyObject* leaf_indices_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[X_PARAM.size()];
  Borrow borrow;
  if (!begin_call({"leaf_indices", X_PARAM, 1}, self, args, nargs, kwnames, a, Access::shared, borrow)) return nullptr;
  RowMajor x;
  if (!to_row_major(a[0], "x", x)) return nullptr;
  return guarded([&]() -> PyObject* {
    const TarvoltModel& m = record_of(self);
    check_leaf_indices_call(m, width_of(x));
    return unlocked_to_python(m, x, [&] { return leaf_indices(m, x.values(), rows_of(x), width_of(x)); });
  });
}

// Methods without arguments: a shared borrow around one read of the record.
template <class F>
PyObject* report(PyObject* self, const char* name, F&& read) {
  // C++ has no zero-length arrays, so one unused slot stands in for the output array that
  // begin_call expects.
  PyObject* none[1];
  Borrow borrow;
  // Python itself rejects arguments to a METH_NOARGS method, so an empty argument list is passed
  // on; what matters here is the receiver check and the borrow.
  if (!begin_call({name, NO_PARAMS, 0}, self, nullptr, 0, nullptr, none, Access::shared, borrow)) return nullptr;
  // The lock stays held, so read may build Python objects directly, unlike the callables given to
  // unlocked_to_python. It should stay short, since other Python threads wait meanwhile.
  return guarded([&]() -> PyObject* { return read(record_of(self)); });
}

// Returns a new reference to a tuple of ints in the order given, or nullptr with a Python error
// set.
PyObject* counts_tuple(std::initializer_list<uint64_t> values) {
  PyRef t(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!t) return nullptr;
  Py_ssize_t i = 0;
  for (uint64_t v : values) {
    PyObject* item = to_python(v);
    // Leaving early is clean: t releases the tuple, the items already stored go with it, and
    // CPython accepts the slots that are still null.
    if (item == nullptr) return nullptr;
    // PyTuple_SET_ITEM steals the reference to item, so item must not be released here. It also
    // skips bounds checks; the tuple was sized from the same list.
    PyTuple_SET_ITEM(t.get(), i++, item);
  }
  return t.release();
}

PyObject* tree_info_method(PyObject* self, PyObject*) {
  // The return type is spelled out because the lambda returns both nullptr and PyObject*, from
  // which no single type can be deduced.
  return report(self, "tree_info", [](const TarvoltModel& m) -> PyObject* {
    const std::vector<TreeShape> shapes = tree_info(m);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      // A tree that never split gives (1, 0).
      PyObject* t = counts_tuple({shapes[i].leaves, shapes[i].internal_nodes});
      // As in counts_tuple, the list's owner releases the partly filled list, null slots included.
      if (t == nullptr) return nullptr;
      // Steals the reference to t, so each tuple belongs to the list from here on.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
  });
}
// The plain reports follow this form: one core query whose result to_python converts while the
// shared borrow is held.
PyObject* tree_weights_method(PyObject* self, PyObject*) {
  return report(self, "tree_weights", [](const TarvoltModel& m) { return to_python(tree_weights(m)); });
}
PyObject* task_name_method(PyObject* self, PyObject*) {
  return report(self, "task_name", [](const TarvoltModel& m) { return to_python(task_name(m)); });
}
PyObject* n_classes_method(PyObject* self, PyObject*) {
  return report(self, "n_classes", [](const TarvoltModel& m) { return to_python(n_classes(m)); });
}
PyObject* split_op_counts_method(PyObject* self, PyObject*) {
  return report(self, "split_op_counts", [](const TarvoltModel& m) {
    const SplitOpCounts c = split_op_counts(m);
    // The position of each count is what callers unpack, and the docstring names the five in this
    // order, so a change here has to be made there too.
    return counts_tuple({c.numeric, c.categorical_subset, c.band, c.oblique, c.categorical_pair});
  });
}
PyObject* lookup_op_counts_method(PyObject* self, PyObject*) {
  return report(self, "lookup_op_counts", [](const TarvoltModel& m) {
    const LookupOpCounts c = lookup_op_counts(m);
    // The first four count tables by kind, the last counts the entries within them: a single
    // one-column table with 8 entries gives (1, 0, 0, 0, 8).
    return counts_tuple({c.single, c.pair, c.triple, c.numeric, c.total_bin_values});
  });
}
PyObject* val_loss_history_method(PyObject* self, PyObject*) {
  return report(self, "val_loss_history", [](const TarvoltModel& m) { return to_python(val_loss_history(m)); });
}
PyObject* best_tree_count_method(PyObject* self, PyObject*) {
  return report(self, "best_tree_count", [](const TarvoltModel& m) { return to_python(best_tree_count(m)); });
}
PyObject* n_trees_method(PyObject* self, PyObject*) {
  return report(self, "n_trees", [](const TarvoltModel& m) { return to_python(n_trees(m)); });
}
PyObject* feature_split_counts_method(PyObject* self, PyObject*) {
  return report(self, "feature_split_counts",
                [](const TarvoltModel& m) { return to_python(feature_split_counts(m)); });
}

// Converts the whole list before it touches the record, so a bad element leaves the weights as
// they were.
PyObject* set_tree_weights_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> P = {"weights"};
  PyObject* a[P.size()];
  Borrow borrow;
  // Exclusive access makes begin_call drop the predict plan, so the next predict cannot run on a
  // plan made for the old weights.
  if (!begin_call({"set_tree_weights", P, 1}, self, args, nargs, kwnames, a, Access::exclusive, borrow))
    return nullptr;
  std::vector<double> weights;
  if (!convert(a[0], "weights", weights)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Runs with the lock held and without a SignalWatch, as do the other two edits; an exception
    // from the core leaves through guarded.
    set_tree_weights(record_of(self), weights);
    Py_RETURN_NONE;
  });
}

// Takes three parallel lists, one entry of each per correction, and applies them under an
// exclusive borrow.
PyObject* add_leaf_corrections_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> P = {"tree_idx", "node_idx", "delta"};
  PyObject* a[P.size()];
  Borrow borrow;
  if (!begin_call({"add_leaf_corrections", P, 3}, self, args, nargs, kwnames, a, Access::exclusive, borrow))
    return nullptr;
  std::vector<uint32_t> tree_idx, node_idx;
  std::vector<double> delta;
  // All three lists are converted before the model is changed. As an example, tree_idx [0, 2],
  // node_idx [3, 1] and delta [0.1, -0.2] add 0.1 to node 3 of tree 0 and -0.2 to node 1 of tree
  // 2.
  if (!convert(a[0], "tree_idx", tree_idx) || !convert(a[1], "node_idx", node_idx) || !convert(a[2], "delta", delta))
    return nullptr;
  return guarded([&]() -> PyObject* {
    add_leaf_corrections(record_of(self), tree_idx, node_idx, delta);
    Py_RETURN_NONE;
  });
}

// Changes a prediction setting on the record, so it needs exclusive access although no tree is
// altered.
PyObject* set_soft_predict_bandwidth_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  static constexpr std::array<const char*, 1> P = {"bw"};
  PyObject* a[P.size()];
  Borrow borrow;
  if (!begin_call({"set_soft_predict_bandwidth", P, 1}, self, args, nargs, kwnames, a, Access::exclusive, borrow))
    return nullptr;
  double bw = 0.0;
  if (!convert(a[0], "bw", bw)) return nullptr;
  return guarded([&]() -> PyObject* {
    // bw is passed on as converted; this wrapper has no range check of its own.
    set_soft_predict_bandwidth(record_of(self), bw);
    Py_RETURN_NONE;
  });
}

}  // namespace

// The flags tell CPython to call fn with an argument vector, its length and a tuple of keyword
// names, which is the four-parameter form of the methods above. TV_FASTCALL adapts that form to
// the pointer type of the table entry.
#define TV_ARGS(name, fn, doc) PyMethodDef{name, TV_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, doc}
// No cast is needed: the report methods already have the two-parameter PyCFunction form, and
// CPython passes null as the second argument.
#define TV_NOARGS(name, fn, doc) PyMethodDef{name, fn, METH_NOARGS, doc}

// In these docstrings the text before the -- line is what CPython shows as the signature, and
// $self marks the bound receiver. The names there must match the method's parameter array, since
// keyword calls are matched against that array.
PyMethodDef set_soft_predict_bandwidth_def() {
  return TV_ARGS("set_soft_predict_bandwidth", set_soft_predict_bandwidth_method,
                 "set_soft_predict_bandwidth($self, bw)\n--\n\n"
                 "Sets the soft-routing bandwidth used by prediction after training (clamped to [0, 10]), so one "
                 "trained model can be evaluated at several bandwidths.");
}
PyMethodDef predict_pruned_def() {
  return TV_ARGS("predict_pruned", predict_pruned_method,
                 "predict_pruned($self, x, tau)\n--\n\n"
                 "Prediction in which deep, low-confidence refinements are shrunk toward ancestor values; tau 0 "
                 "shrinks nothing and equals predict on a model without tree weights, category offsets or soft "
                 "routing. Flat list, n_rows or n_rows * n_classes long; margins for every task (for poisson "
                 "the log of the expected count). Every tree counts once at the learning rate: it leaves out "
                 "the tree weights, the category offsets (cat_offset_passes) and soft routing "
                 "(soft_predict_bandwidth), takes no init_score, and at tau 0 equals predict_with_tree_mask "
                 "with every tree kept. A wrong x raises TypeError as for predict.");
}
PyMethodDef predict_with_tree_mask_def() {
  return TV_ARGS("predict_with_tree_mask", predict_with_tree_mask_method,
                 "predict_with_tree_mask($self, x, mask)\n--\n\n"
                 "Prediction that skips every tree whose mask entry is 0 (an empty mask keeps every tree). Flat "
                 "list, n_rows or n_rows * n_classes long; margins for every task (for poisson the log of the "
                 "expected count). Leaves out the tree weights, the category offsets (cat_offset_passes) and "
                 "soft routing (soft_predict_bandwidth), and takes no init_score: with every tree kept it "
                 "equals predict only on a model that has none of them. A wrong x raises TypeError as for "
                 "predict.");
}
PyMethodDef tree_info_def() {
  return TV_NOARGS("tree_info", tree_info_method,
                   "tree_info($self)\n--\n\n"
                   "The shape of every tree, in model order.\n\n"
                   "Returns a list with one (leaves, internal nodes) tuple of ints per tree; an empty list when "
                   "the model has no trees. Raises nothing.");
}
// An empty list and a list of ones describe the same predictions, so a caller should not take the
// list's length for the tree count; n_trees gives that.
PyMethodDef tree_weights_def() {
  return TV_NOARGS("tree_weights", tree_weights_method,
                   "tree_weights($self)\n--\n\nPer-tree weights; an empty list means every tree has weight 1.0.");
}
PyMethodDef set_tree_weights_def() {
  return TV_ARGS("set_tree_weights", set_tree_weights_method,
                 "set_tree_weights($self, weights)\n--\n\n"
                 "Replaces the per-tree weights used by predict, predict_truncated and predict_checkpoints "
                 "(not predict_pruned or predict_with_tree_mask) without touching tree structure.");
}
PyMethodDef task_name_def() {
  return TV_NOARGS("task_name", task_name_method,
                   "task_name($self)\n--\n\n"
                   "The task setting as a str: \"regression\", \"poisson\", \"binary\", \"rank\" or "
                   "\"multiclass\" (or the text a loaded model file holds). Raises nothing.");
}
PyMethodDef n_classes_def() {
  return TV_NOARGS("n_classes", n_classes_method,
                   "n_classes($self)\n--\n\n"
                   "The class count K of a \"multiclass\" fit (predict returns K margins per row); 0 for the "
                   "other tasks and for a model not yet fitted. Raises nothing.");
}
// The five names follow the order of the counts_tuple call in split_op_counts_method.
PyMethodDef split_op_counts_def() {
  return TV_NOARGS("split_op_counts", split_op_counts_method,
                   "split_op_counts($self)\n--\n\n"
                   "Counts the internal nodes of every tree by split kind.\n\n"
                   "Returns a tuple of five ints: (numeric threshold, categorical subset, band, oblique, "
                   "categorical pair); splits on the running score count as numeric. All zeros before a fit. "
                   "Raises nothing.");
}
PyMethodDef lookup_op_counts_def() {
  return TV_NOARGS("lookup_op_counts", lookup_op_counts_method,
                   "lookup_op_counts($self)\n--\n\n"
                   "Counts the lookup tables that leaves hold (cat_lookup_smooth).\n\n"
                   "Returns a tuple of five ints: (single-column tables, pair tables, triple tables, numeric "
                   "tables, total number of table entries). All zeros when no tree has a table. Raises nothing.");
}
PyMethodDef val_loss_history_def() {
  return TV_NOARGS("val_loss_history", val_loss_history_method,
                   "val_loss_history($self)\n--\n\n"
                   "Validation loss per round; empty when fit had no evaluation set.");
}
PyMethodDef best_tree_count_def() {
  return TV_NOARGS("best_tree_count", best_tree_count_method,
                   "best_tree_count($self)\n--\n\nTree count at the best (lowest) validation loss. With "
                   "keep_all_trees, predict_truncated with this count reads those trees as "
                   "training left them: DART weights and refine_every refits of later rounds "
                   "included.");
}
// Round-major, class-minor means that with 3 classes the tree of round 2 for class 1 has the index
// 2 * 3 + 1 = 7, counting from 0.
PyMethodDef add_leaf_corrections_def() {
  return TV_ARGS("add_leaf_corrections", add_leaf_corrections_method,
                 "add_leaf_corrections($self, tree_idx, node_idx, delta)\n--\n\n"
                 "Adds per-leaf corrections in place; every node_idx must be a leaf, and either all entries are "
                 "applied or none. Per-class trees are laid out round-major, class-minor.");
}
// With 10 trees, the leaf of row 3 in tree 4 stands at 3 * 10 + 4 = 34.
PyMethodDef leaf_indices_def() {
  return TV_ARGS("leaf_indices", leaf_indices_method,
                 "leaf_indices($self, x)\n--\n\n"
                 "The leaf every row reaches in every tree, routed as predict routes it.\n\n"
                 "x: 2-D float64 array with the training columns (NaN is a missing value).\n\n"
                 "Returns a flat list of ints, n_rows * n_trees long, row-major: the id of the leaf node of row "
                 "r in tree t stands at r * n_trees + t. Raises RuntimeError when the model is not trained, "
                 "TypeError when x is not a 2-D float64 numpy array, ValueError when its width is not the "
                 "training columns'.");
}
// n_trees counts trees, not rounds: for 3 classes, the first two rounds are the first 6 trees.
PyMethodDef predict_truncated_def() {
  return TV_ARGS("predict_truncated", predict_truncated_method,
                 "predict_truncated($self, x, n_trees, init_score=None)\n--\n\n"
                 "Prediction from the first n_trees trees: raw logits for binary and multiclass, raw values for "
                 "regression, expected counts (the exponential of the margin) for poisson. Flat list. Applies "
                 "the tree weights and init_score as predict does; leaves out the category offsets "
                 "(cat_offset_passes, fitted against the whole model) and soft routing (soft_predict_bandwidth), "
                 "so at the full tree count it equals predict only on a model without them. A wrong x raises "
                 "TypeError, a wrong init_score ValueError, as for predict.");
}
// For a multiclass model with 3 classes, 10 completed rounds give 30.
PyMethodDef n_trees_def() {
  return TV_NOARGS("n_trees", n_trees_method,
                   "n_trees($self)\n--\n\n"
                   "Number of trees in the model (K per round for \"multiclass\"); 0 before a fit.");
}
PyMethodDef feature_split_counts_def() {
  return TV_NOARGS("feature_split_counts", feature_split_counts_method,
                   "feature_split_counts($self)\n--\n\n"
                   "Per-feature split counts over all trees: how often each binned column splits a node (a "
                   "count, not a gain importance).");
}
// Unlike predict_truncated, one call covers a whole list of tree counts, so a caller comparing
// several need not score the same leading trees again for each.
PyMethodDef predict_checkpoints_def() {
  return TV_ARGS("predict_checkpoints", predict_checkpoints_method,
                 "predict_checkpoints($self, x, checkpoints, init_score=None)\n--\n\n"
                 "Margins at several tree counts in one pass over each row's trees; not for multiclass. Flat, "
                 "checkpoint-major; expected counts for poisson. Applies and leaves out what predict_truncated "
                 "does: tree weights and init_score, no category offsets, no soft routing. A wrong x raises "
                 "TypeError, a wrong init_score ValueError, as for predict.");
}

}  // namespace tarvolt::py
