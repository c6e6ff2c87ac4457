// The fit's virtual-feature phase: search inputs, holdout, registration.
#include "derived/virtual_phase.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "derived/column_append.hpp"
#include "model/model.hpp"
#include "platform/env.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Centres the targets on their training mean, hands the residuals and raw columns to the search,
// and appends each formula it returns to the binned matrix. The evaluation set serves as honest
// data when its matrix has the expected size; otherwise a hashed slice of the training rows is
// held out, provided both parts are large enough. Accepted formulas are evaluated again on the
// full raw matrix before binning. The evaluation codes are extended last, in one call after all
// appends.
constexpr std::uint64_t HOLDOUT_MULTIPLIER = 0x5851F42D4C957F2DULL;
constexpr std::uint64_t HOLDOUT_MIN_ROWS = 160;
constexpr std::size_t HOLDOUT_MIN_FIT = 64;
constexpr std::size_t HOLDOUT_MIN_EVAL = 32;
constexpr int VIRTUAL_EDGE_COUNT = 31;
constexpr double VIRTUAL_EDGE_STEP = 0.03125;  // 1 / 32
constexpr std::uint64_t UNSET_VIRTUAL_ID = ~std::uint64_t{0};

// Only the exact text "1" turns this on; "true" or "01" leaves it off, unlike the looser rule of
// ltso_env_flag.
bool debug_enabled() {
  const char* v = std::getenv("TARVOLT_LTSO_DEBUG");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Up to 31 edges at the 1/32 .. 31/32 positions of the sorted finite values.
std::vector<double> virtual_edges(std::span<const double> column) {
  std::vector<double> sorted;
  for (double v : column)
    if (std::isfinite(v)) sorted.push_back(v);
  const std::size_t m = sorted.size();
  // Quantiles need two values; the single edge keeps the list non-empty. append_virtual_feature
  // repeats this test to give all rows one code.
  if (m < 2) return {0.0};
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> edges;
  for (int k = 1; k <= VIRTUAL_EDGE_COUNT; ++k) {
    // Rounding down means the largest value is not an edge unless it is tied: with m = 5, k = 31
    // gives floor(3.875) = 3, the second largest. With m = 2 every position is 0, so one edge
    // remains.
    const double pos = std::floor((k * VIRTUAL_EDGE_STEP) * static_cast<double>(m - 1));
    const std::size_t at = std::min(static_cast<std::size_t>(pos), m - 1);
    // The values are sorted, so comparing with the last edge is enough to drop repeats and keep
    // the edges strictly increasing.
    if (edges.empty() || edges.back() != sorted[at]) edges.push_back(sorted[at]);
  }
  return edges;
}

std::vector<double> residual_of(std::span<const double> y, double base) {
  std::vector<double> r(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) r[i] = y[i] - base;
  return r;
}

}  // namespace

LtsoSettings fit_ltso_settings(bool has_categorical) {
  LtsoSettings s;
  s.max_base_features = 16;
  s.max_accept = has_categorical
                     ? read_env_count("TARVOLT_LTSO_MIXED_MAX_ACCEPT").value_or(1)
                     : read_env_count("TARVOLT_LTSO_NUMERIC_MAX_ACCEPT").value_or(3);
  s.null_alpha = 0.05;
  s.ratio_eps_factor = 0.001;
  s.cat_smooth_strength = 10.0;
  s.eval_train_corr_ratio = 0.15;
  s.min_eval_gain = 0.001;
  s.enabled = true;
  return s;
}

bool ltso_holdout_row(std::uint64_t seed, std::uint64_t i) {
  // The assignment depends only on seed and row number, so it repeats between fits. With seed 0,
  // row 0 gives 0 and is held out; row 1 gives 0x5851F42D, which leaves remainder 3 and stays in
  // the fit.
  const auto upper = static_cast<std::uint32_t>((seed + i * HOLDOUT_MULTIPLIER) >> 32);
  return upper % 5 == 0;
}

