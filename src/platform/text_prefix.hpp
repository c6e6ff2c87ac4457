// Short quotations of caller text in error messages: a setting, a file path or a
// string inside a model file can be megabytes long, and a message repeating it whole
// is unreadable.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvolt {

// Longest part of a caller's text that a message repeats.
inline constexpr std::size_t QUOTED_TEXT_MAX = 80;

// The first bytes of `s`, at most `max_bytes` of them, cut before a UTF-8
// continuation byte so that no character is split; `s` itself when it fits.
inline std::string_view text_prefix(std::string_view s, std::size_t max_bytes = QUOTED_TEXT_MAX) {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace tarvolt
