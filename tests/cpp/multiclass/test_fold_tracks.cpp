// Fold-ordered score tracks: mode selection, the out-of-fold property of the track
// update, and fold-ordered multiclass fits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model/model.hpp"
#include "multiclass/fold_tracks.hpp"
#include "tree_test_util.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

TEST(FoldTracks, ModeSelectionAndFoldCount) {
  struct Case {
    std::uint64_t fold_ordered, n;
    bool multi_output, pair_rounds;
    std::uint64_t folds;
  };
  const Case cases[] = {
      {3, 11, false, false, 0},     // 11 < 4 x 3
      {3, 12, false, false, 3},
      {2, 8, false, false, 2},      // max(2, min(8 / 2, 2))
      {0, 1000, false, false, 0},
      {1, 1000, false, false, 2},   // 1 means 2, as the constructor stores it
      {1000, 100000, false, false, 16},  // beyond a row's fold byte: the constructor's cap
      {4, 1000, true, false, 0},    // multi-output trees use buckets instead
      {4, 1000, false, true, 0},    // pair rounds read the main scores
  };
  for (const Case& c : cases) {
    TarvoltModel m = make_default_model();
    m.fold_ordered = c.fold_ordered;
    m.multi_output_tree = c.multi_output;
    EXPECT_EQ(fold_ordered_count(m, c.n, c.pair_rounds), c.folds) << c.fold_ordered << " " << c.n;
  }
}

// 24 rows on one feature of codes r mod 4, a stump splitting codes 0-1 from 2-3.
struct TrackFixture {
  BinnedData bins;
  DecisionTree tree = stump(numeric_split(0, 1, true));
  std::vector<double> scores, grad, hess;
  FoldTracks tracks;
  static constexpr std::size_t N = 24;

  TrackFixture() {
    std::vector<std::uint16_t> codes(N);
    for (std::size_t r = 0; r < N; ++r) codes[r] = static_cast<std::uint16_t>(r % 4);
    bins = make_binned({codes});
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z;
    for (std::size_t r = 0; r < N; ++r) {
      scores.push_back(z(rng));
      grad.push_back(z(rng));
      hess.push_back(0.5 + std::fabs(z(rng)));
    }
    set_up_fold_tracks(tracks, 7, 3, scores, N, 1);
  }

  std::vector<double> updated() const {
    std::vector<double> track = tracks.tracks[0];
    update_class_fold_track(tracks, tree, bins, grad, hess, 1.0, 0.3, track);
    return track;
  }
};

TEST(FoldTracks, ARowsTrackNeverMovesByItsOwnFold) {
  TrackFixture fx;
  const std::size_t n = TrackFixture::N;
  ASSERT_TRUE(fx.tracks.on);
  ASSERT_EQ(fx.tracks.tracks[0].size(), 3 * n);
  const std::vector<double> before = fx.updated();
  // Each row moves only its own fold's entry, and it does move (other folds share its leaf).
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t f = 0; f < 3; ++f) {
      const double start = fx.scores[r], now = before[r + n * f];
      if (f == fx.tracks.row_fold[r]) {
        EXPECT_NE(now, start) << r;
      } else {
        EXPECT_EQ(now, start) << r << " " << f;
      }
    }
  // Any change to the gradients of fold 0's rows leaves their tracks where they were,
  // and moves the tracks of the other folds' rows.
  for (std::size_t r = 0; r < n; ++r)
    if (fx.tracks.row_fold[r] == 0) {
      fx.grad[r] += 3.0;
      fx.hess[r] *= 2.0;
    }
  const std::vector<double> after = fx.updated();
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t at = r + n * fx.tracks.row_fold[r];
    if (fx.tracks.row_fold[r] == 0) {
      EXPECT_EQ(after[at], before[at]) << r;
    } else {
      EXPECT_NE(after[at], before[at]) << r;
    }
  }
  // A leaf whose rows all lie in one fold gives them no change.
  for (std::size_t r = 0; r < n; ++r) fx.tracks.row_fold[r] = r % 4 <= 1 ? 0 : static_cast<std::uint8_t>(r % 3);
  const std::vector<double> one_fold = fx.updated();
  for (std::size_t r = 0; r < n; ++r)
    if (r % 4 <= 1) {
      EXPECT_EQ(one_fold[r], fx.scores[r]) << r;
    }
  // The out-of-fold scores read each row's own fold.
  fx.tracks.tracks[0] = one_fold;
  fill_out_of_fold_scores(fx.tracks, n, 1);
  for (std::size_t r = 0; r < n; ++r)
    EXPECT_EQ(fx.tracks.out_of_fold[r], one_fold[r + n * fx.tracks.row_fold[r]]) << r;
}

TEST(FoldTracks, FoldsAreDealtEvenlyAndDependOnTheSeed) {
  const std::vector<double> scores(20 * 2, 0.0);
  FoldTracks a, b;
  set_up_fold_tracks(a, 3, 4, scores, 20, 2);
  set_up_fold_tracks(b, 4, 4, scores, 20, 2);
  std::vector<int> per_fold(4, 0);
  for (const std::uint8_t f : a.row_fold) ++per_fold[f];
  EXPECT_EQ(per_fold, std::vector<int>(4, 5));
  EXPECT_NE(a.row_fold, b.row_fold);
  FoldTracks off;
  set_up_fold_tracks(off, 3, 0, scores, 20, 2);
  EXPECT_FALSE(off.on);
  EXPECT_TRUE(off.tracks.empty());
}

}  // namespace
