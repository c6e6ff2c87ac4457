// The corrective block refit after single-output training: the rows are scored as
// prediction scores them, block by block of trees, and accepted block weights
// replace dart_tree_weights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarvolt {

struct BinnedData;
struct TarvoltModel;

// Raw rows (row-major, n_rows x n_cols) with their targets.
struct RawRows {
  std::span<const double> x;
  std::uint64_t n_rows = 0;
  std::span<const double> y;
};

struct CorrectiveInputs {
  const BinnedData* bins = nullptr;
  RawRows train;
  std::uint64_t n_cols = 0;  // raw width of the training and evaluation rows
  // The training rows' starting scores as the fit set them (init_score or the
  // vertical prior); none: base_score.
  std::optional<std::span<const double>> start_scores;
  // The training rows' sample weights; none: every row weighs 1.
  std::optional<std::span<const double>> sample_weight;
  RawRows eval;  // n_rows 0 without evaluation rows
  std::optional<std::span<const double>> eval_init_score;
};

// For "regression" and "binary" with corrective_block_refit set and its conditions
// met (at least corrective_min_trees trees, dart_rate not above 0, a usable learning
// rate, a block count below the row count): fits one weight per block of trees and,
// when a held-out test accepts them, multiplies every tree's weight by its block's.
// Starting scores follow prediction's rule (init_score, else the vertical prior, else
// base_score, then the binary category offsets); evaluation rows whose shape does not
// fit are ignored. Otherwise the model is unchanged.
void refit_corrective_blocks(TarvoltModel& model, const CorrectiveInputs& in);

}  // namespace tarvolt
