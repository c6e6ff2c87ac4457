// The three PCF module functions: argument conversion around the core in src/pcf.
#include "python/module_parts.hpp"

namespace tarvolt::py {
namespace {
PyMethodDef g_defs[] = {
    {nullptr, nullptr, 0, nullptr},
};
}  // namespace

PyMethodDef* pcf_function_defs() { return g_defs; }

}  // namespace tarvolt::py
