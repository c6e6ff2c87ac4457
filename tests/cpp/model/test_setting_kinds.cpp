// Tests of the task and grow-policy kinds: the exact-match parse of each string,
// and a setting whose kind follows its text however the text is assigned.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "model/setting_kinds.hpp"

namespace tarvolt {
namespace {

template <class Kind>
struct ParseCase {
  const char* text;
  Kind kind;
};

template <class Kind>
void expect_parses(Kind (*parse)(std::string_view), const std::vector<ParseCase<Kind>>& cases) {
  for (const ParseCase<Kind>& c : cases) EXPECT_EQ(parse(c.text), c.kind) << '"' << c.text << '"';
}

TEST(SettingKinds, TextToKind) {
  expect_parses<TaskKind>(parse_task, {
      {"regression", TaskKind::regression}, {"binary", TaskKind::binary},
      {"multiclass", TaskKind::multiclass}, {"poisson", TaskKind::poisson},
      {"rank", TaskKind::rank},
      // Only exact text counts: case, padding, a prefix or an unknown name is other.
      {"", TaskKind::other},                {"Binary", TaskKind::other},
      {"binary ", TaskKind::other},         {"poisso", TaskKind::other},
      {"quantile", TaskKind::other},        {"depthwise", TaskKind::other},
  });
  expect_parses<GrowPolicy>(parse_grow_policy, {
      {"depthwise", GrowPolicy::depthwise},   {"leafwise", GrowPolicy::leafwise},
      {"oblivious", GrowPolicy::oblivious},   {"trunk1_balanced", GrowPolicy::trunk1_balanced},
      {"adaptive", GrowPolicy::adaptive},
      {"", GrowPolicy::other},                {"Depthwise", GrowPolicy::other},
      {"lossguide", GrowPolicy::other},       {"trunk1", GrowPolicy::other},
      {"leafwise\n", GrowPolicy::other},     {"binary", GrowPolicy::other},
  });
}

TEST(SettingKinds, KindFollowsEveryAssignmentOfTheText) {
  TarvoltModel m = make_default_model();
  EXPECT_EQ(m.task.kind(), TaskKind::regression);
  EXPECT_EQ(m.grow_policy.kind(), GrowPolicy::depthwise);

  m.task = "poisson";
  EXPECT_EQ(m.task.kind(), TaskKind::poisson);
  m.task = std::string("Poisson");
  EXPECT_EQ(m.task.kind(), TaskKind::other);
  EXPECT_EQ(m.task.text(), "Poisson");  // the text is kept as given
  m.grow_policy = std::string_view("oblivious");
  EXPECT_EQ(m.grow_policy.kind(), GrowPolicy::oblivious);

  // A copy carries both; reassigning the copy leaves the original alone.
  TarvoltModel copy = m;
  copy.task = "multiclass";
  EXPECT_EQ(copy.task.kind(), TaskKind::multiclass);
  EXPECT_EQ(m.task.kind(), TaskKind::other);
  EXPECT_EQ(copy.grow_policy.kind(), GrowPolicy::oblivious);

  // A default-constructed setting (an absent or empty text) is other, not the default.
  EXPECT_EQ(TaskSetting{}.kind(), TaskKind::other);
  EXPECT_EQ(GrowPolicySetting{}.kind(), GrowPolicy::other);
}

TEST(SettingKinds, ComparesAsItsText) {
  const TaskSetting t = "binary";
  EXPECT_TRUE(t == "binary");
  EXPECT_TRUE(t == std::string("binary"));
  EXPECT_FALSE(t == "Binary");
  EXPECT_TRUE(t != "rank");
  const std::string& text = t;
  EXPECT_EQ(text, "binary");
}

}  // namespace
}  // namespace tarvolt
