// The two string settings that steer whole code paths, `task` and `grow_policy`,
// held with their parsed kind so that consumers switch on an enum instead of
// comparing text (prediction used to compare the task once per row).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarvolt {

// `other` stands for any text no consumer knows, the empty string and case
// variants included: each consumer keeps its own default branch for it, and the
// defaults differ (squared error for the objective, the depthwise grower, ...).
enum class TaskKind : uint8_t { regression, binary, multiclass, poisson, rank, other };
enum class GrowPolicy : uint8_t { depthwise, leafwise, oblivious, trunk1_balanced, adaptive, other };

// Exact matches only, as the text was compared before.
TaskKind parse_task(std::string_view text);
GrowPolicy parse_grow_policy(std::string_view text);

// A saved string setting and its kind. Every assignment of the text parses it
// again, so the kind cannot go stale however the text is set (constructor,
// model file, a test writing the field); the text itself is kept verbatim
// because it is saved and reported as given.
template <class Kind, Kind (*Parse)(std::string_view)>
class ParsedSetting {
 public:
  ParsedSetting() = default;
  // Implicit, so that the setting is assigned from its text like any string setting.
  ParsedSetting(const char* s) : text_(s), kind_(Parse(text_)) {}
  ParsedSetting(std::string s) : text_(std::move(s)), kind_(Parse(text_)) {}
  ParsedSetting(std::string_view s) : text_(s), kind_(Parse(text_)) {}

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  operator const std::string&() const { return text_; }  // the text wherever a string is wanted

  friend bool operator==(const ParsedSetting& a, const ParsedSetting& b) { return a.text_ == b.text_; }
  friend bool operator==(const ParsedSetting& a, const char* b) { return a.text_ == b; }
  friend bool operator==(const ParsedSetting& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const ParsedSetting& a, std::string_view b) { return a.text_ == b; }

 private:
  // Private so that no write can change one without the other.
  std::string text_;
  Kind kind_ = Parse({});
};

using TaskSetting = ParsedSetting<TaskKind, parse_task>;
using GrowPolicySetting = ParsedSetting<GrowPolicy, parse_grow_policy>;

template <class T>
inline constexpr bool is_parsed_setting_v = false;
template <class Kind, Kind (*Parse)(std::string_view)>
inline constexpr bool is_parsed_setting_v<ParsedSetting<Kind, Parse>> = true;

}  // namespace tarvolt
