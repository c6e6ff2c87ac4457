// The binned training matrix: 16-bit bin codes per (feature, row) with the bin
// definitions, missing-value bookkeeping and the indexes the tree code reads; and
// the operations that build it, extend it and code new rows against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binning/shared_array.hpp"
#include "binning/virtual_feature.hpp"

namespace tarvolt {

// Code of a missing value. Never a real bin: every other code is below the slot count.
inline constexpr std::uint16_t MISSING_BIN = 0xFFFF;

// Most edges a numeric feature may hold (codes 0 .. 65534), and most categories a
// categorical feature may keep (codes 0 .. 65533, other-categories bin 65534), so that
// no real value is ever coded MISSING_BIN.
inline constexpr std::uint64_t MAX_NUMERIC_EDGES = 0xFFFF;
inline constexpr std::uint64_t MAX_KEPT_CATEGORIES = 0xFFFE;

// Entry of cll_hash_columns for a feature whose lookup buckets are all 0.
inline constexpr std::uint32_t ZERO_BUCKETS = 0xFFFFFFFF;

struct BinnedData {
  // Field order is the model file's order; the row-major caches and cll_hash_columns
  // are never saved. The per-row arrays are SharedArrays: copies of the bins (a dataset
  // and the models fitted on it) share them until one writes.
  SharedArray<std::uint16_t> bin_indices;         // feature-major: f * n_rows + r
  std::vector<std::vector<double>> bin_edges;     // numeric: upper edges; categorical: kept values
  std::uint64_t n_features = 0;
  std::uint64_t n_rows = 0;
  std::vector<bool> is_categorical;
  std::vector<bool> feature_has_missing;
  std::vector<std::uint32_t> feature_non_missing_count;
  // The non-missing index: per feature a range of (row, code) pairs of its present
  // values, filled only where indexes_non_missing holds (else empty).
  std::vector<std::uint64_t> non_missing_offsets;  // n_features + 1 entries when not empty
  SharedArray<std::uint32_t> non_missing_row_indices;
  SharedArray<std::uint16_t> non_missing_bin_values;
  SharedArray<std::uint16_t> cll_hash_bins;  // stored lookup buckets, see cll_hash_columns
  std::vector<bool> cll_is_categorical;
  std::vector<std::uint64_t> cll_n_bins;
  std::uint64_t n_raw_features = 0;
  std::uint64_t virtual_first_id = ~std::uint64_t{0};
  std::vector<VirtualFeatureDef> virtual_defs;
  double split_pessimism = 0.0;
  std::uint64_t cat_prototype_bins = 0;
  double cat_audit_strength = 0.0;
  double split_contrast_penalty = 0.0;
  double signal_gate = 0.0;
  // The codes row by row (r * n_features + f) for the histogram walks, valid only at
  // full size. A missing value of a feature that may have them is cached as
  // slot_count(f), one slot past its bins, so a walk sums it like any other slot.
  // One of the two is built: the one-byte cache when every feature's codes, its
  // missing slot included, fit nine bits (ninth_bit_code_fits), else the two-byte
  // cache. Where some feature needs a ninth bit (256 bins and a missing slot, say),
  // row_major_cache_high holds it: row r's bits from word r * high_words(), bit f for
  // feature f, so a cached code is byte | bit << 8. That is 1 1/8 bytes a cell (at
  // most 64 features) instead of 2.
  std::vector<std::uint16_t> row_major_cache;
  std::vector<std::uint8_t> row_major_cache_narrow;
  std::vector<std::uint64_t> row_major_cache_high;
  // Per feature: training coded at least one row with the other-categories code. Only
  // then has a category unseen at training a learned route through that code; otherwise
  // it is routed as a missing value. Derived from bin_indices: build fills it,
  // note_other_category_rows() recomputes it (after appending a categorical column).
  // A model file, which holds no rows, stores it. A feature without an entry has no
  // such rows.
  std::vector<bool> other_category_rows;
  // Lookup buckets per feature of the bucket matrix: which n_rows-long column of
  // cll_hash_bins holds them, or ZERO_BUCKETS where they are all 0 (numeric features,
  // whose buckets are never read for a key, so nothing is stored for them). A feature
  // at or past its end has no buckets and reads as missing.
  std::vector<std::uint32_t> cll_hash_columns;

