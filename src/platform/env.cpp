// Parsing of the environment switches.
#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>

namespace tarvolt {

bool is_valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int len;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07u;
    } else {
      return false;  // stray continuation byte, C0/C1 overlong lead, or F5..FF
    }
    for (int i = 1; i < len; ++i) {
      // A NUL terminator here also fails this test, so a truncated
      // sequence at the end of the string is rejected.
      if ((p[i] & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                           // surrogate
    if (cp > 0x10FFFF) return false;
    p += len;
  }
  return true;
}

bool parse_sparse_blocks_value(const char* value_or_null) {
  if (value_or_null == nullptr || !is_valid_utf8(value_or_null)) return false;
  if (std::strcmp(value_or_null, "0") == 0) return false;
  // Unicode lower-casing maps no non-ASCII code point to one of the letters of
  // "false": the only non-ASCII code points whose lower case holds ASCII are
  // U+0130 (to "i" + U+0307) and U+212A KELVIN SIGN (to "k"). So the lower case
  // is "false" exactly when the value is five ASCII letters that fold to it.
  static constexpr char kFalse[] = "false";
  for (int i = 0; i < 5; ++i) {
    char c = value_or_null[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return true;  // also stops at a NUL of a shorter value
  }
  return value_or_null[5] != '\0';
}

bool read_sparse_blocks_flag() {
  static const bool flag = parse_sparse_blocks_value(std::getenv("TARVOLT_SPARSE_BLOCKS"));
  return flag;
}

std::optional<uint64_t> parse_env_count(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* p = value;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  uint64_t n = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(*p - '0');
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, digit, &n)) {
      return std::nullopt;
    }
  }
  return n;
}

std::optional<uint64_t> read_env_count(const char* name) {
  return parse_env_count(std::getenv(name));
}

}  // namespace tarvolt
