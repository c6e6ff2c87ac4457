// Row samplers; the order of generator draws is part of their behaviour.
#include "sample/row_sampling.hpp"

#include <numeric>

#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

// Draws lists of training row indices for the trees of a round. `sample_rows_per_member` either
// calls `sample_rows` once per member or, for antithetic subtrees, shuffles all rows once and cuts
// overlapping windows from that order. `subsample_indices` draws again from an existing list. All
// draws come from the one generator passed in, so changing their number or order changes every
// later sample.
RowSample identity_rows(std::size_t n, RowSample rows = {}) {
  // Row indices are 32-bit; the training row count stays at or below 2^32.
  TV_CHECK(n <= (std::size_t{1} << 32), "training row count beyond 32-bit row indices");
  par::assign_written(rows, n, [&rows](std::size_t b, std::size_t e) {
    // Each block starts counting at its own offset, so the blocks can be filled in any order.
    std::iota(rows.begin() + static_cast<std::ptrdiff_t>(b),
              rows.begin() + static_cast<std::ptrdiff_t>(e), static_cast<std::uint32_t>(b));
  });
  return rows;
}

// A small rate can give 0: 10 rows at 0.05 make 0.5, cut to 0. `sample_rows` then returns an empty
// sample without a draw, while the other two samplers raise it to 1.
std::uint64_t sample_size(std::size_t len, double rate) {
  return saturate_f64_to_u64(static_cast<double>(len) * rate);
}

}  // namespace

RowSample sample_rows(ChaCha12Rng& rng, bool bootstrap, std::size_t n_rows, double rate,
                      RowSample reuse) {
  std::uint64_t k = sample_size(n_rows, rate);
  if (k == 0) return {};
  if (bootstrap) {
    if (k > n_rows) k = n_rows;
    TV_CHECK(n_rows <= (std::size_t{1} << 32), "training row count beyond 32-bit row indices");
    RowSample out(k);
    for (auto& row : out) row = static_cast<std::uint32_t>(rng.gen_range(0, n_rows));
    return out;
  }
  RowSample rows = identity_rows(n_rows, std::move(reuse));
  if (k >= n_rows) return rows;
  for (std::size_t j = 0; j < k; ++j) {
    // The range starts at j itself, so a row may stay in place; leaving j out would bias the
    // sample. After step j the first j + 1 entries are final.
    const std::size_t i = static_cast<std::size_t>(rng.gen_range(j, n_rows));
    std::swap(rows[j], rows[i]);
  }
  rows.resize(k);
  return rows;
}

std::vector<RowSample> antithetic_windows(ChaCha12Rng& rng, RowSample order, double rate,
                                          std::size_t m) {
  const std::size_t len = order.size();
  // No row to place in a window: every member gets an empty sample.
  if (len == 0) return std::vector<RowSample>(m);
  std::uint64_t k = sample_size(len, rate);
  // Leaving out at least one row keeps the windows from all covering the same set.
  const std::uint64_t k_max = len > 1 ? len - 1 : 1;
  if (k < 1) k = 1;
  if (k > k_max) k = k_max;
  if (len >= 2) rng.shuffle(std::span<std::uint32_t>(order));
  std::vector<RowSample> out(m);
  for (std::size_t h = 0; h < m; ++h) {
    // The product is taken in 128 bits so that it can't overflow before the division. With 10
    // rows, 3 members and a rate of 0.5, windows of 5 start at 0, 3 and 6, and the last wraps to
    // positions 6, 7, 8, 9, 0.
    const auto start = static_cast<std::size_t>(static_cast<unsigned __int128>(len) * h / m);
    RowSample& window = out[h];
    window.resize(k);
    for (std::size_t j = 0; j < k; ++j) window[j] = order[(start + j) % len];
  }
  return out;
}

std::vector<RowSample> sample_rows_per_member(const TarvoltModel& model, ChaCha12Rng& rng,
                                              std::size_t n_rows, std::size_t m) {
  const double rate = model.subsample_rate;
  std::vector<RowSample> out;
  if (m <= 1) {
    // Moved in: a braced list would copy the sample, an entry per row.
    out.push_back(sample_rows(rng, model.use_bootstrap, n_rows, rate));
    return out;
  }
  if (model.antithetic_subtrees && !model.use_bootstrap && rate > 0.0 && rate < 1.0)
    return antithetic_windows(rng, identity_rows(n_rows), rate, m);
  out.reserve(m);
  // Members draw one after another from the same generator, so a member's sample depends on those
  // before it.
  for (std::size_t h = 0; h < m; ++h)
    out.push_back(sample_rows(rng, model.use_bootstrap, n_rows, rate));
  return out;
}

RowSample subsample_indices(bool bootstrap, ChaCha12Rng& rng, std::span<const std::uint32_t> rows,
                            double rate) {
  const std::size_t len = rows.size();
  if (len == 0) return {};
  std::uint64_t k = sample_size(len, rate);
  if (k < 1) k = 1;
  if (!bootstrap && k >= len) return RowSample(rows.begin(), rows.end());
  if (k > len) k = len;
  if (bootstrap) {
    RowSample out(k);
    for (auto& row : out) row = rows[static_cast<std::size_t>(rng.gen_range(0, len))];
    return out;
  }
  // Shuffles a copy, so the caller's list keeps its order; the result holds entries of `rows`, not
  // positions in it.
  RowSample out(rows.begin(), rows.end());
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t i = static_cast<std::size_t>(rng.gen_range(j, len));
    std::swap(out[j], out[i]);
  }
  out.resize(k);
  return out;
}

}  // namespace tarvolt
