// Invariant failures become exceptions so a broken assumption never aborts the caller's process.
#include "platform/errors.hpp"

namespace tarvolt {

void fail_invariant(const char* what, const char* file, int line) {
  throw InternalError(std::string(what) + " (" + file + ":" + std::to_string(line) + ")");
}

}  // namespace tarvolt
