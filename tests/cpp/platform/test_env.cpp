// Parsing rules of the environment switches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/env.hpp"

using tarvolt::parse_env_count;
using tarvolt::parse_sparse_blocks_value;

// False comes only from an unset variable, "0", "false" in any ASCII case, or bytes that are not
// valid UTF-8. All other text is true, including the empty string, since nothing is trimmed and no
// prefix is accepted.
TEST(Env, SparseBlocksValueTable) {
  struct Case { const char* value; bool want; };
  const Case cases[] = {
      {nullptr, false},                 // unset
      {"0", false},
      {"false", false},
      {"FALSE", false},
      {"FaLsE", false},
      {"no", true},
      {"off", true},
      {"00", true},
      {"", true},
      {"1", true},
      {" false", true},
      {"false ", true},
      {"fals", true},
      {"falsey", true},
      {"0 ", true},
      {"\xFF", false},                  // not UTF-8
      {"fa\xC3lse", false},             // truncated two-byte sequence
      {"\xC0\xB0", false},              // overlong "0"
      {"\xED\xA0\x80", false},          // encoded surrogate U+D800
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x84\xAA", true},           // U+212A KELVIN SIGN: lower-cases to "k"
      {"\xC4\xB0", true},               // U+0130: lower-cases to "i" + U+0307
      {"\xEF\xBC\xA6\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBC\xB3\xEF\xBC\xA5", true},  // fullwidth FALSE
      {"f\xC3\xA1lse", true},           // valid UTF-8, not "false"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_sparse_blocks_value(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, Utf8Validation) {
  EXPECT_TRUE(tarvolt::is_valid_utf8(""));
  // One string with sequences of one, two, three and four bytes, so each length is accepted next
  // to the others.
  EXPECT_TRUE(tarvolt::is_valid_utf8("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_TRUE(tarvolt::is_valid_utf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
  EXPECT_TRUE(tarvolt::is_valid_utf8("\xEE\x80\x80"));       // U+E000, just past the surrogates
  EXPECT_FALSE(tarvolt::is_valid_utf8("\x80"));              // stray continuation
  // These bytes would decode to U+07FF, which fits in two bytes.
  EXPECT_FALSE(tarvolt::is_valid_utf8("\xE0\x9F\xBF"));      // overlong three-byte form
  // These would decode to U+FFFF, which fits in three bytes.
  EXPECT_FALSE(tarvolt::is_valid_utf8("\xF0\x8F\xBF\xBF"));  // overlong four-byte form
  EXPECT_FALSE(tarvolt::is_valid_utf8("\xE2\x82"));          // cut short at the end
}

// One optional plus, then decimal digits to the end of the string. Leading zeros don't mean octal,
// so "007" is 7. Overflow gives nullopt, not a clamped value, and a check on length alone can't
// find it: the maximum and the value after it both have 20 digits.
TEST(Env, CountTable) {
  struct Case { const char* value; std::optional<uint64_t> want; };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0", 0},
      {"+0", 0},
      {"3", 3},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},   // one past the maximum
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_env_count(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, SparseBlocksFlagIsFixedAfterFirstRead) {
  // An earlier read in the same process may already have settled the flag, so the test takes
  // whatever value it finds and then sets the variable to the opposite.
  const bool first = tarvolt::read_sparse_blocks_flag();
  ::setenv("TARVOLT_SPARSE_BLOCKS", first ? "0" : "1", 1);
  EXPECT_EQ(tarvolt::read_sparse_blocks_flag(), first);
  ::unsetenv("TARVOLT_SPARSE_BLOCKS");
  // An unset variable parses as false, so this step can reveal a second read only when the first
  // value was true.
  EXPECT_EQ(tarvolt::read_sparse_blocks_flag(), first);
}

TEST(Env, ReadEnvCountReadsTheVariable) {
  ::setenv("TARVOLT_TEST_ENV_COUNT", "+25", 1);
  // Unlike the flag above, a count is read afresh on each call: the same name gives 25, then
  // nullopt for bad text, then nullopt once unset.
  EXPECT_EQ(tarvolt::read_env_count("TARVOLT_TEST_ENV_COUNT"), 25u);
  ::setenv("TARVOLT_TEST_ENV_COUNT", "x", 1);
  EXPECT_EQ(tarvolt::read_env_count("TARVOLT_TEST_ENV_COUNT"), std::nullopt);
  ::unsetenv("TARVOLT_TEST_ENV_COUNT");
  EXPECT_EQ(tarvolt::read_env_count("TARVOLT_TEST_ENV_COUNT"), std::nullopt);
}
