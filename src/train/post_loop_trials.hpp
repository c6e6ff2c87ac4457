// The last stages of the single-output loop's wrap-up: the leaf-term trial (linear
// leaf terms survive only when they help on the evaluation rows), the soft-leaf
// bandwidth search, and the per-category offsets of "binary".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct EvalSet;
struct TarvoltModel;

// What the three stages read besides the model.
struct PostLoopInputs {
  const BinnedData* binned = nullptr;
  std::span<const double> y;
  std::uint64_t n_rows = 0;
  std::span<const double> x_raw;  // n_rows x n_features_raw, row-major
  std::uint64_t n_features_raw = 0;
  const EvalSet* eval = nullptr;
  // Starting scores of the evaluation rows as the loop set them (eval_init_score, the
  // vertical prior or base_score); empty without evaluation rows.
  std::span<const double> eval_start;
  std::optional<std::span<const double>> init_score;  // the training rows' starting scores
  std::optional<std::span<const double>> sample_weight;
};

// The evaluation rows carry raw values the trees can be walked on.
bool eval_rows_usable(const PostLoopInputs& in);

// The trial's margin of improvement: 1 / max(P x N, 1) for "binary" judged by AUC,
// else 5e-4 x max(|loss without the terms|, 1e-12).
double leaf_term_margin(const TarvoltModel& model, const EvalSet& eval, double loss_without);

// The three stages in order; each skips itself when its settings or inputs do not
// allow it. cat_offset_maps is always emptied first by the offsets stage.
void run_leaf_term_trial(TarvoltModel& model, const PostLoopInputs& in);
void run_soft_leaf_search(TarvoltModel& model, const PostLoopInputs& in);
void fit_category_offsets(TarvoltModel& model, const PostLoopInputs& in);

// score plus the offsets of a raw row's categories, added one feature at a time as
// prediction adds them: "binary" only; any other task gives score unchanged.
double add_category_offsets(const TarvoltModel& model, std::span<const double> raw_row,
                            double score);

// Training margins the offsets are fitted against: each row's starting score (the
// training init_score when given, else base_score) plus every tree at learning_rate x
// its weight; score splits compare the row's running sum.
std::vector<double> offset_start_margins(const TarvoltModel& model, const PostLoopInputs& in);

}  // namespace tarvolt
