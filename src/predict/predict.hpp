// Prediction of new rows: the checks of a call, the per-call working data (derived
// columns, the binned or raw route, per-tree shape classes, soft scales) and the
// per-row kernels for single-output and multiclass models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binning/row_coder.hpp"
#include "tree/flat_tree.hpp"

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;

// Flat copies of trees for block walks: per tree its index in the forest, or NOT_FLAT.
inline constexpr std::uint32_t NOT_FLAT = 0xFFFFFFFFu;
struct FlatPlan {
  FlatForest forest;
  std::vector<std::uint32_t> of_tree;
  bool any = false;
  bool all_flat = false;  // every tree has a flat copy
  // Raw-value thresholds of the forest's nodes (flat_thresholds), when every tree is
  // flat and every split a plain numeric test: rows are then walked without coding.
  std::optional<std::vector<double>> thresholds;
  std::uint64_t walk_steps = 0;  // levels of all flat trees: the node tests of one row
};

// What predict works out from the trees alone, kept with the model between calls
// (the binding drops it at every edit): every tree's classes, as a call classifies
// them, and the flat copies of the plain trees. Valid while the trees, their weights
// and the bins stay as they were.
struct PredictPlan {
  std::size_t n_trees = 0;
  std::vector<std::uint8_t> plain_numeric, plain, row_major_ready, score_split;
  bool all_row_major = true;
  FlatPlan flat;
};

// How trees read a row during one call.
enum class PredictRoute : std::uint8_t {
  raw_rows,             // trees walk the raw extended row
  row_major_codes,      // codes of row r at r * width ...
  feature_major_codes,  // codes of column f at f * n_rows ... (plus lookup buckets)
};

// What one call of the prediction family may use; predict uses every default.
struct PredictOptions {
  // Trees 0 .. min(tree_limit, number of trees) - 1 are classified and walked.
  std::uint64_t tree_limit = std::numeric_limits<std::uint64_t>::max();
  bool allow_soft = true;        // soft routing when soft_predict_bandwidth > 0
  bool allow_binning = true;     // else every tree walks the raw extended row
  bool category_offsets = true;  // the binary category offsets of score_row
  bool plain_numeric_shortcut = true;
};

// The per-call working data. Built once per call; the kernels only read it.
struct PredictContext {
  const TarvoltModel* model = nullptr;
  const BinnedData* binned = nullptr;
  std::uint64_t n_rows = 0;
  std::span<const double> input;  // n_rows x input_width, row-major
  std::size_t input_width = 0;    // D
  std::vector<double> extended;   // n_rows x width; empty when the input is used as is
  std::size_t width = 0;          // W: input width plus derived columns
  PredictRoute route = PredictRoute::raw_rows;
  std::vector<std::uint16_t> codes;
  // Set when every walked tree has a flat copy on the row-major route: each block of
  // rows is coded just before its walk, and `codes` stays empty.
  std::optional<RowMajorCoder> block_coder;
  std::vector<std::uint16_t> lookup_codes;  // feature-major lookup buckets, may be empty
  // Per-tree classes (1 = member); built only with hard routing and trees.
  std::vector<std::uint8_t> plain_numeric;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> row_major_ready;
  std::vector<std::uint8_t> score_split;  // every call
  std::size_t n_walked = 0;               // trees the kernels walk (a prefix of the trees)
  bool category_offsets = true;
  bool plain_numeric_shortcut = true;
  bool soft = false;
  // Soft routing with score-split trees: those trees read the running score hard routing
  // gives, carried beside the soft one.
  bool hard_score = false;
  double bandwidth = 0.0;
  std::vector<double> soft_scales;  // one per extended column when soft
  double rate = 0.0;
  bool weighted = false;  // dart_tree_weights in use
  std::optional<std::span<const double>> init_score;
  const PredictPlan* plan = nullptr;  // the model's plan when it covers the walked trees
  bool threshold_walk = false;        // flat trees walk the raw rows (route raw_rows)

  // Row r of the extended matrix (width values).
  std::span<const double> extended_row(std::size_t r) const;
  // The whole extended matrix, row-major (n_rows x width).
  std::span<const double> extended_rows() const;
  // Row r as given (input_width values).
  std::span<const double> input_row(std::size_t r) const;
  // Weight of tree t.
  double tree_weight(std::size_t t) const;
};

