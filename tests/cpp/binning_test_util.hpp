// Shared oracles for the binning suites: brute-force non-missing index, transpose,
// a field-by-field record comparison and a mixed test matrix.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "binning/binned_data.hpp"

namespace binning_test {

using tarvolt::BinnedData;
using tarvolt::MISSING_BIN;

inline const double NaN = std::numeric_limits<double>::quiet_NaN();
inline const double INF = std::numeric_limits<double>::infinity();

struct Index {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint16_t> values;
};

// The index as its definition states it, from the codes alone: features whose codes
// are MISSING_BIN in at least a quarter of the rows list their other rows in
// ascending order.
inline Index brute_force_index(const BinnedData& b) {
  Index ix;
  ix.offsets.push_back(0);
  for (std::size_t f = 0; f < b.n_features; ++f) {
    std::size_t missing = 0;
    for (std::size_t r = 0; r < b.n_rows; ++r)
      missing += b.bin_indices[f * b.n_rows + r] == MISSING_BIN;
    if (missing > 0 && 4 * missing >= b.n_rows) {
      for (std::size_t r = 0; r < b.n_rows; ++r) {
        const std::uint16_t c = b.bin_indices[f * b.n_rows + r];
        if (c == MISSING_BIN) continue;
        ix.rows.push_back(static_cast<std::uint32_t>(r));
        ix.values.push_back(c);
      }
    }
    ix.offsets.push_back(ix.rows.size());
  }
  return ix;
}

inline void expect_index_matches_codes(const BinnedData& b) {
  const Index ix = brute_force_index(b);
  EXPECT_EQ(b.non_missing_offsets, ix.offsets);
  EXPECT_EQ(b.non_missing_row_indices, ix.rows);
  EXPECT_EQ(b.non_missing_bin_values, ix.values);
  ASSERT_EQ(b.feature_has_missing.size(), b.n_features);
  ASSERT_EQ(b.feature_non_missing_count.size(), b.n_features);
  for (std::size_t f = 0; f < b.n_features; ++f) {
    std::uint32_t present = 0;
    for (std::size_t r = 0; r < b.n_rows; ++r) present += b.bin_indices[f * b.n_rows + r] != MISSING_BIN;
    EXPECT_EQ(b.feature_non_missing_count[f], present) << "feature " << f;
    EXPECT_EQ(b.feature_has_missing[f], present != b.n_rows) << "feature " << f;
  }
}

inline std::vector<std::uint16_t> transpose(const std::vector<std::uint16_t>& feature_major,
                                            std::size_t n_rows, std::size_t n_features) {
  std::vector<std::uint16_t> out(feature_major.size());
  for (std::size_t f = 0; f < n_features; ++f)
    for (std::size_t r = 0; r < n_rows; ++r) out[r * n_features + f] = feature_major[f * n_rows + r];
  return out;
}

// The row-major cache a record should hold: the transpose of its codes, a missing
// value of a feature that may have them coded one slot past its bins.
inline std::vector<std::uint16_t> expected_cache(const BinnedData& b) {
  const std::size_t nr = b.n_rows, nf = b.n_features;
  std::vector<std::uint16_t> out = transpose(b.bin_indices, nr, nf);
  for (std::size_t r = 0; r < nr; ++r)
    for (std::size_t f = 0; f < nf; ++f)
      if (out[r * nf + f] == tarvolt::MISSING_BIN && b.may_have_missing(f))
        out[r * nf + f] = static_cast<std::uint16_t>(b.slot_count(f));
  return out;
}

// The cache the record holds, widened: the two-byte one when built, else the one-byte
// one (which then serves every feature) with its ninth bits, if any.
inline std::vector<std::uint16_t> held_cache(const BinnedData& b) {
  if (!b.row_major_cache.empty()) return b.row_major_cache;
  std::vector<std::uint16_t> out(b.row_major_cache_narrow.begin(), b.row_major_cache_narrow.end());
  if (b.row_major_cache_high.empty()) return out;
  const std::size_t nf = b.n_features, words = b.high_words();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t r = i / nf, f = i % nf;
    out[i] |= static_cast<std::uint16_t>(((b.row_major_cache_high[r * words + f / 64] >> (f % 64)) & 1) << 8);
  }
  return out;
}

