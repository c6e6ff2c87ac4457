// Demotion of raw high-cardinality categorical columns after the fold evidence, and
// the residual rounds with their replay.
#include "encode/cfe_residuals.hpp"

#include <algorithm>
#include <cmath>

#include "encode/cfe.hpp"
#include "encode/keys.hpp"
#include "grow/grow_depthwise.hpp"
#include "model/model.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "tree/margins.hpp"

namespace tarvolt {
namespace {

constexpr std::uint64_t RESIDUAL_FOLD_SEED_OFFSET = 53218;
constexpr double RESIDUAL_RATE = 0.3;
constexpr std::uint64_t RESIDUAL_DEPTH = 3;
constexpr std::uint64_t ROUND_SEED_STEP = 0x9E3779B9ull;
// Limits the exponent so that exp stays finite, and keeps the sigmoid strictly between 0 and 1 in
// double precision.
constexpr double MARGIN_CLAMP = 30.0;
// Held apart from the constant of the same name in cfe_columns.cpp, so changing one does not
// change the other.
constexpr double AGGREGATE_EXPONENT = 0.723;

enum class ResidualMode { regression, binary };

double sigmoid_clamped(double m) {
  const double c = std::clamp(m, -MARGIN_CLAMP, MARGIN_CLAMP);
  return 1.0 / (1.0 + std::exp(-c));
}

// Residual evidence of a key with n rows and residual sum s against prior r.
double residual_value(double n, double s, double t, double r) {
  // The same form as raw-mode evidence. With n = 10, s = 3, t = 10 and r = 0.1, the smoothed mean
  // is 4 / 20 = 0.2 and the result 0.1 * 10 / 23.2, about 0.043. With n = 0 it is 0, because t is
  // positive.
  return ((s + t * r) / (n + t) - r) * n / (n + 1.32 * t);
}

bool flagged(const TarvoltModel& m, std::size_t f) {
  // Columns past the end of the flag list count as not categorical, which keeps the index in range
  // when the binned data has more features.
  return f < m.cat_features.size() && m.cat_features[f];
}

// Out-of-fold margins of every row: per fold, `rounds` depth-3 trees fitted on the
// other folds' rows, starting from the prior.
std::vector<double> out_of_fold_margins(const TarvoltModel& m, const BinnedData& bins,
                                        std::span<const double> y, std::size_t n_rows,
                                        ResidualMode mode, double prior,
                                        std::span<const std::uint8_t> folds, std::size_t n_folds) {
  // Categorical columns above the demotion threshold are masked out of these trees, whether or not
  // cfe_demote_raw is set.
  std::vector<std::uint8_t> mask(bins.n_features, 1);
  for (std::size_t f = 0; f < bins.n_features; ++f)
    if (flagged(m, f) && cfe_feature_bins(bins, f) > m.cfe_demote_min_card) mask[f] = 0;
  std::vector<double> oof(n_rows, prior), margin(n_rows), grad(n_rows), hess(n_rows);
  std::vector<std::uint32_t> rows;
  TreeGrowParams p;
  p.binned = &bins;
  // Set once, while grad and hess are overwritten in place every round. The grower therefore has
  // to see these very buffers, and they must not be resized.
  p.grad = grad;
  p.hess = hess;
  p.lambda_reg = m.lambda_reg > 1.0 ? m.lambda_reg : 1.0;
  p.min_child_weight = 1.0;
  p.colsample_bylevel = 1.0;
  p.max_depth = RESIDUAL_DEPTH;
  p.feature_mask = mask;
  p.jit_catpair = JitCatPairSettings{0, 0, 0, 0.0, 0, false};
  for (std::size_t k = 0; k < n_folds; ++k) {
    // Every fold restarts from the prior, so no tree fitted on the rows now held out carries over
    // from another fold.
    std::fill(margin.begin(), margin.end(), prior);
    rows.clear();
    for (std::size_t r = 0; r < n_rows; ++r)
      if (folds[r] != k) rows.push_back(static_cast<std::uint32_t>(r));
    // Assigned after the rows are collected, because push_back may move the vector's storage.
    p.rows = rows;
    for (std::uint64_t round = 0; round < m.cfe_residual_rounds; ++round) {
      // Gradients are computed for held-out rows too, but those rows are absent from p.rows and so
      // from the set the tree is grown on.
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (mode == ResidualMode::binary) {
          const double q = sigmoid_clamped(margin[r]);
          grad[r] = q - y[r];
          // For margins near the clamp q * (1 - q) is almost 0, about 9e-14 at 30; the floor keeps
          // each row's hessian positive.
          hess[r] = std::max(q * (1.0 - q), 1e-6);
        } else {
          grad[r] = margin[r] - y[r];
          hess[r] = 1.0;
        }
      }
      // The seed changes with the round but not with the fold; round 0 uses the model seed itself.
      p.seed = (round * ROUND_SEED_STEP) ^ m.seed;
      const DecisionTree tree = grow_tree_depthwise(p);
      // Throwaway margins of an encoding's residual model, never the loop's: outside
      // the step gate.
      add_tree_to_margin(tree, bins, margin, RESIDUAL_RATE);
    }
    // Only the held-out rows take their margin from this fold's trees. Each row has exactly one
    // fold, so its entry is written once.
    for (std::size_t r = 0; r < n_rows; ++r)
      if (folds[r] == k) oof[r] = margin[r];
  }
  return oof;
}

}  // namespace

