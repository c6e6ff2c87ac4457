// Table-driven checks of the constructor's settings.
#include "fit/settings_checks.hpp"

#include <cmath>
#include <type_traits>
#include <vector>

#include "fit/fit_checks.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/text_prefix.hpp"
#include "train/phase_schedule.hpp"

namespace tarvolt {
namespace {

// Folds only A to Z and copies other bytes unchanged, so the result does not depend on the locale
// and UTF-8 multi-byte characters stay intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Judges the value left after normalization: the bounds are applied to a local copy, so the
// setting itself is not changed, while the error reports the value as given. An infinity that no
// bound clamps is refused.
void check_float(const FieldInfo& info, double v) {
  // An infinity is kept where the setting's bounds clamp it to a finite value
  // (for example -inf under a floor); NaN never is: it is not a value to clamp.
  double stored = v;
  if (!std::isnan(v)) apply_normalization(stored, info.normalization);
  if (std::isfinite(stored)) return;
  throw ValueError(std::string(info.name) + " must be a finite number (got " + format_double(v) + ")");
}

void check_text(const FieldInfo& info, std::string_view text) {
  const TextRule& rule = info.normalization.text;
  if (rule.form == TextForm::phase_items) {
    if (const auto item = first_unusable_phase_item(text))
      throw ValueError(std::string(info.name) + " item " + quote_text(*item) +
                       " is not of the form fraction:depth (a number, a colon, then a whole depth or "
                       "\"full\"; items separated by commas)");
    return;
  }
  if (rule.form != TextForm::one_of) return;
  // Only the given text is folded, not the rule's names, so a name under any_case has to be lower
  // case to match.
  const std::string compared = rule.any_case ? lower_ascii(text) : std::string(text);
  std::string accepted;
  for (std::string_view name : rule.names) {
    if (compared == name) return;
    accepted += (accepted.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  }
  throw ValueError(std::string(info.name) + " must be one of " + accepted +
                   (rule.any_case ? " (any letter case)" : "") + " (got " + quote_text(text) + ")");
}

template <class T>
void check_entries(const FieldInfo& info, const std::vector<T>& values) {
  const Normalization& n = info.normalization;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = static_cast<double>(values[i]);
    // Both bounds are inclusive, and finiteness is tested besides them because an infinite bound
    // would admit an infinity. With bounds -1 and 1, a value of 2 at index 3 fails and is reported
    // as entry 3.
    if (std::isfinite(v) && v >= n.entry_min && v <= n.entry_max) continue;
    std::string rule = "finite";
    if (n.entry_min == -1.0 && n.entry_max == 1.0 && std::is_integral_v<T>)
      rule = "-1, 0 or 1";
    else if (n.entry_min == 0.0)
      rule = "finite and non-negative";
    throw ValueError(std::string(info.name) + " entries must be " + rule + " (entry " + std::to_string(i) +
                     " is " + format_double(v) + ")");
  }
}

}  // namespace

// Picks the check by each setting's static type; a type with no branch below passes unchecked. The
// first failure throws and ends the visit.
void check_constructor_settings(const TarvoltModel& m) {
  visit_constructor_settings(m, [](const FieldInfo& info, const auto& ref) {
    using T = std::remove_cvref_t<decltype(ref)>;
    if constexpr (std::is_same_v<T, double>) {
      check_float(info, ref);
    } else if constexpr (std::is_same_v<T, std::string>) {
      check_text(info, ref);
    } else if constexpr (is_parsed_setting_v<T>) {
      check_text(info, ref.text());
    } else if constexpr (std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<int8_t>>) {
      // Without entry bounds a list skips the whole check, finiteness included.
      if (info.normalization.has_entry_bounds) check_entries(info, ref);
    }
  });
}

std::string quote_text(std::string_view text) {
  const std::string_view shown = text_prefix(text);
  std::string out = "\"" + std::string(shown) + "\"";
  // The count is the full length, not the part left out: 10 bytes cut to 4 would end in "... (10
  // bytes)".
  if (shown.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace tarvolt
