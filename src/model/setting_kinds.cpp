// Parsing of the task and grow-policy strings into their kinds.
#include "model/setting_kinds.hpp"

namespace tarvolt {

TaskKind parse_task(std::string_view text) {
  if (text == "regression") return TaskKind::regression;
  if (text == "binary") return TaskKind::binary;
  if (text == "multiclass") return TaskKind::multiclass;
  if (text == "poisson") return TaskKind::poisson;
  if (text == "rank") return TaskKind::rank;
  return TaskKind::other;
}

GrowPolicy parse_grow_policy(std::string_view text) {
  if (text == "depthwise") return GrowPolicy::depthwise;
  if (text == "leafwise") return GrowPolicy::leafwise;
  if (text == "oblivious") return GrowPolicy::oblivious;
  if (text == "trunk1_balanced") return GrowPolicy::trunk1_balanced;
  if (text == "adaptive") return GrowPolicy::adaptive;
  return GrowPolicy::other;
}

}  // namespace tarvolt
