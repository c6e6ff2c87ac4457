// Error kinds the core raises; the Python boundary maps each to its exception.
// Core code throws these for user-facing checks it owns (messages are the exact
// user-visible texts) and `InternalError` for a broken invariant, which reaches
// Python as the internal-failure exception instead of aborting the process.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvolt {

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct RuntimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OSError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct InternalError : std::logic_error {
  using std::logic_error::logic_error;
};

// Invariant check that survives release builds: a failure throws InternalError.
[[noreturn]] void fail_invariant(const char* what, const char* file, int line);

}  // namespace tarvolt

#define TV_CHECK(cond, what)                                        \
  do {                                                              \
    if (!(cond)) ::tarvolt::fail_invariant((what), __FILE__, __LINE__); \
  } while (0)
