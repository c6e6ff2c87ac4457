// The Python object behind TarvoltDataset.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/py_common.hpp"

namespace tarvolt {
struct TarvoltDataset;
}

namespace tarvolt::py {

struct DatasetObject {
  PyObject_HEAD
  TarvoltDataset* dataset;  // owned; immutable after construction
  // The caller's x when the dataset reads its rows in place (a new reference), else null.
  PyObject* x_array;
  std::atomic<int64_t> borrow;
};

bool is_dataset(PyObject* o);

}  // namespace tarvolt::py
