// Whole-file reads and atomic whole-file writes, with the operating system's error
// text ("No such file or directory (os error 2)").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvolt {

// A failed file operation; what() is the error text alone (the caller adds the path).
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole file. Throws FileError. Waiting for a pipe's writer or bytes, a signal
// that interrupts the wait runs the calling thread's stop check (platform/cancel),
// which may end the call with Cancelled.
std::string read_whole_file(const std::string& path);

// Replaces the file at `path` with `bytes` so that a failure at any point leaves the
// previous file as it was: the bytes go to a new file in the same directory, which is
// flushed to disk and then renamed over `path`; on failure the new file is removed.
// A new file gets permission bits 0666 reduced by the umask; a replaced one keeps its
// bits, and a symbolic link is followed to the file it names, which is created when
// missing (a chain of links that loops fails, the links untouched). A path that exists but
// is not writable, or is a directory, fails as opening it for writing would. An
// existing path that is not a regular file (a device, a pipe) is never replaced: the
// bytes are written into it in place; waiting for a pipe's reader ends as a read's
// wait does. Throws FileError.
void write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace tarvolt
