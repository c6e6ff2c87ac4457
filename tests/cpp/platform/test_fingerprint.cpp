// Buffer fingerprints: the same on any thread count, and moved by any change of a word,
// of the order of the pieces or of the length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "platform/fingerprint.hpp"
#include "platform/parallel.hpp"

using namespace tarvolt;

namespace {

constexpr std::size_t PIECE = FINGERPRINT_PIECE_WORDS;

std::vector<double> values(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i)) * 1e3;
  return v;
}

std::uint64_t on_threads(std::size_t threads, const std::vector<double>& v) {
  par::Pool pool(threads);
  return pool.install([&] { return fingerprint_words(v); });
}

}  // namespace

TEST(Fingerprint, SameOnAnyThreadCount) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, PIECE - 1, PIECE, PIECE + 1,
                              3 * PIECE + 7}) {
    const std::vector<double> v = values(n);
    const std::uint64_t one = on_threads(1, v);
    EXPECT_EQ(on_threads(3, v), one) << n;
    EXPECT_EQ(on_threads(8, v), one) << n;
    EXPECT_EQ(fingerprint_words(v), one) << n;  // the shared pool
  }
}

TEST(Fingerprint, AnyChangedWordMovesIt) {
  const std::vector<double> base = values(2 * PIECE + 6);
  const std::uint64_t h = fingerprint_words(base);
  // Each lane, the tail words, both sides of a piece boundary and the last word.
  const std::vector<std::size_t> places = {0, 1, 2, 3, PIECE - 1, PIECE, 2 * PIECE + 4, 2 * PIECE + 5};
  for (const std::size_t at : places) {
    for (const double to : {base[at] + 1.0, std::nextafter(base[at], 1e300), -base[at]}) {
      std::vector<double> v = base;
      v[at] = to;
      EXPECT_NE(fingerprint_words(v), h) << at << " " << to;
    }
  }
  // Bit patterns count, not values: -0.0 and 0.0, and two NaN payloads, differ.
  std::vector<double> zeros(9, 0.0), negative = zeros;
  negative[4] = -0.0;
  EXPECT_NE(fingerprint_words(zeros), fingerprint_words(negative));
  std::vector<double> nan_a(3, std::numeric_limits<double>::quiet_NaN()), nan_b = nan_a;
  nan_b[1] = -nan_b[1];
  EXPECT_NE(fingerprint_words(nan_a), fingerprint_words(nan_b));
}

TEST(Fingerprint, OrderAndLengthCount) {
  // Two pieces swapped, two words swapped, and a zero appended all give new values.
  std::vector<double> v = values(2 * PIECE);
  std::vector<double> swapped(v.begin() + PIECE, v.end());
  swapped.insert(swapped.end(), v.begin(), v.begin() + PIECE);
  std::vector<double> words = v;
  std::swap(words[0], words[1]);
  std::vector<double> longer = v;
  longer.push_back(0.0);
  std::set<std::uint64_t> seen = {fingerprint_words(v), fingerprint_words(swapped), fingerprint_words(words),
                                  fingerprint_words(longer), fingerprint_words(std::vector<double>{}),
                                  fingerprint_words(std::vector<double>{0.0})};
  EXPECT_EQ(seen.size(), 6u);
}
