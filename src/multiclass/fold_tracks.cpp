// Out-of-fold score tracks of fold-ordered multiclass training.
#include "multiclass/fold_tracks.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "multiclass/bucket_tracks.hpp"
#include "numeric/newton_step.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "tree/margins.hpp"
#include "train/training_margins.hpp"
#include "train/training_setup.hpp"

namespace tarvolt {

// Keeps several score copies per class so that a row can be scored by a copy whose leaf values
// left its fold out. Setup deals the rows into folds and starts each copy from the training
// scores; a round then gathers the out-of-fold scores, computes each fold's probabilities and lets
// a class's tree move that class's track. The moves read the stored probabilities, not the tracks,
// so these must be filled before the round's first move. The count here switches the mode: 10 rows
// with 3 folds give 0, because 10 < 12.
std::uint64_t fold_ordered_count(const TarvoltModel& m, std::uint64_t n_rows, bool pair_rounds) {
  std::uint64_t folds = m.fold_ordered;
  apply_normalization(folds, kModelFields[static_cast<std::size_t>(FieldId::fold_ordered)].normalization);
  if (ordered_multi_bucket_count(m, n_rows) != 0 || m.multi_output_tree || pair_rounds || folds < 2 ||
      n_rows < 4 * folds)
    return 0;
  // Past the test above n / 2 is at least twice the fold count, so the clamp leaves it as it is: 8
  // rows and 2 folds give max(2, min(4, 2)) = 2.
  return std::max<std::uint64_t>(2, std::min<std::uint64_t>(n_rows / 2, folds));
}

void set_up_fold_tracks(FoldTracks& t, std::uint64_t seed, std::uint64_t n_folds,
                        std::span<const double> scores, std::size_t n_rows, std::size_t k) {
  // Clearing first drops the folds and tracks of an earlier fit, even when the mode stays off.
  t = FoldTracks{};
  if (n_folds == 0) return;
  // Fold numbers are stored in one byte, which holds 0 to 255.
  TV_CHECK(n_folds <= 256 && scores.size() >= n_rows * k, "fold tracks of a bad shape");
  t.on = true;
  t.n_folds = n_folds;
  t.row_fold = deal_rows_by_generator(seed + 77177, n_rows, n_folds);
  t.tracks.resize(k);
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<double>& track = t.tracks[c];
    track.resize(static_cast<std::size_t>(n_folds) * n_rows);
    // Turns row-major scores into one column per class and fold: with 5 rows, row 3 of fold 2 sits
    // at 3 + 5 * 2 = 13. All folds start equal, so they differ only once trees have moved them.
    for (std::size_t f = 0; f < n_folds; ++f)
      for (std::size_t r = 0; r < n_rows; ++r) track[r + n_rows * f] = scores[r * k + c];
  }
  t.out_of_fold.assign(n_rows * k, 0.0);
}

void fill_out_of_fold_scores(FoldTracks& t, std::size_t n_rows, std::size_t k) {
  TV_CHECK(t.on && t.tracks.size() == k && t.row_fold.size() == n_rows, "fold tracks not set up");
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t at = r + n_rows * t.row_fold[r];
    for (std::size_t c = 0; c < k; ++c) t.out_of_fold[r * k + c] = t.tracks[c][at];
  }
}

void fill_fold_probabilities(FoldTracks& t, std::size_t n_rows, std::size_t k, double temperature) {
  TV_CHECK(t.on && t.tracks.size() == k && t.row_fold.size() == n_rows, "fold tracks not set up");
  const std::size_t folds = static_cast<std::size_t>(t.n_folds), block = n_rows * k;
  t.fold_probs.resize(folds * block);
  std::vector<double> scores(block);
  for (std::size_t f = 0; f < folds; ++f) {
    // Gathers fold f's scores from the per-class tracks back into the row-major order the softmax
    // call takes; the one buffer is refilled for each fold.
    for (std::size_t r = 0; r < n_rows; ++r)
      for (std::size_t c = 0; c < k; ++c) scores[r * k + c] = t.tracks[c][r + n_rows * f];
    class_probabilities(scores, std::span<double>(t.fold_probs).subspan(f * block, block), n_rows, k,
                        temperature);
  }
}