std::optional<std::vector<std::vector<double>>> split_columns(
    std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
    std::optional<std::span<const std::uint32_t>> rows) {
  std::uint64_t cells = 0;
  // The size must match exactly, and a product that overflows counts as a mismatch. The empty
  // result lets the caller fall back instead of failing on an evaluation set of another width.
  if (__builtin_mul_overflow(n_rows, width, &cells) || x.size() != cells) return std::nullopt;
  const std::size_t n_out = rows ? rows->size() : static_cast<std::size_t>(n_rows);
  std::vector<std::vector<double>> cols(width, std::vector<double>(n_out));
  for (std::size_t k = 0; k < n_out; ++k) {
    const std::uint64_t r = rows ? (*rows)[k] : k;
    TV_CHECK(r < n_rows, "gathered row outside the matrix");
    const double* row = x.data() + r * width;
    for (std::uint64_t f = 0; f < width; ++f) cols[f][k] = row[f];
  }
  return cols;
}

std::vector<double> virtual_feature_row_values(const VirtualFeatureDef& def,
                                               std::span<const double> x, std::uint64_t n_rows,
                                               std::uint64_t width) {
  std::uint64_t cells = 0;
  // Unlike split_columns, a longer x is accepted here; the rows past n_rows are ignored.
  TV_CHECK(!__builtin_mul_overflow(n_rows, width, &cells) && x.size() >= cells,
           "raw rows shorter than n_rows x width");
  std::vector<double> out(n_rows);
  for (std::uint64_t r = 0; r < n_rows; ++r)
    out[r] = eval_virtual_feature(def, x.subspan(r * width, width));
  return out;
}

void append_virtual_feature(BinnedData& b, std::span<const double> column, VirtualFeatureDef def) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  TV_CHECK(column.size() == n, "virtual feature train_bins must have length n_rows");
  const std::vector<double> edges = virtual_edges(column);
  // Fewer than 2 finite values: one bin for every row (edges [0.0]).
  const bool single_bin =
      std::count_if(column.begin(), column.end(), [](double v) { return std::isfinite(v); }) < 2;
  const std::span<std::uint16_t> codes = begin_appended_column(b);
  if (b.virtual_first_id == UNSET_VIRTUAL_ID) b.virtual_first_id = b.n_features;
  for (std::size_t r = 0; r < n; ++r) {
    // Tested before the finite check, so with fewer than two finite values even NaN rows get 0 and
    // not MISSING_BIN, leaving the column constant.
    if (single_bin) codes[r] = 0;
    else if (!std::isfinite(column[r])) codes[r] = MISSING_BIN;
    else codes[r] = numeric_bin_code(edges, column[r]);
  }
  finish_appended_column(b, codes, edges, false);
  // These per-column lists grow by one entry per appended feature, so they must be extended
  // together to stay aligned.
  b.cll_is_categorical.push_back(false);
  b.cll_n_bins.push_back(std::max<std::uint64_t>(edges.size(), 1));
  b.append_lookup_buckets({});
  b.virtual_defs.push_back(std::move(def));
}

