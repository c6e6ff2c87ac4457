// Record-level operations of BinnedData: the row-major cache, the non-missing
// index and deep copies.
#include <algorithm>

#include "binning/binned_data.hpp"
#include "binning/binning_detail.hpp"
#include "numeric/saturating.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {

namespace {

// Rows per transposition task: a block of rows x all features stays cache-resident
// while each feature's codes are read contiguously.
constexpr std::size_t CACHE_BLOCK_ROWS = 256;

void rebuild_index_for(BinnedData& b, std::size_t n_features) {
  const std::size_t nr = static_cast<std::size_t>(b.n_rows);
  TV_CHECK(b.bin_indices.size() >= n_features * nr, "bin_indices shorter than the index needs");
  b.non_missing_offsets.clear();
  b.non_missing_row_indices.clear();
  b.non_missing_bin_values.clear();
  b.non_missing_offsets.reserve(n_features + 1);
  b.non_missing_offsets.push_back(0);
  for (std::size_t f = 0; f < n_features; ++f) {
    const bool has_missing = f < b.feature_has_missing.size() && b.feature_has_missing[f];
    binning_detail::append_non_missing_range(b, {b.bin_indices.data() + f * nr, nr}, has_missing);
  }
}

}  // namespace

std::size_t BinnedData::slot_count(std::size_t f) const {
  TV_CHECK(f < bin_edges.size(), "feature index beyond bin_edges");
  const bool cat = f < is_categorical.size() && is_categorical[f];
  return bin_edges[f].size() + (cat ? 1 : 0);
}

bool BinnedData::has_other_category_rows(std::size_t f) const {
  return f < other_category_rows.size() && other_category_rows[f] && f < is_categorical.size() &&
         is_categorical[f];
}

void BinnedData::note_other_category_rows() {
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t nf = std::min<std::size_t>(static_cast<std::size_t>(n_features),
                                               std::min(bin_edges.size(), is_categorical.size()));
  TV_CHECK(bin_indices.size() >= nf * nr, "bin_indices shorter than n_features x n_rows");
  // One byte per feature so the tasks write disjoint places.
  std::vector<char> found(nf, 0);
  par::parallel_for(nf, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) {
      if (!is_categorical[f]) continue;
      const std::uint16_t* codes = bin_indices.data() + f * nr;
      const std::size_t other = bin_edges[f].size();
      found[f] = std::find(codes, codes + nr, other) != codes + nr;
    }
  });
  other_category_rows.assign(found.begin(), found.end());
}

std::span<const std::uint16_t> BinnedData::feature_codes(std::size_t f) const {
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  TV_CHECK(f < n_features && (f + 1) * nr <= bin_indices.size(), "code slice beyond bin_indices");
  return {bin_indices.data() + f * nr, nr};
}

std::uint16_t BinnedData::lookup_bucket(std::uint64_t f, std::size_t row) const {
  TV_CHECK(row < n_rows, "row outside the bucket matrix");
  if (f >= cll_hash_columns.size()) return MISSING_BIN;
  const std::uint32_t col = cll_hash_columns[f];
  if (col == ZERO_BUCKETS) return 0;
  const std::size_t at = static_cast<std::size_t>(col) * static_cast<std::size_t>(n_rows) + row;
  TV_CHECK(at < cll_hash_bins.size(), "lookup column beyond the stored buckets");
  return cll_hash_bins[at];
}

std::span<const std::uint16_t> BinnedData::stored_lookup_buckets(std::uint64_t f) const {
  if (f >= cll_hash_columns.size() || cll_hash_columns[f] == ZERO_BUCKETS) return {};
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t start = static_cast<std::size_t>(cll_hash_columns[f]) * nr;
  TV_CHECK(start + nr <= cll_hash_bins.size(), "lookup column beyond the stored buckets");
  return {cll_hash_bins.data() + start, nr};
}

