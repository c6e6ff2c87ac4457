// Tests of the short quotation of caller text: a cut never splits a UTF-8 character.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text_prefix.hpp"

namespace tarvolt {
namespace {

TEST(TextPrefix, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},                       // fits: whole
      {"abcdef", 4, "abcd"},                   // ASCII: exactly max bytes
      {"ab\u00e9cd", 3, "ab"},                 // é is 2 bytes: not split
      {"ab\u00e9cd", 4, "ab\u00e9"},
      {"\u20ac\u20ac", 5, "\u20ac"},           // € is 3 bytes
      {"\U0001F600x", 3, ""},                 // a 4-byte character longer than max
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_prefix(c.text, c.max), c.expected);
  }
  EXPECT_EQ(text_prefix(std::string(1000, 'z')).size(), QUOTED_TEXT_MAX);
}

}  // namespace
}  // namespace tarvolt