// The tree's structure is shared by all folds, while its leaf values are computed afresh for each
// one. Nothing in `t` changes; only `track` is written.
void update_class_fold_track(const FoldTracks& t, const DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> labels, std::size_t k, std::size_t cls,
                             const ClassTargetRule& rule, std::span<const double> shift,
                             double lambda, double rate, double lookup_strength,
                             double lookup_min_hess, double weight_unit, std::span<double> track) {
  const std::size_t n = t.row_fold.size();
  const std::size_t n_nodes = tree.n_nodes();
  const std::size_t folds = static_cast<std::size_t>(t.n_folds), block = n * k;
  TV_CHECK(track.size() >= n * folds && t.fold_probs.size() >= folds * block &&
               (shift.empty() || shift.size() >= n),
           "fold track shorter than the rows");
  // A row's leaf and lookup cell do not depend on the fold, so they are found once, before the
  // loop.
  std::vector<std::uint32_t> leaf(n);
  collect_leaf_ids(tree, binned, leaf);
  const std::vector<std::uint32_t> cell = fold_lookup_cells(tree, binned, leaf);
  std::vector<double> grad(n), hess(n), G(n_nodes), H(n_nodes);
  const double empty = 1e-10 * weight_unit;
  for (std::size_t f = 0; f < folds; ++f) {
    // Refills grad and hess for each fold, which also undoes the shift added in place further
    // down.
    class_gradients(std::span<const double>(t.fold_probs).subspan(f * block, block), labels, k, cls, rule,
                    grad, hess);
    // The leaf's sums over the rows of the other folds, in row order.
    std::fill(G.begin(), G.end(), 0.0);
    std::fill(H.begin(), H.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      TV_CHECK(leaf[i] < n_nodes && t.row_fold[i] < folds, "leaf or fold beyond its count");
      // Leaving out fold f's rows here is what keeps their labels out of track f's leaf values.
      if (t.row_fold[i] == f) continue;
      G[leaf[i]] += shift.empty() ? grad[i] : grad[i] + shift[i];
      H[leaf[i]] += hess[i];
    }
    double* out = track.data() + n * f;
    if (cell.empty()) {
      // Moves fold f's own rows too, by values they had no part in. A leaf with no usable hessian
      // outside the fold leaves its rows' scores as they were.
      for (std::size_t i = 0; i < n; ++i) {
        const double d = H[leaf[i]];
        if (d > empty && d + lambda > empty)
          out[i] = out[i] + newton_leaf_value(G[leaf[i]], d + lambda, weight_unit) * rate;
      }
      continue;
    }
    // The copy's own tables, smoothed towards its leaf values, as the model's are.
    std::vector<double> a(n_nodes, 0.0);
    for (std::size_t l = 0; l < n_nodes; ++l)
      if (H[l] > empty && H[l] + lambda > empty) a[l] = newton_leaf_value(G[l], H[l] + lambda, weight_unit);
    // The leaf sums above already include the shift, so it enters grad only now, for the cell
    // sums; adding it earlier would count it twice in G.
    if (!shift.empty())
      for (std::size_t i = 0; i < n; ++i) grad[i] = grad[i] + shift[i];
    const std::vector<std::vector<double>> cell_value = fold_copy_cell_values(
        tree, leaf, cell, t.row_fold, f, grad, hess, a, lambda, lookup_strength, lookup_min_hess);
    for (std::size_t i = 0; i < n; ++i) {
      const double d = H[leaf[i]];
      if (!(d > empty && d + lambda > empty)) continue;
      // Rows without a cell take the fold's plain leaf value, the others the fold's own value for
      // their cell.
      out[i] = out[i] + (cell[i] == NO_LOOKUP_CELL ? a[leaf[i]] : cell_value[leaf[i]][cell[i]]) * rate;
    }
  }
}

// Reads one entry per row, from its own fold. With 2 rows in folds 1 and 0, track {0.1, 0.2, 0.5,
// 0.4} and class scores {0.3, 0.2}, it compares 0.5 with 0.3 and 0.2 with 0.2, giving 0.2.
double fold_track_divergence(const FoldTracks& t, std::span<const double> track,
                             std::span<const double> class_scores) {
  const std::size_t n = t.row_fold.size();
  TV_CHECK(class_scores.size() >= n && track.size() >= n * t.n_folds, "track shorter than the rows");
  double d = 0.0;
  for (std::size_t r = 0; r < n; ++r) d += std::fabs(track[r + n * t.row_fold[r]] - class_scores[r]);
  return d;
}

}  // namespace tarvolt
