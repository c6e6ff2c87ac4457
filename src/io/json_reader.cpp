// The JSON pull reader: tokens, strings, numbers, skipping and the reader's messages.
#include "io/json_reader.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "io/json_writer.hpp"
#include "platform/text_prefix.hpp"

namespace tarvolt::json {
namespace {

// Reads JSON text on demand without building a tree: a cursor, p_, moves from begin_ to end_ as
// callers ask for the next element, key or value. The methods peek at the next byte and then
// either consume a token or throw a ParseError carrying a byte offset, which error_with_position
// turns into a line and column. Typed reads go through read_number, read_string or read_literal
// and pass a value of the wrong kind to fail_invalid_type, which reads it again to name it. A
// container is walked in a fixed order, as skip_value shows: enter, next_element or next_key until
// false (read_colon after each key), then leave.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which read_hex4 tests before using the value.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest encoding: U+20AC takes three bytes, E2 82 AC. Surrogates are not checked
// here; decode_escape has already rejected or paired them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the UTF-8 sequence starting with lead byte c (>= 0x80) and the allowed
// range of its second byte; 0 for a byte that starts no valid sequence.
struct Utf8Lead {
  // Counts the lead byte too, so length - 1 bytes follow it.
  int length;
  // These bounds hold for the second byte alone; read_string checks later bytes against 80..BF.
  unsigned char lo, hi;
};

// Bytes 80..C1 and F5..FF start nothing. The raised lower bounds after E0 and F0 keep out overlong
// forms, and the lowered upper bound after F4 keeps out code points above U+10FFFF.
Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};  // no UTF-16 surrogates
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The double rounded to the nearest single: beyond the largest single, values from the
// halfway point to the next power of two on round to infinity.
float nearest_float(double d) {
  // The test is negated so that NaN, which compares false, takes the plain cast. Larger magnitudes
  // are kept from the cast because C++ leaves an out-of-range conversion undefined.
  if (!(std::fabs(d) > FLT_MAX)) return static_cast<float>(d);  // NaN included
  // FLT_MAX is 2^128 - 2^104, so adding 2^103 gives the midpoint to 2^128, exact in a double. The
  // midpoint itself goes to infinity because the comparison below is strict.
  const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  const float mag = std::fabs(d) < halfway ? FLT_MAX : std::numeric_limits<float>::infinity();
  return std::signbit(d) ? -mag : mag;
}

// For a value of the wrong kind, such as "invalid type: null, expected a boolean"; value_message
// is for an integer outside the wanted range.
std::string type_message(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

std::string value_message(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

}  // namespace

std::string error_with_position(std::string_view text, const ParseError& e) {
  const std::size_t off = std::min(e.offset(), text.size());
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < off; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return e.message() + " at line " + std::to_string(line) + " column " + std::to_string(off - start);
}

// Integers are printed from the unsigned magnitude with the minus sign added, so -2^63 needs no
// negation that could overflow.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.magnitude) + "`";
    case Number::Kind::negative_integer: return "integer `-" + std::to_string(n.magnitude) + "`";
    case Number::Kind::floating: break;
  }
  return "floating point `" + f64_text(n.value) + "`";
}

// Blames the byte at p_, which is not consumed yet; at the end of the text the offset stays at the
// length.
void Reader::fail_at_peek(std::string message) const {
  const std::size_t pos = static_cast<std::size_t>(p_ - begin_);
  const std::size_t len = static_cast<std::size_t>(end_ - begin_);
  throw ParseError(std::move(message), std::min(pos + 1, len));
}

// Blames what was just consumed: used once a whole token has been read and its value, not its
// syntax, is at fault.
void Reader::fail_here(std::string message) const {
  throw ParseError(std::move(message), static_cast<std::size_t>(p_ - begin_));
}

// Uses up one nesting level and steps over the opening bracket; leave() has to follow once the
// container is done. The limit is what bounds the recursion of skip_value. Since the count drops
// before the test, a remaining depth of N allows N - 1 open containers.
void Reader::enter() {
  if (--remaining_depth_ == 0) fail_at_peek("recursion limit exceeded");
  ++p_;
}

