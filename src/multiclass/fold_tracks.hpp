// Out-of-fold score tracks of fold-ordered multiclass training: each row's gradients
// come from class scores that no tree leaf fitted on the row's own fold has moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;
struct DecisionTree;
struct BinnedData;

// Folds, one score track per class (F x n, fold f of row r at r + n x f, so that each
// class's track is touched by that class's trees only) and the out-of-fold scores of
// the round (n x K, row-major).
struct FoldTracks {
  bool on = false;
  std::uint64_t n_folds = 0;  // F, 0 when off
  std::vector<std::uint8_t> row_fold;
  std::vector<std::vector<double>> tracks;
  std::vector<double> out_of_fold;
};

// F for a fold-ordered fit of n rows, 0 when the mode is off: it needs ordered multi
// and multi-output trees off, no class-pair rounds (those read the main scores),
// fold_ordered >= 2 and n >= 4 x fold_ordered. A fold count read from a model file
// is first clamped as the constructor clamps it, so every fold fits its byte.
std::uint64_t fold_ordered_count(const TarvoltModel& m, std::uint64_t n_rows, bool pair_rounds);

// Builds the folds (rows dealt in turn after a shuffle from seed + 77177) and every
// track as a copy of the row-major n x k training scores; leaves `t` off for F = 0.
void set_up_fold_tracks(FoldTracks& t, std::uint64_t seed, std::uint64_t n_folds,
                        std::span<const double> scores, std::size_t n_rows, std::size_t k);

// Rebuilds the out-of-fold scores: row r of class c from track c at r's fold.
void fill_out_of_fold_scores(FoldTracks& t, std::size_t n_rows, std::size_t k);

// Moves class track `track` (F x n) by the tree's Newton leaf values recomputed
// without each row's fold, over all rows, at `rate`.
void update_class_fold_track(const FoldTracks& t, const DecisionTree& tree,
                             const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, double lambda, double rate,
                             std::span<double> track);

// Sum over rows of |track at the row's fold - class score| for one class.
double fold_track_divergence(const FoldTracks& t, std::span<const double> track,
                             std::span<const double> class_scores);

}  // namespace tarvolt
