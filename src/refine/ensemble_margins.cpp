// Training-row margins rebuilt from the stored trees.
#include "refine/ensemble_margins.hpp"

#include <algorithm>
#include <cmath>

#include "binning/binned_data.hpp"
#include "leaf/row_losses.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {

// Trees beyond the end of the weight vector count as 1, so a model with no such weights uses the
// plain learning rate. A weight of 0.5 at learning rate 0.1 gives 0.05.
double tree_rate(const TarvoltModel& m, std::size_t t) {
  const std::vector<double>& w = m.dart_tree_weights;
  const double weight = t < w.size() ? w[t] : 1.0;
  return weight * m.learning_rate;
}

// A rate of 0 leaves every margin as it was, and one that is not finite would spoil them all.
bool rate_moves_scores(double rate) { return std::isfinite(rate) && rate != 0.0; }

// Keeps rate times share at 1 or below: a rate of 2 gets a share of 0.5, and rates up to 1 keep
// the full share.
double backfit_share(double rate) { return rate > 1.0 ? 1.0 / rate : 1.0; }

// Given starting scores replace the base score instead of adding to it. They may be longer than
// the rows; only the first n are used.
std::vector<double> starting_margins(const TarvoltModel& m, const EnsembleRows& rows) {
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  std::vector<double> margin(n, m.base_score);
  if (rows.start_scores) {
    TV_CHECK(rows.start_scores->size() >= n, "starting scores shorter than the rows");
    std::copy_n(rows.start_scores->begin(), n, margin.begin());
  }
  return margin;
}

// Without rows, or without a loss for the task, the answer is false. A NaN on either side gives
// true, because the comparison is negated.
bool training_loss_above_start(const TarvoltModel& m, const EnsembleRows& rows) {
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  const std::span<const double> y = rows.y.first(n);
  const std::optional<ObjectiveRowLoss> objective = objective_row_loss(m, y);
  const bool poisson = m.task.kind() == TaskKind::poisson;
  if (n == 0 || (!objective && !poisson)) return false;
  const auto loss = [&](std::span<const double> margins) {
    if (objective) return weighted_objective_loss(*objective, y, rows.sample_weight, margins);
    double total = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const double w = rows.sample_weight ? usable_sample_weight((*rows.sample_weight)[r]) : 1.0;
      // The Poisson loss without its log(y!) term, which does not depend on the margin and so
      // shifts both sides of the comparison equally.
      if (w > 0.0) total += w * (std::exp(margins[r]) - y[r] * margins[r]);
    }
    return total;
  };
  const double start = loss(starting_margins(m, rows));
  return !(loss(ensemble_margins(m, rows)) <= start);
}

// Starts from the same margins as training_loss_above_start compares with, then adds the trees in
// stored order, each at its own rate.
std::vector<double> ensemble_margins(const TarvoltModel& m, const EnsembleRows& rows) {
  TV_CHECK(rows.binned != nullptr && rows.n_rows <= rows.binned->n_rows,
           "more margin rows than the bins hold");
  std::vector<double> margin = starting_margins(m, rows);
  // The stored trees passed the step gate as they entered the loop's scores; these
  // margins are the model's own, as prediction builds them.
  for (std::size_t t = 0; t < m.trees.size(); ++t)
    add_tree_to_margin(m.trees[t], *rows.binned, margin, tree_rate(m, t));
  return margin;
}

// The length of `out` decides how many rows are filled. Each row writes only its own slot, so the
// chunks need no locking. The tree's rate is not applied here.
void tree_outputs_on_bins(const DecisionTree& tree, const BinnedData& binned,
                          std::span<double> out) {
  TV_CHECK(out.size() <= binned.n_rows, "more output rows than the bins hold");
  par::parallel_for(out.size(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) out[r] = leaf_value_binned(tree, binned, r);
  });
}

// Holds one vector per tree with an id for each row. An empty result means there is no cache, so
// callers must check before indexing. At 4 bytes an id, 1,000,000 rows and 500 trees take exactly
// the limit and are accepted; 501 trees are not.
std::vector<std::vector<std::uint32_t>> build_leaf_id_cache(const TarvoltModel& m,
                                                            const BinnedData& binned,
                                                            std::size_t n) {
  constexpr std::uint64_t MAX_BYTES = 2000000000;
  std::uint64_t bytes = 0;
  // Both products are checked for overflow, since a wrapped value could look small enough to pass
  // the limit.
  if (__builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{m.trees.size()}, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{sizeof(std::uint32_t)}, &bytes) ||
      bytes > MAX_BYTES)
    return {};
  std::vector<std::vector<std::uint32_t>> cache(m.trees.size());
  for (std::size_t t = 0; t < cache.size(); ++t) {
    cache[t].resize(n);
    collect_leaf_ids(m.trees[t], binned, cache[t]);
  }
  return cache;
}

}  // namespace tarvolt
