// The model record `TarvoltModel`, generated from the field table of
// model/model_fields.hpp, with typed visitors that walk its fields in
// declaration or constructor order, and the constructor's defaults,
// normalisation and text signature.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binning/binned_data.hpp"
#include "model/model_fields.hpp"
#include "model/records.hpp"
#include "model/setting_kinds.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// Column-index pairs and triples of the derived-column and encoding lists.
using U64Pair = std::array<uint64_t, 2>;
using U64Triple = std::array<uint64_t, 3>;
using U64Lists = std::vector<std::vector<uint64_t>>;
using F64Lists = std::vector<std::vector<double>>;

// Defaults of the three option strings that are built separately.
inline std::string default_residual_focus_hessian_mode() { return "equal"; }
inline std::string default_split_criterion() { return "newton"; }
inline std::string default_residual_focus_mode() { return "full"; }

// The whole model: settings, internal settings and trained state. A
// default-constructed record is a freshly constructed model before the
// constructor's arguments are stored: every setting at its default, internal
// settings at their constructor values, trained state empty.
struct TarvoltModel {
#define TV_DECLARE_FIELD(name, type, cls, pos, def, ...) type name = def;
  TV_MODEL_FIELDS(TV_DECLARE_FIELD)
#undef TV_DECLARE_FIELD
  // The soft_predict_bandwidth the model was built with (constructor or model file),
  // noted when a fit or set_soft_predict_bandwidth first changes that field: every fit
  // starts from it again, so neither an edit nor an earlier fit's bandwidth search
  // outlives the next fit. Empty while the field still holds it. Not in the model file.
  std::optional<double> built_soft_predict_bandwidth;
};

// Notes the bandwidth the model was built with before its field first changes.
inline void note_built_soft_predict_bandwidth(TarvoltModel& m) {
  if (!m.built_soft_predict_bandwidth) m.built_soft_predict_bandwidth = m.soft_predict_bandwidth;
}

// Value kinds of the model file, derived from the field types.
enum class FileKind : uint8_t {
  f64,
  u64,
  u8,
  boolean,
  string,
  list_f64,
  list_bool,
  list_i8,
  list_u32,
  list_u64,
  list_list_u64,
  list_list_f64,
  list_pair_u64,
  list_triple_u64,
  list_map,
  list_cfe_table,
  vertical_prior,
  list_decision_tree,
  option_binned_data,
};

template <class T>
constexpr FileKind file_kind_of() {
  if constexpr (std::is_same_v<T, double>) return FileKind::f64;
  else if constexpr (std::is_same_v<T, uint64_t>) return FileKind::u64;
  else if constexpr (std::is_same_v<T, uint8_t>) return FileKind::u8;
  else if constexpr (std::is_same_v<T, bool>) return FileKind::boolean;
  else if constexpr (std::is_same_v<T, std::string> || is_parsed_setting_v<T>) return FileKind::string;
  else if constexpr (std::is_same_v<T, std::vector<double>>) return FileKind::list_f64;
  else if constexpr (std::is_same_v<T, std::vector<bool>>) return FileKind::list_bool;
  else if constexpr (std::is_same_v<T, std::vector<int8_t>>) return FileKind::list_i8;
  else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) return FileKind::list_u32;
  else if constexpr (std::is_same_v<T, std::vector<uint64_t>>) return FileKind::list_u64;
  else if constexpr (std::is_same_v<T, U64Lists>) return FileKind::list_list_u64;
  else if constexpr (std::is_same_v<T, F64Lists>) return FileKind::list_list_f64;
  else if constexpr (std::is_same_v<T, std::vector<U64Pair>>) return FileKind::list_pair_u64;
  else if constexpr (std::is_same_v<T, std::vector<U64Triple>>) return FileKind::list_triple_u64;
  else if constexpr (std::is_same_v<T, std::vector<CategoryValueMap>>) return FileKind::list_map;
  else if constexpr (std::is_same_v<T, std::vector<CfeTable>>) return FileKind::list_cfe_table;
  else if constexpr (std::is_same_v<T, VerticalPrior>) return FileKind::vertical_prior;
  else if constexpr (std::is_same_v<T, std::vector<DecisionTree>>) return FileKind::list_decision_tree;
  else if constexpr (std::is_same_v<T, std::optional<BinnedData>>) return FileKind::option_binned_data;
  else static_assert(!sizeof(T), "model field type without a file kind");
}

// The kind as the model-file documentation writes it, e.g. "list<pair<u64>>".
const char* file_kind_name(FileKind kind);

