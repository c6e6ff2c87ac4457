// Key hashing of column tuples and smoothed per-key class posteriors: the core
// of the three module-level PCF functions, free of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

// Bucket multipliers of the bucketed tuple key: B0 + (j + 1) * B1 for column j.
inline constexpr uint64_t BUCKET_BASE = 1000003ull;
inline constexpr uint64_t BUCKET_STEP = 2654435761ull;
inline constexpr uint64_t KEY_MASK = 0x7FFFFFFFFFFFFFFFull;

// One key per row of the n_rows x n_cols float64 matrix at `data`, read through
// byte strides (any sign, zero included). With one column the key is the
// saturated value itself; with several, a full 63-bit tuple hash when
// hash_bins = 0, else a bucket in [0, hash_bins). Checks, in order: cols empty,
// hash_bins negative, first column index >= n_cols, each a ValueError.
std::vector<int64_t> pcf_hash_keys(const double* data, int64_t n_rows, int64_t n_cols,
                                   int64_t row_stride_bytes, int64_t col_stride_bytes,
                                   std::span<const uint64_t> cols, int64_t hash_bins);

// A 1-D int64 array as the binding sees it. `contiguous` is false for an array
// with elements that is misaligned or not unit-stride; `data` may be null when
// len is 0.
struct I64ArrayView {
  const int64_t* data = nullptr;
  std::size_t len = 0;
  bool contiguous = true;
};

// Row-major len(keys_apply) x (K + 3): K smoothed class posteriors, ln(1 + n),
// n / (alpha + n), and the entropy drop against the prior. Checks, in order:
// K = 0, prior length, a finite alpha, contiguity of keys_fit then y_fit (TypeError), equal fit
// lengths, contiguity of keys_apply, labels in [0, K).
std::vector<double> pcf_posterior_apply(I64ArrayView keys_fit, I64ArrayView y_fit,
                                        I64ArrayView keys_apply, uint64_t n_classes,
                                        double alpha, std::span<const double> global_prior);

struct PcfOofResult {
  std::vector<double> oof;    // len(keys_fit) x (K + 3): each fit row against rows outside its fold
  std::vector<double> apply;  // as pcf_posterior_apply returns it
};

// Checks, in order: K = 0, prior length, a finite alpha, contiguity of keys_fit, y_fit,
// fold_ids, keys_apply (TypeError), the three fit lengths, labels in [0, K).
PcfOofResult pcf_posterior_oof_apply(I64ArrayView keys_fit, I64ArrayView y_fit,
                                     I64ArrayView fold_ids, I64ArrayView keys_apply,
                                     uint64_t n_classes, double alpha,
                                     std::span<const double> global_prior);

}  // namespace tarvolt
