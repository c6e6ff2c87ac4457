// TarvoltModel.save_model and the static TarvoltModel.load_model. Both release the
// interpreter lock: a pipe may keep them waiting for its other end, and meanwhile
// other threads run, and a signal's handler that raises (Ctrl-C) ends the wait with
// its exception (nothing written, the model as it was).
#include <array>
#include <memory>
#include <string>

#include "model_file/model_file.hpp"
#include "python/method_call.hpp"
#include "python/module_parts.hpp"
#include "python/signal_watch.hpp"

namespace tarvolt::py {
namespace {

// Wraps the core's model writer and reader as two Python-callable functions built on one pattern:
// match the single argument, convert it to a std::string while the interpreter lock is held, then
// make the core call inside guarded with the lock released. save_model goes through begin_call and
// keeps a shared borrow on its receiver until it returns. load_model has no receiver; it builds a
// fresh record that becomes a Python object only after the unlocked block has ended. In both, a
// Cancelled leaving the core call is turned into the result of watch.raise().
constexpr std::array<const char*, 1> PATH_PARAM = {"path"};

PyObject* save_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[PATH_PARAM.size()];
  Borrow borrow;
  if (!begin_call({"save_model", PATH_PARAM, 1}, self, args, nargs, kwnames, a, Access::shared, borrow))
    return nullptr;
  std::string path;
  if (!convert(a[0], "path", path)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Used while other threads may run Python code. The borrow is declared outside the lambda, so
    // it outlives this reference.
    const TarvoltModel& model = record_of(self);
    SignalWatch watch;
    // AllowThreads lives only inside the try block, so it is destroyed before the handler or the
    // code after the block touches Python objects.
    try {
      AllowThreads unlocked;
      save_model_file(model, path);
    } catch (const Cancelled&) {
      return watch.raise();
    }
    Py_RETURN_NONE;
  });
}

PyObject* load_model(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[PATH_PARAM.size()];
  if (!match_fastcall({"load_model", PATH_PARAM, 1}, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!convert(a[0], "path", path)) return nullptr;
  // Fetched before the file is opened, so a missing type object ends the call without waiting on a
  // pipe.
  PyObject* type = tarvolt_model_type();
  if (type == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    // Declared outside the try block so that the loaded record survives the unlocked scope; if a
    // later step throws, the unique_ptr frees it.
    std::unique_ptr<TarvoltModel> record;
    SignalWatch watch;
    try {
      AllowThreads unlocked;
      record = load_model_file(path);
    } catch (const Cancelled&) {
      return watch.raise();
    }
    return wrap_model(reinterpret_cast<PyTypeObject*>(type), std::move(record));
  });
}

}  // namespace

PyMethodDef save_model_def() {
  return {"save_model", TV_FASTCALL(save_model), METH_FASTCALL | METH_KEYWORDS,
          "save_model($self, path)\n--\n\n"
          "Writes the model to one compact UTF-8 JSON file: every setting and all trained state, no "
          "training rows. TarvoltModel.load_model reads it back into a model that predicts bit for bit the "
          "same.\n\n"
          "path: str, the file to write. A regular file is replaced atomically: the document goes to a "
          "temporary file in the same directory, which is then renamed over it, so a failed save leaves "
          "the old file as it was. A symbolic link is followed (a dangling one to the file it names, which "
          "the save creates; a loop raises OSError). A pipe gets the document written into it once a "
          "reader opens it; Ctrl-C ends the wait.\n\n"
          "Returns None. Raises OSError naming the path when the file cannot be written; TypeError when "
          "path is not a str (pass str(p) for a pathlib.Path)."};
}

PyMethodDef load_model_def() {
  // With METH_STATIC Python passes null as the first argument, which is why load_model ignores it
  // and matches its arguments without begin_call's receiver check.
  return {"load_model", TV_FASTCALL(load_model), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
          "load_model(path)\n--\n\n"
          "Reads a file written by save_model and returns a new TarvoltModel (a static method: call it "
          "on the class).\n\n"
          "path: str, the file to read (a pipe is read once a writer opens it; Ctrl-C ends the wait).\n\n"
          "Returns the model, which predicts, reports, saves and trains like the one saved. Raises OSError "
          "naming the path when the file cannot be read, and RuntimeError naming the path and the fault "
          "when the file is not a valid model document (damaged, hand-edited out of range, or of another "
          "format version)."};
}

}  // namespace tarvolt::py