namespace detail {
template <class T>
inline constexpr bool holds_u64_v =
    std::is_same_v<T, uint64_t> || std::is_same_v<T, std::vector<uint64_t>> ||
    std::is_same_v<T, U64Lists> || std::is_same_v<T, std::vector<U64Pair>> ||
    std::is_same_v<T, std::vector<U64Triple>>;

// A rule fits a field when it is `keep`, or the field is a double (no mapping),
// or an unsigned integer whose bounds are whole numbers within its range.
template <class T>
constexpr bool normalization_fits(const Normalization& n) {
  if (n.is_keep()) return true;
  if constexpr (std::is_same_v<T, double>) {
    return !n.has_map;
  } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint8_t>) {
    constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
    auto whole = [&](double b) { return b >= 0.0 && b <= top && b == static_cast<double>(static_cast<uint64_t>(b)); };
    if (n.has_floor && !whole(n.floor)) return false;
    if (n.has_cap && !whole(n.cap)) return false;
    if (n.has_map && (n.map_from > std::numeric_limits<T>::max() || n.map_to > std::numeric_limits<T>::max()))
      return false;
    return !n.nan_to_floor || n.has_floor;
  } else {
    return false;
  }
}
}  // namespace detail

// Table consistency, checked once at compile time.
#define TV_CHECK_FIELD(name, type, cls, pos, def, sig, nrm, absent, u64n)                        \
  static_assert(detail::normalization_fits<type>(norm::nrm), "bad normalisation: " #name);      \
  static_assert(norm::nrm.is_keep() || FieldClass::cls == FieldClass::keyword,                   \
                "only constructor keywords are normalised: " #name);                             \
  static_assert((U64Name::u64n != U64Name::none) == detail::holds_u64_v<type>,                   \
                "u64 message name must be given exactly for u64 fields: " #name);                \
  static_assert(norm::nrm.text.form == TextForm::any ||                                          \
                    (FieldClass::cls == FieldClass::keyword &&                                   \
                     (std::is_same_v<type, std::string> || is_parsed_setting_v<type>)),          \
                "only option-string keywords have a text rule: " #name);                       \
  static_assert(!norm::nrm.has_entry_bounds ||                                                   \
                    (FieldClass::cls == FieldClass::keyword &&                                   \
                     (std::is_same_v<type, std::vector<double>> || std::is_same_v<type, std::vector<int8_t>>)), \
                "only numeric list keywords have entry bounds: " #name);
TV_MODEL_FIELDS(TV_CHECK_FIELD)
#undef TV_CHECK_FIELD

// Typed access to a field by its declaration index.
template <std::size_t I>
struct ModelFieldAt;
#define TV_FIELD_AT(name, ...)                                              \
  template <>                                                               \
  struct ModelFieldAt<static_cast<std::size_t>(FieldId::name)> {            \
    static auto& get(TarvoltModel& m) { return m.name; }                   \
    static const auto& get(const TarvoltModel& m) { return m.name; }       \
  };
TV_MODEL_FIELDS(TV_FIELD_AT)
#undef TV_FIELD_AT

template <class M>
concept ModelRecord = std::same_as<std::remove_const_t<M>, TarvoltModel>;

// Calls v(const FieldInfo&, field&) for every field in declaration order while
// v returns true; returns false as soon as it returns false. The field
// reference is const when the model is.
template <ModelRecord M, class V>
bool visit_model_fields_while(M& m, V&& v) {
#define TV_VISIT_FIELD(name, ...) &&v(kModelFields[static_cast<std::size_t>(FieldId::name)], m.name)
  return true TV_MODEL_FIELDS(TV_VISIT_FIELD);
#undef TV_VISIT_FIELD
}

// Calls v(const FieldInfo&, field&) for every field in declaration order.
template <ModelRecord M, class V>
void visit_model_fields(M& m, V&& v) {
  visit_model_fields_while(m, [&](const FieldInfo& info, auto& ref) {
    v(info, ref);
    return true;
  });
}

// Calls v(const FieldInfo&, field&) for the 147 constructor keywords in
// constructor (positional) order while v returns true.
template <ModelRecord M, class V>
bool visit_constructor_settings_while(M& m, V&& v) {
  return [&]<std::size_t... P>(std::index_sequence<P...>) {
    return (v(kModelFields[kConstructorOrder[P]], ModelFieldAt<kConstructorOrder[P]>::get(m)) && ...);
  }(std::make_index_sequence<kKeywordCount>{});
}

template <ModelRecord M, class V>
void visit_constructor_settings(M& m, V&& v) {
  visit_constructor_settings_while(m, [&](const FieldInfo& info, auto& ref) {
    v(info, ref);
    return true;
  });
}

// A model with every constructor default, the internal settings at their
// constructor values and empty trained state (already normalised).
TarvoltModel make_default_model();

// Applies each keyword's normalisation (clamps, floors, caps, k -> m maps) in
// place. The constructor calls it once after storing the arguments; a model read
// from a file is never normalised.
void normalize_constructor_settings(TarvoltModel& m);

// Applies one rule to one value; exposed for the tests of the rule kinds.
void apply_normalization(double& x, const Normalization& n);
void apply_normalization(uint64_t& x, const Normalization& n);
void apply_normalization(uint8_t& x, const Normalization& n);

// "TarvoltModel(learning_rate=0.3, max_depth=6, ...)": every keyword as
// name=default in constructor order. Built once; the reference stays valid.
const std::string& constructor_text_signature();

}  // namespace tarvolt
