// The constructor's defaults, normalisation and text signature, all driven by
// the field table.
#include "model/model.hpp"

#include <cmath>
#include <type_traits>

#include "platform/errors.hpp"

namespace tarvolt {

// Brings constructor settings into range and writes their text signature, both by walking the
// field table in constructor order. Normalisation works in place on a record that must already
// hold the caller's arguments, and picks the overload by field type, since a double can be NaN and
// an unsigned integer cannot. The signature is joined on first use and kept for the life of the
// program. The kind names stand apart: their switch has no default branch, and a value outside the
// enum gives an empty string.
const char* file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::f64: return "f64";
    case FileKind::u64: return "u64";
    case FileKind::u8: return "u8";
    case FileKind::boolean: return "bool";
    case FileKind::string: return "string";
    case FileKind::list_f64: return "list<f64>";
    case FileKind::list_bool: return "list<bool>";
    case FileKind::list_i8: return "list<i8>";
    case FileKind::list_u32: return "list<u32>";
    case FileKind::list_u64: return "list<u64>";
    case FileKind::list_list_u64: return "list<list<u64>>";
    case FileKind::list_list_f64: return "list<list<f64>>";
    case FileKind::list_pair_u64: return "list<pair<u64>>";
    case FileKind::list_triple_u64: return "list<triple<u64>>";
    case FileKind::list_map: return "list<map<i64,f64>>";
    case FileKind::list_cfe_table: return "list<CfeTable>";
    case FileKind::vertical_prior: return "VerticalPrior";
    case FileKind::list_decision_tree: return "list<DecisionTree>";
    case FileKind::option_binned_data: return "option<BinnedData>";
  }
  return "";
}

TarvoltModel make_default_model() { return TarvoltModel{}; }

void apply_normalization(double& x, const Normalization& n) {
  // A two-sided clamp leaves NaN alone; a floor replaces it (comparisons with
  // NaN are false, so the bounds below would leave it too).
  if (std::isnan(x)) {
    if (n.nan_to_floor) x = n.floor;
    return;
  }
  if (n.has_floor && x < n.floor) x = n.floor;
  if (n.has_cap && x > n.cap) x = n.cap;
}

namespace {
template <class U>
void apply_unsigned_normalization(U& x, const Normalization& n) {
  // The map runs first so that its result still meets the bounds: under map_cap(1, 2, 16), 0 stays
  // 0, 1 becomes 2 and 40 becomes 16.
  if (n.has_map && x == n.map_from) x = static_cast<U>(n.map_to);
  if (n.has_floor && x < static_cast<U>(n.floor)) x = static_cast<U>(n.floor);
  if (n.has_cap && x > static_cast<U>(n.cap)) x = static_cast<U>(n.cap);
}
}  // namespace

void apply_normalization(uint64_t& x, const Normalization& n) { apply_unsigned_normalization(x, n); }
void apply_normalization(uint8_t& x, const Normalization& n) { apply_unsigned_normalization(x, n); }

void normalize_constructor_settings(TarvoltModel& m) {
  visit_constructor_settings(m, [](const FieldInfo& info, auto& ref) {
    // Option strings and bounded lists count as keep too, so they leave here and do not reach the
    // failing check below.
    if (info.normalization.is_keep()) return;
    using T = std::remove_cvref_t<decltype(ref)>;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, uint64_t> || std::is_same_v<T, uint8_t>) {
      apply_normalization(ref, info.normalization);
    } else {
      // The table's compile-time checks rule this out.
      TV_CHECK(false, "normalisation rule on a non-numeric setting");
    }
  });
}

const std::string& constructor_text_signature() {
  // The static is initialised once, even when several threads make the first call together.
  static const std::string text = [] {
    std::string s = "TarvoltModel(";
    for (std::size_t p = 0; p < kKeywordCount; ++p) {
      const FieldInfo& f = kModelFields[kConstructorOrder[p]];
      if (p > 0) s += ", ";
      s += f.name;
      s += '=';
      s += f.signature_default;
    }
    s += ')';
    return s;
  }();
  return text;
}

}  // namespace tarvolt