void BinnedData::append_lookup_buckets(std::span<const std::uint16_t> buckets) {
  if (buckets.empty()) {
    cll_hash_columns.push_back(ZERO_BUCKETS);
    return;
  }
  TV_CHECK(buckets.size() == n_rows, "lookup column does not hold one bucket per row");
  const std::size_t stored = cll_hash_bins.size() / static_cast<std::size_t>(n_rows);
  TV_CHECK(stored < ZERO_BUCKETS, "too many stored lookup columns");
  cll_hash_columns.push_back(static_cast<std::uint32_t>(stored));
  std::vector<std::uint16_t>& all = cll_hash_bins.mut();
  all.insert(all.end(), buckets.begin(), buckets.end());
}

bool BinnedData::may_have_missing(std::size_t f) const {
  return f >= feature_has_missing.size() || feature_has_missing[f];
}

bool BinnedData::narrow_code_fits(std::size_t f) const {
  return slot_count(f) + (may_have_missing(f) ? 1 : 0) <= 256;
}

bool BinnedData::ninth_bit_code_fits(std::size_t f) const {
  return slot_count(f) + (may_have_missing(f) ? 1 : 0) <= 512;
}

namespace {

// Which of the row-major caches serves every feature: the one-byte cache alone, the
// one-byte cache with its ninth-bit plane, or neither (the two-byte cache).
enum class NarrowFit { byte, ninth_bit, none };

NarrowFit narrow_fit(const BinnedData& b) {
  if (b.bin_edges.size() < b.n_features) return NarrowFit::none;
  NarrowFit fit = NarrowFit::byte;
  for (std::size_t f = 0; f < b.n_features; ++f) {
    if (b.narrow_code_fits(f)) continue;
    if (!b.ninth_bit_code_fits(f)) return NarrowFit::none;
    fit = NarrowFit::ninth_bit;
  }
  return fit;
}

}  // namespace

void BinnedData::release_row_major_cache() {
  std::vector<std::uint16_t>().swap(row_major_cache);
  std::vector<std::uint8_t>().swap(row_major_cache_narrow);
  std::vector<std::uint64_t>().swap(row_major_cache_high);
}

bool BinnedData::has_row_major_cache() const {
  const std::size_t total = static_cast<std::size_t>(n_features * n_rows);
  if (row_major_cache.size() == total) return true;
  if (row_major_cache_narrow.size() != total) return false;
  switch (narrow_fit(*this)) {
    case NarrowFit::byte: return true;
    case NarrowFit::ninth_bit:
      return row_major_cache_high.size() == static_cast<std::size_t>(n_rows) * high_words();
    case NarrowFit::none: return false;
  }
  return false;
}

void BinnedData::build_row_major_cache() {
  const std::size_t nf = static_cast<std::size_t>(n_features);
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t total = nf * nr;
  if (has_row_major_cache()) return;
  TV_CHECK(bin_indices.size() == total, "bin_indices does not hold n_features x n_rows codes");
  // One cache only: the one-byte codes where they serve every feature (with the
  // ninth-bit plane where some feature needs it), else the two-byte codes. A one-byte
  // cache beside the two-byte one would serve only lists that leave out every feature
  // it cannot hold, and costs a byte a cell for that.
  const NarrowFit fit = narrow_fit(*this);
  const bool narrow_built = fit != NarrowFit::none;
  const bool wide_built = !narrow_built;
  const std::size_t words = high_words();
  std::vector<std::uint16_t> cache;
  binning_detail::assign_zeros(cache, wide_built ? total : 0);
  std::vector<std::uint8_t> narrow;
  binning_detail::assign_zeros(narrow, narrow_built ? total : 0);
  std::vector<std::uint64_t> high;
  binning_detail::assign_zeros(high, fit == NarrowFit::ninth_bit ? nr * words : 0);
  // Per feature: the cached code of a missing value (its first free slot), or
  // MISSING_BIN kept as it is for a feature flagged without missing values, where the
  // walks report it as a code beyond the row.
  std::vector<std::uint16_t> missing_code(nf, MISSING_BIN);
  for (std::size_t f = 0; f < nf; ++f)
    if (may_have_missing(f)) missing_code[f] = static_cast<std::uint16_t>(slot_count(f));
  const std::uint16_t* src = bin_indices.data();
  std::uint16_t* dst = cache.empty() ? nullptr : cache.data();
  std::uint8_t* dst8 = narrow.empty() ? nullptr : narrow.data();
  std::uint64_t* dst_high = high.empty() ? nullptr : high.data();
  par::parallel_for(nr, CACHE_BLOCK_ROWS, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = 0; f < nf; ++f) {
      const std::uint16_t* col = src + f * nr;
      const std::uint16_t miss = missing_code[f];
      auto code = [&](std::size_t r) { return col[r] == MISSING_BIN ? miss : col[r]; };
      if (dst != nullptr)
        for (std::size_t r = begin; r < end; ++r) dst[r * nf + f] = code(r);
      if (dst8 != nullptr)
        for (std::size_t r = begin; r < end; ++r)
          dst8[r * nf + f] = static_cast<std::uint8_t>(code(r));
      if (dst_high != nullptr && !narrow_code_fits(f))
        for (std::size_t r = begin; r < end; ++r)
          dst_high[r * words + f / 64] |= static_cast<std::uint64_t>(code(r) >> 8) << (f % 64);
    }
  });
  row_major_cache = std::move(cache);
  row_major_cache_narrow = std::move(narrow);
  row_major_cache_high = std::move(high);
}

