// Key hashing of column tuples and per-key class posteriors (in-sample and
// out-of-fold). Single-threaded; no result depends on hash-map iteration order
// because maps are only ever probed by key, never walked.
#include "pcf/pcf.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "fit/fit_checks.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace tarvolt {
namespace {

// ---------------------------------------------------------------- key hashing

int64_t tuple_key(const int64_t* v, std::size_t m) {
  uint64_t h = FNV_OFFSET_BASIS;
  for (std::size_t j = 0; j < m; ++j) {
    // The position term makes (a, b) and (b, a) different tuples.
    const uint64_t a = mix64(static_cast<uint64_t>(v[j]) ^ ((j + 1) * GOLDEN_GAMMA));
    h = mix64((h ^ a) * FNV_PRIME);
  }
  return static_cast<int64_t>(h & KEY_MASK);
}

int64_t bucket_key(const int64_t* v, std::size_t m, int64_t n_bins) {
  uint64_t acc = 0;
  for (std::size_t j = 0; j < m; ++j) {
    acc ^= static_cast<uint64_t>(v[j]) * (BUCKET_BASE + (j + 1) * BUCKET_STEP);
  }
  // Euclidean remainder so negative accumulators still land in [0, n_bins).
  int64_t r = static_cast<int64_t>(acc) % n_bins;
  if (r < 0) r += n_bins;
  return r;
}

// ------------------------------------------------------------ class counting

struct KeyHash {
  std::size_t operator()(int64_t k) const { return mix64(static_cast<uint64_t>(k)); }
};

struct FoldKey {
  int64_t fold;
  int64_t key;
  bool operator==(const FoldKey&) const = default;
};

struct FoldKeyHash {
  std::size_t operator()(const FoldKey& k) const {
    return mix64(mix64(static_cast<uint64_t>(k.fold)) ^ static_cast<uint64_t>(k.key));
  }
};

// Per key: K class counts and a total. Entries live in flat arrays (entry-major)
// so a new key costs one map node plus K doubles, not a vector of its own.
template <class Key, class Hash>
struct ClassCountTable {
  std::size_t n_classes = 0;
  std::unordered_map<Key, std::size_t, Hash> index;
  std::vector<double> counts;
  std::vector<double> totals;

  static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

  std::size_t find(const Key& key) const {
    const auto it = index.find(key);
    return it == index.end() ? NOT_FOUND : it->second;
  }

  void add(const Key& key, std::size_t label) {
    const auto [it, inserted] = index.try_emplace(key, totals.size());
    if (inserted) {
      counts.resize(counts.size() + n_classes, 0.0);
      totals.push_back(0.0);
    }
    counts[it->second * n_classes + label] += 1.0;
    totals[it->second] += 1.0;
  }

  const double* counts_of(std::size_t entry) const { return counts.data() + entry * n_classes; }
};

using KeyClassCounts = ClassCountTable<int64_t, KeyHash>;
using FoldKeyClassCounts = ClassCountTable<FoldKey, FoldKeyHash>;

void check_label(int64_t label, uint64_t n_classes) {
  if (label < 0 || static_cast<uint64_t>(label) >= n_classes) {
    throw ValueError("label " + std::to_string(label) + " outside [0, " +
                     std::to_string(n_classes) + ")");
  }
}

KeyClassCounts count_keys_by_class(const int64_t* keys, const int64_t* labels, std::size_t rows,
                                   uint64_t n_classes) {
  KeyClassCounts table;
  table.n_classes = static_cast<std::size_t>(n_classes);
  for (std::size_t i = 0; i < rows; ++i) {
    check_label(labels[i], n_classes);
    table.add(keys[i], static_cast<std::size_t>(labels[i]));
  }
  return table;
}

// ------------------------------------------------------------ posterior rows

struct PosteriorContext {
  std::size_t n_classes;
  double alpha;
  const double* prior;
  double h0;  // entropy of the clamped prior
};

double clamp_probability(double v) {
  // Written out so that NaN passes through unchanged.
  if (v < 1e-15) return 1e-15;
  if (v > 1.0) return 1.0;
  return v;
}

double clamped_entropy(const double* q, std::size_t n) {
  double h = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double v = clamp_probability(q[k]);
    h -= v * std::log(v);
  }
  return h;
}