// Checks the number grammar and moves p_ past the number. The caller must have seen a '-' or a
// digit at p_, because the first byte is read without an end check. mag is the number's magnitude
// only if both is_float and overflow come back false.
void Reader::scan_number_text(bool& neg, bool& is_float, bool& overflow, std::uint64_t& mag) {
  neg = false;
  is_float = false;
  overflow = false;
  mag = 0;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) fail_at_peek("EOF while parsing a value");
  // A leading zero stands alone: 01 fails at the 1, while 0, 0.5 and 0e3 go on.
  if (*p_ == '0') {
    ++p_;
    if (is_digit(peek())) fail_at_peek("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        // Tests before multiplying, so mag never wraps: with mag 1844674407370955161 a next digit
        // 5 still fits (2^64 - 1), but 6 sets overflow. The remaining digits are still consumed,
        // so p_ ends after the number.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else mag = mag * 10 + d;
      }
      ++p_;
    }
  } else {
    fail_at_peek("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) fail_at_peek("EOF while parsing a value");
    if (!is_digit(*p_)) fail_at_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail_at_peek("EOF while parsing a value");
    if (!is_digit(*p_)) fail_at_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
}

// Scans first, then picks the representation: integers that fit keep all 64 bits exactly, and
// everything else is converted again from the original text as a double.
Number Reader::read_number() {
  const char* start = p_;
  bool neg = false, is_float = false, overflow = false;
  std::uint64_t mag = 0;
  scan_number_text(neg, is_float, overflow, mag);
  Number n;
  if (!is_float && !overflow) {
    constexpr std::uint64_t NEG_LIMIT = std::uint64_t{1} << 63;
    if (!neg) {
      n.kind = Number::Kind::unsigned_integer;
      n.magnitude = mag;
      return n;
    }
    // The magnitude 2^63 is allowed because the smallest signed 64-bit integer has it. Zero is
    // left out so that -0 keeps its sign as a double.
    if (mag != 0 && mag <= NEG_LIMIT) {
      n.kind = Number::Kind::negative_integer;
      n.magnitude = mag;
      return n;
    }
    // -0 and negative integers beyond the signed range are floats.
  }
  n.kind = Number::Kind::floating;
  double v = 0.0;
  // The scan has already accepted the syntax, so being out of range is the one failure left to
  // handle. from_chars does not say in which direction, and leaves v unchanged.
  const auto res = std::from_chars(start, p_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the largest double is an error; below the smallest subnormal reads as 0.
    // The decimal exponent of the leading digit tells which: count the digits before
    // the point after leading zeros (or the zeros after the point), add the exponent.
    const char* q = start + (neg ? 1 : 0);
    // The magnitude lies between 10^(order-1) and 10^order before the exponent is applied. 123e400
    // gives order 3 and 3 + 400 > 0, an error; 0.00123e-400 gives order -2 and -402, which reads
    // as 0.
    long long order = 0;
    bool seen_nonzero = false, after_point = false;
    for (; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero && *q == '0') {
        if (after_point) --order;
        continue;
      }
      seen_nonzero = true;
      if (!after_point) ++order;
    }
    long long e = 0;
    if (q < p_) {
      ++q;
      bool eneg = false;
      // The increment runs for either sign, so a '+' is stepped over as well.
      if (*q == '+' || *q == '-') eneg = *q++ == '-';
      // The cap keeps an exponent with very many digits from overflowing e, while staying far
      // beyond what a double can hold.
      for (; q < p_; ++q) e = std::min<long long>(e * 10 + (*q - '0'), 1'000'000'000'000LL);
      if (eneg) e = -e;
    }
    // Zero is enough as the dividing line, since a number that got here is far above or far below
    // 1.
    if (order + e > 0) fail_here("number out of range");
    v = neg ? -0.0 : 0.0;
  }
  n.value = v;
  return n;
}

void Reader::fail_unicode() { fail_at_peek("invalid unicode code point"); }

// Takes exactly four digits and leaves p_ after the last; a bad digit is reported at its own
// position.
void Reader::read_hex4(std::uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) fail_at_peek("EOF while parsing a string");
    const int h = hex_value(static_cast<unsigned char>(*p_));
    if (h < 0) fail_at_peek("unexpected end of hex escape");
    cp = cp * 16 + static_cast<std::uint32_t>(h);
    ++p_;
  }
}

