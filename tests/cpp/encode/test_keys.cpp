// Category, pair, triple and tuple keys, and the first-appearance numbering of keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "encode/keys.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace {

using namespace tarvolt;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

TEST(EncodeKeys, CategoryKeyTruncatesAndSaturates) {
  struct Case { double v; std::int64_t key; };
  const std::vector<Case> cases = {{2.9, 2},      {-2.9, -2},     {-0.5, 0},      {NaN, I64_MIN},
                                   {1e300, I64_MAX}, {INF, I64_MAX}, {-INF, I64_MIN}, {-1e300, I64_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(ctr_category_key(c.v), c.key);
  }
}

TEST(EncodeKeys, PairAndTripleKeysMixInOrder) {
  // mix_key by its definition on one word.
  std::uint64_t v = 12345;
  v ^= v >> 33;
  v *= 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  EXPECT_EQ(mix_key(12345), v);
  const std::uint64_t a = 3, b = 7;
  EXPECT_EQ(static_cast<std::uint64_t>(pair_key(3, 7)),
            mix_key((a * 0x9E3779B185EBCA87ull) ^ (b * 0xC2B2AE3D27D4EB4Full)));
  EXPECT_NE(pair_key(3, 7), pair_key(7, 3));
  const std::uint64_t p = static_cast<std::uint64_t>(pair_key(3, 7));
  EXPECT_EQ(static_cast<std::uint64_t>(triple_key(3, 7, 9)),
            mix_key((p * 0x9E3779B185EBCA87ull) ^ (std::uint64_t{9} * 0xC2B2AE3D27D4EB4Full)));
}

TEST(EncodeKeys, TupleKeysRoundHalfAwayAndMarkNonFinite) {
  // One column; rows that round to the same integer share a key.
  const std::vector<double> x = {2.5, 3.4, 3.0, -2.5, -3.0, 2.4, 1.6, 2.0, NaN, INF, -INF, 1e300};
  const std::uint64_t col[1] = {0};
  const std::vector<std::int64_t> k = hash_cfe_tuple_keys(x, x.size(), 1, col);
  EXPECT_EQ(k[0], k[1]);
  EXPECT_EQ(k[0], k[2]);
  EXPECT_EQ(k[3], k[4]);
  EXPECT_EQ(k[5], k[6]);
  EXPECT_EQ(k[5], k[7]);
  EXPECT_NE(k[0], k[3]);
  for (std::size_t r : {8, 9, 10}) EXPECT_EQ(k[r], MISSING_TUPLE_KEY);
  for (std::size_t r : {0, 3, 5, 11}) EXPECT_GE(k[r], 0);  // finite rows lie in [0, 2^63)
  // The key of 3 by its definition: one finaliser step from the seed, shifted right.
  const std::uint64_t h = splitmix64_finalize(0x517CC1B7ull ^ (std::uint64_t{3} * GOLDEN_GAMMA));
  EXPECT_EQ(k[0], static_cast<std::int64_t>(h >> 1));
}

TEST(EncodeKeys, TupleKeysReadTheTupleInOrder) {
  const std::vector<double> x = {1.0, 2.0, NaN, 2.0, 1.0, 5.0};  // rows (1, 2, NaN), (2, 1, 5)
  const std::uint64_t ab[2] = {0, 1}, ba[2] = {1, 0}, ac[2] = {0, 2};
  const std::vector<std::int64_t> k_ab = hash_cfe_tuple_keys(x, 2, 3, ab);
  const std::vector<std::int64_t> k_ba = hash_cfe_tuple_keys(x, 2, 3, ba);
  const std::vector<std::int64_t> k_ac = hash_cfe_tuple_keys(x, 2, 3, ac);
  EXPECT_EQ(k_ab[0], k_ba[1]);  // (1, 2) read in order gives one key
  EXPECT_NE(k_ab[0], k_ab[1]);
  EXPECT_EQ(k_ac[0], MISSING_TUPLE_KEY);
  EXPECT_NE(k_ac[1], MISSING_TUPLE_KEY);
  // No features: every row has the fixed key; a feature beyond the stride (a hand-edited
  // model file) makes every row missing rather than reading the next row.
  EXPECT_EQ(hash_cfe_tuple_keys(x, 2, 3, {})[1], 0x28BE60DB);
  const std::uint64_t beyond[2] = {0, 3};
  EXPECT_EQ(hash_cfe_tuple_keys(x, 2, 3, beyond),
            (std::vector<std::int64_t>{MISSING_TUPLE_KEY, MISSING_TUPLE_KEY}));
}

TEST(EncodeKeys, NumberingFollowsFirstAppearance) {
  const std::vector<std::int64_t> keys = {40, 7, 40, MISSING_TUPLE_KEY, -3, 7};
  const KeyNumbering kept = number_keys(keys, keys.size(), false);
  EXPECT_EQ(kept.keys, (std::vector<std::int64_t>{40, 7, MISSING_TUPLE_KEY, -3}));
  EXPECT_EQ(kept.id_of_row, (std::vector<std::uint32_t>{0, 1, 0, 2, 3, 1}));
  const KeyNumbering skipped = number_keys(keys, keys.size(), true);
  EXPECT_EQ(skipped.keys, (std::vector<std::int64_t>{40, 7, -3}));
  EXPECT_EQ(skipped.id_of_row[3], KeyNumbering::SKIPPED);
  // Many keys: the map grows and still numbers in order.
  KeyIdMap ids(1);
  for (std::int64_t k = 0; k < 5000; ++k) ASSERT_EQ(ids.insert(k * 7919 - 2500), k);
  for (std::int64_t k = 0; k < 5000; ++k) ASSERT_EQ(ids.find(k * 7919 - 2500), k);
  EXPECT_EQ(ids.find(3), KeyNumbering::SKIPPED);
  EXPECT_EQ(ids.size(), 5000u);
}

}  // namespace