// Output row of a key seen with class counts c and total n.
void write_seen_row(double* out, const PosteriorContext& ctx, const double* c, double n) {
  const std::size_t K = ctx.n_classes;
  const double denom = ctx.alpha + n;
  for (std::size_t k = 0; k < K; ++k) out[k] = (ctx.alpha * ctx.prior[k] + c[k]) / denom;
  out[K] = std::log(1.0 + n);
  out[K + 1] = denom > 0.0 ? n / denom : 0.0;
  out[K + 2] = ctx.h0 - clamped_entropy(out, K);
}

// Prior, then 0, 0 and the given entropy drop.
void write_prior_row(double* out, const PosteriorContext& ctx, double entropy_drop) {
  const std::size_t K = ctx.n_classes;
  for (std::size_t k = 0; k < K; ++k) out[k] = ctx.prior[k];
  out[K] = 0.0;
  out[K + 1] = 0.0;
  out[K + 2] = entropy_drop;
}

// A zero-filled rows x (K + 3) buffer; an impossible size reports as out of memory.
std::vector<double> make_output(std::size_t rows, std::size_t n_classes) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(rows, n_classes + 3, &total) ||
      total > std::vector<double>().max_size()) {
    throw std::bad_alloc();
  }
  return std::vector<double>(total, 0.0);
}

std::vector<double> posterior_rows(const int64_t* keys, std::size_t n_keys,
                                   const KeyClassCounts& counts, const PosteriorContext& ctx) {
  const std::size_t width = ctx.n_classes + 3;
  std::vector<double> out = make_output(n_keys, ctx.n_classes);
  for (std::size_t i = 0; i < n_keys; ++i) {
    double* row = out.data() + i * width;
    const std::size_t e = counts.find(keys[i]);
    if (e == KeyClassCounts::NOT_FOUND) {
      write_prior_row(row, ctx, ctx.h0 - ctx.h0);
    } else {
      write_seen_row(row, ctx, counts.counts_of(e), counts.totals[e]);
    }
  }
  return out;
}

// ------------------------------------------------------------ argument checks

void check_classes_and_prior(uint64_t n_classes, std::span<const double> global_prior) {
  if (n_classes == 0) throw ValueError("n_classes must be positive");
  if (global_prior.size() != n_classes) {
    throw ValueError("global_prior length must equal n_classes");
  }
}

// The prior strength: NaN or an infinity makes every smoothed posterior NaN.
void check_alpha(double alpha) {
  if (!std::isfinite(alpha))
    throw ValueError("alpha must be a finite number (got " + format_double(alpha) + ")");
}

void check_contiguous(const I64ArrayView& a) {
  if (!a.contiguous) throw TypeError("The given array is not contiguous or is misaligned.");
}

PosteriorContext make_context(uint64_t n_classes, double alpha,
                              std::span<const double> global_prior) {
  return PosteriorContext{static_cast<std::size_t>(n_classes), alpha, global_prior.data(),
                          clamped_entropy(global_prior.data(), global_prior.size())};
}

}  // namespace

std::vector<int64_t> pcf_hash_keys(const double* data, int64_t n_rows, int64_t n_cols,
                                   int64_t row_stride_bytes, int64_t col_stride_bytes,
                                   std::span<const uint64_t> cols, int64_t hash_bins) {
  if (cols.empty()) throw ValueError("cols must not be empty");
  if (hash_bins < 0) throw ValueError("hash_bins must be non-negative; use 0 for full tuple keys");
  TV_CHECK(n_rows >= 0 && n_cols >= 0, "matrix dimensions must be non-negative");
  for (const uint64_t c : cols) {
    if (c >= static_cast<uint64_t>(n_cols)) {
      throw ValueError("column " + std::to_string(c) + " outside n_features=" +
                       std::to_string(n_cols));
    }
  }

  const auto* base = reinterpret_cast<const char*>(data);
  const std::size_t m = cols.size();
  std::vector<int64_t> keys(static_cast<std::size_t>(n_rows));
  std::vector<int64_t> values(m);  // one row's converted values, reused for every row
  for (int64_t r = 0; r < n_rows; ++r) {
    const char* row = base + r * row_stride_bytes;
    for (std::size_t j = 0; j < m; ++j) {
      double v;
      // Strides need not keep elements aligned for a double read through a cast.
      std::memcpy(&v, row + static_cast<int64_t>(cols[j]) * col_stride_bytes, sizeof v);
      values[j] = saturate_f64_to_i64(v);
    }
    int64_t key;
    if (m == 1) {
      key = values[0];  // one column: the value itself, whatever hash_bins says
    } else if (hash_bins == 0) {
      key = tuple_key(values.data(), m);
    } else {
      key = bucket_key(values.data(), m, hash_bins);
    }
    keys[static_cast<std::size_t>(r)] = key;
  }
  return keys;
}

