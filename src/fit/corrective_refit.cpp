// The corrective block refit: block outputs of the rows as prediction scores them.
#include "fit/corrective_refit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "binning/binned_data.hpp"
#include "fit/derived_columns.hpp"
#include "leaf/soft_leaf_refit.hpp"
#include "model/model.hpp"
#include "objective/loss_weights.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "refine/corrective_blocks.hpp"
#include "refine/ensemble_margins.hpp"
#include "train/post_loop_trials.hpp"
#include "train/vertical_prior.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"

namespace tarvolt {
namespace {

// How trees read one row set, chosen as prediction chooses it: bin codes when the
// extended rows have the bins' width and routing is hard, else the raw rows (soft
// routing, virtual or appended columns).
struct RowScoring {
  // Row-major, n rows of the input columns followed by the derived ones; width is the length of a
  // whole row.
  DerivedRows extended;
  // When true, codes and lookup_codes stay empty and tree_output reads the rows from extended
  // instead.
  bool raw_route = true;
  std::vector<std::uint16_t> codes;         // feature-major, stride n
  std::vector<std::uint16_t> lookup_codes;  // may be empty
  bool soft = false;
  // Filled only when soft is set; tree_output passes it on for soft routing and nowhere else.
  std::vector<double> scales;
  std::size_t soft_columns = 0;  // the input columns: derived columns route hard, as in predict
  // One flag per tree, worked out once here because tree_output needs it for every row and tree.
  std::vector<std::uint8_t> score_split;
};

// Runs once per row set, before the parallel loop of block_rows, which then only reads the result.
// The choice between codes and raw rows therefore holds for the whole set, while the choice of
// score splits is made per tree.
RowScoring prepare_scoring(const TarvoltModel& m, const BinnedData& b, std::span<const double> x,
                           std::size_t n, std::size_t n_cols) {
  RowScoring s;
  s.extended = materialize_derived_features(m, x, n, n_cols);
  const std::size_t width = s.extended.width;
  s.soft = m.soft_predict_bandwidth > 0.0;
  // Codes need one set of edges per column. With 10 binned features, rows of 10 inputs plus 2
  // derived columns have width 12, so they take the raw route; 10 inputs without derived columns
  // are coded, provided routing is hard.
  s.raw_route = s.soft || width != b.n_features || width == 0;
  if (!s.raw_route) {
    // The edges and category rows stored in the bins code the rows, so training and evaluation
    // rows get the same code for the same value.
    s.codes = bin_rows_column_major(s.extended.values, n, width, b.bin_edges, b.is_categorical,
                                    b.other_category_rows);
    if (m.cat_lookup_smooth > 0.0)
      s.lookup_codes = bin_categorical_and_hashed(s.extended.values, n, width, m.cat_features,
                                                  b.is_categorical, b.bin_edges,
                                                  b.other_category_rows);
  }
  if (s.soft) s.scales = feature_edge_spans(b.bin_edges, width);
  s.soft_columns = n_cols;
  s.score_split.resize(m.trees.size());
  for (std::size_t t = 0; t < m.trees.size(); ++t) s.score_split[t] = has_score_splits(m.trees[t]);
  return s;
}

// Output of tree t for row r; score splits compare the row's running score.
double tree_output(const TarvoltModel& m, const BinnedData& b, const RowScoring& s,
                   std::size_t n, std::size_t t, std::size_t r, double running) {
  // The flag for score splits is tested before soft routing on the raw route, so a tree with such
  // splits goes to the score-split walk even when the bandwidth is positive. The running score
  // must be the one from before tree t.
  const DecisionTree& tree = m.trees[t];
  if (!s.raw_route) {
    if (s.score_split[t])
      return leaf_value_strided_score_splits(tree, s.codes, n, r, s.lookup_codes, running);
    return leaf_value_strided(tree, s.codes, n, r, s.lookup_codes);
  }
  const std::size_t w = s.extended.width;
  const std::span<const double> row = std::span<const double>(s.extended.values).subspan(r * w, w);
  if (s.score_split[t]) return predict_raw_mixing_score_splits(tree, 0, b, row, running);
  if (s.soft) return predict_soft(tree, b, row, s.scales, m.soft_predict_bandwidth, s.soft_columns);
  return predict_raw_mixing(tree, 0, b, row);
}

// Block outputs of n raw rows; start(r) is the row's starting score before the trees.
template <class Start>
BlockRows block_rows(const TarvoltModel& m, const BinnedData& b, const TreeBlocks& blocks,
                     const RawRows& raw, std::size_t n_cols, Start&& start) {
  // The subspans below rely on raw_rows_fit having accepted these rows: x must hold exactly n *
  // n_cols values and y must hold n.
  const std::size_t n = static_cast<std::size_t>(raw.n_rows);
  const std::size_t k = blocks.k();
  BlockRows out;
  out.n = n;
  out.k = k;
  // Row-major, one cell per block: x[r * k + j] collects what the trees of block j add to row r.
  out.x.assign(n * k, 0.0);
  out.start.resize(n);
  out.y.assign(raw.y.begin(), raw.y.begin() + static_cast<std::ptrdiff_t>(n));
  const RowScoring s = prepare_scoring(m, b, raw.x, n, n_cols);
  std::vector<double> rates(m.trees.size());
  // Looked up once per tree, since the rate does not depend on the row.
  for (std::size_t t = 0; t < rates.size(); ++t) rates[t] = tree_rate(m, t);
  // Each row writes only its own start entry and its own k cells, so the chunks share no output
  // and need no lock.
  par::parallel_for(n, par::ENSEMBLE_ROW_CHUNK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const double> input = raw.x.subspan(r * n_cols, n_cols);
      double running = start(r, input);
      // Category offsets come after every tree in a score, so they are part of the
      // fixed start but never of the running score a score split compares.
      out.start[r] = add_category_offsets(m, input, running);
      double* x = &out.x[r * k];
      // Trees must run in model order within a row, because a score split compares the sum of the
      // trees before it. From a start of 0.5 with rate 0.1 and outputs 2 and -1, running goes to
      // 0.7 and then 0.6; if both trees are in one block, its cell ends at 0.1.
      for (std::size_t t = 0; t < m.trees.size(); ++t) {
        const double contribution = rates[t] * tree_output(m, b, s, n, t, r, running);
        x[blocks.block_of_tree[t]] += contribution;
        running = running + contribution;
      }
    }
  });
  return out;
}

