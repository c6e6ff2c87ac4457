// Error kinds the core raises; the Python boundary maps each to its exception.
// Core code throws these for user-facing checks it owns (messages are the exact
// user-visible texts) and `InternalError` for a broken invariant, which reaches
// Python as the internal-failure exception instead of aborting the process.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvolt {

// Base of the user-facing kinds. It keeps the whole text, which may hold a NUL byte
// (a file name as the caller gave it); what() stops at the first one.
class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& text) : std::runtime_error(text), text_(text) {}
  explicit UserError(const char* text) : std::runtime_error(text), text_(text) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct ValueError : UserError {
  using UserError::UserError;
};
struct TypeError : UserError {
  using UserError::UserError;
};
struct RuntimeError : UserError {
  using UserError::UserError;
};
struct OSError : UserError {
  using UserError::UserError;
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