std::vector<double> pcf_posterior_apply(I64ArrayView keys_fit, I64ArrayView y_fit,
                                        I64ArrayView keys_apply, uint64_t n_classes,
                                        double alpha, std::span<const double> global_prior) {
  check_classes_and_prior(n_classes, global_prior);
  check_alpha(alpha);
  check_contiguous(keys_fit);
  check_contiguous(y_fit);
  if (keys_fit.len != y_fit.len) throw ValueError("keys_fit and y_fit must have the same length");
  check_contiguous(keys_apply);

  const KeyClassCounts counts =
      count_keys_by_class(keys_fit.data, y_fit.data, keys_fit.len, n_classes);
  const PosteriorContext ctx = make_context(n_classes, alpha, global_prior);
  return posterior_rows(keys_apply.data, keys_apply.len, counts, ctx);
}

PcfOofResult pcf_posterior_oof_apply(I64ArrayView keys_fit, I64ArrayView y_fit,
                                     I64ArrayView fold_ids, I64ArrayView keys_apply,
                                     uint64_t n_classes, double alpha,
                                     std::span<const double> global_prior) {
  check_classes_and_prior(n_classes, global_prior);
  check_alpha(alpha);
  check_contiguous(keys_fit);
  check_contiguous(y_fit);
  check_contiguous(fold_ids);
  check_contiguous(keys_apply);
  if (keys_fit.len != y_fit.len || keys_fit.len != fold_ids.len) {
    throw ValueError("keys_fit, y_fit, and fold_ids must have the same length");
  }

  const PosteriorContext ctx = make_context(n_classes, alpha, global_prior);
  const std::size_t n_fit = keys_fit.len;
  // Labels of every fit row are checked here, negative fold ids included.
  const KeyClassCounts full = count_keys_by_class(keys_fit.data, y_fit.data, n_fit, n_classes);

  PcfOofResult result;
  result.apply = posterior_rows(keys_apply.data, keys_apply.len, full, ctx);

  // Counts per (fold, key) for the rows that have a fold; keying by the fold id
  // itself needs no separate list of folds.
  FoldKeyClassCounts folds;
  folds.n_classes = ctx.n_classes;
  for (std::size_t i = 0; i < n_fit; ++i) {
    if (fold_ids.data[i] >= 0) {
      folds.add(FoldKey{fold_ids.data[i], keys_fit.data[i]}, static_cast<std::size_t>(y_fit.data[i]));
    }
  }

  const std::size_t K = ctx.n_classes;
  const std::size_t width = K + 3;
  result.oof = make_output(n_fit, K);
  std::vector<double> c(K);  // out-of-fold counts of one row, reused
  for (std::size_t i = 0; i < n_fit; ++i) {
    const int64_t f = fold_ids.data[i];
    if (f < 0) continue;  // counted, never scored: the row stays zeros
    const std::size_t e_full = full.find(keys_fit.data[i]);
    const std::size_t e_fold = folds.find(FoldKey{f, keys_fit.data[i]});
    TV_CHECK(e_full != KeyClassCounts::NOT_FOUND && e_fold != FoldKeyClassCounts::NOT_FOUND,
             "a scored fit row must be counted in full and in its fold");
    const double* cf = full.counts_of(e_full);
    const double* cg = folds.counts_of(e_fold);
    for (std::size_t k = 0; k < K; ++k) c[k] = cf[k] - cg[k];
    const double n = full.totals[e_full] - folds.totals[e_fold];
    double* row = result.oof.data() + i * width;
    if (n <= 0.0) {
      write_prior_row(row, ctx, 0.0);
    } else {
      write_seen_row(row, ctx, c.data(), n);
    }
  }
  return result;
}

}  // namespace tarvolt
