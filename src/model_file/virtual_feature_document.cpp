// Virtual feature definitions in the model file: externally tagged, an object whose
// one key is the variant name; `Identity` holds the bare index, every other variant a
// record of its fields.
#include <array>
#include <string>
#include <utility>
#include <variant>

#include "model_file/value_codec.hpp"
#include "platform/text_prefix.hpp"

namespace tarvolt {
namespace {

namespace vf = virtual_feature;
using Kind = VirtualFeatureDef::Kind;
// Passed wherever read_value wants a name for unsigned 64-bit values. It is a namespace-scope
// constant, so the captureless lambdas made by the field macros can use it and still convert to
// plain function pointers.
constexpr U64Name NONE = U64Name::none;

// Fields of each record variant, in declaration order (the body's key order).
template <class V>
struct VariantFields;

// Variadic because the field list has commas of its own. The primary template stays undefined, so
// a record variant without a list here fails to compile in variant_codec.
#define TV_VARIANT_FIELDS(V, ...)                                             \
  template <>                                                                 \
  struct VariantFields<V> {                                                   \
    static std::vector<FieldCodec<V>> list() { return {__VA_ARGS__}; }        \
  };

// List order is part of the format: it sets the order of written keys and the meaning of positions
// in an array body, where [1,2,0.5] fills i, j and eps_floor. Reordering a list changes how array
// bodies are read.
TV_VARIANT_FIELDS(vf::Ratio, TV_RECORD_FIELD(vf::Ratio, i, NONE), TV_RECORD_FIELD(vf::Ratio, j, NONE),
                  TV_RECORD_FIELD(vf::Ratio, eps_floor, NONE))
TV_VARIANT_FIELDS(vf::Diff, TV_RECORD_FIELD(vf::Diff, i, NONE), TV_RECORD_FIELD(vf::Diff, j, NONE))
TV_VARIANT_FIELDS(vf::Product, TV_RECORD_FIELD(vf::Product, i, NONE),
                  TV_RECORD_FIELD(vf::Product, j, NONE))
TV_VARIANT_FIELDS(vf::HingePos, TV_RECORD_FIELD(vf::HingePos, i, NONE),
                  TV_RECORD_FIELD(vf::HingePos, threshold, NONE))
TV_VARIANT_FIELDS(vf::HingeNeg, TV_RECORD_FIELD(vf::HingeNeg, i, NONE),
                  TV_RECORD_FIELD(vf::HingeNeg, threshold, NONE))
TV_VARIANT_FIELDS(vf::GatedAbove, TV_RECORD_FIELD(vf::GatedAbove, gate_i, NONE),
                  TV_RECORD_FIELD(vf::GatedAbove, value_j, NONE),
                  TV_RECORD_FIELD(vf::GatedAbove, threshold, NONE))
TV_VARIANT_FIELDS(vf::GatedBelow, TV_RECORD_FIELD(vf::GatedBelow, gate_i, NONE),
                  TV_RECORD_FIELD(vf::GatedBelow, value_j, NONE),
                  TV_RECORD_FIELD(vf::GatedBelow, threshold, NONE))
TV_VARIANT_FIELDS(vf::CatMeanBy, TV_RECORD_FIELD(vf::CatMeanBy, num_i, NONE),
                  TV_RECORD_FIELD(vf::CatMeanBy, cat_j, NONE),
                  TV_RECORD_FIELD(vf::CatMeanBy, levels, NONE),
                  TV_RECORD_FIELD(vf::CatMeanBy, values, NONE),
                  TV_RECORD_FIELD_AS(vf::CatMeanBy, default_value, "default", NONE))
TV_VARIANT_FIELDS(vf::CatDevBy, TV_RECORD_FIELD(vf::CatDevBy, num_i, NONE),
                  TV_RECORD_FIELD(vf::CatDevBy, cat_j, NONE),
                  TV_RECORD_FIELD(vf::CatDevBy, levels, NONE),
                  TV_RECORD_FIELD(vf::CatDevBy, means, NONE),
                  TV_RECORD_FIELD(vf::CatDevBy, default_mean, NONE))
TV_VARIANT_FIELDS(vf::CatStdBy, TV_RECORD_FIELD(vf::CatStdBy, num_i, NONE),
                  TV_RECORD_FIELD(vf::CatStdBy, cat_j, NONE),
                  TV_RECORD_FIELD(vf::CatStdBy, levels, NONE),
                  TV_RECORD_FIELD(vf::CatStdBy, values, NONE),
                  TV_RECORD_FIELD_AS(vf::CatStdBy, default_value, "default", NONE))
TV_VARIANT_FIELDS(vf::Log1p, TV_RECORD_FIELD(vf::Log1p, i, NONE),
                  TV_RECORD_FIELD(vf::Log1p, shift, NONE))
TV_VARIANT_FIELDS(vf::SqrtAbs, TV_RECORD_FIELD(vf::SqrtAbs, i, NONE))
TV_VARIANT_FIELDS(vf::Square, TV_RECORD_FIELD(vf::Square, i, NONE))
TV_VARIANT_FIELDS(vf::Walsh2, TV_RECORD_FIELD(vf::Walsh2, i, NONE),
                  TV_RECORD_FIELD(vf::Walsh2, threshold_i, NONE),
                  TV_RECORD_FIELD(vf::Walsh2, j, NONE),
                  TV_RECORD_FIELD(vf::Walsh2, threshold_j, NONE))
TV_VARIANT_FIELDS(vf::Walsh3, TV_RECORD_FIELD(vf::Walsh3, i, NONE),
                  TV_RECORD_FIELD(vf::Walsh3, threshold_i, NONE),
                  TV_RECORD_FIELD(vf::Walsh3, j, NONE),
                  TV_RECORD_FIELD(vf::Walsh3, threshold_j, NONE),
                  TV_RECORD_FIELD(vf::Walsh3, k, NONE),
                  TV_RECORD_FIELD(vf::Walsh3, threshold_k, NONE))
#undef TV_VARIANT_FIELDS

template <class V, std::size_t I = 0>
constexpr std::size_t tag_of() {
  // The recursion stops at the first match because the other branch is discarded. A type that is
  // not an alternative of Kind runs past the last index and does not compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Kind>, V>) return I;
  else return tag_of<V, I + 1>();
}

// Builds the codec once, on first use, and hands out a reference that stays valid afterwards. The
// description ends up in the type and length errors of read_record.
template <class V>
const RecordCodec<V>& variant_codec() {
  static const RecordCodec<V> codec{
      "struct variant VirtualFeatureDef::" + std::string(virtual_feature_variant_name(tag_of<V>())),
      VariantFields<V>::list()};
  return codec;
}

// The body of variant I, read into `def`.
template <std::size_t I>
void read_body(Reader& r, VirtualFeatureDef& def) {
  using V = std::variant_alternative_t<I, Kind>;
  V body{};
  // Identity has no field list: its body is a plain number, as in {"Identity":7}. The bound given
  // to read_unsigned is what keeps the narrowing cast lossless.
  if constexpr (std::is_same_v<V, vf::Identity>)
    body.index = static_cast<std::uint32_t>(r.read_unsigned(UINT32_MAX, "u32"));
  else
    read_record(r, body, variant_codec<V>());
  // Assigned only once the whole body is read; this also selects the alternative that def holds.
  def.kind = std::move(body);
}

using BodyReader = void (*)(Reader&, VirtualFeatureDef&);

// Entry t is read_body<t>, so a tag found by name leads directly to the reader of that
// alternative.
constexpr auto BODY_READERS = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<BodyReader, sizeof...(I)>{&read_body<I>...};
}(std::make_index_sequence<std::variant_size_v<Kind>>{});

// match_variant returns tags below VIRTUAL_FEATURE_KIND_COUNT and they index the table unchecked.
// This compares counts only: the variant names must also follow the order of Kind's alternatives.
static_assert(BODY_READERS.size() == VIRTUAL_FEATURE_KIND_COUNT);

// The tag of a variant name (exact, case-sensitive), or the unknown-variant error.
std::size_t match_variant(Reader& r, std::string_view name) {
  for (std::size_t t = 0; t < VIRTUAL_FEATURE_KIND_COUNT; ++t)
    if (virtual_feature_variant_name(t) == name) return t;
  // A name over QUOTED_TEXT_MAX bytes is quoted by its prefix and followed by its full length,
  // which shows that the quote is cut.
  std::string m = "unknown variant `" + std::string(text_prefix(name)) +
                  (name.size() > QUOTED_TEXT_MAX ? "`... (" + std::to_string(name.size()) + " bytes)" : "`") +
                  ", expected one of ";
  for (std::size_t t = 0; t < VIRTUAL_FEATURE_KIND_COUNT; ++t) {
    if (t > 0) m += ", ";
    m += '`';
    m += virtual_feature_variant_name(t);
    m += '`';
  }
  // No value is returned after this call, so fail_here must not return.
  r.fail_here(std::move(m));
}

// Inside an element's braces: the variant name, the colon and the body.
void read_variant(Reader& r, VirtualFeatureDef& def, std::string& scratch) {
  const int c = r.peek_value();
  if (c == json::END_OF_TEXT) r.fail_at_peek("EOF while parsing an object");
  if (c == '}') r.fail_at_peek("expected value");
  if (c != '"') r.fail_at_peek("key must be a string");
  // The name is resolved before the colon is read, so an unknown variant is reported ahead of any
  // error in its body.
  const std::size_t tag = match_variant(r, r.read_string(scratch));
  r.read_colon();
  BODY_READERS[tag](r, def);
}

}  // namespace

