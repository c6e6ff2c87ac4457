// The encoding phases of the fit driver and their evaluation-row columns.
#include "fit/fit_encodings.hpp"

#include "encode/cfe.hpp"
#include "encode/cfe_residuals.hpp"
#include "encode/ordered_ctr.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Appends the columns with fresh quantile edges and returns a copy of those edges.
std::vector<std::vector<double>> append_columns(BinnedData& bins,
                                                const std::vector<std::vector<double>>& columns,
                                                std::uint64_t num_bins) {
  if (columns.empty()) return {};
  const std::size_t first = static_cast<std::size_t>(bins.n_features);
  bins.append_quantile_columns(columns, num_bins);
  TV_CHECK(bins.bin_edges.size() == first + columns.size(), "appended columns without edges");
  return {bins.bin_edges.begin() + static_cast<std::ptrdiff_t>(first), bins.bin_edges.end()};
}

// Codes replayed columns with the training edges; the two must pair up one to one,
// or every later column would be read against another column's edges.
void append_replayed(std::vector<std::uint16_t>& codes, std::uint64_t n_eval,
                     const std::vector<std::vector<double>>& columns,
                     const std::vector<std::vector<double>>& edges) {
  if (n_eval == 0) return;  // zero rows add no codes; the replays give no columns then
  TV_CHECK(columns.size() == edges.size(), "replayed columns differ from the fitted columns");
  append_columns_with_edges(codes, n_eval, columns, edges);
}

}  // namespace

EncodedColumnEdges fit_encoding_phases(TarvoltModel& m, BinnedData& bins,
                                       std::span<const double> x, std::span<const double> y,
                                       std::uint64_t n_rows, std::uint64_t n_features,
                                       std::uint64_t num_bins) {
  EncodedColumnEdges edges;
  const std::size_t n = static_cast<std::size_t>(n_rows);
  const std::size_t w = static_cast<std::size_t>(n_features);
  // Phase 6: ordered target statistics.
  edges.ordered_ctr = append_columns(bins, fit_ordered_ctr(m, x, y, n, w), num_bins);
  // Phase 7: categorical fold evidence.
  edges.cfe = append_columns(bins, fit_cfe(m, x, y, n, w), num_bins);
  // Phase 8: the raw columns the evidence now stands for stop carrying their categories.
  demote_raw_categorical_columns(m, bins, w);
  // Phase 9: residual rounds on the bins as they now stand.
  edges.residual = append_columns(bins, fit_cfe_residuals(m, bins, x, y, n, w), num_bins);
  return edges;
}

void append_encoded_eval_columns(const TarvoltModel& m, const EncodedColumnEdges& edges,
                                 std::span<const double> eval_x, std::uint64_t n_eval,
                                 std::uint64_t n_features, std::vector<std::uint16_t>& codes) {
  const std::size_t n = static_cast<std::size_t>(n_eval);
  const std::size_t w = static_cast<std::size_t>(n_features);
  if (!edges.ordered_ctr.empty())
    append_replayed(codes, n_eval, apply_ordered_ctr(m, eval_x, n, w), edges.ordered_ctr);
  if (!edges.cfe.empty()) append_replayed(codes, n_eval, apply_cfe(m, eval_x, n, w), edges.cfe);
  if (!edges.residual.empty())
    append_replayed(codes, n_eval, apply_cfe_residuals(m, eval_x, n, w), edges.residual);
}

}  // namespace tarvolt
