// Out-of-fold score tracks of fold-ordered multiclass training.
#include "multiclass/fold_tracks.hpp"

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "multiclass/bucket_tracks.hpp"
#include "platform/errors.hpp"
#include "tree/margins.hpp"
#include "train/training_setup.hpp"

namespace tarvolt {

std::uint64_t fold_ordered_count(const TarvoltModel& m, std::uint64_t n_rows, bool pair_rounds) {
  std::uint64_t folds = m.fold_ordered;
  apply_normalization(folds, kModelFields[static_cast<std::size_t>(FieldId::fold_ordered)].normalization);
  if (ordered_multi_bucket_count(m, n_rows) != 0 || m.multi_output_tree || pair_rounds || folds < 2 ||
      n_rows < 4 * folds)
    return 0;
  return std::max<std::uint64_t>(2, std::min<std::uint64_t>(n_rows / 2, folds));
}

void set_up_fold_tracks(FoldTracks& t, std::uint64_t seed, std::uint64_t n_folds,
                        std::span<const double> scores, std::size_t n_rows, std::size_t k) {
  t = FoldTracks{};
  if (n_folds == 0) return;
  TV_CHECK(n_folds <= 256 && scores.size() >= n_rows * k, "fold tracks of a bad shape");
  t.on = true;
  t.n_folds = n_folds;
  t.row_fold = deal_rows_by_generator(seed + 77177, n_rows, n_folds);
  t.tracks.resize(k);
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<double>& track = t.tracks[c];
    track.resize(static_cast<std::size_t>(n_folds) * n_rows);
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

void update_class_fold_track(const FoldTracks& t, const DecisionTree& tree,
                             const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, double lambda, double rate,
                             std::span<double> track) {
  const std::size_t n = t.row_fold.size();
  const std::size_t n_nodes = tree.n_nodes();
  const std::size_t folds = static_cast<std::size_t>(t.n_folds);
  TV_CHECK(grad.size() >= n && hess.size() >= n && track.size() >= n * folds,
           "fold track shorter than the rows");
  std::vector<std::uint32_t> leaf(n);
  collect_leaf_ids(tree, binned, leaf);
  // Per leaf and fold, the sums over the leaf's rows of that fold, in row order.
  std::vector<double> G(n_nodes * folds, 0.0), H(n_nodes * folds, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t l = leaf[i], f = t.row_fold[i];
    TV_CHECK(l < n_nodes && f < folds, "leaf or fold beyond its count");
    G[l * folds + f] += grad[i];
    H[l * folds + f] += hess[i];
  }
  // The leaf's sums without fold f are added up from the other folds' sums, rather
  // than taken off the whole leaf's, so that not even a rounding of fold f's own
  // gradients reaches its rows' tracks.
  std::vector<double> G_out(n_nodes * folds, 0.0), H_out(n_nodes * folds, 0.0);
  for (std::size_t l = 0; l < n_nodes; ++l)
    for (std::size_t f = 0; f < folds; ++f)
      for (std::size_t o = 0; o < folds; ++o)
        if (o != f) {
          G_out[l * folds + f] += G[l * folds + o];
          H_out[l * folds + f] += H[l * folds + o];
        }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = leaf[i] * folds + t.row_fold[i];
    const double d = H_out[at];
    if (d > 1e-10 && d + lambda > 1e-10) {
      double& v = track[i + n * t.row_fold[i]];
      v = v - G_out[at] / (d + lambda) * rate;
    }
  }
}

double fold_track_divergence(const FoldTracks& t, std::span<const double> track,
                             std::span<const double> class_scores) {
  const std::size_t n = t.row_fold.size();
  TV_CHECK(class_scores.size() >= n && track.size() >= n * t.n_folds, "track shorter than the rows");
  double d = 0.0;
  for (std::size_t r = 0; r < n; ++r) d += std::fabs(track[r + n * t.row_fold[r]] - class_scores[r]);
  return d;
}

}  // namespace tarvolt
