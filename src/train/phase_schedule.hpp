// Parser of the `phase_schedule` setting: comma-separated "fraction:depth"
// items, read one well-formed item at a time; malformed items are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvolt {

struct PhaseScheduleEntry {
  double fraction = 0.0;
  uint64_t depth = 0;
};

// Iterator state over one schedule string. `max_depth` is read at each step,
// so "full" means the depth the model holds when the item is reached. The
// string and the depth must outlive the cursor.
struct PhaseScheduleCursor {
  std::string_view remaining;  // text after the items consumed so far
  const uint64_t* max_depth = nullptr;
  bool exhausted = false;
};

PhaseScheduleCursor make_phase_schedule_cursor(std::string_view schedule, const uint64_t& max_depth);

// The next well-formed item, or nothing once the string is used up (and on
// every later call).
std::optional<PhaseScheduleEntry> next_phase_schedule_entry(PhaseScheduleCursor& cursor);

// Every well-formed item in string order (the training loop's list).
std::vector<PhaseScheduleEntry> collect_phase_schedule(std::string_view schedule, uint64_t max_depth);

// The first item that no round can use: one the parser skips as malformed, or one
// whose fraction is NaN. Blank items (a trailing comma, two commas in a row) are
// no mistake and pass. None when every item is usable.
std::optional<std::string_view> first_unusable_phase_item(std::string_view schedule);

}  // namespace tarvolt
