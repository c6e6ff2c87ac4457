// TarvoltModel's methods, in the order of the class's method table.
#include "python/model_type.hpp"

namespace tarvolt::py {
namespace {

PyMethodDef g_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* model_methods() { return g_methods; }

}  // namespace tarvolt::py
