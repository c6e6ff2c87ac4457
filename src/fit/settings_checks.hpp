// The constructor's refusal of setting values that no model can use, driven by the
// rules of the settings table.
#pragma once

#include <string>
#include <string_view>

namespace tarvolt {

struct TarvoltModel;

// ValueError naming the first keyword, in constructor order, whose value as given
// (before normalisation) no fit can use: a NaN float; an infinite float whose
// normalisation does not bound it; an option text its consumers do not know (the
// message lists the accepted ones); a phase_schedule item the schedule would skip;
// a list entry that is not finite or lies outside the setting's bounds.
void check_constructor_settings(const TarvoltModel& m);

// `text` in double quotes, cut after a short prefix so that a huge argument never
// makes a huge message.
std::string quote_text(std::string_view text);

}  // namespace tarvolt
