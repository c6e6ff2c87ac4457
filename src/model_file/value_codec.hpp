// The model file's value kinds: how each in-memory type is written and read (numbers,
// strings, lists, tuples, options, hash maps and nested records), and the generic
// record form: every key in declaration order when written; object form (keys in any
// order, unknown keys skipped, duplicates and missing keys refused) or array form when
// read.
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "model/model.hpp"

namespace tarvolt {

using json::Reader;
using json::Writer;

// ---- Declarations first, so that every overload is visible to the templates below.

void read_value(Reader& r, double& v, U64Name);
void read_value(Reader& r, float& v, U64Name);
void read_value(Reader& r, bool& v, U64Name);
void read_value(Reader& r, std::uint8_t& v, U64Name);
void read_value(Reader& r, std::uint16_t& v, U64Name);
void read_value(Reader& r, std::uint32_t& v, U64Name);
void read_value(Reader& r, std::uint64_t& v, U64Name name);
void read_value(Reader& r, std::int8_t& v, U64Name);
void read_value(Reader& r, std::string& v, U64Name);
// A parsed setting is saved and read as its text; assigning the text parses it.
template <class Kind, Kind (*Parse)(std::string_view)>
void read_value(Reader& r, ParsedSetting<Kind, Parse>& v, U64Name) {
  v = r.read_string_value();
}
void read_value(Reader& r, std::vector<bool>& v, U64Name);
void read_value(Reader& r, std::pair<std::uint64_t, std::uint64_t>& v, U64Name name);
void read_value(Reader& r, CategoryValueMap& v, U64Name);
void read_value(Reader& r, CfeTable& v, U64Name);
void read_value(Reader& r, VerticalPrior& v, U64Name);
void read_value(Reader& r, BinnedData& v, U64Name);
void read_value(Reader& r, CatLookup& v, U64Name);
void read_value(Reader& r, DecisionTree& v, U64Name);
void read_value(Reader& r, std::vector<VirtualFeatureDef>& v, U64Name);
template <class T>
void read_value(Reader& r, std::vector<T>& v, U64Name name);
template <class T>
void read_value(Reader& r, SharedArray<T>& v, U64Name name);
template <std::size_t N>
void read_value(Reader& r, std::array<std::uint64_t, N>& v, U64Name name);
template <class T>
void read_value(Reader& r, std::optional<T>& v, U64Name name);
template <class T, class Fill>
void read_value(Reader& r, NodeColumn<T, Fill>& v, U64Name name);
template <class T>
void read_value(Reader& r, NodeVector<T>& v, U64Name name);

inline void write_value(Writer& w, double v) { w.f64(v); }
inline void write_value(Writer& w, float v) { w.f32(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, std::uint8_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint16_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(Writer& w, std::int8_t v) { w.i64(v); }
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
template <class Kind, Kind (*Parse)(std::string_view)>
void write_value(Writer& w, const ParsedSetting<Kind, Parse>& v) {
  w.string(v.text());
}
void write_value(Writer& w, const std::vector<bool>& v);
void write_value(Writer& w, const std::pair<std::uint64_t, std::uint64_t>& v);
void write_value(Writer& w, const CategoryValueMap& v);
void write_value(Writer& w, const CfeTable& v);
void write_value(Writer& w, const VerticalPrior& v);
void write_value(Writer& w, const BinnedData& v);
void write_value(Writer& w, const CatLookup& v);
void write_value(Writer& w, const DecisionTree& v);
void write_value(Writer& w, const std::vector<VirtualFeatureDef>& v);
// The bins as a saved file holds them: the bin definitions without the training rows
// (the per-row keys written empty and `n_rows` 0).
void write_binned_without_rows(Writer& w, const BinnedData& v);
template <class T>
void write_value(Writer& w, const std::vector<T>& v);
template <class T>
void write_value(Writer& w, const SharedArray<T>& v) {
  write_value(w, v.get());
}
template <std::size_t N>
void write_value(Writer& w, const std::array<std::uint64_t, N>& v);
template <class T>
void write_value(Writer& w, const std::optional<T>& v);
template <class T, class Fill>
void write_value(Writer& w, const NodeColumn<T, Fill>& v);
template <class T>
void write_value(Writer& w, const NodeVector<T>& v);

// ---- Lists, tuples and options.

// The shortest text of a tree: 28 empty lists or numbers in the array form.
inline constexpr std::size_t MIN_TREE_TEXT = 2 * 28 + 1;

template <class T>
void read_value(Reader& r, std::vector<T>& v, U64Name name) {
  if (r.peek_value() != '[') r.fail_invalid_type("a sequence");
  v.clear();
  // Trees are read straight into room for all of them: growing the list by doubling
  // would leave up to its size again in freed blocks, which stay resident.
  if constexpr (std::is_same_v<T, DecisionTree>) v.reserve(r.count_elements_ahead(MIN_TREE_TEXT));
  r.enter();
  bool first = true;
  while (r.next_element(first)) read_value(r, v.emplace_back(), name);
  r.leave();
  // Growth by doubling leaves up to the list's size again unused (a model's trees
  // among them).
  v.shrink_to_fit();
}

template <class T>
void read_value(Reader& r, SharedArray<T>& v, U64Name name) {
  std::vector<T> values;
  read_value(r, values, name);
  v = std::move(values);
}

// Reads the members of a tuple of size n from an array: "a tuple of size n" names it
// in the type and length messages.
template <class Member>
void read_tuple(Reader& r, std::size_t n, Member&& read_member) {
  const std::string_view expected = n == 2 ? "a tuple of size 2" : "a tuple of size 3";
  if (r.peek_value() != '[') r.fail_invalid_type(expected);
  r.enter();
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!r.next_element(first))
      r.fail_here("invalid length " + std::to_string(i) + ", expected " + std::string(expected));
    read_member(i);
  }
  r.end_fixed_array();
  r.leave();
}

template <std::size_t N>
void read_value(Reader& r, std::array<std::uint64_t, N>& v, U64Name name) {
  static_assert(N == 2 || N == 3);
  read_tuple(r, N, [&](std::size_t i) { read_value(r, v[i], name); });
}

template <class T>
void read_value(Reader& r, std::optional<T>& v, U64Name name) {
  if (r.peek_value() == 'n') {
    r.read_literal("null");
    v.reset();
    return;
  }
  read_value(r, v.emplace(), name);
}

// Text of one element of a list of numbers or booleans.
inline char* put_scalar(char* p, double v) { return json::put_f64(p, v); }
inline char* put_scalar(char* p, float v) { return json::put_f32(p, v); }
inline char* put_scalar(char* p, bool v) { return json::put_bool(p, v); }
inline char* put_scalar(char* p, std::int8_t v) { return json::put_i64(p, v); }
template <class U>
  requires std::is_unsigned_v<U>
inline char* put_scalar(char* p, U v) {
  return json::put_u64(p, v);
}

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    w.scalar_list(v, [](char* p, T x) { return put_scalar(p, x); });
  } else {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.raw(',');
      write_value(w, v[i]);
    }
    w.raw(']');
  }
}

