// Parsing of the task and grow-policy strings into their kinds.
#include "model/setting_kinds.hpp"

namespace tarvolt {
namespace {

// The kind whose text equals `text` exactly, else `other`; the texts are in
// the order of the kinds.
template <class Kind, std::size_t N>
Kind kind_named(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return static_cast<Kind>(i);
  return Kind::other;
}

}  // namespace

TaskKind parse_task(std::string_view text) { return kind_named<TaskKind>(text, TASK_TEXTS); }

GrowPolicy parse_grow_policy(std::string_view text) { return kind_named<GrowPolicy>(text, GROW_POLICY_TEXTS); }

}  // namespace tarvolt
