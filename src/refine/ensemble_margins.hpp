// Training-row margins rebuilt from the stored trees by the rule prediction uses, so
// that the passes over a finished ensemble see the scores the model will give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

// Rate of tree t in a single-output model's score: its dart_tree_weights entry (1.0
// when absent) times learning_rate, formed as prediction forms it.
double tree_rate(const TarvoltModel& model, std::size_t t);

// Whether a tree with this rate moves any score (a zero or non-finite rate cannot be
// refitted against the residual it leaves).
bool rate_moves_scores(double rate);

// The share of a refitted Newton value that a tree of this rate keeps when it is valued
// anew against the other trees' residual (the in-loop backfit, re-split leaves): all of
// it up to rate 1, 1/rate above, so the tree moves its rows by the Newton step and no
// further. Kept whole above rate 1, every tree steps `rate` times past its leaves'
// minimum, the next tree's refit answers with the same overshoot, and the trees valued
// in turn diverge (rate 1.5 ran a regression's training MSE from 0.1 to 2,600 in 30
// rounds). The leaf_correction passes blend 1 / (1 + rate) of the way instead: they take
// their gradients with the tree still in the margins, so their refit is v0 - rate x v (v0
// the refit without the tree) and the blend lands on that map's fixed point; here the
// gradients are taken without the tree, the refit is v0 itself, and only its size needs a
// bound.
double backfit_share(double rate);

// The training rows a pass over the ensemble works on.
struct EnsembleRows {
  const BinnedData* binned = nullptr;
  std::span<const double> y;  // at least n_rows labels
  std::uint64_t n_rows = 0;   // rows 0 .. n_rows - 1 of the bins
  // Each row's starting score as the fit set it (init_score or the vertical prior);
  // none: base_score.
  std::optional<std::span<const double>> start_scores;
  // Each row's sample weight as the fit took it; none: every row weighs 1.
  std::optional<std::span<const double>> sample_weight;
};

// Per training row: its starting score (start_scores, else base_score).
std::vector<double> starting_margins(const TarvoltModel& model, const EnsembleRows& rows);

// Whether the ensemble's weighted training loss (the loss the loop descends, sample
// weights and on "binary" class weights included; the deviance on "poisson") is above
// the loss at the starting scores. The passes that trade training fit for something
// else (the sibling merge for fewer leaves, the leaf-term trial for the evaluation
// loss) keep what they made only when it is not: that start is where every fit ends
// below. False for the objectives no row loss holds (an automatic Huber threshold, the
// pairwise mix, "rank").
bool training_loss_above_start(const TarvoltModel& model, const EnsembleRows& rows);

// Per training row: its starting score, then every tree's full output on the bins
// (lookup tables and leaf terms included) times its rate, in tree order. Parallel
// over rows; the result does not depend on the thread count.
std::vector<double> ensemble_margins(const TarvoltModel& model, const EnsembleRows& rows);

// out[r] = full output of the tree on training row r, for r < out.size().
void tree_outputs_on_bins(const DecisionTree& tree, const BinnedData& binned,
                          std::span<double> out);

// Per tree, the leaf of every one of n rows, or empty when n x trees x 4 bytes would
// pass the cache limit (2e9 bytes); the passes then route each tree when they visit it.
std::vector<std::vector<std::uint32_t>> build_leaf_id_cache(const TarvoltModel& model,
                                                            const BinnedData& binned,
                                                            std::size_t n);

// Whether row r is set in a growth-sample bitset (none: no row is).
inline bool row_in_sample(const std::vector<std::uint64_t>* bits, std::size_t r) {
  return bits != nullptr && ((*bits)[r >> 6] >> (r & 63)) & 1u;
}

}  // namespace tarvolt
