// Keys of the categorical encodings (category, pair, triple and tuple keys) and the
// dense numbering of distinct keys in order of first appearance, which every per-key
// statistic is gathered in so that no sum depends on a hash map's iteration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tarvolt {

// Key of a row whose tuple holds a non-finite value; never stored in a table.
inline constexpr std::int64_t MISSING_TUPLE_KEY = std::numeric_limits<std::int64_t>::min();

// Category key of the ordered statistics: NaN gives -2^63, any other value is
// truncated toward zero and saturated at the int64 limits.
std::int64_t ctr_category_key(double v);

// v ^= v >> 33; v *= 0xFF51AFD7ED558CCD; v ^= v >> 33 (wrapping).
std::uint64_t mix_key(std::uint64_t v);
// Order matters: a is the key of the pair's first feature.
std::int64_t pair_key(std::int64_t a, std::int64_t b);
std::int64_t triple_key(std::int64_t a, std::int64_t b, std::int64_t c);

// One key per row of a row-major matrix with row stride `stride`: the features of
// the tuple, in tuple order, rounded half away from zero and mixed; a non-finite
// value gives MISSING_TUPLE_KEY. Keys of finite rows lie in [0, 2^63). Every tuple
// feature must be below the stride.
std::vector<std::int64_t> hash_cfe_tuple_keys(std::span<const double> x, std::size_t n_rows,
                                              std::size_t stride,
                                              std::span<const std::uint64_t> tuple);

// Distinct keys numbered 0, 1, ... in order of first appearance.
struct KeyNumbering {
  static constexpr std::uint32_t SKIPPED = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> id_of_row;  // per row; SKIPPED for a skipped row
  std::vector<std::int64_t> keys;        // per id, its key
  std::size_t size() const { return keys.size(); }
};

// Numbers the keys of the first n rows; rows whose key equals `skip` (when
// skip_missing is set, MISSING_TUPLE_KEY) get SKIPPED.
KeyNumbering number_keys(std::span<const std::int64_t> keys, std::size_t n, bool skip_missing);

// Open-addressing map from key to first-appearance id, for numbering many rows
// quickly. Ids are handed out in insertion order.
class KeyIdMap {
 public:
  explicit KeyIdMap(std::size_t expected = 16);
  // The key's id, inserting it with the next id when absent.
  std::uint32_t insert(std::int64_t key);
  // The key's id, or KeyNumbering::SKIPPED when absent.
  std::uint32_t find(std::int64_t key) const;
  std::size_t size() const { return size_; }

 private:
  void grow();
  std::vector<std::int64_t> slot_keys_;
  std::vector<std::uint32_t> slot_ids_;  // SKIPPED = empty slot
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace tarvolt