template <std::size_t N>
void write_value(Writer& w, const std::array<std::uint64_t, N>& v) {
  w.raw('[');
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) w.raw(',');
    w.u64(v[i]);
  }
  w.raw(']');
}

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v) write_value(w, *v);
  else w.null();
}

// A sparse tree column reads and writes as the list of all its entries.
template <class T, class Fill>
void read_value(Reader& r, NodeColumn<T, Fill>& v, U64Name name) {
  std::vector<T> entries;
  read_value(r, entries, name);
  v = std::move(entries);
}

template <class T, class Fill>
void write_value(Writer& w, const NodeColumn<T, Fill>& v) {
  if (const std::vector<T>* entries = v.stored_vector())
    write_value(w, *entries);
  else
    write_value(w, v.to_vector());
}

// A dense tree column reads and writes as a list.
template <class T>
void read_value(Reader& r, NodeVector<T>& v, U64Name name) {
  std::vector<T> entries;
  read_value(r, entries, name);
  v = entries;
}

template <class T>
void write_value(Writer& w, const NodeVector<T>& v) {
  w.scalar_list(v, [](char* p, T x) { return put_scalar(p, x); });
}

// ---- Records.

// What a record reader does when a key is absent.
enum class Absent : std::uint8_t {
  required,
  zero,                // the zero value of the key's kind
  true_value,          // a bool that reads as true
  zero_in_object_form  // the zero value in the object form; required in the array form
};

// One key of a record: its name and how its value is read, written and defaulted.
template <class R>
struct FieldCodec {
  std::string_view key;
  void (*read)(Reader&, R&);
  void (*write)(Writer&, const R&);
  void (*set_default)(R&);  // nullptr for a required key
  Absent absent;
};

// A record's keys in declaration order and the texts that name it in messages.
template <class R>
struct RecordCodec {
  std::string description;          // "struct DecisionTree"
  std::vector<FieldCodec<R>> fields;

