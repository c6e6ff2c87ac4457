// State of one call of the multiclass trainer, shared by its set-up, its rounds, its
// validation and its wrap-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grow/grow_params.hpp"
#include "leaf/step_gate.hpp"
#include "model/setting_kinds.hpp"
#include "multiclass/bucket_tracks.hpp"
#include "multiclass/fold_tracks.hpp"
#include "objective/softmax.hpp"
#include "platform/random.hpp"
#include "search/lookup_search.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;
struct EvalSet;

// What train_multiclass was handed, besides the model and the bins.
struct MulticlassInputs {
  std::span<const double> labels;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features = 0;  // width of the bins
  std::uint64_t n_rounds = 0;
  const EvalSet* eval = nullptr;
  std::optional<std::span<const double>> init_score;       // n_rows x K, row-major
  std::optional<std::span<const double>> eval_init_score;  // eval rows x K, row-major
};

// Best validation loss so far and the patience count.
struct MulticlassStop {
  double best_loss = std::numeric_limits<double>::max();
  std::uint64_t best_round = 0;  // 1-based round that set best_loss; 0 = none improved
  std::uint64_t since_best = 0;
  bool early_stopping = false;   // early_stopping_rounds was not 0 at set-up
  // The trees of the best round as they were scored, kept when a periodic backfit is
  // about to rewrite them; none while the trees still are as scored.
  std::optional<std::vector<DecisionTree>> best_trees_as_scored;
};

struct MulticlassState {
  MulticlassState(TarvoltModel& m, BinnedData& b, const MulticlassInputs& inputs)
      : model(m), binned(b), in(inputs) {}

  TarvoltModel& model;
  BinnedData& binned;
  MulticlassInputs in;

  std::size_t n_classes = 1;      // K
  std::uint64_t members = 1;      // member trees per class and round (n_trees_per_round)
  double member_factor = 1.0;     // 1 / members for two or more members
  double count_shrink = 0.0;      // count-shrink strength of every class tree
  // The unit of the floors on child weights and leaf denominators (class_weight_unit).
  double weight_unit = 1.0;
  // The rows' class weights differ beyond rounding (uneven_loss_weights): a row sample's
  // leaves can then follow a few heavy rows (StepRouteFacts::uneven_sample).
  bool uneven_weights = false;
  // The softmax temperature of `scores`: jensen_train_temp within the constructor's
  // bounds while the rounds run, 1 once end_loop_temperature has put the scores on the
  // model's scale. Under a training temperature the loop runs on scores `temperature`
  // times the model's.
  double temperature = 1.0;
  // The start scores as the model stores them, put back once the rounds end (kept only
  // while tempered()).
  std::vector<double> model_base_scores;
  // Whether the scores and the stored start scores are on the loop's scale, not the
  // model's: read from the temperature, so the two never disagree.
  bool tempered() const { return !is_plain_temperature(temperature); }

  TrainingScores scores;          // training scores, n_rows x K row-major
  std::vector<double> probs;      // the round's probabilities, same layout
  // Whether `probs` (under fold_ordered folds.model_probs) hold the probabilities of
  // `scores` as the last per-class round's judge left them, and their loss sum: the next
  // round takes them instead of computing them again. Anything that moves the scores
  // between rounds clears it.
  bool next_probs_ready = false;
  double next_probs_loss = 0.0;
  // The judge's loss sum at the round's start, when the round took the last one's.
  std::optional<double> probs_loss;
  // A per-class round's scores and evaluation margins at its start, kept until it is
  // judged; the storage is taken again round after round.
  TrainingScores::Saved round_start;
  std::vector<double> eval_start;
  ChaCha12Rng rng{0};
  GrowPolicySetting grow_policy;
  std::uint64_t leaf_budget = 0;
  std::vector<std::int8_t> monotone_signs;  // one per feature
  JitCatPairSettings catpair;
  std::optional<CatTupleSettings> cat_tuple;  // handed to the leaf experts when present

  // An evaluation set counts only when it has rows: an empty one gives no loss to
  // compare, so it is treated as absent.
  bool eval_active = false;
  std::vector<double> eval_margins;  // eval rows x K row-major
  MulticlassStop stop;

  bool pair_rounds = false;  // every round grows one tree on the most confused class pair
  BucketTracks buckets;      // bucket score tracks, when ordered multi-output training is on
  FoldTracks folds;          // out-of-fold score tracks, when fold-ordered training is on
  bool debug_folds = false;  // TVT_DEBUG_FOB was set at set-up
  // Finished class jobs' n-long columns, taken again by the next round's jobs.
  std::vector<std::vector<double>> spare_columns;

  std::size_t n_rows() const { return static_cast<std::size_t>(in.n_rows); }
  std::size_t n_eval() const;
};

}  // namespace tarvolt
