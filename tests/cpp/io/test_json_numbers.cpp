// Number text of the model file: the writer's layout of shortest round-trip digits,
// the reader's conversions, and bit-identical round trips of f64 and f32 values; the
// reader's decoding of escaped string text, and its count of the elements ahead.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "platform/random.hpp"

namespace tarvolt::json {
namespace {

std::string f64(double x) {
  std::string s;
  Writer(s).f64(x);
  return s;
}

std::string f32(float x) {
  std::string s;
  Writer(s).f32(x);
  return s;
}

double read_f64(const std::string& text) {
  Reader r(text);
  const double v = r.read_double("f64");
  r.expect_end();
  return v;
}

struct F64Case {
  double value;
  const char* text;
};

TEST(JsonNumbers, DoubleTextTable) {
  const F64Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {120.0, "120.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {123456789012345678.0, "1.2345678901234568e+17"},
  };
  for (const F64Case& c : cases) {
    EXPECT_EQ(f64(c.value), c.text);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read_f64(c.text)), std::bit_cast<std::uint64_t>(c.value))
        << c.text;
  }
}

TEST(JsonNumbers, SingleTextTable) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},            {0.1f, "0.1"},         {-0.0f, "-0.0"},
      {FLT_MAX, "3.4028235e+38"}, {1e-45f, "1e-45"},     {16777216.0f, "16777216.0"},
      {0.3f, "0.3"},              {-1.25f, "-1.25"},
      // Read through a double, this text would land one unit below the single written.
      {std::bit_cast<float>(0x15ae43fdu), "7.038531e-26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32(c.value), c.text);
    Reader r(c.text);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.read_float("f32")), std::bit_cast<std::uint32_t>(c.value)) << c.text;
  }
  // Beyond the single range: the nearest single of the number.
  Reader big("1e39"), edge("3.4028235e38"), tiny("1e-50"), integer("16777217");
  EXPECT_EQ(big.read_float("f32"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(edge.read_float("f32"), FLT_MAX);
  EXPECT_EQ(tiny.read_float("f32"), 0.0f);
  EXPECT_EQ(integer.read_float("f32"), 16777216.0f);
}

TEST(JsonNumbers, NonFiniteValuesAreStringsThatFloatReadersAccept) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(f64(std::nan("")), "\"NaN\"");
  EXPECT_EQ(f64(inf), "\"Infinity\"");
  EXPECT_EQ(f64(-inf), "\"-Infinity\"");
  EXPECT_EQ(f32(std::numeric_limits<float>::infinity()), "\"Infinity\"");
  EXPECT_TRUE(std::isnan(read_f64("\"NaN\"")));
  EXPECT_EQ(read_f64("\"Infinity\""), inf);
  EXPECT_EQ(read_f64("\"-Infinity\""), -inf);
  // Any other string is a type error, as for every float key.
  Reader r("\"nan\"");
  try {
    (void)r.read_double("f64");
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.message(), "invalid type: string \"nan\", expected f64");
  }
}

TEST(JsonNumbers, ReaderConversions) {
  EXPECT_EQ(read_f64("3"), 3.0);
  EXPECT_EQ(read_f64("-7"), -7.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read_f64("-0")), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(read_f64("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(read_f64("18446744073709551616"), 18446744073709551616.0);  // past u64: a float
  EXPECT_EQ(read_f64("1E2"), 100.0);
  EXPECT_EQ(read_f64("1e-400"), 0.0);  // below the smallest subnormal
  EXPECT_TRUE(std::signbit(read_f64("-1e-400")));
  EXPECT_EQ(read_f64("0.000000000000000000000000000001e-400"), 0.0);
  Reader big("1e309");
  try {
    (void)big.read_double("f64");
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.message(), "number out of range");
    EXPECT_EQ(e.offset(), 5u);
  }
  Reader also_big("123456789e301");
  EXPECT_THROW((void)also_big.read_double("f64"), ParseError);
}

TEST(JsonNumbers, DigitsMustFollowThePointAndTheExponent) {
  // A point or an exponent without a digit after it is no JSON number, whatever
  // from_chars would make of it: refused where the missing digit should be.
  struct Case {
    const char* text;
    std::size_t offset;  // 1-based, the byte where a digit was wanted
  };
  const std::vector<Case> refused = {{"1.,", 3},   {"1.e5,", 3}, {"-2.]", 4},  {"0.e1}", 3}, {"1e,", 3},
                                     {"1e+,", 4},  {"1E-]", 4},  {"1.5e}", 5}, {"1e+e5,", 4}, {"3.x", 3}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    try {
      (void)r.read_double("f64");
      FAIL() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.message(), "invalid number");
      EXPECT_EQ(e.offset(), c.offset);
    }
  }
  // The same texts ending the document are refused as well.
  for (const char* text : {"1.", "1e", "1e+", "-0.5E-"}) {
    SCOPED_TRACE(text);
    Reader r(text);
    EXPECT_THROW((void)r.read_double("f64"), ParseError);
  }
  // With their digits they read as the numbers they spell.
  EXPECT_EQ(read_f64("1.0"), 1.0);
  EXPECT_EQ(read_f64("1.0e5"), 1e5);
  EXPECT_EQ(read_f64("1e0"), 1.0);
  EXPECT_EQ(read_f64("1e+2"), 100.0);
  EXPECT_EQ(read_f64("25E-2"), 0.25);
  EXPECT_EQ(read_f64("-0.5e1"), -5.0);
}