// Bitwise, so -0.0 and 0.0 edges count as different.
inline bool same_bits(const std::vector<std::vector<double>>& a,
                      const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    if (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0)
      return false;
  }
  return true;
}

inline void expect_same_binned(const BinnedData& a, const BinnedData& b) {
  EXPECT_EQ(a.bin_indices, b.bin_indices);
  EXPECT_TRUE(same_bits(a.bin_edges, b.bin_edges));
  EXPECT_EQ(a.n_features, b.n_features);
  EXPECT_EQ(a.n_rows, b.n_rows);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.feature_has_missing, b.feature_has_missing);
  EXPECT_EQ(a.feature_non_missing_count, b.feature_non_missing_count);
  EXPECT_EQ(a.non_missing_offsets, b.non_missing_offsets);
  EXPECT_EQ(a.non_missing_row_indices, b.non_missing_row_indices);
  EXPECT_EQ(a.non_missing_bin_values, b.non_missing_bin_values);
  EXPECT_EQ(a.cll_hash_bins, b.cll_hash_bins);
  EXPECT_EQ(a.cll_hash_columns, b.cll_hash_columns);
  EXPECT_EQ(a.cll_is_categorical, b.cll_is_categorical);
  EXPECT_EQ(a.cll_n_bins, b.cll_n_bins);
  EXPECT_EQ(a.n_raw_features, b.n_raw_features);
  EXPECT_EQ(a.virtual_first_id, b.virtual_first_id);
  EXPECT_EQ(a.virtual_defs.size(), b.virtual_defs.size());
  EXPECT_EQ(a.row_major_cache, b.row_major_cache);
  EXPECT_EQ(a.row_major_cache_narrow, b.row_major_cache_narrow);
}

inline std::uint64_t next_random(std::uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  std::uint64_t z = s;
  z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdull;
  return z ^ (z >> 33);
}

// Row-major matrix of six features: 0 continuous with NaN, 1 continuous without NaN,
// 2 few integer categories with NaN, 3 many integer and fractional categories (kept by
// frequency when max_cat_bins is small), 4 numeric with infinities, 5 all NaN.
struct MixedMatrix {
  std::size_t n_rows = 0;
  std::size_t n_features = 6;
  std::vector<double> x;
  std::vector<bool> cat_features{false, false, true, true, false, false};
};

inline MixedMatrix make_mixed_matrix(std::size_t n_rows, std::uint64_t seed) {
  MixedMatrix m;
  m.n_rows = n_rows;
  m.x.resize(n_rows * m.n_features);
  std::uint64_t s = seed;
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* row = m.x.data() + r * m.n_features;
    const std::uint64_t a = next_random(s), b = next_random(s), c = next_random(s);
    const double u = static_cast<double>(a >> 11) * 0x1.0p-53;
    row[0] = (a % 7 == 0) ? NaN : u * 100.0 - 30.0;
    row[1] = static_cast<double>(b % 1000) * 0.25;
    row[2] = (c % 11 == 0) ? NaN : static_cast<double>(c % 5) - 2.0;
    // Skewed integer keys with occasional fractional values sharing a key.
    const std::uint64_t key = (b >> 20) % 40;
    row[3] = static_cast<double>(key * key % 37) + ((c >> 30) % 9 == 0 ? 0.5 : 0.0);
    row[4] = (a >> 40) % 50 == 0 ? INF : ((a >> 40) % 50 == 1 ? -INF : u);
    row[5] = NaN;
  }
  return m;
}

}  // namespace binning_test