std::size_t add_virtual_features(TarvoltModel& m, BinnedData& bins, EvalSet* eval,
                                 std::span<const double> x, std::uint64_t n_rows,
                                 std::uint64_t n_features, std::span<const double> y) {
  if (!m.jit_ltso_enabled || n_features < 2) return 0;
  std::vector<std::uint64_t> numeric, categorical;
  // Ids past the end of cat_features count as numeric. The upward scan gives both lists the
  // ascending order that LtsoInputs requires.
  for (std::uint64_t f = 0; f < n_features; ++f)
    (f < m.cat_features.size() && m.cat_features[f] ? categorical : numeric).push_back(f);
  if ((m.task != "binary" && m.task != "regression") || numeric.empty()) return 0;

  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean = sum / static_cast<double>(y.size());
  const std::vector<double> residual = residual_of(y, mean);
  const LtsoSettings settings = fit_ltso_settings(!categorical.empty());

  std::optional<std::vector<std::vector<double>>> columns, eval_columns;
  std::vector<double> train_residual, eval_residual;
  bool honest = false;
  if (eval != nullptr) {
    eval_columns = split_columns(eval->x_raw, eval->n_rows, n_features);
    if (eval_columns) {
      // Uses the training mean, not the evaluation set's own, so both residuals measure distance
      // from the same base score.
      eval_residual = residual_of(eval->y, mean);
      honest = true;
    }
  }
  // About one row in five is held out, so 160 rows yield roughly the 32 evaluation rows required.
  if (!honest && n_rows >= HOLDOUT_MIN_ROWS) {
    std::vector<std::uint32_t> fit_rows, holdout_rows;
    for (std::uint64_t i = 0; i < n_rows; ++i)
      (ltso_holdout_row(m.seed, i) ? holdout_rows : fit_rows).push_back(static_cast<std::uint32_t>(i));
    // The hash gives no exact share, so the real counts are checked: a 131 / 29 split of 160 rows
    // is refused, and the search then runs on all rows without honest data.
    if (fit_rows.size() >= HOLDOUT_MIN_FIT && holdout_rows.size() >= HOLDOUT_MIN_EVAL) {
      // Gathered straight from the row-major matrix: the full columns are never built.
      columns = split_columns(x, n_rows, n_features, std::span<const std::uint32_t>(fit_rows));
      eval_columns = split_columns(x, n_rows, n_features, std::span<const std::uint32_t>(holdout_rows));
      // Same row order as split_columns gathers, so entry k of the residual belongs to entry k of
      // each column.
      for (std::uint32_t r : fit_rows) train_residual.push_back(residual[r]);
      for (std::uint32_t r : holdout_rows) eval_residual.push_back(residual[r]);
      honest = true;
    }
  }
  // Reached when the evaluation set is the honest data, when no holdout was made, or when x has
  // the wrong size, which the check below then reports.
  if (!columns) {
    columns = split_columns(x, n_rows, n_features);
    TV_CHECK(columns.has_value(), "training matrix size differs from n_rows x n_features");
    train_residual = residual;
  }
  LtsoInputs in;
  // The inputs are views into local vectors, which must stay alive and unresized until ltso_search
  // returns.
  in.columns = *columns;
  in.numeric = numeric;
  in.categorical = categorical;
  in.residual = train_residual;
  if (honest) {
    in.eval_columns = std::span<const std::vector<double>>(*eval_columns);
    in.eval_residual = std::span<const double>(eval_residual);
  }
  std::vector<AcceptedVirtualFeature> found = ltso_search(in, settings);
  // The search's columns are done with before the training columns are built.
  columns.reset();
  eval_columns.reset();

  for (AcceptedVirtualFeature& a : found) {
    // Registered as prediction and the evaluation rows compute it (NaN kept, infinite
    // inputs through the formula), never as the winsorised column the search scored:
    // a row must take the same branch in training as at prediction.
    a.train_column.clear();
    // clear alone keeps the capacity; this asks for the memory back before the full-length
    // replacement is built.
    a.train_column.shrink_to_fit();
    const std::vector<double> column = virtual_feature_row_values(a.def, x, n_rows, n_features);
    append_virtual_feature(bins, column, std::move(a.def));
  }
  // With nothing accepted, cat_features and the evaluation codes stay as they were.
  if (found.empty()) return 0;
  while (m.cat_features.size() < bins.n_features) m.cat_features.push_back(false);
  if (eval != nullptr)
    bin_virtual_features(bins, eval->codes, eval->cat_codes.empty() ? nullptr : &eval->cat_codes,
                         eval->x_raw, eval->n_rows, n_features);
  if (debug_enabled()) {
    const std::string line = "[LTSO] registered " + std::to_string(found.size()) +
                             " virtual features (raw " + std::to_string(n_features) +
                             " -> n_features " + std::to_string(bins.n_features) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return found.size();
}

}  // namespace tarvolt
