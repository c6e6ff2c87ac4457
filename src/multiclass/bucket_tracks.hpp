// Bucket score tracks of ordered multi-output multiclass training: the rows fall into
// B buckets, the trees of bucket b grow on the other buckets' rows, and each row's
// gradients come from its own bucket's track, which no tree grown on the row moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "leaf/step_gate.hpp"

namespace tarvolt {

struct TarvoltModel;

// Buckets, complement row lists, one n x K track per bucket (row-major within a
// track, the tracks one after another) and the ordered scores of the round (n x K).
struct BucketTracks {
  bool on = false;
  std::uint64_t n_buckets = 0;               // B, 0 when off
  std::vector<std::uint32_t> row_bucket;     // bucket of every training row
  std::vector<std::vector<std::uint32_t>> complements;  // per bucket, the other buckets' rows
  TrainingScores tracks;  // B x n_rows rows of K: training state, moved by gated trees only
  std::vector<double> ordered_scores;

  std::span<const double> track(std::size_t b, std::size_t n_rows, std::size_t k) const;
};

// B for an ordered-multi fit of n rows, 0 when the mode is off. The mode needs n >= 2,
// ordered_boost and multi_output_tree on, prob_avg and honest off, and at least two
// buckets: a bucket count below 2 (only a model file can hold one) would leave a
// bucket's trees without rows.
std::uint64_t ordered_multi_bucket_count(const TarvoltModel& m, std::uint64_t n_rows);

// Deals the rows into `n_buckets` buckets after a shuffle seeded from seed + 9001,
// builds every complement list (the other buckets' rows, ascending bucket order, each
// bucket ascending) and starts every track row at `start_row` when it holds k values,
// else at zeros. Leaves `t` off for 0 buckets.
void set_up_bucket_tracks(BucketTracks& t, std::uint64_t seed, std::uint64_t n_buckets,
                          std::span<const double> start_row, std::size_t n_rows, std::size_t k);

// Rebuilds the ordered scores: row r from the track of r's bucket.
void fill_ordered_scores(BucketTracks& t, std::size_t n_rows, std::size_t k);

}  // namespace tarvolt
