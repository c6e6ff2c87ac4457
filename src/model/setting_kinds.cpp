// Parsing of the task and grow-policy strings into their kinds.
#include "model/setting_kinds.hpp"

#include <array>
#include <utility>

namespace tarvolt {
namespace {

using namespace std::string_view_literals;

constexpr std::array TASK_NAMES{
    std::pair{"regression"sv, TaskKind::regression}, std::pair{"binary"sv, TaskKind::binary},
    std::pair{"multiclass"sv, TaskKind::multiclass}, std::pair{"poisson"sv, TaskKind::poisson},
    std::pair{"rank"sv, TaskKind::rank},
};

constexpr std::array GROW_POLICY_NAMES{
    std::pair{"depthwise"sv, GrowPolicy::depthwise},
    std::pair{"leafwise"sv, GrowPolicy::leafwise},
    std::pair{"oblivious"sv, GrowPolicy::oblivious},
    std::pair{"trunk1_balanced"sv, GrowPolicy::trunk1_balanced},
    std::pair{"adaptive"sv, GrowPolicy::adaptive},
};

// The kind whose name equals the text exactly, else `other`.
template <class Kind, std::size_t N>
Kind kind_named(std::string_view text, const std::array<std::pair<std::string_view, Kind>, N>& names) {
  for (const auto& [name, kind] : names)
    if (text == name) return kind;
  return Kind::other;
}

}  // namespace

TaskKind parse_task(std::string_view text) { return kind_named(text, TASK_NAMES); }

GrowPolicy parse_grow_policy(std::string_view text) { return kind_named(text, GROW_POLICY_NAMES); }

}  // namespace tarvolt
