// Row samples of the training rows, drawn from the fit's seeded generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/random.hpp"

namespace tarvolt {

struct TarvoltModel;

// Training-row indices in draw order (not sorted); repeats only from bootstrap draws.
using RowSample = std::vector<std::uint32_t>;

// k = floor(n_rows * rate) rows (saturating). Without bootstrap a partial Fisher-Yates
// shuffle (all rows in order and no draw when k >= n_rows); with bootstrap min(k,
// n_rows) draws with replacement.
// `reuse` is storage to refill (a sample the caller is done with), so that a loop
// does not fault in a fresh list every round; its content does not matter.
RowSample sample_rows(ChaCha12Rng& rng, bool bootstrap, std::size_t n_rows, double rate,
                      RowSample reuse = {});

// One sample per member of a round, in member order (one sample when m <= 1). With
// `antithetic_subtrees` (no bootstrap, 0 < subsample_rate < 1) the members take
// overlapping cyclic windows of one shuffled order; otherwise m independent samples.
std::vector<RowSample> sample_rows_per_member(const TarvoltModel& model, ChaCha12Rng& rng,
                                              std::size_t n_rows, std::size_t m);

// m overlapping cyclic windows of one shuffle of `order` (a full Fisher-Yates pass,
// skipped below two rows): each of max(floor(len * rate), 1) entries, at most len - 1
// (1 for a single row), member h starting at position floor(len * h / m).
std::vector<RowSample> antithetic_windows(ChaCha12Rng& rng, RowSample order, double rate,
                                          std::size_t m);

// A sample of `rows` of at least one entry (the whole list in order, with no draw,
// when the rate keeps every row and there is no bootstrap).
RowSample subsample_indices(bool bootstrap, ChaCha12Rng& rng, std::span<const std::uint32_t> rows,
                            double rate);

}  // namespace tarvolt
