// Training-row margins rebuilt from the stored trees.
#include "refine/ensemble_margins.hpp"

#include <algorithm>
#include <cmath>

#include "binning/binned_data.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {

double tree_rate(const TarvoltModel& m, std::size_t t) {
  const std::vector<double>& w = m.dart_tree_weights;
  const double weight = t < w.size() ? w[t] : 1.0;
  return weight * m.learning_rate;
}

bool rate_moves_scores(double rate) { return std::isfinite(rate) && rate != 0.0; }

std::vector<double> ensemble_margins(const TarvoltModel& m, const EnsembleRows& rows) {
  TV_CHECK(rows.binned != nullptr && rows.n_rows <= rows.binned->n_rows,
           "more margin rows than the bins hold");
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  std::vector<double> margin(n, m.base_score);
  if (rows.start_scores) {
    TV_CHECK(rows.start_scores->size() >= n, "starting scores shorter than the rows");
    std::copy_n(rows.start_scores->begin(), n, margin.begin());
  }
  for (std::size_t t = 0; t < m.trees.size(); ++t)
    add_tree_to_margin(m.trees[t], *rows.binned, margin, tree_rate(m, t));
  return margin;
}

void tree_outputs_on_bins(const DecisionTree& tree, const BinnedData& binned,
                          std::span<double> out) {
  TV_CHECK(out.size() <= binned.n_rows, "more output rows than the bins hold");
  par::parallel_for(out.size(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) out[r] = leaf_value_binned(tree, binned, r);
  });
}

}  // namespace tarvolt
