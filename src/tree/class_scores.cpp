// A tree's move of one class column of row-major n x k scores.
#include "tree/class_scores.hpp"

#include <vector>

#include "binning/binned_data.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"

namespace tarvolt {

void add_class_tree_to_scores(const DecisionTree& tree, const BinnedData& binned,
                              std::span<double> scores, std::size_t k, std::size_t cls, double rate) {
  TV_CHECK(k > 0 && cls < k, "class beyond the score columns");
  const std::size_t n = scores.size() / k;
  TV_CHECK(binned.n_rows >= n, "class scores longer than the rows");
  // The flat walk of the margins serves a single column in place; strided columns take
  // the tree's scaled outputs from a column of their own (v * rate + 0 is v * rate, so
  // each score gets the same sum either way).
  if (k == 1) {
    add_tree_to_margin(tree, binned, scores.first(n), rate);
    return;
  }
  std::vector<double> step(n, 0.0);
  add_tree_to_margin(tree, binned, step, rate);
  par::parallel_for_from(n, par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double& sc = scores[i * k + cls];
      sc = step[i] + sc;
    }
  });
}

}  // namespace tarvolt