void BinnedData::rebuild_non_missing_index() {
  rebuild_index_for(*this, static_cast<std::size_t>(n_features));
}

void BinnedData::extend_non_missing_index(std::span<const std::uint16_t> codes, bool has_missing) {
  TV_CHECK(codes.size() == n_rows, "appended column does not hold one code per row");
  if (non_missing_offsets.empty()) {
    // The new column's codes and flag are already stored as feature n_features.
    rebuild_index_for(*this, static_cast<std::size_t>(n_features) + 1);
    return;
  }
  TV_CHECK(non_missing_offsets.size() == n_features + 1, "non-missing offsets out of step");
  binning_detail::append_non_missing_range(*this, codes, has_missing);
}

bool indexes_non_missing(std::uint64_t non_missing, std::uint64_t n_rows) {
  return saturating_mul(4, non_missing) <= saturating_mul(3, n_rows);
}

void binning_detail::append_non_missing_range(BinnedData& b, std::span<const std::uint16_t> codes,
                                              bool has_missing) {
  const auto present = [&] {
    return static_cast<std::uint64_t>(codes.size()) -
           static_cast<std::uint64_t>(std::count(codes.begin(), codes.end(), MISSING_BIN));
  };
  if (has_missing && indexes_non_missing(present(), codes.size())) {
    std::vector<std::uint32_t>& rows = b.non_missing_row_indices.mut();
    std::vector<std::uint16_t>& values = b.non_missing_bin_values.mut();
    for (std::size_t r = 0; r < codes.size(); ++r) {
      if (codes[r] == MISSING_BIN) continue;
      rows.push_back(static_cast<std::uint32_t>(r));
      values.push_back(codes[r]);
    }
  }
  b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
}

void BinnedData::extend_lookup_columns(std::span<const std::uint16_t> codes, bool categorical,
                                       std::uint64_t n_bins) {
  TV_CHECK(n_features > 0 && codes.size() == n_rows, "lookup column without one code per row");
  const std::size_t f = static_cast<std::size_t>(n_features - 1);
  const std::size_t n = static_cast<std::size_t>(n_rows);
  if (cll_is_categorical.size() != f || cll_n_bins.size() != f || cll_hash_columns.size() != f)
    return;
  cll_is_categorical.push_back(false);
  cll_n_bins.push_back(n_bins);
  append_lookup_buckets(categorical && n > 0 ? codes : std::span<const std::uint16_t>());
}

BinnedData BinnedData::clone() const {
  // Every field is a value type or a SharedArray, which a writer copies before writing;
  // copying VirtualFeatureDef copies the level and value lists of the category
  // variants, so the member-wise copy acts as a deep one.
  return *this;
}

}  // namespace tarvolt
