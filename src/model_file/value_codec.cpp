// The model file's scalar, tuple and hash-map kinds.
#include "model_file/value_codec.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>

namespace tarvolt {
namespace {

// "u64" or "usize" for an unsigned 64-bit value, as the field's messages name it.
std::string_view u64_name(U64Name name) { return name == U64Name::usize ? "usize" : "u64"; }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the entries of a JSON object whose keys are quoted i64 numbers; value(key)
// reads the value of one entry. A later entry with the same key replaces the earlier.
template <class Value>
void read_number_keyed_map(Reader& r, Value&& value) {
  if (r.peek_value() != '{') r.fail_invalid_type("a map");
  r.enter();
  std::string scratch;
  std::string_view key;
  bool first = true;
  while (r.next_key(first, key, scratch)) {
    // The key must be one number from its first to its last byte.
    const bool starts_numeric = !key.empty() && (is_digit(key[0]) || key[0] == '-');
    json::Number n;
    bool whole = false;
    if (starts_numeric) {
      Reader inner(key);
      try {
        n = inner.read_number();
        whole = inner.peek() == json::END_OF_TEXT;
      } catch (const json::ParseError&) {
        whole = false;
      }
    }
    if (!whole) r.fail_here("invalid value: expected key to be a number in quotes");
    std::int64_t k = 0;
    if (n.kind == json::Number::Kind::floating) {
      r.fail_here("invalid type: " + json::describe_number(n) + ", expected i64");
    } else if (n.kind == json::Number::Kind::unsigned_integer) {
      if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        r.fail_here("invalid value: " + json::describe_number(n) + ", expected i64");
      k = static_cast<std::int64_t>(n.magnitude);
    } else {
      k = -static_cast<std::int64_t>(n.magnitude - 1) - 1;  // magnitude <= 2^63
    }
    r.read_colon();
    value(k);
  }
  r.leave();
}

// Entries go out sorted by key: a hash map's own order depends on its insertion
// history, and saving a loaded model again must give the same bytes.
template <class Map, class WriteValue>
void write_number_keyed_map(Writer& w, const Map& m, WriteValue&& write_entry_value) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.raw('{');
  bool first = true;
  char buf[24];
  for (const auto* e : entries) {
    if (!first) w.raw(',');
    first = false;
    w.raw('"');
    const auto res = std::to_chars(buf, buf + sizeof buf, e->first);
    w.raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    w.raw("\":");
    write_entry_value(e->second);
  }
  w.raw('}');
}

}  // namespace

void read_value(Reader& r, double& v, U64Name) { v = r.read_double("f64"); }
void read_value(Reader& r, float& v, U64Name) { v = r.read_float("f32"); }
void read_value(Reader& r, bool& v, U64Name) { v = r.read_bool(); }
void read_value(Reader& r, std::uint8_t& v, U64Name) {
  v = static_cast<std::uint8_t>(r.read_unsigned(UINT8_MAX, "u8"));
}
void read_value(Reader& r, std::uint16_t& v, U64Name) {
  v = static_cast<std::uint16_t>(r.read_unsigned(UINT16_MAX, "u16"));
}
void read_value(Reader& r, std::uint32_t& v, U64Name) {
  v = static_cast<std::uint32_t>(r.read_unsigned(UINT32_MAX, "u32"));
}
void read_value(Reader& r, std::uint64_t& v, U64Name name) {
  v = r.read_unsigned(UINT64_MAX, u64_name(name));
}
void read_value(Reader& r, std::int8_t& v, U64Name) {
  v = static_cast<std::int8_t>(r.read_signed(INT8_MIN, INT8_MAX, "i8"));
}
void read_value(Reader& r, std::string& v, U64Name) { v = r.read_string_value(); }

void read_value(Reader& r, std::vector<bool>& v, U64Name) {
  if (r.peek_value() != '[') r.fail_invalid_type("a sequence");
  r.enter();
  v.clear();
  bool first = true;
  while (r.next_element(first)) v.push_back(r.read_bool());
  r.leave();
}

void read_value(Reader& r, std::pair<std::uint64_t, std::uint64_t>& v, U64Name name) {
  read_tuple(r, 2, [&](std::size_t i) { read_value(r, i == 0 ? v.first : v.second, name); });
}

void read_value(Reader& r, CategoryValueMap& v, U64Name) {
  v.clear();
  read_number_keyed_map(r, [&](std::int64_t k) { v.insert_or_assign(k, r.read_double("f64")); });
}

void read_value(Reader& r, CfeTable& v, U64Name) {
  v.clear();
  read_number_keyed_map(r, [&](std::int64_t k) {
    CfeEntry e;
    read_tuple(r, 2, [&](std::size_t i) {
      if (i == 0) e.count = r.read_double("f64");
      else read_value(r, e.sums, U64Name::none);
    });
    v.insert_or_assign(k, std::move(e));
  });
}

void write_value(Writer& w, const std::vector<bool>& v) {
  w.scalar_list(v, [](char* p, bool x) { return json::put_bool(p, x); });
}

void write_value(Writer& w, const std::pair<std::uint64_t, std::uint64_t>& v) {
  w.raw('[');
  w.u64(v.first);
  w.raw(',');
  w.u64(v.second);
  w.raw(']');
}

void write_value(Writer& w, const CategoryValueMap& v) {
  write_number_keyed_map(w, v, [&](double x) { w.f64(x); });
}

void write_value(Writer& w, const CfeTable& v) {
  write_number_keyed_map(w, v, [&](const CfeEntry& e) {
    w.raw('[');
    w.f64(e.count);
    w.raw(',');
    write_value(w, e.sums);
    w.raw(']');
  });
}

}  // namespace tarvolt