// At the byte after a backslash.
void Reader::decode_escape(std::string& out) {
  if (p_ == end_) fail_at_peek("EOF while parsing a string");
  const char c = *p_;
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': {
      ++p_;
      std::uint32_t cp = 0;
      read_hex4(cp);
      // A low surrogate may only come second in a pair, so one that leads is an error.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        --p_;  // the position of the escape's last digit
        fail_unicode();
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) fail_at_peek("EOF while parsing a string");
        if (*p_ != '\\') fail_at_peek("lone leading surrogate in hex escape");
        ++p_;
        if (p_ == end_) fail_at_peek("EOF while parsing a string");
        if (*p_ != 'u') fail_at_peek("lone leading surrogate in hex escape");
        ++p_;
        std::uint32_t low = 0;
        read_hex4(low);
        if (low < 0xDC00 || low > 0xDFFF) {
          --p_;
          fail_at_peek("lone leading surrogate in hex escape");
        }
        // Each half gives ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      return;
    }
    default: fail_at_peek("invalid escape");
  }
  // Steps over the letter of a one-letter escape. The u case returns earlier because read_hex4 has
  // already moved past its digits.
  ++p_;
}

// Expects p_ on the opening quote. Without escapes the result is a view straight into the input
// and scratch is left alone; with escapes it is a view of scratch. The caller must therefore keep
// both alive, and must not reuse scratch while it still needs the result.
std::string_view Reader::read_string(std::string& scratch) {
  ++p_;  // opening quote
  const char* run = p_;
  bool escaped = false;
  for (;;) {
    if (p_ == end_) fail_at_peek("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view result;
      if (escaped) {
        scratch.append(run, p_);
        result = scratch;
      } else {
        result = std::string_view(run, static_cast<std::size_t>(p_ - run));
      }
      ++p_;
      return result;
    }
    if (c == '\\') {
      // Scratch is cleared at the first escape only, since later ones append to the text decoded
      // so far.
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      // Copies the plain bytes since the last escape in one go; run restarts after the escape is
      // decoded.
      scratch.append(run, p_);
      ++p_;
      decode_escape(scratch);
      run = p_;
      continue;
    }
    // Control characters must be written as escapes. The byte 7F is not among them and passes as
    // plain text.
    if (c < 0x20) fail_at_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    if (lead.length == 0) fail_unicode();
    ++p_;
    for (int i = 1; i < lead.length; ++i) {
      if (p_ == end_) fail_at_peek("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(*p_);
      // Only the second byte has a range that depends on the lead: E0 80 and ED A0 both fail at
      // their second byte.
      const unsigned char lo = i == 1 ? lead.lo : 0x80, hi = i == 1 ? lead.hi : 0xBF;
      if (b < lo || b > hi) fail_unicode();
      ++p_;
    }
  }
}

// The caller has matched the first letter, so comparison starts at the second. What follows the
// word is left for the next read to judge.
void Reader::read_literal(std::string_view word) {
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ == end_) fail_at_peek("EOF while parsing a value");
    if (*p_ != word[i]) fail_at_peek("expected ident");
    ++p_;
  }
}

// Looks ahead without moving p_ and gives an upper estimate, not a validated count. It returns 0
// when no array comes next, when the array is empty and when its end is missing.
std::size_t Reader::count_elements_ahead(std::size_t min_bytes) const noexcept {
  const auto is_ws = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  const char* p = p_;
  while (p < end_ && is_ws(*p)) ++p;
  if (p == end_ || *p != '[') return 0;
  const char* const open = p++;
  while (p < end_ && is_ws(*p)) ++p;
  if (p < end_ && *p == ']') return 0;
  std::size_t depth = 1, commas = 0;
  for (; p < end_; ++p) {
    const char c = *p;
    if (c == '"') {
      // Strings are passed over whole, so commas and brackets inside them do not count; a
      // backslash takes the next byte with it, so an escaped quote does not end the string.
      for (++p; p < end_ && *p != '"'; ++p)
        if (*p == '\\' && p + 1 < end_) ++p;
      if (p >= end_) return 0;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth > 0) continue;
      const std::size_t bytes = static_cast<std::size_t>(p - open + 1);
      // The byte count caps the estimate, so a run of bare commas cannot inflate it: [1,2,3] with
      // min_bytes 2 gives min(3, 7 / 2) = 3, but [,,,,] gives min(5, 3) = 3. A min_bytes of 0
      // counts as 1 to avoid dividing by zero.
      return std::min(commas + 1, bytes / std::max<std::size_t>(min_bytes, 1));
    } else if (c == ',' && depth == 1) {
      ++commas;
    }
  }
  return 0;
}

