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
struct ClassTargetRule;

// Folds, one score track per class (F x n, fold f of row r at r + n x f, so that each
// class's track is touched by that class's trees only), the out-of-fold scores of the
// round (n x K, row-major) and every fold's class probabilities at the round's start
// (F blocks of n x K, row-major).
//
// The trees are grown on the out-of-fold gradients, but their leaf values are fitted to
// the gradients of the training scores themselves: leaves fitted to out-of-fold
// residuals, which never shrink to 0 as the folds' own rows do, would move the model
// the same way every round, without end.
//
// Track f is a model of its own: the scores of every row under a model whose leaf
// values never used the rows of fold f, each leaf value fitted to the gradients of the
// other folds' rows under track f itself. Each row's gradients come from its own fold's
// track. (Fitting track f to the gradients the other rows take from their own tracks
// instead would let every track correct the others' errors rather than its own, which
// feeds any difference between the tracks back larger each round.)
struct FoldTracks {
  bool on = false;
  std::uint64_t n_folds = 0;  // F, 0 when off
  std::vector<std::uint8_t> row_fold;
  std::vector<std::vector<double>> tracks;
  std::vector<double> out_of_fold;
  std::vector<double> fold_probs;
  std::vector<double> model_probs;  // the training scores' probabilities of the round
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

// Rebuilds every fold's class probabilities from its tracks (softmax at `temperature`).
void fill_fold_probabilities(FoldTracks& t, std::size_t n_rows, std::size_t k, double temperature);

// Moves class `cls`'s track (F x n) by the tree: track f at every row by rate times the
// Newton value of the row's leaf over the rows outside fold f, from the class gradients
// under track f's probabilities of the round (`rule` on `labels`), each plus `shift`
// (one entry per row, or empty for none). A leaf with a lookup table gives each track
// a table of its own over the rows outside fold f, smoothed towards the track's leaf
// value with `lookup_strength` (cells under `lookup_min_hess` keep the leaf value).
// A leaf's hessian outside the fold counts as empty at most 1e-10 of `weight_unit` (the
// fit's class_weight_unit), which is also the unit of the denominator floor.
void update_class_fold_track(const FoldTracks& t, const DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> labels, std::size_t k, std::size_t cls,
                             const ClassTargetRule& rule, std::span<const double> shift,
                             double lambda, double rate, double lookup_strength,
                             double lookup_min_hess, double weight_unit, std::span<double> track);

// Sum over rows of |track at the row's fold - class score| for one class.
double fold_track_divergence(const FoldTracks& t, std::span<const double> track,
                             std::span<const double> class_scores);

}  // namespace tarvolt