  // Bins a row-major n_rows x n_features matrix (NaN = missing). cat_features may be
  // shorter or longer than n_features; max_cat_bins 0 means "as many as fit".
  static BinnedData build(std::span<const double> x, std::uint64_t n_rows,
                          std::uint64_t n_features, std::uint64_t num_bins,
                          const std::vector<bool>& cat_features, std::uint64_t max_cat_bins);

  // Histogram length of feature f: edges for numeric, edges + 1 for categorical.
  std::size_t slot_count(std::size_t f) const;

  // Whether feature f is categorical and training put rows into its other-categories bin.
  bool has_other_category_rows(std::size_t f) const;
  // Recomputes other_category_rows from the codes of every categorical feature.
  void note_other_category_rows();

  // Codes of feature f, n_rows of them.
  std::span<const std::uint16_t> feature_codes(std::size_t f) const;

  // Builds the row-major caches from bin_indices unless they are already built.
  void build_row_major_cache();
  // Frees the row-major caches (training builds them again when it needs them).
  void release_row_major_cache();
  // The row-major caches are built (one or both, as build_row_major_cache leaves them).
  bool has_row_major_cache() const;
  // Lookup bucket of feature f in row `row`; MISSING_BIN past the bucket matrix.
  std::uint16_t lookup_bucket(std::uint64_t f, std::size_t row) const;
  // Feature f's lookup buckets, n_rows of them; empty where they are all 0 or absent.
  std::span<const std::uint16_t> stored_lookup_buckets(std::uint64_t f) const;
  // Adds the next feature of the bucket matrix: `buckets` (n_rows of them) stored, or
  // all 0 when empty.
  void append_lookup_buckets(std::span<const std::uint16_t> buckets);
  // Feature f may hold missing values: flagged so, or without a flag.
  bool may_have_missing(std::size_t f) const;
  // Feature f's cached codes, its missing slot included, fit one byte.
  bool narrow_code_fits(std::size_t f) const;
  // The same in nine bits: the one-byte cache with its ninth-bit plane serves f.
  bool ninth_bit_code_fits(std::size_t f) const;
  // Words of row_major_cache_high a row takes.
  std::size_t high_words() const { return static_cast<std::size_t>((n_features + 63) / 64); }
  // Rebuilds the non-missing index from bin_indices and feature_has_missing.
  void rebuild_non_missing_index();
  // Adds the index range of a column just appended as feature n_features (before
  // n_features is raised).
  void extend_non_missing_index(std::span<const std::uint16_t> codes, bool has_missing);
  // Gives the column just appended as feature n_features - 1 its lookup column, so
  // a lookup table on it reads the same bucket in training as at prediction: its
  // codes when `categorical`, else zeros. Never a lookup-search candidate. Nothing
  // when the lookup columns do not cover every earlier feature.
  void extend_lookup_columns(std::span<const std::uint16_t> codes, bool categorical,
                             std::uint64_t n_bins);
  // A copy that acts as a deep one, cache included: the per-row arrays stay shared
  // until either side writes them.
  BinnedData clone() const;

