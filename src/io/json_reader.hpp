// A pull reader of JSON text held whole in memory, for the model file: tokens,
// strings with their escapes, numbers with the integer/float split, nesting limit,
// and the reader's own error texts with where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tarvolt::json {

// A reader error: its text and the number of bytes examined when reading stopped, so
// the last byte the reader looked at (consumed or peeked) is byte `offset` counted
// from 1; 0 when it stopped before the first byte.
class ParseError : public std::exception {
 public:
  ParseError(std::string message, std::size_t offset) : message_(std::move(message)), offset_(offset) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string message_;
  std::size_t offset_;
};

// "{message} at line {} column {}": the line counted from 1, the column in bytes from
// 1 within the line (0 when no byte of the line was examined, as in an empty text).
std::string error_with_position(std::string_view text, const ParseError& e);

// A number as read: integers keep their magnitude (a negative one up to 2^63), every
// other number is a double.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t magnitude = 0;
  double value = 0.0;
};

// "integer `5`", "integer `-5`" or "floating point `1.5`" (float text as the writer's).
std::string describe_number(const Number& n);

// Arrays and objects nest at most this many levels, the document being the first.
inline constexpr int MAX_NESTING = 127;

inline constexpr int END_OF_TEXT = -1;

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // Next byte, or END_OF_TEXT.
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : END_OF_TEXT; }
  // Skips whitespace, then peeks.
  int peek_value() {
    skip_ws();
    return peek();
  }
  void advance() { ++p_; }

  // Fails with the byte at the current position counted as examined.
  [[noreturn]] void fail_at_peek(std::string message) const;
  // Fails after the bytes consumed so far.
  [[noreturn]] void fail_here(std::string message) const;

  // At '[' or '{': counts one nesting level and consumes the bracket. leave() when
  // the array or object is closed.
  void enter();
  void leave() { ++remaining_depth_; }

  // At '-' or a digit.
  Number read_number();
  // At '"': the string's content with escapes decoded; a view into the text when it
  // has no escapes, else into `scratch`.
  std::string_view read_string(std::string& scratch);
  // At the first letter of `word` (true, false or null).
  void read_literal(std::string_view word);
  // Reads and discards one well-formed value of any kind.
  void skip_value();
  // At '[' (after whitespace): the number of elements of the array that starts here,
  // counted by brackets and quotes alone, so that a reader can reserve room for them;
  // at most the array's length in bytes over `min_bytes` (a text of tiny elements asks
  // for no more than its own size warrants). Moves nothing and never fails: a
  // malformed or unterminated array counts 0, and reading it then reports the fault.
  std::size_t count_elements_ahead(std::size_t min_bytes) const noexcept;
  // Fails with "invalid type: {found}, expected {expected}" for the value that stands
  // here (a scalar is read first, so its text can be shown), or with the syntax error
  // that reading it meets.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Inside an array (after enter()): true when another element follows, the reader at
  // its first byte; false once the closing bracket is consumed.
  bool next_element(bool& first);
  // After the last element of a fixed-length array: the closing bracket, else
  // "trailing characters" (or the syntax error met).
  void end_fixed_array();
  // Inside an object (after enter()): true with the decoded key when another entry
  // follows, the reader just after the key; false once the closing brace is consumed.
  bool next_key(bool& first, std::string_view& key, std::string& scratch);
  // The colon after a key.
  void read_colon();
  // Only whitespace may follow the document.
  void expect_end();

  // Kind readers: each reads one value of its kind or fails with the kind's message,
  // `name` being the expected side ("u32", "usize", ...).
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view name);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view name);
  // Any number, or one of the non-finite texts (json_writer.hpp).
  double read_double(std::string_view name);
  // The same for a single: the number text is converted to the nearest single directly
  // (through a double, two roundings could move a written single by one unit).
  float read_float(std::string_view name);
  bool read_bool();
  std::string read_string_value();

 private:
  [[noreturn]] void fail_unicode();
  void read_hex4(std::uint32_t& cp);
  void decode_escape(std::string& out);
  void scan_number_text(bool& neg, bool& is_float, bool& overflow, std::uint64_t& mag);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = MAX_NESTING + 1;
  std::string skip_scratch_;
};

}  // namespace tarvolt::json
