// Rows per chunk of the parallel passes over rows.
//
// Every pass that takes these computes each row alone (no sum runs across rows), so a
// chunk size decides only how the work is shared out, never a result: changing one keeps
// every model bit for bit. Each is sized so that a chunk is some tens of microseconds of
// work, enough to outweigh handing it to a worker, and small enough that a few thousand
// rows still spread over several workers.
#pragma once

#include <cstddef>

namespace tarvolt::par {

// A tree walk or a few operations a row: margin and score updates, one tree's outputs.
inline constexpr std::size_t ROW_CHUNK = 2048;

// Every column of a row: coding new rows against the bins.
inline constexpr std::size_t WIDE_ROW_CHUNK = 1024;

// Every tree of the model a row: scoring rows through a whole ensemble.
inline constexpr std::size_t ENSEMBLE_ROW_CHUNK = 256;

// Below this many rows a pass of ROW_CHUNK rows runs inline: fewer than two chunks.
inline constexpr std::size_t ROWS_PARALLEL_FROM = 4096;

}  // namespace tarvolt::par
