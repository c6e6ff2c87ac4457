// The other questions a trained model answers on new rows: the score of the first n
// trees, scores at several tree counts in one pass, pruned scores, scores from a
// chosen subset of trees, and the leaf every row reaches in every tree.
//
// Every entry point takes the converted arguments (x row-major, n_rows x width) and
// runs its own checks first, so a binding may call the check alone with the
// interpreter lock held and the whole function again without it. None changes the
// model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// predict_truncated: init_score length ("predict_truncated: init_score length ({}) must
// equal expected length ({})", ValueError), trained, input width, multiclass classes.
void check_predict_truncated_call(const TarvoltModel& model, std::uint64_t n_rows,
                                  std::uint64_t width, std::optional<std::size_t> init_score_len);

// Scores from trees 0 .. min(n_trees, number of trees) - 1: n_rows values, or
// n_rows x n_classes row-major for "multiclass". Tree weights, init_score and the
// Poisson link as predict; no soft routing and no category offsets.
std::vector<double> predict_truncated(const TarvoltModel& model, std::span<const double> x,
                                      std::uint64_t n_rows, std::uint64_t width,
                                      std::uint64_t n_trees,
                                      std::optional<std::span<const double>> init_score);

// The first check of predict_checkpoints, made before x is looked at: ValueError
// "predict_checkpoints: multiclass not supported (use predict_truncated)".
void check_predict_checkpoints_task(const TarvoltModel& model);

// The checks after x is converted: init_score length ("predict_checkpoints: init_score
// length ({}) must equal expected length ({})", ValueError), trained, input width.
void check_predict_checkpoints_call(const TarvoltModel& model, std::uint64_t n_rows,
                                    std::uint64_t width, std::optional<std::size_t> init_score_len);

// Scores at each checkpoint (a tree count, clamped to the number of trees), one walk
// per row: len(checkpoints) x n_rows values, checkpoint-major (checkpoint j of row r
// at j * n_rows + r). Empty checkpoints give an empty result before x is examined.
std::vector<double> predict_checkpoints(const TarvoltModel& model, std::span<const double> x,
                                        std::uint64_t n_rows, std::uint64_t width,
                                        std::span<const std::uint64_t> checkpoints,
                                        std::optional<std::span<const double>> init_score);

// The checks shared by predict_pruned and predict_with_tree_mask (`method` names the
// caller in the messages): trained, input width, multiclass classes.
void check_raw_predict_call(const TarvoltModel& model, std::uint64_t width, const char* method);

// ValueError "predict_pruned: tau must be a number above -inf (got {})" for NaN and -inf.
void check_pruning_tau(double tau);

// ValueError naming mask unless it is empty (every tree) or holds at least one entry per
// tree, each 0 or 1.
void check_tree_mask(const TarvoltModel& model, std::span<const std::uint8_t> mask);

// Scores on raw rows where, for tau > 0, trees with node hessian sums
// blend each internal node's value with its child's pruned output. Weight 1.0 for
// every tree, no init_score, no link, no offsets. Shape as predict_truncated.
std::vector<double> predict_pruned(const TarvoltModel& model, std::span<const double> x,
                                   std::uint64_t n_rows, std::uint64_t width, double tau);

// Scores on raw rows from every tree (empty mask) or the trees t with mask[t] = 1
// (check_tree_mask first; entries beyond the trees are ignored). Weight
// 1.0 for every tree, no init_score, no link, no offsets; in the multiclass averaging
// mode each class is divided by its own count of used trees. Shape as predict_truncated.
std::vector<double> predict_with_tree_mask(const TarvoltModel& model, std::span<const double> x,
                                           std::uint64_t n_rows, std::uint64_t width,
                                           std::span<const std::uint8_t> mask);

// leaf_indices: trained, input width ("leaf_indices: x width ..."). Classes are not needed.
void check_leaf_indices_call(const TarvoltModel& model, std::uint64_t width);

// The leaf node id each row reaches in each tree on raw rows: n_rows x n_trees ids,
// row-major (row r, tree t at r * n_trees + t). A single-output model's score splits
// compare the row's running score as predict builds it, so each id names the leaf
// predict reads.
std::vector<std::uint32_t> leaf_indices(const TarvoltModel& model, std::span<const double> x,
                                        std::uint64_t n_rows, std::uint64_t width);

}  // namespace tarvolt
