// The two string settings that steer whole code paths, `task` and `grow_policy`,
// held with their parsed kind so that consumers switch on an enum instead of
// comparing text (prediction used to compare the task once per row), and the
// texts every option string knows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarvolt {

// The texts each option string's consumers know, in the order messages list
// them. Task and grow-policy texts are in the order of their kinds below.
inline constexpr std::array<std::string_view, 5> TASK_TEXTS = {"regression", "binary", "multiclass", "poisson",
                                                               "rank"};
inline constexpr std::array<std::string_view, 5> GROW_POLICY_TEXTS = {"depthwise", "leafwise", "oblivious",
                                                                      "trunk1_balanced", "adaptive"};
// Compared in any letter case by the metric code.
inline constexpr std::array<std::string_view, 4> EVAL_METRIC_TEXTS = {"auto", "auc", "1-auc", "roc_auc"};
inline constexpr std::array<std::string_view, 4> SPLIT_CRITERION_TEXTS = {"newton", "rank", "sign", "auc"};
inline constexpr std::array<std::string_view, 5> RESIDUAL_FOCUS_MODE_TEXTS = {
    "full", "split", "split_only", "structure", "structure_only"};
inline constexpr std::array<std::string_view, 6> RESIDUAL_FOCUS_HESSIAN_MODE_TEXTS = {
    "equal", "raw", "none", "gradient_only", "true", "curvature"};

// `other` stands for any text no consumer knows (the constructor refuses such a
// text, but a model file may still hold one), the empty string and case
// variants included: each consumer keeps its own default branch for it, and the
// defaults differ (squared error for the objective, the depthwise grower, ...).
enum class TaskKind : uint8_t { regression, binary, multiclass, poisson, rank, other };
enum class GrowPolicy : uint8_t { depthwise, leafwise, oblivious, trunk1_balanced, adaptive, other };
static_assert(static_cast<std::size_t>(TaskKind::other) == TASK_TEXTS.size());
static_assert(static_cast<std::size_t>(GrowPolicy::other) == GROW_POLICY_TEXTS.size());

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
