// In-place partition of a node's row range by a split: a per-row left/right decision
// from a kernel specialised per split kind (in parallel over large ranges), then the
// exchange pass that fixes the children's row order (also in parallel over large ranges,
// with the order of the sequential pass).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace tarvolt {

// A split decided by one code column alone: the plain numeric and bitset rules.
struct ColumnRule {
  std::span<const std::uint16_t> codes;      // the split feature's codes, one per training row
  std::span<const std::uint64_t> left_mask;  // bitset: bit b%64 of word b/64 sends code b left
  std::uint16_t split_bin = 0;               // numeric: codes <= split_bin go left
  bool missing_goes_left = true;
  bool is_bitset = false;
  bool code_past_end_readable = false;  // the matrix holds a code after the column's last
};

// Whether the matrix holds a code after the last of `column`, one of its columns: the
// gathered decisions read four bytes at a code.
bool code_after_column(const BinnedData& binned, std::span<const std::uint16_t> column);

// The candidate's rule when it is a plain numeric or bitset split on a feature inside
// the matrix; nothing for oblique and categorical-pair splits or a broken feature.
std::optional<ColumnRule> column_rule_of(const SplitCandidate& candidate,
                                         const BinnedData& binned);

// Words holding one decision bit per row: bit i % 64 of word i / 64 is row i's.
constexpr std::size_t decision_words(std::size_t n_rows) { return (n_rows + 63) / 64; }

// Buffers a grower reuses across its partitions.
struct PartitionScratch {
  std::vector<std::uint64_t> left_bits;       // decisions of the range being split
  // The parallel exchange's buffers (see exchange_by_bits_parallel).
  std::vector<std::uint64_t> exchange_bits;   // decisions realigned to the range's first row
  std::vector<std::uint32_t> word_ranks;      // set bits before each word within its chunk
  std::vector<std::uint64_t> chunk_ranks;     // set bits before each chunk, then the total
  std::vector<std::uint32_t> exchanged_rows;  // the set rows in order, before they move
  std::vector<std::uint32_t> timeline;        // per position: a link or a row of the new order
};

// Sets row i's bit when rows[i] goes left and clears it otherwise, bits past the last
// row included; `bits` has decision_words(rows.size()) words. Exactly goes_left's
// decision, row ids checked as it checks them. Large ranges run in parallel on the
// current pool; each bit depends on its row alone, so the thread count never shows.
void column_left_bits(const ColumnRule& rule, std::span<const std::uint32_t> rows,
                      std::span<std::uint64_t> bits);
void candidate_left_bits(const SplitCandidate& candidate, const BinnedData& binned,
                         std::span<const std::uint32_t> rows, std::span<std::uint64_t> bits);

// Scans the rows in order and swaps each one whose bit is set to the front of those
// whose bit is clear: the set rows keep their order, the others end in the order the
// swaps leave. Row i as given owns bit offset + i, so the ranges of one array can share
// the decisions taken over all of it. Returns the count of set rows. With scratch, large
// ranges are exchanged in parallel on the current pool into the same order.
std::size_t exchange_by_bits(std::span<std::uint32_t> rows, std::span<const std::uint64_t> bits,
                             std::size_t offset = 0);
std::size_t exchange_by_bits(std::span<std::uint32_t> rows, std::span<const std::uint64_t> bits,
                             std::size_t offset, PartitionScratch& scratch);

// The same exchange computed position by position on the current pool, whatever the
// range's size; the scratch forms use it above their size threshold. Declared here so
// its order can be checked against the sequential pass on small ranges too.
std::size_t exchange_by_bits_parallel(std::span<std::uint32_t> rows,
                                      std::span<const std::uint64_t> bits, std::size_t offset,
                                      PartitionScratch& scratch);

// Moves the rows the candidate sends left to the front of `rows`, keeping their order,
// and returns their count; the rows sent right follow in the order of the exchange
// above. Without scratch the decisions are taken block by block on the calling thread;
// with it, large ranges take them in parallel first. Both give the same order.
std::size_t partition_rows(const SplitCandidate& candidate, const BinnedData& binned,
                           std::span<std::uint32_t> rows);
std::size_t partition_rows(const SplitCandidate& candidate, const BinnedData& binned,
                           std::span<std::uint32_t> rows, PartitionScratch& scratch);

}  // namespace tarvolt
