// State of one call of the single-output training loop, shared by its phases: the
// loop-wide record built at set-up, the per-round record and the per-tree records
// that travel from sampling to growth to the margin updates.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "leaf/step_gate.hpp"
#include "model/setting_kinds.hpp"
#include "objective/objectives.hpp"
#include "platform/random.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/member_features.hpp"
#include "sample/row_sampling.hpp"
#include "search/lookup_search.hpp"
#include "train/phase_schedule.hpp"
#include "train/sibling_block.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;
struct EvalSet;

// What train_single_output was handed, besides the model and the bins.
struct TrainingInputs {
  std::span<const double> y;
  std::uint64_t n_rows = 0;
  std::uint64_t n_rounds = 0;
  const EvalSet* eval = nullptr;
  std::span<const double> x_raw;
  std::uint64_t n_features_raw = 0;
  std::optional<std::span<const double>> init_score;
  std::optional<std::span<const double>> eval_init_score;
  std::optional<std::span<const double>> sample_weight;
};

// The four schedule settings as they were when the loop started.
struct ScheduleBases {
  double rank_mix_alpha = 0.0;
  double rank_mix_start_frac = 0.0;
  double binary_focus_gamma = 0.0;
  double binary_focus_end_frac = 0.0;
};

struct EarlyStopState {
  double best_loss = std::numeric_limits<double>::max();
  std::uint64_t best_trees = 0;
  std::uint64_t rounds_since_best = 0;
  // Set once a finite loss has improved on the start value: only then does the
  // tree count at the best round describe an ensemble that was actually scored.
  bool finite_best = false;
  // The DART weights at the best round; the tail of later rounds rescales them.
  std::vector<double> best_tree_weights;
  // The trees of the best round as they were scored, kept when a periodic refit is
  // about to rewrite them; none while the trees still are as scored.
  std::optional<std::vector<DecisionTree>> best_trees_as_scored;
};

// Out-of-bag blending and its plateau check; the vectors exist only when active.
struct OobState {
  bool active = false;
  bool enough_rows = false;
  std::vector<double> sum;
  std::vector<double> sumsq;
  std::vector<std::uint32_t> count;
  std::vector<double> blend_margins;
  double best_loss = std::numeric_limits<double>::infinity();
  std::uint64_t patience = 0;
  double tree_scale = 1.0;
};

// Fold-ordered margins; the vectors exist only when on.
//
// The trees are grown on the gradients at each row's own-fold margin (the loop's
// buffers), but their leaves are fitted to the gradients at the training margins
// themselves (`leaf_grad`, `leaf_hess`, shaped as the buffers are but for momentum
// and Adam), and the training margins move by those: out-of-fold residuals never
// shrink to 0 as the model's own do, so leaves fitted to them would move the model
// the same way every round.
//
// Fold f's copy is a model of its own at every row, one that never used the rows of
// fold f: each tree moves it by the leaf's Newton value over the other folds' rows
// under the copy's own gradients (`track_grad`, `track_hess`, fold-major like the
// margins). Fed the gradients of the rows' own copies instead, the copies correct each
// other's errors and any gap between them grows every round.
struct FoldState {
  bool on = false;
  std::uint64_t n_folds = 0;
  std::vector<std::uint8_t> row_fold;
  std::vector<double> fold_margins;  // fold-major: fold * n_rows + row
  std::vector<double> oof_margins;
  std::vector<double> leaf_grad, leaf_hess;
  std::vector<double> track_grad, track_hess;  // fold-major, at the round's start
};

struct DartState {
  std::vector<std::vector<double>> outputs;  // per tree, its output at every training row
  std::vector<std::size_t> dropped;          // this round's dropped trees, ascending
  double dropped_weight_sum = 0.0;
};

// The training rows' leaves under the stored tree `tree` (an index into the model's trees).
struct ScoreTreeLeaves {
  std::size_t tree = 0;
  std::vector<std::uint32_t> leaf_of_row;
};

// Everything one call of the loop owns. Built by set_up_training_loop.
struct LoopState {
  LoopState(TarvoltModel& m, BinnedData& b, const TrainingInputs& inputs)
      : model(m), binned(b), in(inputs) {}

  TarvoltModel& model;
  BinnedData& binned;
  TrainingInputs in;

