// Tests of the phase schedule parser: well-formed items, white space, and the
// malformed items it must skip silently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "train/phase_schedule.hpp"

namespace tarvolt {
namespace {

// Checks how schedule text such as "0.3:2,0.7:4" turns into fraction and depth pairs. A table of
// inputs goes through collect_phase_schedule, which returns the accepted items in text order and
// leaves out the malformed ones. The cursor test takes entries one at a time instead, to show when
// "full" is resolved. The last test covers first_unusable_phase_item, which returns the text of an
// offending item where the collector stays silent.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// An empty expected list means that every item is dropped, not that parsing fails.
struct ScheduleCase {
  const char* label;
  std::string schedule;
  // Replaces the word "full" and is no upper limit: "0.5:007" with 6 here still gives depth 7.
  uint64_t max_depth;
  std::vector<PhaseScheduleEntry> expected;
};

TEST(PhaseSchedule, ParsesItemsAndSkipsMalformedOnes) {
  // White space is dropped at both ends of an item and after the colon, but not before it, so
  // "0.5: 3" passes and "0.5 :3" does not. The two numbers also differ out of range: a fraction of
  // 1e400 becomes infinity and is kept, while a depth one above kU64Max drops its item instead of
  // wrapping to 0.
  const std::vector<ScheduleCase> cases = {
      {"three items with full", "0.3:2,0.7:4,1.0:full", 6, {{0.3, 2}, {0.7, 4}, {1.0, 6}}},
      {"blanks around the item", "  0.5:3  ", 6, {{0.5, 3}}},
      {"blank after the colon", "0.5: 3", 6, {{0.5, 3}}},
      {"blank before the colon", "0.5 :3", 6, {}},
      {"tabs and line breaks trimmed", "\t0.5:3\r\n", 6, {{0.5, 3}}},
      {"unicode spaces trimmed", "\u00A00.5:\u2003 3\u3000", 6, {{0.5, 3}}},
      {"unicode space before the colon", "0.5\u2028:3", 6, {}},
      {"U+0085 and U+1680 are spaces", "\u00850.5:3\u1680", 6, {{0.5, 3}}},
      {"U+200B is not a space", "\u200B0.5:3", 6, {}},
      {"plus sign on the depth", "0.5:+3", 6, {{0.5, 3}}},
      {"leading zeros", "0.5:007", 6, {{0.5, 7}}},
      {"minus sign on the depth", "0.5:-3", 6, {}},
      {"fractional depth", "0.5:3.0", 6, {}},
      {"empty depth", "0.5:", 6, {}},
      {"lone plus", "0.5:+", 6, {}},
      {"double plus", "0.5:++3", 6, {}},
      {"FULL in capitals", "0.5:FULL", 6, {}},
      {"blank inside the depth", "0.5:3 4", 6, {}},
      {"three parts", "0.5:3:4", 6, {}},
      {"no colon", "0.5", 6, {}},
      {"empty string", "", 6, {}},
      {"empty and trailing items", "0.2:1,,0.8:2,", 6, {{0.2, 1}, {0.8, 2}}},
      {"only commas", ",,,", 6, {}},
      {"bad items between good ones", "x:1,0.1:2,0.2:y,0.3:3", 6, {{0.1, 2}, {0.3, 3}}},
      {"exponent", "1e-1:2", 6, {{0.1, 2}}},
      {"upper-case exponent with sign", "2.5E+1:2", 6, {{25.0, 2}}},
      {"negative fraction", "-0.5:2", 6, {{-0.5, 2}}},
      {"plus on the fraction", "+0.5:2", 6, {{0.5, 2}}},
      {"above one", "2.5:1", 6, {{2.5, 1}}},
      {"point without leading digit", ".5:1", 6, {{0.5, 1}}},
      {"point without trailing digit", "5.:1", 6, {{5.0, 1}}},
      {"integer fraction", "1:1", 6, {{1.0, 1}}},
      {"lone point", ".:1", 6, {}},
      {"empty fraction", ":1", 6, {}},
      {"exponent without digits", "1e:1", 6, {}},
      {"two signs", "+-1:1", 6, {}},
      {"two points", "1.5.2:1", 6, {}},
      {"hex float", "0x1p3:1", 6, {}},
      {"trailing letters", "0.5x:1", 6, {}},
      {"largest depth", "0.5:18446744073709551615", 6, {{0.5, kU64Max}}},
      {"depth above u64", "0.5:18446744073709551616", 6, {}},
      {"far above u64", "0.5:99999999999999999999999", 6, {}},
      {"full with depth zero", "1.0:full", 0, {{1.0, 0}}},
      {"fraction beyond double range", "1e400:1,-1e400:2", 6,
       {{std::numeric_limits<double>::infinity(), 1}, {-std::numeric_limits<double>::infinity(), 2}}},
      {"fraction below double range", "1e-400:1", 6, {{0.0, 1}}},
      {"infinity word", "inf:1,-Infinity:2", 6,
       {{std::numeric_limits<double>::infinity(), 1}, {-std::numeric_limits<double>::infinity(), 2}}},
      {"nan payload form refused", "nan(1):1", 6, {}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<PhaseScheduleEntry> got = collect_phase_schedule(c.schedule, c.max_depth);
    // A fatal check, because the loop below indexes both lists by got.size(); a mismatch also ends
    // the test before the remaining cases.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Exact comparison is intended: the parsed text must give the same double as the literal,
      // and infinities compare equal to themselves.
      EXPECT_EQ(got[i].fraction, c.expected[i].fraction) << "item " << i;
      EXPECT_EQ(got[i].depth, c.expected[i].depth) << "item " << i;
    }
  }
}

// Kept out of the table because NaN is unequal to itself, so EXPECT_EQ on the fraction could never
// pass.
TEST(PhaseSchedule, NanWordGivesNanFraction) {
  const auto got = collect_phase_schedule("NaN:3", 6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::isnan(got[0].fraction));
  EXPECT_EQ(got[0].depth, 3u);
}

TEST(PhaseSchedule, FullReadsMaxDepthAtEachStep) {
  uint64_t max_depth = 3;
  const std::string schedule = "0.1:full,bad,0.2:full";
  PhaseScheduleCursor cursor = make_phase_schedule_cursor(schedule, max_depth);
  auto first = next_phase_schedule_entry(cursor);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->depth, 3u);
  // Changed between two steps on the same cursor: the next "full" must give 9, so the cursor has
  // to read the caller's variable at each step rather than keep the 3 it started with. This step
  // also passes over "bad".
  max_depth = 9;
  auto second = next_phase_schedule_entry(cursor);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->fraction, 0.2);
  EXPECT_EQ(second->depth, 9u);
  // Exhausted, and stays so.
  EXPECT_FALSE(next_phase_schedule_entry(cursor).has_value());
  EXPECT_FALSE(next_phase_schedule_entry(cursor).has_value());
}

TEST(PhaseSchedule, FirstUnusableItemIsTheFirstOneSkippedOrWithoutAFraction) {
  struct Case {
    const char* schedule;
    // Holds nullopt when each item is usable or blank. "NaN:3" counts as unusable here although
    // the collector returns an entry for it, whereas "inf:1" is accepted by both.
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"0.3:2,0.7:4,1.0:full", std::nullopt},
      {" 0.2:1,,0.8:2, ", std::nullopt},  // blank items are no mistake
      {",,,", std::nullopt},
      {"inf:1", std::nullopt},
      {"0.1:2,x:1,0.2:y", "x:1"},
      {"0.5 :3", "0.5 :3"},
      {"0.5:3:4,", "0.5:3:4"},
      {"0.2:1, 0.5:FULL", " 0.5:FULL"},  // quoted as written, untrimmed
      {"0.2:1,NaN:3", "NaN:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    EXPECT_EQ(first_unusable_phase_item(c.schedule), c.expected);
  }
}

}  // namespace
}  // namespace tarvolt
