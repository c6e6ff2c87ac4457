// The JSON writer: number and string text.
#include "io/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <type_traits>

namespace tarvolt::json {
namespace {

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of v (1 for 0).
int digit_count(std::uint64_t v) {
  static constexpr std::uint64_t POW10[] = {1ull,
                                            10ull,
                                            100ull,
                                            1000ull,
                                            10000ull,
                                            100000ull,
                                            1000000ull,
                                            10000000ull,
                                            100000000ull,
                                            1000000000ull,
                                            10000000000ull,
                                            100000000000ull,
                                            1000000000000ull,
                                            10000000000000ull,
                                            100000000000000ull,
                                            1000000000000000ull,
                                            10000000000000000ull,
                                            100000000000000000ull,
                                            1000000000000000000ull,
                                            10000000000000000000ull};
  if (v < 10) return 1;
  // floor(log10) from the bit width (1233 / 4096 ~ log10(2)), then one correction.
  const int guess = (std::bit_width(v) * 1233) >> 12;
  return guess + (v >= POW10[guess] ? 1 : 0);
}

// Two digits per step from a table, written in place: ids and counts are most of a
// model file.
char* put_digits(char* p, std::uint64_t v) {
  char* const end = p + digit_count(v);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, DIGIT_PAIRS + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v < 10) {
    *--q = static_cast<char>('0' + v);
  } else {
    q -= 2;
    std::memcpy(q, DIGIT_PAIRS + 2 * v, 2);
  }
  return end;
}

char* put_text(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Lays out shortest digits in the fixed or the exponent form. The standard library
// gives the shortest round-trip digits (correctly rounded, nearest of several); only
// their layout is ours.
template <class F>
char* put_finite(char* p, F x, int fixed_lo, int fixed_hi) {
  if (std::signbit(x)) {
    *p++ = '-';
    x = -x;
  }
  if (x == F(0)) return put_text(p, "0.0");
  // A whole number below 2^24 (single) or 2^53 (double) is written as its digits and
  // ".0": every whole number in that range is representable, so no other digit string
  // (a shorter one padded with zeros included) reads back to it, and the fixed form
  // covers the range.
  constexpr F EXACT = std::is_same_v<F, float> ? F(16777216.0f) : F(9007199254740992.0);
  if (x < EXACT && x == std::trunc(x)) return put_text(put_digits(p, static_cast<std::uint64_t>(x)), ".0");
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const char* q = sci;
  const char* const end = res.ptr;
  // sci is d[.ddd]e(+|-)XX
  char digits[32];
  int n = 0;
  while (q < end && *q != 'e') {
    if (*q != '.') digits[n++] = *q;
    ++q;
  }
  ++q;  // 'e'
  const bool neg_exp = *q == '-';
  ++q;
  int e = 0;
  while (q < end) e = e * 10 + (*q++ - '0');
  if (neg_exp) e = -e;
  while (n > 1 && digits[n - 1] == '0') --n;

  if (e >= fixed_lo && e <= fixed_hi) {
    if (n <= e + 1) {
      p = put_text(p, std::string_view(digits, static_cast<std::size_t>(n)));
      for (int i = 0; i < e + 1 - n; ++i) *p++ = '0';
      return put_text(p, ".0");
    }
    if (e >= 0) {
      p = put_text(p, std::string_view(digits, static_cast<std::size_t>(e + 1)));
      *p++ = '.';
      return put_text(p, std::string_view(digits + e + 1, static_cast<std::size_t>(n - e - 1)));
    }
    p = put_text(p, "0.");
    for (int i = 0; i < -e - 1; ++i) *p++ = '0';
    return put_text(p, std::string_view(digits, static_cast<std::size_t>(n)));
  }
  *p++ = digits[0];
  if (n >= 2) {
    *p++ = '.';
    p = put_text(p, std::string_view(digits + 1, static_cast<std::size_t>(n - 1)));
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  return put_digits(p, static_cast<std::uint64_t>(e < 0 ? -e : e));
}

template <class F>
char* put_float(char* p, F x, int fixed_lo, int fixed_hi) {
  if (std::isfinite(x)) return put_finite(p, x, fixed_lo, fixed_hi);
  *p++ = '"';
  p = put_text(p, std::isnan(x) ? NAN_TEXT : x > 0 ? POS_INF_TEXT : NEG_INF_TEXT);
  *p++ = '"';
  return p;
}

// Bytes that a JSON string holds as they are.
constexpr bool plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

}  // namespace

char* put_u64(char* p, std::uint64_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  return put_digits(p, v);
}

char* put_i64(char* p, std::int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return put_digits(p, ~static_cast<std::uint64_t>(v) + 1);
  }
  return put_u64(p, static_cast<std::uint64_t>(v));
}

char* put_f64(char* p, double v) { return put_float(p, v, -5, 15); }

char* put_f32(char* p, float v) { return put_float(p, v, -6, 12); }

std::string f64_text(double x) {
  char buf[MAX_SCALAR_TEXT];
  return std::string(buf, put_f64(buf, x));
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

}  // namespace tarvolt::json