  std::uint64_t n_features = 0;  // raised by the self-score column
  std::uint64_t score_bins = 0;
  TrainingScores margins;  // moved by gated trees only
  std::vector<double> eval_margins;
  GradientBuffers buffers;
  ChaCha12Rng rng{0};
  std::vector<std::uint32_t> all_rows;  // 0 .. n - 1, filled by every_row() on first use
  GrowPolicySetting grow_policy_name;
  std::uint64_t leaf_budget = 0;
  // The rows' mean weight (fit_weight_unit): the unit of the floors on child weights
  // and leaf denominators.
  double weight_unit = 1.0;
  // The training rows' weights in the loss (sample weight times class weight) differ
  // beyond rounding: a row sample's leaves can then follow a few heavy rows, or miss them
  // (see StepRouteFacts::uneven_sample, uneven_loss_weights).
  bool uneven_weights = false;
  // The last recorded tree's row-to-leaf map, handed to the next loop tree's grower to
  // refill: a fresh one would cost its pages every round.
  std::vector<std::uint32_t> spare_leaf_map;
  // The last loop tree's row sample, refilled by the next draw for the same reason.
  std::vector<std::uint32_t> spare_sample;
  bool self_score_active = false;
  std::uint64_t score_column = 0;
  // Whether the score column still bins the margins as they are: the members of a round
  // grown side by side all read it as binned at the round's start.
  bool score_column_fresh = false;
  std::vector<std::int8_t> monotone_signs;
  std::uint64_t members_per_round = 1;
  EarlyStopState stop;
  OobState oob;
  std::vector<double> momentum_grad;  // present when grad_momentum > 0
  std::vector<double> momentum_hess;
  std::vector<double> adam_v;         // present when adam_beta2 > 0
  double count_shrink_strength = 0.0;
  std::optional<CatTupleSettings> cat_tuple_settings;
  std::vector<PhaseScheduleEntry> phase_entries;
  ScheduleBases bases;
  FoldState folds;
  DartState dart;
  // Trees [begin, end) of `model.trees` added by the previous round.
  std::size_t prev_round_begin = 0;
  std::size_t prev_round_end = 0;
  // Orthogonalisation with score splits: the leaf of every training row under each
  // tree whose score-column splits were pinned to raw thresholds, as the tree routed
  // the rows when it entered the margins. A score split compares the margin a row had
  // before the tree, which later rounds no longer have. This round's trees, and the
  // previous round's.
  std::vector<ScoreTreeLeaves> round_score_leaves;
  std::vector<ScoreTreeLeaves> prev_round_score_leaves;
  SiblingBlockState sibling_block;
  // Derivatives of the leaf-correction passes, reused from tree to tree.
  std::vector<double> correction_grad;
  std::vector<double> correction_hess;

  bool has_eval() const;
  std::uint64_t n_eval() const;
};

// One round's quantities, rebuilt every round.
struct RoundState {
  std::uint64_t round = 0;
  std::uint64_t depth = 0;
  double lambda = 0.0;
  std::size_t trees_at_start = 0;

  // The round's split gradients: the loop's buffers, or separate vectors when a
  // residual-focus split mode or a split-criterion transform made them.
  bool separate_split = false;
  std::vector<double> split_grad_own;
  std::vector<double> split_hess_own;
  bool focus_split_active = false;    // residual focus worked on copies
  bool criterion_transform = false;   // the split-criterion transform applied

  std::uint64_t members = 1;
  double member_weight = 1.0;
  bool ncl = false;
  bool goss = false;
  std::optional<std::vector<RowSample>> member_samples;

  // Signal order, main-effect feature and the counters of the members' feature choices.
  RoundFeaturePlan features;
  // Learning-rate decay factor of every tree of the round.
  double lr_decay = 1.0;

  // DART weight of every tree of this round.
  double tree_weight = 1.0;
};

// The training rows 0 .. n - 1, listed on first use (only leaf corrections and the
// refits inside the loop walk every row), so a fit without them holds no such list.
std::span<const std::uint32_t> every_row(LoopState& s);

std::span<const double> split_grad(const LoopState& s, const RoundState& r);
std::span<const double> split_hess(const LoopState& s, const RoundState& r);

// The gradients the leaf values are fitted to and the training margins move by: the
// loop's buffers, or the fold-ordered fit's gradients at the training margins.
std::span<const double> leaf_fit_grad(const LoopState& s);
std::span<const double> leaf_fit_hess(const LoopState& s);

// The settings one tree is grown with.
struct TreeSettings {
  GrowPolicy policy = GrowPolicy::depthwise;
  std::uint64_t depth = 0;
  double lambda = 0.0;
  bool extra_trees = false;
  FeatureMask mask;
  std::optional<std::uint64_t> root_anchor;
  std::uint64_t seed = 0;
  bool main_effect = false;
};

// A tree's rows after sampling and the row split.
struct MemberRows {
  RowSample sample;                              // the whole sample, draw order
  // The rows the structure is grown on: structure_rows, or the sample itself when
  // structure_is_sample (most fits, where a copy would only cost memory).
  std::vector<std::uint32_t> structure_rows;
  bool structure_is_sample = false;
  std::span<const std::uint32_t> structure() const {
    return structure_is_sample ? std::span<const std::uint32_t>(sample)
                               : std::span<const std::uint32_t>(structure_rows);
  }
  std::vector<std::uint32_t> holdout_rows;       // honest or audit rows
  std::vector<std::uint32_t> calibration_rows;   // expert calibration rows
  bool use_audited_grower = false;
  std::uint8_t debias_mode = 0;
  std::optional<std::vector<std::uint64_t>> sample_bitmap;
  // Per training row, what the sampler multiplied its gradient and hessian by (GOSS's
  // reweighting); empty: 1 for every row.
  std::vector<double> sampling_factor;
};

// What a grower call gives back.
struct GrownTree {
  DecisionTree tree;
  std::vector<std::uint32_t> leaf_ids;  // best-first and depthwise growers
};

// A grown tree on its way into the margins and the model.
struct FinishedTree {
  DecisionTree tree;
  std::vector<std::uint32_t> leaf_ids;
  const std::vector<std::uint64_t>* sample_bitmap = nullptr;
  double lambda = 0.0;
  bool member_job = false;
};

// Learning rate times the DART weight of the round.
double tree_rate(const LoopState& s, const RoundState& r);


}  // namespace tarvolt
