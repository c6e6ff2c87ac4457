// The encoding phases of the fit driver: ordered target statistics, categorical fold
// evidence, demotion of raw high-cardinality categorical columns and the evidence
// residual rounds, each appending its columns to the bins; and the same columns for
// the evaluation rows, coded with the training columns' edges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binning/binned_data.hpp"

namespace tarvolt {

struct TarvoltModel;

// The edges of the columns each encoding appended, in column order (empty when it
// appended none).
struct EncodedColumnEdges {
  std::vector<std::vector<double>> ordered_ctr;
  std::vector<std::vector<double>> cfe;
  std::vector<std::vector<double>> residual;
};

// Phases 6 to 9 on the raw training matrix (row-major n_rows x n_features) and the
// bins built from it; appended columns get quantile edges for num_bins bins.
EncodedColumnEdges fit_encoding_phases(TarvoltModel& model, BinnedData& bins,
                                       std::span<const double> x, std::span<const double> y,
                                       std::uint64_t n_rows, std::uint64_t n_features,
                                       std::uint64_t num_bins);

// The encoded columns of the evaluation rows (row-major n_eval x n_features), in the
// training order, coded with `edges` and appended to the feature-major `codes`.
void append_encoded_eval_columns(const TarvoltModel& model, const EncodedColumnEdges& edges,
                                 std::span<const double> eval_x, std::uint64_t n_eval,
                                 std::uint64_t n_features, std::vector<std::uint16_t>& codes);

}  // namespace tarvolt