// Checks the syntax of the skipped value as it goes, so malformed input fails here too.
void Reader::skip_value() {
  const int c = peek_value();
  switch (c) {
    case END_OF_TEXT: fail_at_peek("EOF while parsing a value");
    case '{': {
      enter();
      bool first = true;
      std::string_view key;
      // Nested values reuse the same scratch and may overwrite the key; that does no harm because
      // the key is not looked at.
      while (next_key(first, key, skip_scratch_)) {
        read_colon();
        skip_value();
      }
      leave();
      return;
    }
    case '[': {
      enter();
      bool first = true;
      while (next_element(first)) skip_value();
      leave();
      return;
    }
    case '"': read_string(skip_scratch_); return;
    case 't': read_literal("true"); return;
    case 'f': read_literal("false"); return;
    case 'n': read_literal("null"); return;
    default:
      if (c == '-' || is_digit(c)) {
        // Syntax only: a skipped number is never converted.
        bool neg, is_float, overflow;
        std::uint64_t mag;
        scan_number_text(neg, is_float, overflow, mag);
        return;
      }
      fail_at_peek("expected value");
  }
}

// Ends in an exception on every path. Scalars are read in full first, so a malformed one reports
// its own syntax error and a good one is blamed at its end; arrays and objects are blamed at their
// opening bracket, unread.
void Reader::fail_invalid_type(std::string_view expected) {
  const int c = peek_value();
  switch (c) {
    case END_OF_TEXT: fail_at_peek("EOF while parsing a value");
    case 'n': read_literal("null"); fail_here(type_message("null", expected));
    case 't': read_literal("true"); fail_here(type_message("boolean `true`", expected));
    case 'f': read_literal("false"); fail_here(type_message("boolean `false`", expected));
    case '"': {
      std::string scratch;
      const std::string_view s = read_string(scratch);
      std::string found = "string ";
      const std::string_view shown = text_prefix(s);
      append_json_string(found, shown);
      // The size is that of the whole decoded string, added only when the text shown was cut
      // short.
      if (shown.size() < s.size()) found += "... (" + std::to_string(s.size()) + " bytes)";
      fail_here(type_message(found, expected));
    }
    case '[': fail_at_peek(type_message("sequence", expected));
    case '{': fail_at_peek(type_message("map", expected));
    default:
      if (c == '-' || is_digit(c)) {
        const Number n = read_number();
        fail_here(type_message(describe_number(n), expected));
      }
      fail_at_peek("expected value");
  }
}

// The caller sets first to true before the loop. True means p_ is at an element that the caller
// must now read; false means the closing bracket was consumed.
bool Reader::next_element(bool& first) {
  int c = peek_value();
  if (c == ']') {
    ++p_;
    return false;
  }
  if (first) {
    first = false;
    if (c == END_OF_TEXT) fail_at_peek("EOF while parsing a list");
    return true;
  }
  if (c == ',') {
    ++p_;
    c = peek_value();
    // Checked after the comma, so [1,] fails while [] ends normally above.
    if (c == ']') fail_at_peek("trailing comma");
    if (c == END_OF_TEXT) fail_at_peek("EOF while parsing a value");
    return true;
  }
  if (c == END_OF_TEXT) fail_at_peek("EOF while parsing a list");
  fail_at_peek("expected `,` or `]`");
}

// For arrays of known length, once the caller has read the last expected element: a further
// element is an error, not something to skip.
void Reader::end_fixed_array() {
  const int c = peek_value();
  if (c == ']') {
    ++p_;
    return;
  }
  if (c == ',') {
    ++p_;
    if (peek_value() == ']') fail_at_peek("trailing comma");
    fail_at_peek("trailing characters");
  }
  if (c == END_OF_TEXT) fail_at_peek("EOF while parsing a list");
  fail_at_peek("expected `,` or `]`");
}

// Works as next_element does, but also reads the key. The colon stays unread, so read_colon must
// come before the value, and the key may be a view of scratch.
bool Reader::next_key(bool& first, std::string_view& key, std::string& scratch) {
  int c = peek_value();
  if (c == '}') {
    ++p_;
    return false;
  }
  if (first) {
    first = false;
    if (c == END_OF_TEXT) fail_at_peek("EOF while parsing an object");
  } else if (c == ',') {
    ++p_;
    c = peek_value();
    if (c == '}') fail_at_peek("trailing comma");
    if (c == END_OF_TEXT) fail_at_peek("EOF while parsing a value");
  } else if (c == END_OF_TEXT) {
    fail_at_peek("EOF while parsing an object");
  } else {
    fail_at_peek("expected `,` or `}`");
  }
  if (c != '"') fail_at_peek("key must be a string");
  key = read_string(scratch);
  return true;
}

void Reader::read_colon() {
  const int c = peek_value();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c == END_OF_TEXT) fail_at_peek("EOF while parsing an object");
  fail_at_peek("expected `:`");
}

