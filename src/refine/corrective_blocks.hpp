// Corrective block weights: one multiplier per contiguous block of trees, fitted on
// the blocks' outputs (ridge least squares for "regression", a ridge-regularised
// logistic Newton fit for "binary", both shrunk toward 1) and kept only when they
// lower a held-out loss. This file holds the arithmetic on block outputs; the fit
// driver builds those outputs from the rows as prediction scores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// K = max(min(T, n_blocks), 1) contiguous blocks over T trees: block k holds trees
// [start[k], end[k]) with start = floor(k T / K), end = min(max(floor((k+1) T / K),
// start + 1), T).
struct TreeBlocks {
  std::vector<std::size_t> start, end;
  std::vector<std::size_t> block_of_tree;
  std::size_t k() const { return start.size(); }
};
TreeBlocks corrective_tree_blocks(std::size_t n_trees, std::uint64_t n_blocks);

// A row set seen through the blocks: x[r * k + j] = block j's contribution to row r's
// score (every tree's rate times its output), start[r] = the rest of the row's score.
// The score under block weights w is start[r] + sum_j w_j x[r * k + j].
struct BlockRows {
  std::size_t n = 0;
  std::size_t k = 0;
  std::vector<double> x;
  std::vector<double> start;
  std::vector<double> y;
  // Each row's weight in every fit and loss (its sample weight times its class's
  // weight, as the loop's loss weighs it); empty: every row weighs 1.
  std::vector<double> weight;
  double weight_of(std::size_t r) const { return weight.empty() ? 1.0 : weight[r]; }
};

// Which rows a fit or a loss uses: all, those outside fold f, or those in fold f.
struct RowFilter {
  enum class Kind : std::uint8_t { all, outside, inside };
  Kind kind = Kind::all;
  const std::vector<std::uint64_t>* fold = nullptr;
  std::uint64_t f = 0;
  bool accepts(std::size_t r) const;
};

// Ridge least squares of the residual y - start on the blocks, shrunk toward 1 with
// penalty corrective_lambda x c, c the mean squared block output per row and block.
// None with fewer than K + 1 usable rows (rows with a non-finite residual are
// skipped), a non-finite block output, c not above 1e-18, or a failed solve.
std::optional<std::vector<double>> solve_block_weights_ridge(const BlockRows& rows, double lambda,
                                                             const RowFilter& filter);

// Logistic Newton fit from w = 1 (at most 12 steps, each entry moved at most 1 and
// kept in [-5, 5]) with the same kind of penalty toward 1. None with at most K rows,
// a non-finite block output, c not above 1e-18, or a failed or non-finite solve.
std::optional<std::vector<double>> fit_logistic_weights(const BlockRows& rows, double lambda,
                                                        const RowFilter& filter);

// Sum of the squared or logistic losses of the accepted rows under weights w, each
// times its row's weight; `rows` counts them, `weight` sums their weights. Not finite
// when any term is not.
struct LossSum {
  double sum = 0.0;
  std::size_t rows = 0;
  double weight = 0.0;
  bool finite() const;
};
LossSum block_squared_loss(const BlockRows& rows, std::span<const double> w, const RowFilter& filter);
LossSum block_logistic_loss(const BlockRows& rows, std::span<const double> w, const RowFilter& filter);

// Hashed folds of the refit: F = min(max(round(1 / f), 2), 10) folds when
// f = min(0.5, max(0, audit_fraction)) > 0, n_rows >= 80 and K + 2 < n_rows; else none.
std::optional<std::vector<std::uint64_t>> corrective_folds(const TarvoltModel& model,
                                                           std::size_t n_rows, std::size_t k,
                                                           std::uint64_t* n_folds = nullptr);

// The final per-block weights 1 + blend x (clamp(w, -5, 5) - 1) when the refit passes
// every held-out test it can run (cross-validation on the folds, the evaluation rows)
// and at least one of them ran; none otherwise. `eval` may be null.
std::optional<std::vector<double>> choose_block_weights(const TarvoltModel& model,
                                                        const BlockRows& train,
                                                        const BlockRows* eval);

}  // namespace tarvolt
