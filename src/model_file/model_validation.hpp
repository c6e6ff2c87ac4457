// Checks of a model read from a file: every index and length that prediction, the
// reports and the edits rely on, so that a damaged or hand-edited file is refused at
// load instead of misleading a later walk.
#pragma once

#include <stdexcept>

#include "model/model.hpp"

namespace tarvolt {

// A loaded model breaks what the evaluators rely on; what() says where.
struct ModelFileFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ModelFileFault for the first fault found:
// - bins: one edge list and one categorical flag per binned feature, virtual feature
//   ids inside the binned width, the model's feature count within it;
// - trees: at least one node; every per-node column with one entry per node (two for
//   the oblique pairs; the leaf-term columns empty or complete); from the root, child
//   ids inside the tree and no node reached twice, so every walk ends at a leaf;
//   every feature id the walks read is a binned feature (a known virtual id included,
//   `SCORE_FEATURE` only as a split feature) and every numeric bin threshold lies
//   within its feature's bins; lookup-table strides whose cells fit 64 bits;
// - one weight per tree when trees and tree weights are given; for "multiclass" trees, a class
//   count of at least 1 with one start score per class;
// - scores: the bound of the fit's overflow guard (start score plus every tree's
//   largest value and leaf-term sum times its rate) is finite, so no row predicts an
//   infinity; a refusal names the slope column and node, or the fields of the sum.
// Settings are not checked otherwise: a loaded model keeps the values of its file.
void validate_loaded_model(const TarvoltModel& m);

}  // namespace tarvolt