  // Index of `key` (compared byte for byte), searched from `hint` on since keys
  // usually come in declaration order; fields.size() when no key matches.
  std::size_t find(std::string_view key, std::size_t hint) const {
    const std::size_t n = fields.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = hint + k < n ? hint + k : hint + k - n;
      if (fields[i].key == key) return i;
    }
    return n;
  }

  // "invalid length {i}, expected struct X with {n} elements" ("1 element").
  std::string length_message(std::size_t i) const {
    const std::size_t n = fields.size();
    return "invalid length " + std::to_string(i) + ", expected " + description + " with " +
           std::to_string(n) + (n == 1 ? " element" : " elements");
  }
};

// A key's default, applied when the key is absent.
template <class T>
void set_zero(T& v) {
  v = T{};
}

template <class R>
void read_record_object(Reader& r, R& out, const RecordCodec<R>& c) {
  constexpr std::size_t MAX_FIELDS = 256;
  const std::size_t n = c.fields.size();
  std::bitset<MAX_FIELDS> seen;
  r.enter();
  std::string scratch;
  std::string_view key;
  bool first = true;
  std::size_t hint = 0;
  while (r.next_key(first, key, scratch)) {
    const std::size_t i = c.find(key, hint);
    if (i == n) {
      r.read_colon();
      r.skip_value();
      continue;
    }
    if (seen[i]) r.fail_here("duplicate field `" + std::string(key) + "`");
    seen[i] = true;
    r.read_colon();
    c.fields[i].read(r, out);
    hint = i + 1 < n ? i + 1 : 0;
  }
  r.leave();
  // Absent keys in declaration order: the first required one is reported.
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const FieldCodec<R>& f = c.fields[i];
    if (f.absent == Absent::required) r.fail_here("missing field `" + std::string(f.key) + "`");
    f.set_default(out);
  }
}

template <class R>
void read_record_array(Reader& r, R& out, const RecordCodec<R>& c) {
  const std::size_t n = c.fields.size();
  r.enter();
  bool first = true;
  std::size_t i = 0;
  for (; i < n; ++i) {
    if (!r.next_element(first)) break;
    c.fields[i].read(r, out);
  }
  if (i == n) {
    r.end_fixed_array();
  } else {
    for (; i < n; ++i) {
      const FieldCodec<R>& f = c.fields[i];
      if (f.absent == Absent::required || f.absent == Absent::zero_in_object_form)
        r.fail_here(c.length_message(i));
      f.set_default(out);
    }
  }
  r.leave();
}

// Reads a record in the object or the array form.
template <class R>
void read_record(Reader& r, R& out, const RecordCodec<R>& c) {
  const int ch = r.peek_value();
  if (ch == '{') read_record_object(r, out, c);
  else if (ch == '[') read_record_array(r, out, c);
  else r.fail_invalid_type(c.description);
}

// Writes a record as an object with every key in declaration order; `override(i, w)`
// may write field i's value itself (returning true) in place of the field's writer.
template <class R, class Override>
void write_record_with(Writer& w, const R& v, const RecordCodec<R>& c, Override&& override) {
  w.raw('{');
  for (std::size_t i = 0; i < c.fields.size(); ++i) {
    if (i > 0) w.raw(',');
    w.key(c.fields[i].key);
    if (!override(i, w)) c.fields[i].write(w, v);
  }
  w.raw('}');
}

template <class R>
void write_record(Writer& w, const R& v, const RecordCodec<R>& c) {
  write_record_with(w, v, c, [](std::size_t, Writer&) { return false; });
}

}  // namespace tarvolt

// A required key of record R: the key `key` held in member `member`, whose unsigned
// 64-bit values are named `u64name` in messages.
#define TV_RECORD_FIELD_AS(R, member, key, u64name)                                         \
  ::tarvolt::FieldCodec<R> {                                                                 \
    key, [](::tarvolt::Reader& r_, R& x_) { read_value(r_, x_.member, u64name); },           \
        [](::tarvolt::Writer& w_, const R& x_) { write_value(w_, x_.member); }, nullptr,     \
        ::tarvolt::Absent::required                                                          \
  }

// A required key named like its member.
#define TV_RECORD_FIELD(R, member, u64name) TV_RECORD_FIELD_AS(R, member, #member, u64name)

// A key named like its member, with the zero value of its kind as default.
#define TV_RECORD_FIELD_ZERO(R, member, u64name)                                            \
  ::tarvolt::FieldCodec<R> {                                                                 \
    #member, [](::tarvolt::Reader& r_, R& x_) { read_value(r_, x_.member, u64name); },       \
        [](::tarvolt::Writer& w_, const R& x_) { write_value(w_, x_.member); },              \
        [](R& x_) { ::tarvolt::set_zero(x_.member); }, ::tarvolt::Absent::zero               \
  }
