// Whole-file reads and atomic whole-file writes on POSIX.
#include "io/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "platform/cancel.hpp"

namespace tarvolt {
namespace {

[[noreturn]] void fail_os(int err) {
  throw FileError(std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
}

void check_no_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw FileError("file name contained an unexpected NUL byte");
}

// Closes the descriptor and removes the new file unless the write completed.
struct PendingFile {
  std::string path;
  int fd = -1;
  bool done = false;
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!done && !path.empty()) ::unlink(path.c_str());
  }
};

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t h = ticks ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s(12, '0');
  for (char& c : s) {
    c = HEX[h & 15];
    h >>= 4;
  }
  return s;
}

// Links followed at most before a chain counts as a loop, as the kernel counts them.
constexpr int MAX_LINK_HOPS = 40;

// A system call that a signal interrupted: the caller's check runs (its handler may
// ask to stop the call) before the call is tried again.
void after_interruption() { poll_cancel_now(); }

// The text of the symbolic link at `path`.
std::string link_text(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) fail_os(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The file a write to `path` lands in: a symbolic link is followed, as opening the
// path for writing would, also when the file it names does not exist yet (the write
// creates it, and the link stays). A chain of links without end fails with ELOOP:
// the link must never be replaced by the new file.
std::string write_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string target(resolved);
    std::free(resolved);
    return target;
  }
  // Dangling or looping: follow the chain one link at a time.
  std::string current = path;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // where the chain ends: the file to create
      fail_os(errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    const std::string text = link_text(current);
    if (text.empty()) fail_os(ENOENT);
    if (text.front() == '/') {
      current = text;
    } else {
      const std::size_t slash = current.rfind('/');
      current = slash == std::string::npos ? text : current.substr(0, slash + 1) + text;
    }
  }
  fail_os(ELOOP);
}

void write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30));
    if (w < 0) {
      if (errno != EINTR) fail_os(errno);
      after_interruption();
      continue;
    }
    if (w == 0) throw FileError("failed to write whole buffer");
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

// Opens the existing node at `path` for writing (creating a file should it have gone
// meanwhile), writes the whole of `bytes` and closes it.
void write_in_place(const std::string& path, std::string_view bytes) {
  int fd;
  // Opening a pipe waits for its reader, for as long as it takes or until a signal's
  // handler stops the call.
  while ((fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
    if (errno != EINTR) fail_os(errno);
    after_interruption();
  }
  PendingFile guard{"", fd, true};
  write_all(fd, bytes);
  guard.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) fail_os(errno);
}

}  // namespace

std::string read_whole_file(const std::string& path) {
  check_no_nul(path);
  int fd;
  // Opening a pipe waits for its writer, as the pipe's reads wait for its bytes: for
  // as long as it takes or until a signal's handler stops the call.
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) fail_os(errno);
    after_interruption();
  }
  PendingFile guard{"", fd, true};
  struct stat st;
  std::size_t capacity = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    capacity = static_cast<std::size_t>(st.st_size);
  std::string out;
  out.resize(capacity + 1);  // one spare byte, so a file of the expected size ends on a 0-byte read
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(out.size() * 2 + 4096);
    const ssize_t r = ::read(fd, out.data() + size, out.size() - size);
    if (r < 0) {
      if (errno != EINTR) fail_os(errno);
      after_interruption();
      continue;
    }
    if (r == 0) break;
    size += static_cast<std::size_t>(r);
  }
  out.resize(size);
  return out;
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
  check_no_nul(path);
  if (path.empty()) fail_os(ENOENT);
  const std::string target = write_target(path);

  // Refuse what opening the existing file for writing would refuse.
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) fail_os(EISDIR);
    if (::access(target.c_str(), W_OK) != 0) fail_os(errno);
    // A device or a pipe is the destination itself: renaming a new file over it would
    // destroy the node, so the bytes are written into it.
    if (!S_ISREG(st.st_mode)) {
      write_in_place(target, bytes);
      return;
    }
  }

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  PendingFile tmp;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp.path = dir + "/." + base + ".tmp-" + unique_suffix();
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (tmp.fd >= 0 || (errno != EEXIST && errno != EINTR)) break;
  }
  if (tmp.fd < 0) {
    const int err = errno;
    tmp.path.clear();  // nothing was created
    fail_os(err);
  }
  // A replaced file keeps its permission bits (best effort: only its owner may set them).
  if (exists) (void)::fchmod(tmp.fd, st.st_mode & 07777);

  write_all(tmp.fd, bytes);
  if (::fsync(tmp.fd) != 0 && errno != EINVAL && errno != EROFS) fail_os(errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) fail_os(errno);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail_os(errno);
  tmp.done = true;
  // Make the rename itself durable; a directory that cannot be synced changes nothing.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace tarvolt