std::uint64_t cfe_feature_bins(const BinnedData& bins, std::size_t f) {
  TV_CHECK(f < bins.bin_edges.size() && f < bins.is_categorical.size(),
           "feature beyond the bin definitions");
  const std::uint64_t edges = bins.bin_edges[f].size();
  // A categorical feature counts one bin more than its edges, so 10 edges give 11. Both the
  // demotion threshold and the residual mask compare against this number.
  return bins.is_categorical[f] ? edges + 1 : edges;
}

std::vector<std::uint64_t> demote_raw_categorical_columns(const TarvoltModel& m, BinnedData& bins,
                                                          std::size_t n_raw_features) {
  std::vector<std::uint64_t> demoted;
  // A raw column is flattened only when fold evidence exists to carry its information.
  if (!m.cfe_demote_raw || m.cfe_tuples.empty()) return demoted;
  const std::size_t n = static_cast<std::size_t>(bins.n_rows);
  for (std::size_t f = 0; f < n_raw_features && f < bins.n_features; ++f) {
    if (!flagged(m, f)) continue;
    // A column flagged in cll_is_categorical but not in is_categorical is demoted whatever its bin
    // count.
    const bool hashed = f < bins.cll_is_categorical.size() && bins.cll_is_categorical[f] &&
                        !bins.is_categorical[f];
    if (cfe_feature_bins(bins, f) <= m.cfe_demote_min_card && !hashed) continue;
    TV_CHECK((f + 1) * n <= bins.bin_indices.size(), "demoted column beyond the codes");
    std::vector<std::uint16_t>& codes = bins.bin_indices.mut();
    // Codes are stored feature by feature, so with 1000 rows feature 2 occupies 2000 to 2999.
    // Missing codes are kept, leaving missing against present as the column's only distinction.
    for (std::size_t r = f * n; r < (f + 1) * n; ++r)
      if (codes[r] != MISSING_BIN) codes[r] = 0;
    // The non-missing values hold a second copy of this feature's codes and must be flattened to
    // match.
    if (f + 1 < bins.non_missing_offsets.size()) {
      TV_CHECK(bins.non_missing_offsets[f + 1] <= bins.non_missing_bin_values.size(),
               "non-missing index beyond its values");
      std::vector<std::uint16_t>& values = bins.non_missing_bin_values.mut();
      for (std::uint64_t i = bins.non_missing_offsets[f]; i < bins.non_missing_offsets[f + 1]; ++i)
        values[i] = 0;
    }
    if (f < bins.cll_is_categorical.size()) bins.cll_is_categorical[f] = false;
    bins.bin_edges[f] = {0.0};
    // Numeric under the edge 0.0, every non-missing value codes 0: new rows then code
    // as the training rows do. Kept categorical with the single category 0.0, any
    // other value would code as missing at prediction while training coded it 0.
    bins.is_categorical[f] = false;
    demoted.push_back(f);
  }
  if (!demoted.empty()) {
    // A row-major copy made earlier would still hold the codes from before the demotion.
    bins.release_row_major_cache();
    bins.note_other_category_rows();
  }
  return demoted;
}