// Catches whatever follows the top-level value, including bytes directly after a number or
// literal, which those reads do not inspect.
void Reader::expect_end() {
  if (peek_value() != END_OF_TEXT) fail_at_peek("trailing characters");
}

// name is the "expected" text of the messages. A fraction or exponent makes a number a float, so
// 1.0 is refused as the wrong type, as are -0 and integers above 2^64 - 1; a negative or too large
// integer is refused as a wrong value.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view name) {
  const int c = peek_value();
  if (c != '-' && !is_digit(c)) fail_invalid_type(name);
  const Number n = read_number();
  if (n.kind == Number::Kind::floating) fail_here(type_message(describe_number(n), name));
  if (n.kind == Number::Kind::negative_integer || n.magnitude > max)
    fail_here(value_message(describe_number(n), name));
  return n.magnitude;
}

// Expects min below 0 and max at least 0, since the lower bound is formed as -(min + 1). With min
// -128, magnitude 128 passes (127 > 127 is false) and 129 fails.
std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view name) {
  const int c = peek_value();
  if (c != '-' && !is_digit(c)) fail_invalid_type(name);
  const Number n = read_number();
  if (n.kind == Number::Kind::floating) fail_here(type_message(describe_number(n), name));
  if (n.kind == Number::Kind::unsigned_integer) {
    if (n.magnitude > static_cast<std::uint64_t>(max)) fail_here(value_message(describe_number(n), name));
    return static_cast<std::int64_t>(n.magnitude);
  }
  // -magnitude >= min, written without overflow for magnitude 2^63.
  if (n.magnitude - 1 > static_cast<std::uint64_t>(-(min + 1)))
    fail_here(value_message(describe_number(n), name));
  // Negating magnitude - 1 and then subtracting 1 reaches -2^63 without overflow; the magnitude is
  // at least 1 here, because read_number makes -0 a float.
  return -static_cast<std::int64_t>(n.magnitude - 1) - 1;
}

// Accepts numbers and the three strings that stand for NaN and the infinities. Integers above 2^53
// may be rounded.
double Reader::read_double(std::string_view name) {
  const int c = peek_value();
  if (c == '-' || is_digit(c)) {
    const Number n = read_number();
    switch (n.kind) {
      case Number::Kind::unsigned_integer: return static_cast<double>(n.magnitude);
      case Number::Kind::negative_integer: return -static_cast<double>(n.magnitude);
      case Number::Kind::floating: return n.value;
    }
  }
  if (c == '"') {
    const char* start = p_;
    std::string scratch;
    const std::string_view s = read_string(scratch);
    if (s == NAN_TEXT) return std::numeric_limits<double>::quiet_NaN();
    if (s == POS_INF_TEXT) return std::numeric_limits<double>::infinity();
    if (s == NEG_INF_TEXT) return -std::numeric_limits<double>::infinity();
    // Goes back to the opening quote so that fail_invalid_type can read the string again and quote
    // it.
    p_ = start;
  }
  fail_invalid_type(name);
}

// Converts the text straight to single precision, because going through a double would round twice
// and could land on the neighbouring float.
float Reader::read_float(std::string_view name) {
  const int c = peek_value();
  if (c == '-' || is_digit(c)) {
    const char* start = p_;
    const Number n = read_number();
    switch (n.kind) {
      case Number::Kind::unsigned_integer: return static_cast<float>(n.magnitude);
      case Number::Kind::negative_integer: return -static_cast<float>(n.magnitude);
      case Number::Kind::floating: break;
    }
    float f = 0.0f;
    if (std::from_chars(start, p_, f).ec == std::errc()) return f;
    // Outside the single range (the double range was checked): the rounded double
    // gives the infinity, the largest single or the zero it stands for.
    return nearest_float(n.value);
  }
  // Only strings and wrong types get here; NaN and the infinities pass through nearest_float
  // unchanged.
  return nearest_float(read_double(name));
}

bool Reader::read_bool() {
  const int c = peek_value();
  if (c == 't') {
    read_literal("true");
    return true;
  }
  if (c == 'f') {
    read_literal("false");
    return false;
  }
  fail_invalid_type("a boolean");
}

std::string Reader::read_string_value() {
  if (peek_value() != '"') fail_invalid_type("a string");
  std::string scratch;
  const std::string_view s = read_string(scratch);
  // Copies the text, since the view may point into the local scratch, which ends with this call.
  return std::string(s);
}

}  // namespace tarvolt::json
