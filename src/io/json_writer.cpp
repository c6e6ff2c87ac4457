// The JSON writer: number and string text.
#include "io/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvolt::json {
namespace {

// Lays out shortest digits in the fixed or the exponent form. The standard library
// gives the shortest round-trip digits (correctly rounded, nearest of several); only
// their layout is ours.
template <class F>
void append_float_text(std::string& out, F x, int fixed_lo, int fixed_hi) {
  if (x == F(0)) {
    out.append(std::signbit(x) ? "-0.0" : "0.0");
    return;
  }
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // sci is d[.ddd]e(+|-)XX
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (neg_exp) e = -e;
  while (n > 1 && digits[n - 1] == '0') --n;  // the scientific form has no trailing zeros, but be safe

  if (e >= fixed_lo && e <= fixed_hi) {
    if (n <= e + 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out.append(".0");
    } else if (e >= 0) {
      out.append(digits, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n >= 2) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  char ebuf[8];
  const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, e < 0 ? -e : e);
  out.append(ebuf, er.ptr);
}

template <class F>
void append_float(std::string& out, F x, int fixed_lo, int fixed_hi) {
  if (std::isnan(x)) {
    append_json_string(out, NAN_TEXT);
  } else if (std::isinf(x)) {
    append_json_string(out, x > 0 ? POS_INF_TEXT : NEG_INF_TEXT);
  } else {
    append_float_text(out, x, fixed_lo, fixed_hi);
  }
}

// Bytes that a JSON string holds as they are.
constexpr bool plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

}  // namespace

void append_f64_text(std::string& out, double x) { append_float_text(out, x, -5, 15); }

void append_f32_text(std::string& out, float x) { append_float_text(out, x, -6, 12); }

std::string f64_text(double x) {
  std::string s;
  append_f64_text(s, x);
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_string_byte(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::u64(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) { append_float(out_, v, -5, 15); }

void Writer::f32(float v) { append_float(out_, v, -6, 12); }

}  // namespace tarvolt::json