// Cheap conditions tested before any row is scored; a false result makes refit_corrective_blocks
// return with the model untouched.
bool refit_applies(const TarvoltModel& m, const CorrectiveInputs& in) {
  const TaskKind task = m.task.kind();
  if (!m.corrective_block_refit || (task != TaskKind::regression && task != TaskKind::binary)) return false;
  const std::uint64_t n = in.train.n_rows;
  if (n == 0 || in.train.y.size() != n) return false;
  // The absolute value lets a negative rate through and stops only one that is practically zero.
  if (std::fabs(m.learning_rate) <= 1e-15) return false;
  const std::uint64_t n_trees = m.trees.size();
  if (n_trees < m.corrective_min_trees || m.dart_rate > 0.0) return false;
  // The block count cannot exceed the tree count, hence the min. With 200 trees and 10 requested
  // blocks at least 11 rows are needed; the max still lets a single row through with one block.
  return std::min<std::uint64_t>(n_trees, m.corrective_blocks) <= std::max<std::uint64_t>(n - 1, 1);
}

// The overflow test comes first, so a wrapped product is never compared with the size of x. Zero
// rows give false, which is how an absent evaluation set is skipped.
bool raw_rows_fit(const RawRows& rows, std::uint64_t n_cols) {
  std::uint64_t cells = 0;
  return rows.n_rows > 0 && rows.y.size() == rows.n_rows &&
         !__builtin_mul_overflow(rows.n_rows, n_cols, &cells) && rows.x.size() == cells;
}

}  // namespace

void refit_corrective_blocks(TarvoltModel& m, const CorrectiveInputs& in) {
  TV_CHECK(in.bins != nullptr, "corrective refit without bins");
  if (!refit_applies(m, in) || !raw_rows_fit(in.train, in.n_cols)) return;
  if (in.start_scores)
    TV_CHECK(in.start_scores->size() >= in.train.n_rows, "starting scores shorter than the rows");
  const BinnedData& b = *in.bins;
  // One partition serves the training rows, the evaluation rows and the final weights, so block j
  // means the same trees in all three.
  const TreeBlocks blocks = corrective_tree_blocks(m.trees.size(), m.corrective_blocks);
  const std::size_t n_cols = static_cast<std::size_t>(in.n_cols);

  // A given starting score is read by row index, which is why its length is checked above before
  // any row is scored.
  BlockRows train = block_rows(m, b, blocks, in.train, n_cols,
                                     [&](std::size_t r, std::span<const double>) {
                                       return in.start_scores ? (*in.start_scores)[r] : m.base_score;
                                     });
  // The multipliers are fitted and judged on the loss the loop descended.
  train.weight = loss_row_weights(m, train.y, in.sample_weight);
  std::optional<BlockRows> eval;
  if (raw_rows_fit(in.eval, in.n_cols)) {
    const std::size_t n_eval = static_cast<std::size_t>(in.eval.n_rows);
    // An init score of another length is ignored, not refused, and the rows then start from the
    // vertical prior or base_score.
    const bool given = in.eval_init_score && in.eval_init_score->size() == n_eval;
    const bool prior = vertical_prior_has_effects(m.vertical_prior);
    eval = block_rows(m, b, blocks, in.eval, n_cols, [&](std::size_t r, std::span<const double> row) {
      if (given) return (*in.eval_init_score)[r];
      return prior ? vertical_prior_row_score(m.vertical_prior, row) : m.base_score;
    });
    // CorrectiveInputs carries sample weights for the training rows only, so none are passed for
    // evaluation rows.
    eval->weight = loss_row_weights(m, eval->y, std::nullopt);
  }

  const std::optional<std::vector<double>> w = choose_block_weights(m, train, eval ? &*eval : nullptr);
  if (!w) return;
  // Built aside and moved in at the end, since the loop still reads the old weights. A tree
  // without an old weight counts as 1; a block weight of 0.9 on an old weight of 0.5 gives 0.45.
  // Afterwards there is exactly one weight per tree.
  std::vector<double> weights(m.trees.size());
  for (std::size_t t = 0; t < weights.size(); ++t) {
    const double before = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    weights[t] = (*w)[blocks.block_of_tree[t]] * before;
  }
  m.dart_tree_weights = std::move(weights);
}

}  // namespace tarvolt
