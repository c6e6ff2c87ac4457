// The chunked row-major walk of node histograms (the "fast path"), shared by the
// histogram builder's planning (histogram.cpp) and its walk (histogram_fast_path.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "binning/binned_data.hpp"
#include "search/histogram.hpp"

namespace tarvolt {

// Fewest list entries per feature block: each block re-reads every row's gradients
// and codes, which pays only over a few entries at least.
inline constexpr std::size_t MIN_BLOCK_ENTRIES = 4;

// Rows of a block that every pass of a multi-pass walk goes over before the next
// block, on a core with a second-level cache of l2_bytes: the block's rows of
// row_bytes each and one pass's pass_slot_bytes of slots take at most half of it. A
// power of two from 512 to 8,192. Only the schedule depends on it: each slot adds
// its rows in row order whatever the block.
std::size_t pass_block_rows(std::size_t l2_bytes, std::size_t row_bytes,
                            std::size_t pass_slot_bytes);

// Passes a chunk's walk makes over `entries` list entries of entry_slot_bytes of
// slots each, on a core with a second-level cache of l2_bytes: when every slot fits
// in half of it, as few as keep each pass within the walk's table of first slots
// (hist_kernels::MAX_BASE_ENTRIES entries; one pass reads the rows once), else passes
// of at most 25 entries. Only the schedule depends on it: each slot adds its rows in
// row order.
std::size_t walk_pass_count(std::size_t l2_bytes, std::size_t entries, std::size_t entry_slot_bytes);

// Rows a walk may read: a row index at or past this fails the call.
inline std::size_t row_limit_of(const BinnedData& b, std::span<const double> grad,
                         std::span<const double> hess) {
  return std::min<std::size_t>({static_cast<std::size_t>(b.n_rows), grad.size(), hess.size()});
}

// Sums the node's rows into `hist` for the list entries [a, e) through the row-major
// code cache, under the builder's layout. hist_rows: the histogram row of each entry
// (null: entry i fills row i). chunked: rows split into chunk arrays merged in chunk
// order (large nodes); otherwise every slot adds the rows in row order.
void build_fast_path(const HistogramBuilder& tree, std::span<const std::uint32_t> rows,
                     bool chunked, std::span<const std::uint64_t> features,
                     const std::size_t* hist_rows, NodeHistogram& hist, std::size_t a = 0,
                     std::size_t e = SIZE_MAX);

}  // namespace tarvolt
