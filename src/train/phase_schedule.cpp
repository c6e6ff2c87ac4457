// Parser of the `phase_schedule` setting.
#include "train/phase_schedule.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <system_error>

namespace tarvolt {

namespace {

// UTF-8 encodings of the characters with the Unicode White_Space property
// beyond ASCII (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_multibyte_space(std::string_view c) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
  if (c.size() == 2) return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
  if (c.size() != 3) return false;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;
  if (b(0) != 0xE2) return false;
  if (b(1) == 0x80) return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF;
  return b(1) == 0x81 && b(2) == 0x9F;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that starts (or ends) s, 0 if none.
// UTF-8 lead bytes never occur inside a character, so matching a whole
// encoding at the end cannot split another character.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (std::size_t len : {2u, 3u})
    if (s.size() >= len && is_multibyte_space(s.substr(0, len))) return len;
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (std::size_t len : {2u, 3u})
    if (s.size() >= len && is_multibyte_space(s.substr(s.size() - len))) return len;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Decimal float: optional sign, digits with an optional point (at least one
// digit), optional exponent e/E with optional sign and at least one digit. The
// words inf, infinity and nan (any case) are accepted too. A value beyond the
// double range becomes an infinity or zero of its sign, as a correctly rounded
// parse gives.
std::optional<double> parse_fraction(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_ascii_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t digits = 0;
  // Decimal position of the first non-zero mantissa digit relative to the
  // units place, used only to tell overflow from underflow.
  int64_t lead_magnitude = 0;
  bool seen_nonzero = false;
  int64_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (!seen_nonzero && s[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
    ++i;
    ++digits;
  }
  if (seen_nonzero) lead_magnitude = int_digits - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t pos = 0;
    while (i < s.size() && is_digit(s[i])) {
      ++pos;
      if (!seen_nonzero && s[i] != '0') {
        seen_nonzero = true;
        lead_magnitude = -pos;
      }
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Saturate: anything this large is far outside the double range anyway.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const bool overflow = seen_nonzero && lead_magnitude + exponent > 0;
    return sign * (overflow ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return sign * value;
}

// Unsigned decimal: an optional single '+', then one or more digits, at most 2^64 - 1.
std::optional<uint64_t> parse_depth_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<PhaseScheduleEntry> parse_item(std::string_view item, uint64_t max_depth) {
  item = trim(item);
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  // The fraction is not trimmed: a blank before the colon makes it malformed.
  const std::optional<double> fraction = parse_fraction(item.substr(0, colon));
  if (!fraction) return std::nullopt;
  const std::string_view depth_text = trim(item.substr(colon + 1));
  if (depth_text == "full") return PhaseScheduleEntry{*fraction, max_depth};
  const std::optional<uint64_t> depth = parse_depth_number(depth_text);
  if (!depth) return std::nullopt;
  return PhaseScheduleEntry{*fraction, *depth};
}

}  // namespace

PhaseScheduleCursor make_phase_schedule_cursor(std::string_view schedule, const uint64_t& max_depth) {
  return PhaseScheduleCursor{schedule, &max_depth, false};
}

std::optional<PhaseScheduleEntry> next_phase_schedule_entry(PhaseScheduleCursor& cursor) {
  while (!cursor.exhausted) {
    std::string_view item;
    const std::size_t comma = cursor.remaining.find(',');
    if (comma == std::string_view::npos) {
      item = cursor.remaining;
      cursor.remaining = {};
      cursor.exhausted = true;
    } else {
      item = cursor.remaining.substr(0, comma);
      cursor.remaining.remove_prefix(comma + 1);
    }
    if (auto entry = parse_item(item, *cursor.max_depth)) return entry;
  }
  return std::nullopt;
}

std::vector<PhaseScheduleEntry> collect_phase_schedule(std::string_view schedule, uint64_t max_depth) {
  std::vector<PhaseScheduleEntry> entries;
  PhaseScheduleCursor cursor = make_phase_schedule_cursor(schedule, max_depth);
  while (auto entry = next_phase_schedule_entry(cursor)) entries.push_back(*entry);
  return entries;
}

std::optional<std::string_view> first_unusable_phase_item(std::string_view schedule) {
  for (std::string_view rest = schedule;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (!trim(item).empty()) {
      const std::optional<PhaseScheduleEntry> entry = parse_item(item, 0);
      if (!entry || std::isnan(entry->fraction)) return item;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace tarvolt
