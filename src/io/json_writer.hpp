// Compact JSON text into one growable buffer: shortest round-trip float text in the
// model file's fixed/exponent layout, integers in full, escaped strings, and this
// library's text for the floats JSON numbers cannot express.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvolt::json {

// Non-finite floats are written as these JSON strings, so a model file stays valid
// JSON (RFC 8259 has no NaN or infinity); every float reader accepts them.
inline constexpr std::string_view NAN_TEXT = "NaN";
inline constexpr std::string_view POS_INF_TEXT = "Infinity";
inline constexpr std::string_view NEG_INF_TEXT = "-Infinity";

// Appends a finite double as the shortest digits that read back to it: fixed form for
// decimal exponents -5..15 ("1.0", "0.00001", "1000000000000000.0"), exponent form
// otherwise ("1e+16", "1.5e-7"); zero is "0.0" or "-0.0".
void append_f64_text(std::string& out, double x);
// The same for a single, with fixed form for exponents -6..12.
void append_f32_text(std::string& out, float x);
// append_f64_text into a new string.
std::string f64_text(double x);

// Appends s as a JSON string: quotes, `\"` and `\\`, the short escapes of 0x08, 0x09,
// 0x0A, 0x0C, 0x0D, `\u00xx` (lower-case hex) for the other bytes below 0x20; every
// other byte unchanged.
void append_json_string(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s); }
  void null() { out_.append("null", 4); }
  void boolean(bool v) { v ? out_.append("true", 4) : out_.append("false", 5); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { append_json_string(out_, s); }
  // `"k":`
  void key(std::string_view k) {
    string(k);
    out_.push_back(':');
  }

 private:
  std::string& out_;
};

}  // namespace tarvolt::json