// As a non-template, this overload is chosen over the generic vector reader, whose elements would
// need a read_value of their own.
void read_value(Reader& r, std::vector<VirtualFeatureDef>& v, U64Name) {
  if (r.peek_value() != '[') r.fail_invalid_type("a sequence");
  r.enter();
  v.clear();
  std::string scratch;
  bool first = true;
  while (r.next_element(first)) {
    const int c = r.peek_value();
    if (c == '"') {
      // A bare name is a unit variant, which no definition is.
      const std::size_t tag = match_variant(r, r.read_string(scratch));
      // An unknown name has already failed in match_variant. Tag 0 is taken to be Identity, the
      // one variant with a bare value, so the wording depends on Identity staying first in Kind.
      r.fail_here(tag == 0 ? "invalid type: unit variant, expected newtype variant"
                           : "invalid type: unit variant, expected struct variant");
    }
    if (c != '{') r.fail_at_peek("expected value");
    r.enter();
    read_variant(r, v.emplace_back(), scratch);
    r.leave();
    // leave() does not consume the closing brace, and no next_key call does it here, so it is
    // checked and skipped by hand. A second key, as in {"Identity":7,"x":1}, stops at the comma
    // with "expected value".
    const int close = r.peek_value();
    if (close == json::END_OF_TEXT) r.fail_at_peek("EOF while parsing an object");
    if (close != '}') r.fail_at_peek("expected value");
    r.advance();
  }
  r.leave();
}

// Mirrors the reader: one single-key object per definition, in list order, and [] for an empty
// list. Record bodies are written in object form, though the reader also takes arrays.
void write_value(Writer& w, const std::vector<VirtualFeatureDef>& v) {
  w.raw('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) w.raw(',');
    w.raw('{');
    w.key(virtual_feature_variant_name(v[i].tag()));
    std::visit(
        [&](const auto& body) {
          using V = std::decay_t<decltype(body)>;
          // Chosen at compile time, since variant_codec cannot be instantiated for Identity.
          if constexpr (std::is_same_v<V, vf::Identity>) w.u64(body.index);
          else write_record(w, body, variant_codec<V>());
        },
        v[i].kind);
    w.raw('}');
  }
  w.raw(']');
}

}  // namespace tarvolt