// The raw width the model was fitted on: the binned width before virtual columns
// minus the derived columns that prediction rebuilds; none when the record cannot
// tell (inconsistent counts from a hand-made file).
std::optional<std::uint64_t> fitted_input_width(const TarvoltModel& model);

// Outputs per row: n_classes for "multiclass", else 1.
std::size_t predict_outputs_per_row(const TarvoltModel& model);

// The input width against the fitted width: ValueError "{method}: x width ({}) must
// equal the fitted width ({})".
void check_predict_input_width(const TarvoltModel& model, std::uint64_t width,
                               std::string_view method = "predict");

// The checks of predict, in order: init_score length ("{method}: init_score length
// ({}) must equal expected length ({})", ValueError), a trained model ("Model not
// trained yet. Call fit() first.", RuntimeError), the input width against the fitted
// width (ValueError), and a multiclass model with trees but no classes ("{method}:
// multiclass model has trees but n_classes is 0", RuntimeError). `method` names the
// calling method in the messages.
// ValueError "{method}: init_score must be finite (entry {} is {})" for the first of
// the first `n_used` entries that is NaN or infinite, as fit refuses them: such a
// start score makes every prediction of its row NaN or infinite.
void check_init_score_finite(std::optional<std::span<const double>> init_score, std::size_t n_used,
                             std::string_view method);

// The expected count of "poisson" at margin s: exp(s), except that a finite margin
// whose exp overflows gives the largest double. A new row can reach a mix of leaves
// no training row had; its count is then the largest finite one, and every count
// that was finite stays as it was.
double poisson_mean(double s);

void check_predict_call(const TarvoltModel& model, std::uint64_t n_rows, std::uint64_t width,
                        std::optional<std::size_t> init_score_len,
                        std::string_view method = "predict");

// Working data of a checked call: derived columns, route, codes, classes, scales.
// With a plan of every walked tree, its classes and flat copies serve the call.
PredictContext make_predict_context(const TarvoltModel& model, std::span<const double> x,
                                    std::uint64_t n_rows, std::uint64_t width,
                                    std::optional<std::span<const double>> init_score,
                                    const PredictOptions& options = {},
                                    const PredictPlan* plan = nullptr);

// The plan of a trained model's trees.
PredictPlan make_predict_plan(const TarvoltModel& model);

// Output of tree t for row r on the call's route (soft, score-split and binned
// evaluators as the context says). `score` is the running score for score splits.
double tree_output(const PredictContext& c, std::size_t t, std::size_t r, double score,
                   bool plain_numeric_shortcut);

// Single-output start score of row r: init_score, else the vertical prior, else base_score.
double start_score(const PredictContext& c, std::size_t r);

// Multiclass start vector of row r: init_score, else class_base_scores when it has
// n_classes entries, else zeros.
void start_scores_multiclass(const PredictContext& c, std::size_t r, std::span<double> out);

// Averaging mode: the trees are the class shares of one averaged multi-output round
// (`prob_avg` with multi-output trees, and exactly one round's K x T trees). Any other
// model's trees, a many-round fit with `prob_avg` included, carry margins.
bool averages_class_shares(const TarvoltModel& model);

// Averaging mode's last step: per-class averages become log shares of their sum
// (floored at 1e-15), or -ln K for every class when the sum is not finite and positive.
void log_normalize_class_shares(std::span<double> out);

// Single-output score of row r: start score, the walked trees, binary category offsets
// (when the context allows them), Poisson link.
double score_row(const PredictContext& c, std::size_t r);

// The n_classes scores of row r over the walked trees (margins, or log class shares
// in averaging mode).
void score_row_multiclass(const PredictContext& c, std::size_t r, std::span<double> out);

// Every row's scores, row-major (outputs-per-row entries each), as a parallel map over
// rows on the current pool.
std::vector<double> predict_rows(const PredictContext& c);

// predict after argument conversion: x is row-major n_rows x width (any other layout
// copied by the caller); init_score optional. Never changes the model.
// `plan`, when given, must be make_predict_plan of the model as it stands.
std::vector<double> predict_core(const TarvoltModel& model, std::span<const double> x,
                                 std::uint64_t n_rows, std::uint64_t width,
                                 std::optional<std::span<const double>> init_score,
                                 const PredictPlan* plan = nullptr);

}  // namespace tarvolt