void clear_cfe_residual_state(TarvoltModel& m) {
  m.cfe_resid_tables.clear();
  m.cfe_resid_prior = 0.0;
}

std::vector<std::vector<double>> fit_cfe_residuals(TarvoltModel& m, const BinnedData& bins,
                                                   std::span<const double> x,
                                                   std::span<const double> y, std::size_t n_rows,
                                                   std::size_t n_cols) {
  // Runs before every early return, so that apply_cfe_residuals finds no tables after a fit that
  // was skipped. clear_cfe_state does not touch these fields.
  clear_cfe_residual_state(m);
  if (m.cfe_residual_rounds == 0 || m.cfe_tuples.empty() || n_rows < CFE_RESIDUAL_MIN_ROWS)
    return {};
  const TaskKind task = m.task.kind();
  if (task != TaskKind::regression && task != TaskKind::binary) return {};
  const ResidualMode mode = task == TaskKind::binary ? ResidualMode::binary : ResidualMode::regression;
  TV_CHECK(y.size() >= n_rows && bins.n_rows == n_rows, "residual rounds: rows differ");
  double mean = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) mean += y[r];
  mean /= static_cast<double>(n_rows);
  double prior = mean;
  if (mode == ResidualMode::binary) {
    // Keeps the log-odds finite when all targets are 0 or all are 1.
    const double q = std::clamp(mean, 1e-6, 0.999999);
    prior = std::log(q / (1.0 - q));
  }
  std::size_t n_folds = 0;
  const std::vector<std::uint8_t> folds =
      cfe_fold_ids(n_rows, m.cfe_folds, m.seed + RESIDUAL_FOLD_SEED_OFFSET, n_folds);
  const std::vector<double> oof = out_of_fold_margins(m, bins, y, n_rows, mode, prior, folds, n_folds);

  std::vector<double> resid(n_rows);
  double rho = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Binary residuals are on the probability scale, not the margin scale: a row with target 1 and
    // margin 0 has residual 0.5.
    resid[r] = mode == ResidualMode::binary ? y[r] - sigmoid_clamped(oof[r]) : y[r] - oof[r];
    rho += resid[r];
  }
  rho /= static_cast<double>(n_rows);
  // The replay needs this same mean residual, both to smooth the keys and as the offset of the
  // aggregate.
  m.cfe_resid_prior = rho;
  const double t = cfe_prior_weight(m.cfe_smooth);

  std::vector<std::vector<double>> out;
  std::vector<double> sum(n_rows, 0.0);
  for (const std::vector<std::uint64_t>& tuple : m.cfe_tuples) {
    const std::vector<std::int64_t> keys = hash_cfe_tuple_keys(x, n_rows, n_cols, tuple);
    const KeyNumbering num = number_keys(keys, n_rows, true);
    const std::size_t d = num.size();
    std::vector<double> n_key(d, 0.0), s_key(d, 0.0), n_fold(d * n_folds, 0.0),
        s_fold(d * n_folds, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint32_t e = num.id_of_row[r];
      if (e == KeyNumbering::SKIPPED) continue;
      n_key[e] += 1.0;
      s_key[e] += resid[r];
      n_fold[e * n_folds + folds[r]] += 1.0;
      s_fold[e * n_folds + folds[r]] += resid[r];
    }
    std::vector<double>& col = out.emplace_back(n_rows, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      poll_cancel_at_row(r);
      const std::uint32_t e = num.id_of_row[r];
      // A row without a key keeps 0 here and adds nothing to its sum, yet the tuple still counts
      // in the aggregate's divisor.
      if (e == KeyNumbering::SKIPPED) continue;
      const std::size_t ef = e * n_folds + folds[r];
      // The row's own fold is subtracted again, although the margins were already out of fold,
      // because the residual itself contains the row's target.
      col[r] = residual_value(n_key[e] - n_fold[ef], s_key[e] - s_fold[ef], t, rho);
      sum[r] += col[r];
    }
    // One table is appended per tuple, in the order of cfe_tuples; the replay relies on matching
    // positions.
    CfeTable& table = m.cfe_resid_tables.emplace_back();
    table.reserve(d);
    for (std::size_t e = 0; e < d; ++e) {
      poll_cancel_at_row(e);
      table.emplace(num.keys[e], CfeEntry{n_key[e], {s_key[e]}});
    }
  }
  const double scale =
      std::pow(static_cast<double>(std::max<std::size_t>(m.cfe_tuples.size(), 1)), AGGREGATE_EXPONENT);
  std::vector<double>& agg = out.emplace_back(n_rows);
  // With two tuples giving 0.04 and 0.02 and a mean residual of 0.01, the aggregate is 0.01 + 0.06
  // / 1.65, about 0.046.
  for (std::size_t r = 0; r < n_rows; ++r) agg[r] = rho + sum[r] / scale;
  return out;
}

