// Prediction of new rows: the checks of a call, the per-call working data (derived
// columns, the binned or raw route, per-tree shape classes, soft scales) and the
// per-row kernels for single-output and multiclass models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;
struct BinnedData;

// How trees read a row during one call.
enum class PredictRoute : std::uint8_t {
  raw_rows,             // trees walk the raw extended row
  row_major_codes,      // codes of row r at r * width ...
  feature_major_codes,  // codes of column f at f * n_rows ... (plus lookup buckets)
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
  std::vector<std::uint16_t> lookup_codes;  // feature-major lookup buckets, may be empty
  // Per-tree classes (1 = member); built only with hard routing and trees.
  std::vector<std::uint8_t> plain_numeric;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> row_major_ready;
  std::vector<std::uint8_t> score_split;  // every call
  bool soft = false;
  double bandwidth = 0.0;
  std::vector<double> soft_scales;  // one per extended column when soft
  double rate = 0.0;
  bool weighted = false;  // dart_tree_weights in use
  std::optional<std::span<const double>> init_score;

  // Row r of the extended matrix (width values).
  std::span<const double> extended_row(std::size_t r) const;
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

// The checks of predict, in order: init_score length ("predict: init_score length
// ({}) must equal expected length ({})", ValueError), a trained model ("Model not
// trained yet. Call fit() first.", RuntimeError), the input width against the fitted
// width (ValueError), and a multiclass model with trees but no classes (RuntimeError).
void check_predict_call(const TarvoltModel& model, std::uint64_t n_rows, std::uint64_t width,
                        std::optional<std::size_t> init_score_len);

// Working data of a checked call: derived columns, route, codes, classes, scales.
PredictContext make_predict_context(const TarvoltModel& model, std::span<const double> x,
                                    std::uint64_t n_rows, std::uint64_t width,
                                    std::optional<std::span<const double>> init_score);

// Single-output score of row r: start score, trees, binary category offsets, Poisson link.
double score_row(const PredictContext& c, std::size_t r);

// The n_classes scores of row r (margins, or log class shares in averaging mode).
void score_row_multiclass(const PredictContext& c, std::size_t r, std::span<double> out);

// Every row's scores, row-major (outputs-per-row entries each), as a parallel map over
// rows on the current pool.
std::vector<double> predict_rows(const PredictContext& c);

// predict after argument conversion: x is row-major n_rows x width (any other layout
// copied by the caller); init_score optional. Never changes the model.
std::vector<double> predict_core(const TarvoltModel& model, std::span<const double> x,
                                 std::uint64_t n_rows, std::uint64_t width,
                                 std::optional<std::span<const double>> init_score);

}  // namespace tarvolt
