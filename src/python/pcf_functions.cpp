// The three PCF module functions: argument conversion around the core in src/pcf.
// They hold the interpreter lock throughout: each is one cheap pass over its inputs.
#include <array>

#include "pcf/pcf.hpp"
#include "python/args.hpp"
#include "python/module_parts.hpp"
#include "python/numpy_bridge.hpp"

namespace tarvolt::py {
namespace {

::tarvolt::I64ArrayView view_of(const Array1D<int64_t>& a) {
  // The view borrows the array's memory and holds no reference, so the Array1D it came from must
  // stay alive until the core call returns. The callers below keep theirs as locals around that
  // call.
  return ::tarvolt::I64ArrayView{a.ptr(), static_cast<std::size_t>(a.len), a.contiguous};
}

// The order here fixes both the positional order and the index of each argument in a[], so it must
// change together with the conversions below.
constexpr std::array<const char*, 3> HASH_PARAMS = {"x", "cols", "hash_bins"};

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[HASH_PARAMS.size()];
  // All three arguments are required, so the slots are used below without a null test.
  if (!match_fastcall({"pcf_hash_keys", HASH_PARAMS, 3}, args, nargs, kwnames, a)) return nullptr;
  ArrayF64_2D x;
  std::vector<uint64_t> cols;
  int64_t hash_bins = 0;
  // The chain stops at the first argument that fails, and the null return passes on the error that
  // this conversion set.
  if (!to_array(a[0], "x", x) || !convert(a[1], "cols", cols) || !convert(a[2], "hash_bins", hash_bins))
    return nullptr;
  return guarded([&]() -> PyObject* {
    // The byte strides travel with the pointer, so x is read where it lies and needs no row-major
    // copy, even if it is a slice or a transpose.
    std::vector<int64_t> keys = ::tarvolt::pcf_hash_keys(reinterpret_cast<const double*>(x.data), x.rows, x.cols,
                                                   x.row_stride, x.col_stride, cols, hash_bins);
    return new_array_1d(std::move(keys));
  });
}

constexpr std::array<const char*, 6> APPLY_PARAMS = {"keys_fit",  "y_fit", "keys_apply",
                                                     "n_classes", "alpha", "global_prior"};

PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[APPLY_PARAMS.size()];
  if (!match_fastcall({"pcf_posterior_apply", APPLY_PARAMS, 6}, args, nargs, kwnames, a)) return nullptr;
  Array1D<int64_t> keys_fit, y_fit, keys_apply;
  uint64_t n_classes = 0;
  double alpha = 0.0;
  std::vector<double> prior;
  if (!to_array(a[0], "keys_fit", keys_fit) || !to_array(a[1], "y_fit", y_fit) ||
      !to_array(a[2], "keys_apply", keys_apply) || !convert(a[3], "n_classes", n_classes) ||
      !convert(a[4], "alpha", alpha) || !convert(a[5], "global_prior", prior))
    return nullptr;
  // Capturing by reference is enough, because the lambda is run before this function returns; the
  // converted arrays, and with them the memory behind the views, live until then.
  return guarded([&]() -> PyObject* {
    std::vector<double> rows = ::tarvolt::pcf_posterior_apply(view_of(keys_fit), view_of(y_fit), view_of(keys_apply),
                                                        n_classes, alpha, prior);
    // Each row holds n_classes posteriors and three extra columns: ln(1 + n), n / (alpha + n) and
    // the entropy drop. With 2 classes and 10 keys to apply, the shape is 10 by 5 and the core
    // must return 50 values. For n = 3 and alpha = 1 the first two extras are about 1.386 and
    // 0.75.
    return new_array_2d(std::move(rows), keys_apply.len, static_cast<int64_t>(n_classes) + 3);
  });
}

// fold_ids sits at index 2, so keys_apply and the arguments after it are one place further on than
// in APPLY_PARAMS.
constexpr std::array<const char*, 7> OOF_PARAMS = {"keys_fit",  "y_fit", "fold_ids",    "keys_apply",
                                                   "n_classes", "alpha", "global_prior"};

PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[OOF_PARAMS.size()];
  if (!match_fastcall({"pcf_posterior_oof_apply", OOF_PARAMS, 7}, args, nargs, kwnames, a)) return nullptr;
  Array1D<int64_t> keys_fit, y_fit, fold_ids, keys_apply;
  uint64_t n_classes = 0;
  double alpha = 0.0;
  std::vector<double> prior;
  if (!to_array(a[0], "keys_fit", keys_fit) || !to_array(a[1], "y_fit", y_fit) ||
      !to_array(a[2], "fold_ids", fold_ids) || !to_array(a[3], "keys_apply", keys_apply) ||
      !convert(a[4], "n_classes", n_classes) || !convert(a[5], "alpha", alpha) ||
      !convert(a[6], "global_prior", prior))
    return nullptr;
  // The explicit return type is needed here: the body returns both nullptr and a PyObject*, from
  // which a single type could not be deduced.
  return guarded([&]() -> PyObject* {
    ::tarvolt::PcfOofResult r = ::tarvolt::pcf_posterior_oof_apply(view_of(keys_fit), view_of(y_fit), view_of(fold_ids),
                                                       view_of(keys_apply), n_classes, alpha, prior);
    const int64_t width = static_cast<int64_t>(n_classes) + 3;
    // The two results share a width but not a row count: out-of-fold rows follow keys_fit, applied
    // rows follow keys_apply. With 3 classes, 100 fit keys and 20 apply keys, they are 100 by 6
    // and 20 by 6.
    PyRef oof(new_array_2d(std::move(r.oof), keys_fit.len, width));
    if (!oof) return nullptr;
    PyRef applied(new_array_2d(std::move(r.apply), keys_apply.len, width));
    // Returning here also releases the finished oof array, since its PyRef goes out of scope.
    if (!applied) return nullptr;
    // PyTuple_Pack takes its own references, so get() is right and release() would leak. When the
    // two PyRefs end, the tuple is left as the owner of both arrays.
    return PyTuple_Pack(2, oof.get(), applied.get());
  });
}

// Function objects made from these entries keep pointers into the table, so it must live as long
// as the process. The flags must match the signatures: METH_FASTCALL with METH_KEYWORDS passes an
// argument array, a count and a tuple of keyword names. The entry order is also the order in which
// the names enter __all__.
PyMethodDef g_defs[] = {
    {"pcf_hash_keys", TV_FASTCALL(pcf_hash_keys), METH_FASTCALL | METH_KEYWORDS,
     "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"
     "One int64 key per row of x from the values of the columns cols: the truncated value itself for "
     "one column, a 63-bit tuple hash when hash_bins is 0, else a bucket in [0, hash_bins)."},
    {"pcf_posterior_apply", TV_FASTCALL(pcf_posterior_apply), METH_FASTCALL | METH_KEYWORDS,
     "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"
     "Smoothed class posteriors of keys_apply from the class counts of keys_fit, with ln(1 + n), "
     "n / (alpha + n) and the entropy drop against the prior: n_classes + 3 columns."},
    {"pcf_posterior_oof_apply", TV_FASTCALL(pcf_posterior_oof_apply), METH_FASTCALL | METH_KEYWORDS,
     "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)\n--\n\n"
     "As pcf_posterior_apply, plus out-of-fold posteriors of every fit row (rows with a negative fold id "
     "get zeros); returns (oof, apply)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Hands out the table itself, not a copy. The module's execution slot walks it until the null
// name, so new functions go before that last entry.
PyMethodDef* pcf_function_defs() { return g_defs; }

}  // namespace tarvolt::py