// Rebuilds the columns in fit order, one per tuple and then the aggregate, but from totals over
// all folds, since new rows belong to none.
std::vector<std::vector<double>> apply_cfe_residuals(const TarvoltModel& m,
                                                     std::span<const double> x,
                                                     std::size_t n_rows, std::size_t n_cols) {
  if (m.cfe_resid_tables.empty() || n_rows == 0 || m.cfe_tuples.empty()) return {};
  const double t = cfe_prior_weight(m.cfe_smooth);
  const double r = m.cfe_resid_prior;
  const std::size_t v = std::min(m.cfe_resid_tables.size(), m.cfe_tuples.size());
  std::vector<std::vector<double>> out;
  std::vector<double> total(n_rows, 0.0);
  for (std::size_t i = 0; i < v; ++i) {
    const std::vector<std::int64_t> keys = hash_cfe_tuple_keys(x, n_rows, n_cols, m.cfe_tuples[i]);
    const CfeTable& table = m.cfe_resid_tables[i];
    std::vector<double>& col = out.emplace_back(n_rows, 0.0);
    for (std::size_t row = 0; row < n_rows; ++row) {
      if (keys[row] == MISSING_TUPLE_KEY) continue;
      const auto it = table.find(keys[row]);
      if (it == table.end()) continue;
      TV_CHECK(!it->second.sums.empty(), "residual table entry without a sum");
      // Residual tables hold a single sum per key, so only the first entry is read.
      col[row] = residual_value(it->second.count, it->second.sums[0], t, r);
      total[row] += col[row];
    }
  }
  // Divides by the power of the full tuple count, as the fit does, even if fewer tables were
  // found. The early return above rules out a count of 0.
  const double scale = std::pow(static_cast<double>(m.cfe_tuples.size()), AGGREGATE_EXPONENT);
  std::vector<double>& agg = out.emplace_back(n_rows);
  for (std::size_t row = 0; row < n_rows; ++row) agg[row] = total[row] / scale + r;
  return out;
}

std::size_t cfe_residual_column_count(const TarvoltModel& m) {
  if (m.cfe_resid_tables.empty() || m.cfe_tuples.empty()) return 0;
  // Has to agree with what apply_cfe_residuals returns for a non-empty input: five tuples with
  // their tables give five columns plus the aggregate, so 6.
  return std::min(m.cfe_resid_tables.size(), m.cfe_tuples.size()) + 1;
}

}  // namespace tarvolt