  // Appends each column with its own quantile edges; raises n_features and
  // n_raw_features per column. Empties the cache.
  void append_quantile_columns(const std::vector<std::vector<double>>& columns,
                               std::uint64_t num_bins);
  // Re-bins `column` into feature `target` (made numeric), or appends it when target is
  // absent. Returns the index written. Empties the cache. With `f32_edges` the edges are
  // the f32 thresholds a stored split on them compares with (see bin_numeric_into), so
  // the codes route every row as the stored tree will.
  std::uint64_t rebin_column(std::optional<std::uint64_t> target, std::span<const double> column,
                             std::uint64_t num_bins, bool f32_edges = false);
  // Codes `column` into numeric feature `target` on the edges it already has, as
  // evaluation rows are coded: splits on its bins keep their thresholds. Empties the cache.
  void recode_column(std::uint64_t target, std::span<const double> column);
};

// Whether the non-missing index lists a feature with `non_missing` of n_rows values
// present: only where at least a quarter are missing. Only then do histograms walk the
// index; with fewer missing values a node's own rows are the cheaper walk, and the
// index would cost six bytes a present value for nothing.
bool indexes_non_missing(std::uint64_t non_missing, std::uint64_t n_rows);

// One feature's binning result.
struct BinnedColumn {
  std::vector<double> edges;
  std::vector<std::uint16_t> bins;
  bool is_categorical = false;
  bool has_missing = false;
  std::uint32_t non_missing_count = 0;
};

BinnedColumn bin_feature_column(std::span<const double> x, std::uint64_t n_rows,
                                std::uint64_t n_features, const std::vector<bool>& cat_features,
                                std::uint64_t max_cat_bins, std::uint64_t num_bins,
                                std::uint64_t f);

// Quantile edges of a column's non-NaN values (reorders `values`; NaN must be removed).
std::vector<double> numeric_bin_edges(std::vector<double>& values, std::uint64_t num_bins);

// Numeric code: MISSING_BIN for NaN, else min(#edges < x, m - 1). Edges not empty.
std::uint16_t numeric_bin_code(std::span<const double> edges, double x);

// Category key: truncation toward zero, saturating at the int64 limits (NaN excluded).
std::int64_t category_key(double x);

// Hashed lookup bucket 0..255 of a non-NaN value.
std::uint16_t hashed_bucket(double x);

// Supervised regrouping of one numeric feature's bins into consecutive runs.
struct BinMerge {
  std::vector<double> new_edges;      // one per group, ascending
  std::vector<std::uint16_t> remap;   // new code per old code
};

// Y is n_rows x t row-major. Nothing when the feature is skipped.
std::optional<BinMerge> merge_bins_supervised(const BinnedData& binned, std::size_t f,
                                              std::size_t k, std::span<const double> y,
                                              std::size_t t, double lambda, double penalty);

// Applies a merge to feature f: remaps its non-missing codes (matrix and index) and
// replaces its edges. Missing codes and bookkeeping are unchanged.
void apply_bin_merge(BinnedData& binned, std::size_t f, const BinMerge& merge);

// Merges every feature (one task per feature) and applies the results in feature order.
void merge_all_bins_supervised(BinnedData& binned, std::size_t k, std::span<const double> y,
                               std::size_t t, double lambda, double penalty);

// Codes evaluation-row columns against fitted numeric edges / categories and appends
// each as a feature-major block of n_rows codes; pairs beyond the shorter list are ignored.
void append_columns_with_edges(std::vector<std::uint16_t>& codes, std::uint64_t n_rows,
                               const std::vector<std::vector<double>>& columns,
                               const std::vector<std::vector<double>>& edges);
// Column i is feature first_feature + i of the training matrix: a value that is not a
// kept category codes as the coding of new rows does (other_category_rows).
void append_columns_with_categories(std::vector<std::uint16_t>& codes, std::uint64_t n_rows,
                                    const std::vector<std::vector<double>>& columns,
                                    const std::vector<std::vector<double>>& categories,
                                    const std::vector<bool>& other_category_rows,
                                    std::size_t first_feature);

// Codes new rows (row-major n_rows x width) against stored definitions. A category not
// kept at training gets the other-categories code where training put rows there
// (other_category_rows, as BinnedData keeps it), else MISSING_BIN like NaN.
std::vector<std::uint16_t> bin_rows_column_major(std::span<const double> x, std::uint64_t n_rows,
                                                 std::uint64_t width,
                                                 const std::vector<std::vector<double>>& bin_edges,
                                                 const std::vector<bool>& is_categorical,
                                                 const std::vector<bool>& other_category_rows);
std::vector<std::uint16_t> bin_rows_row_major(std::span<const double> x, std::uint64_t n_rows,
                                              std::uint64_t width,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical,
                                              const std::vector<bool>& other_category_rows);
// Lookup-bucket codes of new rows, feature-major, one column per feature; unkept
// categories as in the coding above.
std::vector<std::uint16_t> bin_categorical_and_hashed(
    std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
    const std::vector<bool>& cat_features, const std::vector<bool>& is_categorical,
    const std::vector<std::vector<double>>& bin_edges,
    const std::vector<bool>& other_category_rows);

}  // namespace tarvolt
