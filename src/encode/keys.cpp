// Keys of the categorical encodings and their first-appearance numbering.
#include "encode/keys.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace tarvolt {
namespace {

// Turns categorical values into 64-bit keys and numbers distinct keys densely. Single values
// become keys by truncation, pairs and triples by mixing their members' keys, and evidence tuples
// by chaining one hash step per rounded value. number_keys runs a key column through KeyIdMap, a
// linear-probing table that hands out ids in insertion order, so arrays indexed by id do not
// depend on slot positions. Tables stored under these keys match new rows only while the constants
// and mixing steps stay as they are.
constexpr std::uint64_t PAIR_MUL_A = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t PAIR_MUL_B = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t TUPLE_SEED = 0x517CC1B7ull;
constexpr std::uint64_t EMPTY_TUPLE_KEY = 0x28BE60DBull;

inline std::uint64_t bits(std::int64_t k) { return static_cast<std::uint64_t>(k); }
inline std::int64_t as_key(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// NaN is tested first and gets the smallest key, so missing values form a category of their own,
// shared only with values at or below -2^63. Both 2.1 and 2.9 give key 2.
std::int64_t ctr_category_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::int64_t>::min();
  return saturate_f64_to_i64(v);
}

std::uint64_t mix_key(std::uint64_t v) {
  v ^= v >> 33;
  v *= 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  return v;
}

// The two different multipliers make the key depend on order; with a single one, the XOR would be
// symmetric and any pair of equal keys would collapse to 0. The products wrap, which is defined
// because they are unsigned.
std::int64_t pair_key(std::int64_t a, std::int64_t b) {
  return as_key(mix_key((bits(a) * PAIR_MUL_A) ^ (bits(b) * PAIR_MUL_B)));
}

std::int64_t triple_key(std::int64_t a, std::int64_t b, std::int64_t c) {
  return as_key(mix_key((bits(pair_key(a, b)) * PAIR_MUL_A) ^ (bits(c) * PAIR_MUL_B)));
}

std::vector<std::int64_t> hash_cfe_tuple_keys(std::span<const double> x, std::size_t n_rows,
                                              std::size_t stride,
                                              std::span<const std::uint64_t> tuple) {
  std::size_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(n_rows, stride, &cells) && x.size() >= cells,
           "tuple keys: matrix shorter than rows x stride");
  std::vector<std::int64_t> keys(n_rows, as_key(EMPTY_TUPLE_KEY));
  if (tuple.empty()) return keys;
  // A stored tuple naming a column the rows do not have (only a hand-edited model file
  // can) reads as missing, as the interaction columns read such a column.
  for (std::uint64_t c : tuple)
    if (c >= stride) return std::vector<std::int64_t>(n_rows, MISSING_TUPLE_KEY);
  for (std::size_t r = 0; r < n_rows; ++r) {
    poll_cancel_at_row(r);
    const double* row = x.data() + r * stride;
    std::uint64_t h = TUPLE_SEED;
    bool missing = false;
    for (std::uint64_t c : tuple) {
      const double v = row[c];
      if (!std::isfinite(v)) {
        missing = true;
        break;
      }
      // Rounds where ctr_category_key truncates: 2.6 is category 3 here and 2 there, so the two
      // kinds of key are not interchangeable.
      const std::uint64_t k = bits(saturate_f64_to_i64(std::round(v)));
      h = splitmix64_finalize(h ^ (k * GOLDEN_GAMMA));
    }
    // The shift clears the top bit, so the key of a finite row can never equal the negative
    // MISSING_TUPLE_KEY.
    keys[r] = missing ? MISSING_TUPLE_KEY : as_key(h >> 1);
  }
  return keys;
}

KeyIdMap::KeyIdMap(std::size_t expected) {
  const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, expected * 2));
  slot_keys_.assign(cap, 0);
  // Emptiness is marked in the ids, because every int64 value, 0 included, is a possible key.
  slot_ids_.assign(cap, KeyNumbering::SKIPPED);
  mask_ = cap - 1;
}

void KeyIdMap::grow() {
  std::vector<std::int64_t> old_keys = std::move(slot_keys_);
  std::vector<std::uint32_t> old_ids = std::move(slot_ids_);
  const std::size_t cap = old_keys.size() * 2;
  slot_keys_.assign(cap, 0);
  slot_ids_.assign(cap, KeyNumbering::SKIPPED);
  mask_ = cap - 1;
  // Slots depend on the mask, so each entry is probed again, while its id moves unchanged. The old
  // keys are distinct, so no key comparison is needed.
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    if (old_ids[i] == KeyNumbering::SKIPPED) continue;
    std::size_t s = splitmix64_finalize(bits(old_keys[i])) & mask_;
    while (slot_ids_[s] != KeyNumbering::SKIPPED) s = (s + 1) & mask_;
    slot_keys_[s] = old_keys[i];
    slot_ids_[s] = old_ids[i];
  }
}

std::uint32_t KeyIdMap::insert(std::int64_t key) {
  std::size_t s = splitmix64_finalize(bits(key)) & mask_;
  while (slot_ids_[s] != KeyNumbering::SKIPPED) {
    if (slot_keys_[s] == key) return slot_ids_[s];
    s = (s + 1) & mask_;
  }
  TV_CHECK(size_ < KeyNumbering::SKIPPED, "more distinct keys than ids");
  const std::uint32_t id = static_cast<std::uint32_t>(size_++);
  slot_keys_[s] = key;
  slot_ids_[s] = id;
  // Keep the load at most one half so probes stay short.
  if (2 * size_ > slot_keys_.size()) grow();
  return id;
}

std::uint32_t KeyIdMap::find(std::int64_t key) const {
  std::size_t s = splitmix64_finalize(bits(key)) & mask_;
  while (slot_ids_[s] != KeyNumbering::SKIPPED) {
    if (slot_keys_[s] == key) return slot_ids_[s];
    s = (s + 1) & mask_;
  }
  return KeyNumbering::SKIPPED;
}

KeyNumbering number_keys(std::span<const std::int64_t> keys, std::size_t n, bool skip_missing) {
  TV_CHECK(keys.size() >= n, "key numbering: fewer keys than rows");
  KeyNumbering out;
  out.id_of_row.resize(n);
  KeyIdMap ids(std::min<std::size_t>(n, 1024));
  for (std::size_t r = 0; r < n; ++r) {
    poll_cancel_at_row(r);
    const std::int64_t k = keys[r];
    if (skip_missing && k == MISSING_TUPLE_KEY) {
      out.id_of_row[r] = KeyNumbering::SKIPPED;
      continue;
    }
    const std::uint32_t id = ids.insert(k);
    // Ids run 0, 1, 2 and so on, so a new id equals the current number of stored keys and keys[id]
    // stays aligned.
    if (id == out.keys.size()) out.keys.push_back(k);
    out.id_of_row[r] = id;
  }
  return out;
}

}  // namespace tarvolt