TEST(JsonNumbers, SignedReadsReachBothEndsOfTheRange) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  for (const std::int64_t v : {lo, lo + 1, std::int64_t{-1}, std::int64_t{0}, hi}) {
    std::string s;
    Writer(s).i64(v);
    Reader r(s);
    EXPECT_EQ(r.read_signed(lo, hi, "i64"), v) << s;
  }
}

TEST(JsonStrings, EscapesDecodeToUtf8) {
  // A surrogate pair is one code point beyond the first plane (U+1F600 here).
  Reader r(R"("a\u00e9\ud83d\ude00\n")");
  EXPECT_EQ(r.read_string_value(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(JsonNumbers, IntegersAroundEveryPowerOfTen) {
  std::vector<std::uint64_t> values = {0, 9, 10, 99, 100, 4294967295u, ~std::uint64_t{0}};
  for (std::uint64_t p = 10; p <= 10000000000000000000ull; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > ~std::uint64_t{0} / 10) break;
  }
  for (const std::uint64_t v : values) {
    std::string s;
    Writer(s).u64(v);
    EXPECT_EQ(s, std::to_string(v));
    std::string neg;
    Writer(neg).i64(-static_cast<std::int64_t>(v >> 1));
    EXPECT_EQ(neg, std::to_string(-static_cast<std::int64_t>(v >> 1)));
  }
}

// Random bit patterns: every finite double and single written reads back to the same
// bits (the single through the double, as the file's f32 rule says).
TEST(JsonNumbers, RandomValuesRoundTripBitForBit) {
  ChaCha12Rng rng(7);
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(rng.next_u64());
    if (!std::isfinite(d)) continue;
    const double back = read_f64(f64(d));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << f64(d);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next_u64()));
    if (!std::isfinite(f)) continue;
    const std::string text = f32(f);
    Reader fr(text);
    const float fb = fr.read_float("f32");
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fb), std::bit_cast<std::uint32_t>(f)) << text;
  }
}

}  // namespace
}  // namespace tarvolt::json

namespace tarvolt::json {
namespace {

TEST(JsonReader, CountsTheElementsAheadWithoutMoving) {
  struct Case {
    const char* text;
    std::size_t min_bytes;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"[]", 1, 0},
      {"  [ ]", 1, 0},
      {"[1]", 1, 1},
      {"[1, [2, 3], {\"a\": [4, 5]}]", 1, 3},
      {"[\"],[\", \"\\\"]\", 7]", 1, 3},  // brackets, commas and escaped quotes in strings
      {"[{}, {}, {}, {}]", 4, 4},
      {"[1,1,1,1,1,1,1,1]", 4, 4},  // 17 bytes of array: at most 4 elements of 4 bytes
      {"[1, 2", 1, 0},               // unterminated
      {"[\"abc", 1, 0},
      {"[\"ab\\", 1, 0},  // ends on an escape
      {"{\"a\": 1}", 1, 0},  // not an array
      {"", 1, 0},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    EXPECT_EQ(r.count_elements_ahead(c.min_bytes), c.expected) << c.text;
    EXPECT_EQ(r.peek_value(), Reader(c.text).peek_value()) << c.text;  // nothing consumed
  }
}

}  // namespace
}  // namespace tarvolt::json
