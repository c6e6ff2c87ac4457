// Compact JSON text into one growable buffer: shortest round-trip float text in the
// model file's fixed/exponent layout, integers in full, escaped strings, and this
// library's text for the floats JSON numbers cannot express.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvolt::json {

// Non-finite floats are written as these JSON strings, so a model file stays valid
// JSON (RFC 8259 has no NaN or infinity); every float reader accepts them.
inline constexpr std::string_view NAN_TEXT = "NaN";
inline constexpr std::string_view POS_INF_TEXT = "Infinity";
inline constexpr std::string_view NEG_INF_TEXT = "-Infinity";

// Most bytes put_* writes for one value (a fixed-form double of 17 digits with sign
// and point; a quoted non-finite text).
inline constexpr std::size_t MAX_SCALAR_TEXT = 32;

// Scalar text at p; each returns the end of what it wrote.
// A double is written as the shortest digits that read back to it: fixed form for
// decimal exponents -5..15 ("1.0", "0.00001", "1000000000000000.0"), exponent form
// otherwise ("1e+16", "1.5e-7"); zero is "0.0" or "-0.0"; NaN and the infinities as
// the quoted texts above. A single likewise, with fixed form for exponents -6..12.
char* put_u64(char* p, std::uint64_t v);
char* put_i64(char* p, std::int64_t v);
char* put_f64(char* p, double v);
char* put_f32(char* p, float v);
inline char* put_bool(char* p, bool v) {
  if (v) {
    p[0] = 't', p[1] = 'r', p[2] = 'u', p[3] = 'e';
    return p + 4;
  }
  p[0] = 'f', p[1] = 'a', p[2] = 'l', p[3] = 's', p[4] = 'e';
  return p + 5;
}

// The double's text as put_f64 writes it.
std::string f64_text(double x);

// Appends s as a JSON string: quotes, `\"` and `\\`, the short escapes of 0x08, 0x09,
// 0x0A, 0x0C, 0x0D, `\u00xx` (lower-case hex) for the other bytes below 0x20; every
// other byte unchanged.
void append_json_string(std::string& out, std::string_view s);

// Writes JSON text to `out` through a block of its own, so that the many short pieces
// of a model file cost one append per block. The text reaches `out` when flush() is
// called or the writer is destroyed.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { flush(); }

  void flush() {
    out_.append(block_, len_);
    len_ = 0;
  }

  void raw(char c) {
    room(1);
    block_[len_++] = c;
  }
  void raw(std::string_view s) {
    if (s.size() > MAX_SCALAR_TEXT) {
      flush();
      out_.append(s);
      return;
    }
    room(s.size());
    for (char c : s) block_[len_++] = c;
  }
  void null() { raw(std::string_view("null", 4)); }
  void boolean(bool v) { put(v, put_bool); }
  void u64(std::uint64_t v) { put(v, put_u64); }
  void i64(std::int64_t v) { put(v, put_i64); }
  void f64(double v) { put(v, put_f64); }
  void f32(float v) { put(v, put_f32); }
  void string(std::string_view s) {
    flush();
    append_json_string(out_, s);
  }
  // `"k":`
  void key(std::string_view k) {
    string(k);
    raw(':');
  }

  // `[a,b,...]` for a list of scalars, put_each(p, element) writing each element.
  template <class List, class Put>
  void scalar_list(const List& v, Put&& put_each) {
    const std::size_t n = v.size();
    raw('[');
    for (std::size_t i = 0; i < n; ++i) {
      room(MAX_SCALAR_TEXT + 1);
      if (i > 0) block_[len_++] = ',';
      len_ = static_cast<std::size_t>(put_each(block_ + len_, v[i]) - block_);
    }
    raw(']');
  }

 private:
  // Makes room for n more bytes (n <= MAX_SCALAR_TEXT + 1).
  void room(std::size_t n) {
    if (len_ + n > sizeof block_) flush();
  }
  template <class T, class Put>
  void put(T v, Put&& put_value) {
    room(MAX_SCALAR_TEXT);
    len_ = static_cast<std::size_t>(put_value(block_ + len_, v) - block_);
  }

  std::string& out_;
  std::size_t len_ = 0;
  char block_[8192];
};

}  // namespace tarvolt::json
